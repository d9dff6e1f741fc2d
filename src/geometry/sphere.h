// Shared spherical arithmetic: constants, angle cosines and the conversions
// from degrees.  Every routine of the library evaluates these expressions
// exactly as written here, so each grouping below fixes the rounding of the
// results and must not be rearranged.  The library is built with
// -ffp-contract=off, so no multiply-add is ever fused.
#ifndef SPHKERN_GEOMETRY_SPHERE_H
#define SPHKERN_GEOMETRY_SPHERE_H

#include <cmath>

#if defined(__FAST_MATH__) || defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "sphkern must be compiled without fast-math: results are defined bit for bit"
#endif

namespace sphkern::geometry {

// pi and sqrt(2) as the single-precision values of 3.141593 and 1.414214,
// widened to double.  These are part of the results' definition (PI_S
// exceeds pi by 3.3e-7), not approximations to be "improved".
inline constexpr double PI_S = static_cast<double>(3.141593f);
inline constexpr double SQRT2_S = static_cast<double>(1.414214f);
static_assert(PI_S == 3.1415929794311523, "PI_S is float(3.141593) widened");
static_assert(SQRT2_S == 1.414214015007019, "SQRT2_S is float(1.414214) widened");

// The double nearest pi.  No value a routine computes or stores uses it;
// only the selection routines' spatial index does, for the layout of its
// grid on the sphere (band heights, cell widths, reduction of longitudes
// to one turn, the steps of its quantized coordinates).  There it decides
// only which cells a search visits, conservatively, with a margin (1e-5
// rad) that dwarfs the 3.3e-7 by which PI_S exceeds it; every value is
// then computed through PI_S as above.
inline constexpr double TRUE_PI = 3.141592653589793;
static_assert(TRUE_PI < PI_S, "PI_S exceeds pi");

inline constexpr double DEGREE_OFFSET = 90.0;  // latitude to colatitude
inline constexpr double HALF_TURN = 180.0;     // degrees per PI_S radians

// Sine and cosine of a latitude (or colatitude), computed once per point and
// reused for every pair the point takes part in.
struct trig_pair {
  double sin;
  double cos;
};

inline trig_pair trig_of(double angle) { return {std::sin(angle), std::cos(angle)}; }

// Cosine of the angle between a (the outer point of a pass) and b (the inner
// point), from radian latitudes and longitudes:
//   s = sin(lat_b) * sin(lat_a)
//   c = (cos(lat_b) * cos(lat_a)) * cos(lon_a - lon_b)
// The product of the latitude cosines is rounded before the longitude term
// multiplies it, and the longitude difference is a - b.
// The same cosine from its parts, for loops that share one longitude-
// difference cosine cos(lon_a - lon_b) among several pairs.
inline double cosang_parts(trig_pair a, trig_pair b, double cos_dlon) {
  const double s = b.sin * a.sin;
  const double c = (b.cos * a.cos) * cos_dlon;
  return s + c;
}

inline double cosang_trig(trig_pair a, double lon_a, trig_pair b, double lon_b) {
  return cosang_parts(a, b, std::cos(lon_a - lon_b));
}

inline double cosang(double lat_a, double lon_a, double lat_b, double lon_b) {
  return cosang_trig(trig_of(lat_a), lon_a, trig_of(lat_b), lon_b);
}

// Degrees to radians through PI_S: subtract from 90 (colatitude only),
// multiply by PI_S, then divide by 180, each step rounded in that order.
inline double colatitude_rad(double lat_deg) {
  return ((DEGREE_OFFSET - lat_deg) * PI_S) / HALF_TURN;
}
inline double longitude_rad(double lon_deg) { return (lon_deg * PI_S) / HALF_TURN; }

// Cosine of the angle from colatitude trig and radian longitudes:
//   c = cos(colat_b) * cos(colat_a)
//   s = (sin(colat_b) * sin(colat_a)) * cos(lonr_b - lonr_a)
// Note the longitude difference is b - a here (inner minus outer).
// The same cosine from its parts, cos_dlon being cos(lonr_b - lonr_a).
inline double cosangd_parts(trig_pair colat_a, trig_pair colat_b, double cos_dlon) {
  const double c = colat_b.cos * colat_a.cos;
  const double s = (colat_b.sin * colat_a.sin) * cos_dlon;
  return c + s;
}

inline double cosangd_from_colat(trig_pair colat_a, double lonr_a, trig_pair colat_b,
                                 double lonr_b) {
  return cosangd_parts(colat_a, colat_b, std::cos(lonr_b - lonr_a));
}

inline double cosangd(double lat_a_deg, double lon_a_deg, double lat_b_deg, double lon_b_deg) {
  return cosangd_from_colat(trig_of(colatitude_rad(lat_a_deg)), longitude_rad(lon_a_deg),
                            trig_of(colatitude_rad(lat_b_deg)), longitude_rad(lon_b_deg));
}

// -- Distances for the selection routines --

// cosangd split at its longitude term: the two colatitude products of a
// pair, c = cos(colat_b) * cos(colat_a) and sprod = sin(colat_b) * sin(colat_a),
// rounded exactly as cosangd_parts rounds them.  They depend on the pair's
// colatitudes only, so a scan can bound the cosine before it pays for the
// longitude cosine.
struct colat_products {
  double c;
  double sprod;
};

inline colat_products colat_products_of(trig_pair colat_a, trig_pair colat_b) {
  return {colat_b.cos * colat_a.cos, colat_b.sin * colat_a.sin};
}

// The cosine from its colatitude products: c + (sprod * cos_dlon), the same
// two roundings as cosangd_parts.
inline double cosangd_finish(colat_products p, double cos_dlon) {
  const double s = p.sprod * cos_dlon;
  return p.c + s;
}

// An upper bound of cosangd_finish(p, x) for every |x| <= 1 (every value the
// math library's cos returns): |round(sprod * x)| <= |sprod| and rounding
// is monotone, so round(c + round(sprod * x)) <= round(c + |sprod|).  A NaN
// bound comes only from a NaN product, whose cosine is NaN too.
inline double cosangd_upper_bound(colat_products p) { return p.c + std::fabs(p.sprod); }

// Angular distance acos(t), with the cosine first clamped to [-1, 1]: the
// rounding of cosangd can push the cosine of a point and itself to 1 + 1 ulp
// (and of antipodes below -1), where a bare acos gives NaN; clamped, such
// pairs are at distance 0 (or pi).  Comparisons, not fmin/fmax, so that a NaN
// cosine stays NaN and its distance never qualifies.
inline double clamped_cosine(double t) { return t > 1.0 ? 1.0 : (t < -1.0 ? -1.0 : t); }
inline double angular_distance(double t) { return std::acos(clamped_cosine(t)); }

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_SPHERE_H
