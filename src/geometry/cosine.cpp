// cos for blocks of longitude differences, with exactly the platform cos's
// bits at a fraction of its cost.
//
// The method.  For an argument x with y = |x| in the fast range, let
//   j = round(128 y)          (0 <= j <= 1600), and
//   d = y - j/128             exact (|d| <= 2^-8),
// and let C + c = cos(j/128), S + s = sin(j/128) be the table's
// double-doubles (cosine_table.h, made in quad precision).  With z = d^2,
// cos d - 1 = z q(z) and sin d - d = d z r(z), where
//   q(z) = -1/2 + z/24 - z^2/720      (truncation below d^8/40320 <= 2^-79),
//   r(z) = -1/6 + z/120 - z^2/5040    (below d^9/362880, about 2^-90),
// and
//   cos x = cos(j/128 + d) = C - S d + c + z (C q - S d r) - s d
//                            + c z q - s d z r.
// The parts are formed as follows:
//   h = C - S d               rounded once (one fma);
//   E = (C - h) - S d         one fma: C - h is exact (Sterbenz's lemma:
//                             |S d| <= 2^-8 <= |C| / 2 on every cell kept,
//                             see below, so h lies within a factor 2 of
//                             C), so E is the fma's own rounding error
//                             C - S d - h, rounded once;
//   tail = ((c + z (C q - p r)) - s d) + E
//                             in plain doubles, p = S * d rounded (its
//                             error changes the tail by at most
//                             2^-53 |S d z r| < 2^-79).
// The two products left out, c z q and s d z r, are below 2^-71 |C| and
// 2^-80.  With |cos x| >= |C| - 2^-8 >= |C| / 2 on the cells kept, every
// error (table 2^-106, truncations, the roundings inside the tail, whose
// terms are at most about 2^-17 |C|) is below about 2^-65
// |cos x|, that is below 2^-12 ulp.  R = h + tail is rounded to nearest,
// and e = (h - R) + tail is that rounding's error to within 2^-53 of
// itself (h - R is exact by Sterbenz's lemma, |tail| being tiny beside h).
// So e tells, to within 2^-11 ulp, how far cos x lies from R.
//
// Where the test at proven_cosine proves that the platform cos returns R,
// R is kept; elsewhere, and on every argument outside the fast range, the
// platform cos is called.  About one argument in ten goes to it.
//
// Every step is one rounding and none may be fused with another except
// where an fma is written out: the library is compiled with
// -ffp-contract=off, so that, for one, C - h stays the exact subtraction
// that E rests on.
#include "geometry/cosine.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "geometry/cosine_paths.h"
#include "geometry/cpu_features.h"

#if SPHKERN_COSINE_X86_FAST
#include "geometry/cosine_table.h"
#endif

namespace sphkern::geometry {
namespace {

void cos_block_platform(const double* arg, double* out, int count) {
  for (int k = 0; k < count; ++k) out[k] = std::cos(arg[k]);
}

void cos_differences_platform(double a, const double* b, double* out, int count) {
  for (int k = 0; k < count; ++k) out[k] = std::cos(a - b[k]);
}

#if SPHKERN_COSINE_X86_FAST

constexpr std::uint64_t FRACTION_BITS = 0x000fffffffffffffu;
// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 to an
// integer, to nearest (the default environment, which the dispatcher
// checks), without the rounding instruction of SSE4.1.
constexpr double ROUND_TO_INTEGER = 0x1.8p52;

// The attributed function is declared once, here, so that the target
// attribute compiles it for the instruction set and does not make it a
// function version (which would need a resolver run at load).
__attribute__((target("fma"))) bool proven_cosine(double x, double* result) {
  const double y = __builtin_fabs(x);
  // NaN fails both comparisons and goes to the platform cos too.  The
  // comparisons are the quiet ones: y >= c would raise the invalid flag on
  // a quiet NaN, which the platform cos does not.
  if (!(std::isgreaterequal(y, SMALLEST_FAST_COS_ARG) && std::islessequal(y, LARGEST_FAST_COS_ARG)))
    return false;
  const double jd = (y * 128.0 + ROUND_TO_INTEGER) - ROUND_TO_INTEGER;
  const cosine_table_row& row = COSINE_TABLE[static_cast<int>(jd)];
  const double d = __builtin_fma(jd, -1.0 / 128.0, y);  // exact

  const double z = d * d;
  const double q = __builtin_fma(z, __builtin_fma(z, -1.0 / 720.0, 1.0 / 24.0), -0.5);
  const double r = __builtin_fma(z, __builtin_fma(z, -1.0 / 5040.0, 1.0 / 120.0), -1.0 / 6.0);
  const double h = __builtin_fma(-row.sin_hi, d, row.cos_hi);            // C - S d, rounded once
  const double h_error = __builtin_fma(-row.sin_hi, d, row.cos_hi - h);  // C - S d - h
  // tail = ((c + z (C q - p r)) - s d) + E
  const double series = __builtin_fma(-(row.sin_hi * d), r, row.cos_hi * q);
  const double tail = __builtin_fma(-row.sin_lo, d, __builtin_fma(z, series, row.cos_lo)) + h_error;
  const double rounded = h + tail;
  const double error = (h - rounded) + tail;

  // The rounding test.  Let u = ulp(R) = 2^E * 2^-52 for |R| in
  // [2^E, 2^(E+1)), R not a power of two, so that both neighbours of R lie
  // one u away.  R + k e (k = ERROR_STRETCH = 0.5 / (0.5 - band), the
  // product exact inside the fma) rounds to R exactly when |k e| <= u / 2,
  // that is when |e| <= (0.5 - band) u, band = 0.05.  Then
  // |cos x - R| <= 0.45 u + 2^-11 u, and since cos x lies in R's binade,
  // every other double lies more than 0.549 u from cos x.
  //
  // Why that suffices: the C library's cos (glibc 2.28 and later, the same
  // code since) states a largest error of 0.518 ulp over its whole domain
  // (0.51 to 0.513 ulp on its separate paths).  Its result therefore lies
  // within 0.518 u of cos x, and the only double that close is R: the
  // platform cos returns R.  The band is what the bits rest on, so it is
  // chosen for margin rather than speed: 0.05 leaves 0.031 u between the
  // stated bound and the nearest other double, more than the whole excess
  // of the stated bound over 0.5 ulp, and 0.034 u beyond the largest error
  // measured (0.5152 ulp, on 7.8 * 10^7 arguments sampled in soaks of
  // 5 * 10^9; an earlier measurement found 0.5143 ulp over 2 * 10^9
  // arguments in [-2 pi, 2 pi]).  A band
  // of 0.02 would refuse 4 % of arguments instead of 10 %, but leave only
  // 0.002 u.  The proof rests on that stated bound, and on the default
  // floating-point environment, which the dispatcher checks.
  //
  // At a power of two (in particular R = 1, every |x| below about 1.5e-8)
  // the ulp below R is half the ulp above it, so the distance argument does
  // not hold: those arguments go to the platform cos, with those near a
  // midpoint.  In the cells of the zeros of cos the table's low part is a
  // NaN (cosine_table.h), so R and the nudged R are NaN, compare unequal
  // (quietly) and the argument goes to the platform cos too.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(rounded);
  const bool power_of_two = (bits & FRACTION_BITS) == 0;
  const double nudged = __builtin_fma(error, COS_ERROR_STRETCH, rounded);
  if (!(nudged == rounded) || power_of_two) return false;
  *result = rounded;
  return true;
}

__attribute__((target("fma"))) void cos_block_fma(const double* arg, double* out, int count) {
  for (int k = 0; k < count; ++k) {
    const double x = arg[k];
    double c;
    if (!proven_cosine(x, &c)) c = std::cos(x);
    out[k] = c;
  }
}

__attribute__((target("fma"))) void cos_differences_fma(double a, const double* b, double* out,
                                                        int count) {
  for (int k = 0; k < count; ++k) {
    const double x = a - b[k];
    double c;
    if (!proven_cosine(x, &c)) c = std::cos(x);
    out[k] = c;
  }
}

#endif  // SPHKERN_COSINE_X86_FAST

}  // namespace

#if SPHKERN_COSINE_X86_FAST
bool cosine_if_proven(double x, double* result) { return proven_cosine(x, result); }
#else
bool cosine_if_proven(double, double*) { return false; }
#endif

// The build's switch is a definition of the library's objects alone, so
// these are answered here rather than inline in the header.
bool fast_cosine_in_build() { return SPHKERN_COSINE_X86_FAST; }
bool cosine_path_supported(cosine_path path) {
  return block_path_supported(path, SPHKERN_COSINE_X86_FAST);
}
cosine_path cosine_path_for_call() { return block_path_for_call(SPHKERN_COSINE_X86_FAST); }

void cos_block_on(cosine_path path, const double* arg, double* out, int count) {
#if SPHKERN_COSINE_X86_FAST
  constexpr block_forms<const double*, double*, int> forms{cos_block_avx2, cos_block_fma,
                                                           cos_block_platform};
#else
  constexpr block_forms<const double*, double*, int> forms{cos_block_platform, cos_block_platform,
                                                           cos_block_platform};
#endif
  run_block_on(path, forms, arg, out, count);
}

void cos_differences_on(cosine_path path, double a, const double* b, double* out, int count) {
#if SPHKERN_COSINE_X86_FAST
  constexpr block_forms<double, const double*, double*, int> forms{
      cos_differences_avx2, cos_differences_fma, cos_differences_platform};
#else
  constexpr block_forms<double, const double*, double*, int> forms{
      cos_differences_platform, cos_differences_platform, cos_differences_platform};
#endif
  run_block_on(path, forms, a, b, out, count);
}

void cos_block(const double* arg, double* out, int count) {
  cos_block_on(cosine_path_for_call(), arg, out, count);
}

}  // namespace sphkern::geometry
