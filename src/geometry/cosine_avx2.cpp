// The block cosine four arguments at a time with AVX2 and fused
// multiply-add.
//
// The same steps and the same rounding test as the scalar form in
// cosine.cpp (whose comments give the method and why the test proves the
// platform cos's bits), on four lanes: a first pass over each chunk finds
// every argument's table row, the second loads the rows whole, transposes
// them into columns and does the arithmetic.
// Lanes that the test does not prove are marked and handed to the platform
// cos after each chunk, which keeps the vector loop free of branches.
//
// Only the functions marked with the target attribute use AVX2 and FMA;
// the dispatcher in cosine.cpp calls them only after the CPU feature check.
#include "geometry/cosine_paths.h"

#if SPHKERN_COSINE_X86_FAST

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/cosine_table.h"
#include "geometry/lane_list.h"

namespace sphkern::geometry {
namespace {

using lanes::LANES;
using four_cosines = lanes::four_results;

// Arguments per chunk.  128 measured about 2 % faster than 256 (the first
// pass's results for a chunk, 2 KB, stay in the L1 cache beside the table
// rows in use).
constexpr int CHUNK = 128;

// The table's rows for the four lanes, as four vectors (C, c, S, s): each
// row is one aligned 32-byte load, and the four rows are transposed into
// columns.  (A gather would be one instruction per column, but is slower
// than these loads on some CPUs.)  `bits` holds j in the low 32 bits of
// each of its four entries.
struct four_rows {
  __m256d cos_hi, cos_lo, sin_hi, sin_lo;
};

__attribute__((target("avx2,fma"))) inline four_rows rows_of(const std::uint64_t* bits) {
  const double* r0 = &COSINE_TABLE[std::uint32_t(bits[0])].cos_hi;
  const double* r1 = &COSINE_TABLE[std::uint32_t(bits[1])].cos_hi;
  const double* r2 = &COSINE_TABLE[std::uint32_t(bits[2])].cos_hi;
  const double* r3 = &COSINE_TABLE[std::uint32_t(bits[3])].cos_hi;
  const __m256d row0 = _mm256_load_pd(r0), row1 = _mm256_load_pd(r1);  // C c S s
  const __m256d row2 = _mm256_load_pd(r2), row3 = _mm256_load_pd(r3);
  const __m256d cos02 = _mm256_permute2f128_pd(row0, row2, 0x20);  // C0 c0 C2 c2
  const __m256d sin02 = _mm256_permute2f128_pd(row0, row2, 0x31);  // S0 s0 S2 s2
  const __m256d cos13 = _mm256_permute2f128_pd(row1, row3, 0x20);  // C1 c1 C3 c3
  const __m256d sin13 = _mm256_permute2f128_pd(row1, row3, 0x31);
  return {_mm256_unpacklo_pd(cos02, cos13), _mm256_unpackhi_pd(cos02, cos13),
          _mm256_unpacklo_pd(sin02, sin13), _mm256_unpackhi_pd(sin02, sin13)};
}

// 1.5 * 2^45, whose ulp is 2^-7: y + ROUND_TO_STEP, rounded once, is
// 1.5 * 2^45 + j/128 with j = round(128 y) (ties to even, for y below
// 2^44), so the sum's low 32 bits hold j, and subtracting ROUND_TO_STEP
// again gives j/128 exactly.
constexpr double ROUND_TO_STEP = 0x1.8p45;

// What the first pass over a chunk finds for each argument, so that the
// second pass finds its rows' addresses with one load each instead of at
// the end of the arithmetic that makes j, which keeps the table loads off
// its critical path.
struct located {
  alignas(32) std::uint64_t row_bits[CHUNK];  // y + ROUND_TO_STEP: j in the low 32 bits
  alignas(32) double y[CHUNK];                // |x| in the fast range; a quiet NaN outside it
};

// The fast range as one signed comparison of bit patterns.  For doubles
// without a sign bit the order of the bit patterns, read as integers, is
// the order of the values, and every NaN lies above infinity.  Subtracting
// SMALLEST's pattern and 2^63 (modulo 2^64) sends [SMALLEST, ...) to the
// bottom of the signed range, in order, and everything below SMALLEST to
// its top, so that y lies in [SMALLEST, LARGEST] exactly when the result
// is below LARGEST - SMALLEST - 2^63 + 1.  Integer operations raise no
// floating-point exception, on NaN or anything else.
constexpr std::uint64_t SIGN_BIT = std::uint64_t(1) << 63;
constexpr std::uint64_t SMALLEST_BITS = std::bit_cast<std::uint64_t>(SMALLEST_FAST_COS_ARG);
constexpr std::uint64_t LARGEST_BITS = std::bit_cast<std::uint64_t>(LARGEST_FAST_COS_ARG);
constexpr auto RANGE_SHIFT = static_cast<std::int64_t>(SMALLEST_BITS + SIGN_BIT);
constexpr auto RANGE_BOUND = static_cast<std::int64_t>(LARGEST_BITS - SMALLEST_BITS + 1 - SIGN_BIT);

// The first pass on four lanes.  Lanes outside the fast range (NaN
// included) take a quiet NaN for their y; its sum with ROUND_TO_STEP is
// that same NaN, whose low 32 bits are 0, so that their row is row 0, in
// the table.  The second pass's arithmetic on a NaN y gives a NaN R, which
// its rounding test refuses (the comparison is a quiet one), and no
// operation on a quiet NaN raises a floating-point exception the platform
// cos would not.
__attribute__((target("avx2,fma"))) inline void locate4(__m256d x, located& at, int k) {
  const __m256d y0 = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256i shifted =
      _mm256_sub_epi64(_mm256_castpd_si256(y0), _mm256_set1_epi64x(RANGE_SHIFT));
  const __m256d in_range =
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(RANGE_BOUND), shifted));
  const __m256d y =
      _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()), y0, in_range);
  _mm256_store_pd(at.y + k, y);
  _mm256_store_pd(reinterpret_cast<double*>(at.row_bits + k),
                  _mm256_add_pd(y, _mm256_set1_pd(ROUND_TO_STEP)));
}

// The second pass: cos x on the four lanes at k.
__attribute__((target("avx2,fma"))) inline four_cosines cos4(__m256d x, const located& at, int k) {
  const four_rows t = rows_of(at.row_bits + k);
  const __m256d cos_hi = t.cos_hi, cos_lo = t.cos_lo, sin_hi = t.sin_hi, sin_lo = t.sin_lo;
  const __m256d y = _mm256_load_pd(at.y + k);  // NaN outside the fast range
  const __m256d stepped = _mm256_load_pd(reinterpret_cast<const double*>(at.row_bits + k));
  const __m256d jd = _mm256_sub_pd(stepped, _mm256_set1_pd(ROUND_TO_STEP));  // j/128, exact
  const __m256d d = _mm256_sub_pd(y, jd);                                    // exact in range

  const __m256d z = _mm256_mul_pd(d, d);
  // cos d - 1 = z q(z) and sin d - d = d z r(z), with
  // q(z) = -1/2 + z (1/24 - z/720) and r(z) = -1/6 + z (1/120 - z/5040).
  const __m256d q = _mm256_fmadd_pd(
      z, _mm256_fmadd_pd(z, _mm256_set1_pd(-1.0 / 720.0), _mm256_set1_pd(1.0 / 24.0)),
      _mm256_set1_pd(-0.5));
  const __m256d r = _mm256_fmadd_pd(
      z, _mm256_fmadd_pd(z, _mm256_set1_pd(-1.0 / 5040.0), _mm256_set1_pd(1.0 / 120.0)),
      _mm256_set1_pd(-1.0 / 6.0));
  const __m256d h = _mm256_fnmadd_pd(sin_hi, d, cos_hi);  // C - S d, rounded once
  const __m256d h_error = _mm256_fnmadd_pd(sin_hi, d, _mm256_sub_pd(cos_hi, h));  // C - S d - h
  // tail = ((c + z (C q - (S d) r)) - s d) + h_error
  const __m256d series = _mm256_fnmadd_pd(_mm256_mul_pd(sin_hi, d), r, _mm256_mul_pd(cos_hi, q));
  const __m256d tail =
      _mm256_add_pd(_mm256_fnmadd_pd(sin_lo, d, _mm256_fmadd_pd(z, series, cos_lo)), h_error);
  const __m256d rounded = _mm256_add_pd(h, tail);
  const __m256d error = _mm256_add_pd(_mm256_sub_pd(h, rounded), tail);

  // The rounding test of cosine.cpp: refuse R unless R + k e rounds to R,
  // and refuse it when R is a power of two (a NaN, from a zero cell's row or
  // from a lane outside the fast range, compares unequal and is refused).
  const __m256d nudged = _mm256_fmadd_pd(error, _mm256_set1_pd(COS_ERROR_STRETCH), rounded);
  const __m256d moved = _mm256_cmp_pd(nudged, rounded, _CMP_NEQ_UQ);
  const __m256i fraction =
      _mm256_and_si256(_mm256_castpd_si256(rounded), _mm256_set1_epi64x(0x000fffffffffffff));
  const __m256d power_of_two =
      _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()));
  const __m256d refuse = _mm256_or_pd(moved, power_of_two);

  return {_mm256_blendv_pd(rounded, x, refuse), _mm256_movemask_pd(refuse)};
}

// Where a chunk's arguments come from: an array, or the differences a - b[k]
// of one number and an array, each difference one rounding (the same
// subtraction on four lanes as on one).
struct given_arguments {
  const double* arg;
  __attribute__((target("avx2,fma"))) __m256d four(int k) const { return _mm256_loadu_pd(arg + k); }
  double one(int k) const { return arg[k]; }
  given_arguments from(int first) const { return {arg + first}; }
};

struct differences {
  double a;
  const double* b;
  __attribute__((target("avx2,fma"))) __m256d four(int k) const {
    return _mm256_sub_pd(_mm256_set1_pd(a), _mm256_loadu_pd(b + k));
  }
  double one(int k) const { return a - b[k]; }
  differences from(int first) const { return {a, b + first}; }
};

// Arguments [0, n) of one chunk, n <= CHUNK.
template <class Source>
__attribute__((target("avx2,fma"))) void chunk_avx2(const Source& arg, double* out, int n) {
  // The last one to three arguments, padded to a full group with 1.0; only
  // the real lanes are stored and may be refused.
  const int full = n & ~(LANES - 1);
  alignas(32) double tail[LANES] = {1.0, 1.0, 1.0, 1.0};
  for (int k = full; k < n; ++k) tail[k - full] = arg.one(k);

  located at;
  for (int k = 0; k < full; k += LANES) locate4(arg.four(k), at, k);
  if (full < n) locate4(_mm256_load_pd(tail), at, full);

  lanes::refused_lanes<CHUNK> refused;
  // Two groups a step: their arithmetic is independent, which measured
  // about 6 % faster than one group a step.
  int k = 0;
  for (; k + 2 * LANES <= full; k += 2 * LANES) {
    const four_cosines c = cos4(arg.four(k), at, k);
    const four_cosines next = cos4(arg.four(k + LANES), at, k + LANES);
    _mm256_storeu_pd(out + k, c.value);
    _mm256_storeu_pd(out + k + LANES, next.value);
    refused.note(k, c.refused);
    refused.note(k + LANES, next.refused);
  }
  for (; k < full; k += LANES) {
    const four_cosines c = cos4(arg.four(k), at, k);
    _mm256_storeu_pd(out + k, c.value);
    refused.note(k, c.refused);
  }
  if (full < n) {
    const four_cosines c = cos4(_mm256_load_pd(tail), at, full);
    _mm256_store_pd(tail, c.value);
    std::copy(tail, tail + (n - full), out + full);
    refused.note(full, c.refused & ((1 << (n - full)) - 1));
  }

  // A refused lane's output holds its argument (arg and out may be the same
  // array, so the argument is read back from there).
  refused.for_each(n, [out](int j) { out[j] = std::cos(out[j]); });
}

template <class Source>
__attribute__((target("avx2,fma"))) void block_avx2(const Source& arg, double* out, int count) {
  for (int first = 0; first < count; first += CHUNK) {
    chunk_avx2(arg.from(first), out + first, std::min(CHUNK, count - first));
  }
}

}  // namespace

void cos_block_avx2(const double* arg, double* out, int count) {
  block_avx2(given_arguments{arg}, out, count);
}

void cos_differences_avx2(double a, const double* b, double* out, int count) {
  block_avx2(differences{a, b}, out, count);
}

}  // namespace sphkern::geometry

#endif  // SPHKERN_COSINE_X86_FAST
