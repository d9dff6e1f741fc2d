// Seeded generators of the inputs the differential tests feed to both the
// fast routines and their references.
#ifndef SPHKERN_TESTS_SPHERE_CASES_H
#define SPHKERN_TESTS_SPHERE_CASES_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "guarded.h"

namespace sphkern_test {

// Points in radians, with duplicates, antipodes, poles and longitudes
// beyond +-pi mixed in.
struct radian_points {
  guarded<double> lat;
  guarded<double> lon;
};

inline radian_points random_radian_points(std::int64_t count, std::mt19937_64& rng) {
  const std::size_t n = room(count);
  radian_points pts{guarded<double>(n), guarded<double>(n)};
  fill_random(pts.lat, rng);
  fill_random(pts.lon, rng);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double half_pi = std::acos(0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double pick = u(rng);
    if (k > 0 && pick < 0.08) {  // duplicate of an earlier point
      const std::size_t e = std::size_t(u(rng) * double(k));
      pts.lat[k] = pts.lat[e];
      pts.lon[k] = pts.lon[e];
    } else if (k > 0 && pick < 0.14) {  // antipode of an earlier point
      const std::size_t e = std::size_t(u(rng) * double(k));
      pts.lat[k] = -pts.lat[e];
      pts.lon[k] = pts.lon[e] + 2.0 * half_pi;
    } else if (pick < 0.17) {  // a pole
      pts.lat[k] = u(rng) < 0.5 ? half_pi : -half_pi;
      pts.lon[k] = (u(rng) - 0.5) * 4.0 * half_pi;
    } else {
      pts.lat[k] = std::asin(2.0 * u(rng) - 1.0);
      pts.lon[k] = (u(rng) - 0.5) * 8.0 * half_pi;  // up to +-2 pi
    }
  }
  return pts;
}

// A level table with parameters 0, ordinary ones and ones near 1.
inline guarded<double> random_level_table(std::int64_t m, std::mt19937_64& rng) {
  guarded<double> h(room(m));
  fill_random(h, rng);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double pick = u(rng);
    if (pick < 0.15) h[k] = 0.0;
    else if (pick < 0.25) h[k] = 1.0 - std::ldexp(1.0, -20 - int(u(rng) * 20));
    else h[k] = 0.95 * u(rng);
  }
  return h;
}

// Levels, a share of them outside 1..m.
inline guarded<std::int32_t> random_levels(std::int64_t count, std::int32_t m, double outside,
                                           std::mt19937_64& rng) {
  guarded<std::int32_t> lev(room(count));
  fill_random(lev, rng);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::int32_t> inside(1, m > 1 ? m : 1);
  for (std::size_t k = 0; k < lev.size(); ++k) {
    if (m >= 1 && u(rng) >= outside) {
      lev[k] = inside(rng);
    } else {
      const std::int32_t bad[] = {0, -1, m + 1, m + 7, -2147483647 - 1, 2147483647};
      lev[k] = bad[std::size_t(u(rng) * 6.0) % 6];
    }
  }
  return lev;
}

}  // namespace sphkern_test

#endif  // SPHKERN_TESTS_SPHERE_CASES_H
