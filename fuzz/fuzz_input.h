// What the fuzz targets share: turning the fuzzer's bytes into counts,
// coordinates, levels and parameters, arrays with guard cells, and a
// comparison that aborts at the first cell whose bits differ.
//
// The bytes are read front to back; once they run out, a generator seeded
// from the input's length goes on, so that a short input still fills large
// arrays with varied values and every input decodes to exactly one case.
#ifndef SPHKERN_FUZZ_INPUT_H
#define SPHKERN_FUZZ_INPUT_H

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sphkern_fuzz {

class fuzz_input {
 public:
  fuzz_input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), state_(0x9e3779b97f4a7c15ULL ^ size) {}

  std::uint8_t byte() {
    if (pos_ < size_) return data_[pos_++];
    return static_cast<std::uint8_t>(next() >> 56);
  }
  std::uint64_t bits64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | byte();
    return v;
  }
  std::uint32_t bits32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return v;
  }
  double uniform() { return double(bits32()) / 4294967296.0; }  // [0, 1)

  // A count: mostly small, 0 and negative included; sometimes just around
  // a block length of the fast code (256), where a loop splits; rarely an
  // extreme.  `large` bounds the sizes that are not small.
  std::int32_t count(std::int32_t small_max, std::int32_t large) {
    const std::uint8_t b = byte();
    if (b < 246) return std::int32_t(b % (small_max + 4)) - 3;  // -3 .. small_max
    if (b < 252) {
      const std::int32_t around[] = {255, 256, 257, 300, 511, 512, 513, 129};
      const std::int32_t c = around[b % 8];
      return c <= large ? c : std::int32_t(b % (small_max + 1));
    }
    const std::int32_t extreme[] = {std::numeric_limits<std::int32_t>::min(), -1000000, -2};
    return extreme[b % 3];
  }

  // A level against a table of m entries: inside, at either end, just
  // outside, or far outside.
  std::int32_t level(std::int32_t m) {
    const std::uint8_t b = byte();
    if (b < 170) return m >= 1 ? 1 + std::int32_t(b % std::uint32_t(m)) : std::int32_t(b % 3);
    const std::int32_t edge[] = {0,
                                 -1,
                                 m,
                                 m + 1,
                                 m + 2,
                                 std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::min(),
                                 1};
    return edge[b % 8];
  }

  // A value from a list that matters to the formulas, or any double at all.
  double special() {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::nextafter(1.0, 2.0),
                             std::nextafter(1.0, 0.0),
                             3.1415929794311523,
                             1.5707963267948966,
                             1e300};
    const std::uint8_t b = byte();
    if (b < 240) return values[b % 16];
    double any;
    const std::uint64_t bits = bits64();
    std::memcpy(&any, &bits, sizeof any);
    return any;
  }

  // Radian coordinates: mostly ordinary, with repeats of a few values (so
  // that points coincide), and now and then a special value.
  double radians(double span) {
    const std::uint8_t b = byte();
    if (b < 200) return (uniform() - 0.5) * span;
    if (b < 235) return double(b % 5) * 0.25 * span - 0.5 * span;  // a coarse grid: repeats
    return special();
  }

  // Degrees for the point lists, the same mix.
  double degrees(double span) { return radians(span); }

  // A level parameter: 0, ordinary, close to 1, or special.
  double parameter() {
    const std::uint8_t b = byte();
    if (b < 40) return 0.0;
    if (b < 190) return 0.95 * uniform();
    if (b < 215) return 1.0 - std::ldexp(1.0, -1 - int(b % 50));
    return special();
  }

  bool flag() { return byte() & 1; }

 private:
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t state_;
};

// The caller's floating-point environment for one case, restored after it.
// Most cases run in the default environment; the others in another
// rounding mode, or with SSE's flush-to-zero and denormals-are-zero bits,
// which a host may have set.  Both sides run in the same environment, so
// the bits must still agree: the library may take no shortcut that the
// environment changes (its fast power hands such cases to pow).
class fp_environment {
 public:
  explicit fp_environment(std::uint8_t b) {
    std::fegetenv(&saved_);
    if (b < 200) return;
    switch ((b - 200) % 7) {
      case 0:
        std::fesetround(FE_UPWARD);
        break;
      case 1:
        std::fesetround(FE_DOWNWARD);
        break;
      case 2:
        std::fesetround(FE_TOWARDZERO);
        break;
#if defined(__SSE2__)
      case 3:
        _mm_setcsr(_mm_getcsr() | FLUSH_TO_ZERO);
        break;
      case 4:
        _mm_setcsr(_mm_getcsr() | DENORMALS_ARE_ZERO);
        break;
      case 5:
        _mm_setcsr(_mm_getcsr() | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO);
        break;
      default:
        std::fesetround(FE_UPWARD);
        _mm_setcsr(_mm_getcsr() | FLUSH_TO_ZERO);
        break;
#else
      default:
        std::fesetround(FE_DOWNWARD);
        break;
#endif
    }
  }
  ~fp_environment() { std::fesetenv(&saved_); }
  fp_environment(const fp_environment&) = delete;
  fp_environment& operator=(const fp_environment&) = delete;

 private:
  static constexpr unsigned FLUSH_TO_ZERO = 0x8000, DENORMALS_ARE_ZERO = 0x0040;
  std::fenv_t saved_;
};

// An argument's cells with guards before and after, all pre-filled, so a
// stray store, a missed store or a different rounding all show.
constexpr std::size_t GUARD = 4;

template <class T>
struct guarded {
  std::vector<T> cells;
  std::size_t count = 0;
  T* data() { return cells.data() + GUARD; }
  const T* data() const { return cells.data() + GUARD; }
  T& operator[](std::size_t k) { return data()[k]; }
  const T& operator[](std::size_t k) const { return data()[k]; }
};

inline std::size_t room(std::int64_t count) { return count > 1 ? std::size_t(count) : 1; }
inline std::size_t room(std::int64_t rows, std::int64_t cols) {
  return room((rows > 0 ? rows : 0) * (cols > 0 ? cols : 0));
}

template <class T, class Fill>
guarded<T> make_guarded(std::size_t count, Fill fill) {
  guarded<T> g;
  g.count = count;
  g.cells.resize(count + 2 * GUARD);
  for (T& v : g.cells) v = fill();
  return g;
}

// Work and output cells before the call: values the routine must either
// overwrite or leave, NaN and infinity among them.  They come from a fast
// generator seeded by one byte of the input: their bits matter only in that
// both sides start from the same ones.
class filler {
 public:
  explicit filler(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  double real() {
    const std::uint64_t z = next();
    if ((z & 63) == 0) return std::numeric_limits<double>::quiet_NaN();
    if ((z & 63) == 1) return -std::numeric_limits<double>::infinity();
    return (double(z >> 11) * 0x1.0p-53 - 0.5) * 18.0;
  }
  std::int32_t integer() { return std::int32_t(next() >> 56) - 128; }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13, state_ ^= state_ >> 7, state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
};

inline guarded<double> prefilled(fuzz_input& in, std::size_t count) {
  filler f(in.byte());
  return make_guarded<double>(count, [&] { return f.real(); });
}
inline guarded<std::int32_t> prefilled_int(fuzz_input& in, std::size_t count) {
  filler f(in.byte());
  return make_guarded<std::int32_t>(count, [&] { return f.integer(); });
}
inline guarded<std::int32_t> scalar(std::int32_t v) {
  guarded<std::int32_t> g = make_guarded<std::int32_t>(1, [] { return -99; });
  g[0] = v;
  return g;
}

[[noreturn]] inline void report(const char* routine, const char* argument, long long element,
                                double fast, double ref) {
  std::fprintf(stderr,
               "%s: argument %s differs at element %lld (1-based; a guard if <= 0 or past the "
               "end): fast %.17g, reference %.17g\n",
               routine, argument, element, fast, ref);
  std::abort();
}

// Two cells agree when they have the same bits, or are both NaN.  Which
// NaN an operation returns when both its operands are NaN (a +NaN from the
// input meeting the -NaN that inf - inf or sin(inf) make) is the operand
// order of the machine instruction, and compilers commute the operands of
// + and * freely; so the sign and payload of a NaN are not part of any
// result, only that it is NaN.
template <class T>
bool agree(const T& a, const T& b) {
  if (std::memcmp(&a, &b, sizeof(T)) == 0) return true;
  if constexpr (std::is_floating_point_v<T>) return std::isnan(a) && std::isnan(b);
  return false;
}

// Every cell, guards included, must agree on both sides.
template <class T>
void expect_same(const char* routine, const char* argument, const guarded<T>& fast,
                 const guarded<T>& ref) {
  if (fast.cells.size() != ref.cells.size()) report(routine, argument, 0, 0, 0);
  for (std::size_t c = 0; c < fast.cells.size(); ++c)
    if (!agree(fast.cells[c], ref.cells[c]))
      report(routine, argument, static_cast<long long>(c) - static_cast<long long>(GUARD) + 1,
             double(fast.cells[c]), double(ref.cells[c]));
}

}  // namespace sphkern_fuzz

#endif  // SPHKERN_FUZZ_INPUT_H
