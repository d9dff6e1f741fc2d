// The ways the tests call a block function of the fast exact paths (the
// block power, the block cosine): through its dispatcher, which picks the
// path for the call, or on one path directly; and the log of results whose
// bits differ from the platform function's.
#ifndef SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H
#define SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace sphkern_test

#endif  // SPHKERN_TEST_SUPPORT_BLOCK_ROUTES_H
