// pow(x, 1.5) for blocks of kernel bases, with exactly the platform pow's
// bits at a fraction of its cost.
//
// The method.  For a base x, let v = x^1.5 be the exact value.
//   s  = sqrt(x)              correctly rounded, so x - s^2 is a double and
//   r  = fma(-s, s, x)        is that residual, exactly;
//   hi = x * s                rounded, and
//   lo = fma(x, s, -hi)       its exact rounding error,
//        + (s * r) / 2        plus x * (sqrt(x) - s) = x r / (sqrt(x) + s),
//                             which is s r / 2 to a relative 1.5 * 2^-53.
// hi + lo equals v to a relative 2^-100 or better.  R = hi + lo is rounded
// to nearest, and e = (hi - R) + lo is exactly (hi + lo) - R (hi - R is
// exact by Sterbenz's lemma, and R, hi, lo form a Fast2Sum).  So e tells,
// to within 2^-47 ulp, how far v lies from R, which is the correctly rounded
// v unless v lies within 2^-47 ulp of a midpoint.  Where the test at
// three_halves_if_proven proves that the platform pow returns R, R is kept;
// elsewhere, and on every base outside the fast range, the platform pow is
// called.  About one base in ten goes to the platform pow.
//
// Every step is one rounding and none may be fused with another: the
// library is compiled with -ffp-contract=off, so x * s + c is never turned
// into a fused multiply-add that would lose the exact error of the product.
#include "geometry/power.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "geometry/cpu_features.h"
#include "geometry/power_paths.h"

#if SPHKERN_POWER_X86_FAST
#include <immintrin.h>
#endif

namespace sphkern::geometry {
namespace {

void pow_block_platform(const double* base, double* out, int count) {
  for (int k = 0; k < count; ++k) out[k] = pow_three_halves(base[k]);
}

#if SPHKERN_POWER_X86_FAST

constexpr std::uint64_t EXPONENT_BITS = 0x7ff0000000000000u;
constexpr std::uint64_t FRACTION_BITS = 0x000fffffffffffffu;

// The attributed functions below are each declared once, here, so that the
// target attribute compiles them for the instruction set and does not make
// them function versions (which would need a resolver run at load).
__attribute__((target("fma"))) bool proven_three_halves(double x, double* result) {
  // NaN fails both comparisons and goes to the platform pow too.  The
  // comparisons are the quiet ones: x >= c would raise the invalid flag on a
  // quiet NaN, which the platform pow does not.
  if (!(std::isgreaterequal(x, SMALLEST_FAST_BASE) && std::islessequal(x, LARGEST_FAST_BASE)))
    return false;
  // The square-root instruction itself: x is positive here, and the
  // library's sqrt would only add a branch for setting errno.
  const double s = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x)));
  const double r = __builtin_fma(-s, s, x);
  const double hi = x * s;
  const double lo = __builtin_fma(x, s, -hi) + (s * r) * 0.5;
  const double rounded = hi + lo;
  const double error = (hi - rounded) + lo;

  // The rounding test.  Let u = ulp(R) = 2^E * 2^-52 for R in [2^E, 2^(E+1)).
  // R is kept when |e| <= (0.5 - band) u with band = 0.05, and R is not a
  // power of two.  Then |v - R| <= 0.45 u + 2^-47 u, and since R's two
  // neighbours are one u away on either side (R is not a power of two) and v
  // lies in R's binade, every other double lies more than 0.549 u from v.
  //
  // Why that suffices: the C library's pow (glibc 2.28 and later; built
  // against glibc 2.29 or later the library links it as pow@GLIBC_2.29,
  // which requires that implementation at run time) states a worst-case
  // error of
  // 0.509 ulp + |y ln x| * 4e-5 ulp, at most 0.54 ulp; for y = 1.5 and x in
  // [2^-600, 2^680] that is at most 0.537 ulp, and at most 0.51 ulp on the
  // kernels' bases in (0, 4].  Its result therefore lies within 0.537 u of
  // v, and the only double that close is R: the platform pow returns R.
  // The band leaves 0.012 u of that bound unused at the ends of the range
  // and 0.04 u on the kernels' bases; the largest error measured on 10^10
  // bases was 0.510 ulp (0.509 ulp on bases in (0, 4]).  The proof rests on
  // that stated bound, and on the default floating-point environment, which
  // the dispatcher checks.
  //
  // At a power of two the ulp below R is half the ulp above it, so the
  // distance to the lower neighbour is not u: those few bases, with the
  // bases whose v lies near a midpoint, go to the platform pow.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(rounded);
  const double binade = std::bit_cast<double>(bits & EXPONENT_BITS);  // 2^E
  const bool power_of_two = (bits & FRACTION_BITS) == 0;
  if (!(__builtin_fabs(error) <= KEEP_LIMIT_PER_BINADE * binade) || power_of_two) return false;
  *result = rounded;
  return true;
}

__attribute__((target("fma"))) void pow_block_fma(const double* base, double* out, int count) {
  for (int k = 0; k < count; ++k) {
    const double x = base[k];
    double power;
    if (!proven_three_halves(x, &power)) power = pow_three_halves(x);
    out[k] = power;
  }
}

#endif  // SPHKERN_POWER_X86_FAST

}  // namespace

#if SPHKERN_POWER_X86_FAST
bool three_halves_if_proven(double x, double* result) { return proven_three_halves(x, result); }
#else
bool three_halves_if_proven(double, double*) { return false; }
#endif

// The build's switch is a definition of the library's objects alone, so
// these are answered here rather than inline in the header.
bool fast_power_in_build() { return SPHKERN_POWER_X86_FAST; }
bool power_path_supported(power_path path) {
  return block_path_supported(path, SPHKERN_POWER_X86_FAST);
}
power_path power_path_for_call() { return block_path_for_call(SPHKERN_POWER_X86_FAST); }

void pow_three_halves_block_on(power_path path, const double* base, double* out, int count) {
#if SPHKERN_POWER_X86_FAST
  constexpr block_forms<const double*, double*, int> forms{pow_three_halves_block_avx2,
                                                           pow_block_fma, pow_block_platform};
#else
  constexpr block_forms<const double*, double*, int> forms{pow_block_platform, pow_block_platform,
                                                           pow_block_platform};
#endif
  run_block_on(path, forms, base, out, count);
}

void pow_three_halves_block(const double* base, double* out, int count) {
  pow_three_halves_block_on(power_path_for_call(), base, out, count);
}

}  // namespace sphkern::geometry
