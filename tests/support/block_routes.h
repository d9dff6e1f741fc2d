// The ways the tests call a block function of the fast exact paths (the
// block power, the block cosine): through its dispatcher, which picks the
// path for the call, or on one path directly; the log of results whose
// bits differ from the platform function's; and the checks both block
// functions share (whole blocks, every length and alignment, no new
// floating-point exceptions).
#ifndef SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H
#define SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "geometry/cpu_features.h"
#include "support/bits.h"

namespace sphkern_test {

enum class route { dispatcher, avx2_fma, fma_scalar };

inline std::string route_name(route r) {
  switch (r) {
    case route::dispatcher:
      return "dispatcher";
    case route::avx2_fma:
      return "avx2_fma";
    case route::fma_scalar:
      return "fma_scalar";
  }
  return "?";
}

// The path a direct route takes (the dispatcher's is chosen per call).
inline sphkern::geometry::block_path path_of(route r) {
  return r == route::avx2_fma ? sphkern::geometry::block_path::avx2_fma
                              : sphkern::geometry::block_path::fma_scalar;
}

// Counts the results whose bits differ from the platform function's, and
// reports the first few as "<name>(<x><more_args>) is <want>, got <got>".
class mismatch_log {
 public:
  mismatch_log(std::string what, double (*platform)(double), std::string name,
               std::string more_args)
      : what_(std::move(what)),
        platform_(platform),
        name_(std::move(name)),
        more_args_(std::move(more_args)) {}
  ~mismatch_log() {
    EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " of " << checked_
                          << " results differ from the platform " << name_;
  }
  void check(double x, double got) {
    ++checked_;
    const double want = platform_(x);
    if (bits_of(got) == bits_of(want)) return;
    if (++count_ <= 5) {
      ADD_FAILURE() << what_ << ": " << name_ << "(" << hex(x) << more_args_ << ") is " << hex(want)
                    << ", got " << hex(got);
    }
  }

 private:
  std::string what_;
  double (*platform_)(double);
  std::string name_, more_args_;
  std::uint64_t count_ = 0, checked_ = 0;
};

// A test file's way of running a block along a route.
using route_runner = void (*)(route, const double* in, double* out, int count);

// Runs the route over the inputs as one block and checks every result.
inline void expect_platform_bits(route_runner run, route r, const std::vector<double>& inputs,
                                 mismatch_log& log) {
  std::vector<double> out(inputs.size());
  run(r, inputs.data(), out.data(), static_cast<int>(inputs.size()));
  for (std::size_t k = 0; k < inputs.size(); ++k) log.check(inputs[k], out[k]);
}

// Blocks of every length 0..longest at every 8-byte offset 0..3 (every
// 32-byte misalignment), apart and in place, cut from source (at least
// longest + 4 long): every result has the platform bits, nothing outside
// [0, count) of the output moves, and a separate input is only read.
inline void expect_blocks_of_every_length(route_runner run, route r,
                                          const std::vector<double>& source, int longest,
                                          mismatch_log& log) {
  constexpr int GUARD = 8;
  constexpr double SENTINEL = -12345.678;
  for (int count = 0; count <= longest; ++count) {
    for (int offset = 0; offset < 4; ++offset) {
      for (bool in_place : {false, true}) {
        std::vector<double> in(GUARD + longest + 4 + GUARD, SENTINEL);
        std::vector<double> out(in.size(), SENTINEL);
        double* first_in = in.data() + GUARD + offset;
        std::copy(source.begin() + offset, source.begin() + offset + count, first_in);
        double* first_out = in_place ? first_in : out.data() + GUARD + offset;
        run(r, first_in, first_out, count);
        for (int k = 0; k < count; ++k) log.check(source[std::size_t(offset + k)], first_out[k]);
        std::vector<double>& written = in_place ? in : out;
        for (std::size_t k = 0; k < written.size(); ++k) {
          const bool inside =
              written.data() + k >= first_out && written.data() + k < first_out + count;
          if (!inside) ASSERT_EQ(bits_of(written[k]), bits_of(SENTINEL)) << "count " << count;
        }
        if (!in_place) {
          for (int k = 0; k < count; ++k)
            ASSERT_EQ(bits_of(first_in[k]), bits_of(source[std::size_t(offset + k)]));
        }
      }
    }
  }
}

// The fast paths compute on every lane before they know which lanes they
// keep; for each input, a one-element block must raise no floating-point
// exception that the platform function does not raise on it, since a host
// may test the flags after a call.
inline void expect_no_exception_beyond_platform(route_runner run, route r,
                                                const std::vector<double>& inputs,
                                                double (*platform)(double)) {
  constexpr int EXCEPTIONS = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;
  for (double x : inputs) {
    double out;
    std::feclearexcept(FE_ALL_EXCEPT);
    run(r, &x, &out, 1);
    const int raised = std::fetestexcept(EXCEPTIONS);
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double platform_result = platform(x);
    (void)platform_result;
    const int platform_raised = std::fetestexcept(EXCEPTIONS);
    EXPECT_EQ(raised & ~platform_raised, 0) << hex(x);
  }
  std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace sphkern_test

#endif  // SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H
