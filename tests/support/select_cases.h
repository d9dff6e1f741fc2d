// Seeded cases for the selection routines: degree point lists, work
// vectors, marks and scalars, each in a guarded buffer, and runners that
// call the exported routine or its literal reference on a copy.
#ifndef SPHKERN_TESTS_SELECT_CASES_H
#define SPHKERN_TESTS_SELECT_CASES_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "guarded.h"
#include "reference/reference.h"
#include "reference/select.h"
#include "sphkern.h"

namespace sphkern_test {

struct degrees {
  double lat;
  double lon;
};

// Room for an n x 2 point list (leading dimension max(n, 0)).
inline std::size_t list_room(std::int64_t n) { return room(2 * (n > 0 ? n : 0)); }

inline void put_point(guarded<double>& list, std::int64_t n, std::int64_t i, degrees p) {
  list[std::size_t(i - 1)] = p.lat;
  list[std::size_t(i - 1 + n)] = p.lon;
}
inline degrees get_point(const guarded<double>& list, std::int64_t n, std::int64_t i) {
  return {list[std::size_t(i - 1)], list[std::size_t(i - 1 + n)]};
}

// The distance the routines compute between boundary point a and data
// point b: acos of cosangd, the cosine clamped to [-1, 1].
inline double computed_distance(degrees a, degrees b) {
  double t = sphkern_ref::cosangd(a.lat, a.lon, b.lat, b.lon);
  if (t > 1.0) t = 1.0;
  if (t < -1.0) t = -1.0;
  return std::acos(t);
}

// Boundary points: uniform on the sphere, poles, longitudes beyond +-180,
// rarely a NaN coordinate (whose sign the clearing routine's negated
// longitude flips),
// some at longitude 0 (mirror images about it tie exactly, since
// lonr(-x) = -lonr(x) and cos is even).
inline degrees random_boundary_point(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double to_deg = 180.0 / std::acos(-1.0);
  const double pick = u(rng);
  const double lat = std::asin(2.0 * u(rng) - 1.0) * to_deg;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (pick < 0.02) return u(rng) < 0.5 ? degrees{lat, nan} : degrees{-nan, 20.0};
  if (pick < 0.1) return {u(rng) < 0.5 ? 90.0 : -90.0, (u(rng) - 0.5) * 720.0};
  if (pick < 0.3) return {lat, 0.0};
  if (pick < 0.4) return {lat, u(rng) < 0.5 ? 180.0 : -180.0};
  return {lat, (u(rng) - 0.5) * 1080.0};  // up to +-540
}

// Data points around the boundary points at distances comparable to
// `spread_deg`, with exact copies of boundary points, mirror pairs, duplicates,
// poles, longitudes shifted by whole turns, uniform points and a few
// non-finite coordinates.
inline void fill_data_points(guarded<double>& list, std::int64_t n, const std::vector<degrees>& bnd,
                             double spread_deg, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double to_deg = 180.0 / std::acos(-1.0);
  std::vector<degrees> made;
  for (std::int64_t j = 1; j <= n; ++j) {
    const double pick = u(rng);
    degrees p{};
    const bool have_b = !bnd.empty();
    const degrees b =
        have_b ? bnd[std::size_t(u(rng) * double(bnd.size())) % bnd.size()] : degrees{0.0, 0.0};
    if (have_b && pick < 0.06) {
      p = b;  // at the boundary point itself
    } else if (have_b && pick < 0.12 && !made.empty()) {
      p = made[std::size_t(u(rng) * double(made.size())) % made.size()];  // duplicate
    } else if (have_b && pick < 0.20) {
      const double dlon = (u(rng) - 0.5) * 2.0 * spread_deg;  // mirror pair about lon 0
      const double lat = b.lat + (u(rng) - 0.5) * spread_deg;
      p = {lat, (j % 2 == 0) ? dlon : -dlon};
      if (j < n) {
        made.push_back(p);
        put_point(list, n, j, p);
        ++j;
        p = {lat, -p.lon};
      }
    } else if (have_b && pick < 0.26) {
      p = {b.lat, b.lon + 360.0 * double(int(u(rng) * 5.0) - 2)};  // whole turns away
    } else if (pick < 0.30) {
      p = {u(rng) < 0.5 ? 90.0 : -90.0, (u(rng) - 0.5) * 720.0};
    } else if (pick < 0.31) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      p = u(rng) < 0.5 ? degrees{nan, 10.0} : degrees{10.0, -nan};
    } else if (have_b && pick < 0.80) {
      p = {b.lat + (u(rng) - 0.5) * 2.0 * spread_deg, b.lon + (u(rng) - 0.5) * 2.0 * spread_deg};
    } else {
      p = {std::asin(2.0 * u(rng) - 1.0) * to_deg, (u(rng) - 0.5) * 1080.0};
    }
    made.push_back(p);
    put_point(list, n, j, p);
  }
}

// Every argument of one call, each in its own guarded buffer.  Marking
// calls use all of them; clearing calls ignore dmin and inear.
struct select_case {
  guarded<double> pts, bnd, cosw, dist, dmin, bcolat, blon, radius;
  guarded<std::int32_t> mark, inear, n, nb, code;
  std::int32_t count() const { return n[0]; }
  std::int32_t bcount() const { return nb[0]; }
};

inline guarded<double> random_scalar(std::mt19937_64& rng) {
  guarded<double> g(1);
  fill_random(g, rng);
  return g;
}
inline guarded<std::int32_t> int_scalar(std::int32_t v, std::mt19937_64& rng) {
  guarded<std::int32_t> g(1);
  fill_random(g, rng);
  g[0] = v;
  return g;
}

// Marks: unmarked, carrying `code`, or carrying another code.
inline void fill_marks(guarded<std::int32_t>& mark, std::int32_t code, double share_zero,
                       double share_code, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  fill_random(mark, rng);
  for (std::size_t k = 0; k < mark.size(); ++k) {
    const double pick = u(rng);
    if (pick < share_zero) mark[k] = 0;
    else if (pick < share_zero + share_code) mark[k] = code;
  }
}

inline select_case make_select_case(std::int32_t n, std::int32_t nb, std::int32_t code,
                                    double spread_deg, std::mt19937_64& rng) {
  select_case c;
  c.bnd = guarded<double>(list_room(nb));
  fill_random(c.bnd, rng);
  std::vector<degrees> bpts;
  for (std::int64_t i = 1; i <= nb; ++i) {
    bpts.push_back(random_boundary_point(rng));
    put_point(c.bnd, nb, i, bpts.back());
  }
  c.pts = guarded<double>(list_room(n));
  fill_random(c.pts, rng);
  fill_data_points(c.pts, n, bpts, spread_deg, rng);
  c.cosw = guarded<double>(room(n));
  c.dist = guarded<double>(room(n));
  fill_random(c.cosw, rng);
  fill_random(c.dist, rng);
  c.mark = guarded<std::int32_t>(room(n));
  fill_marks(c.mark, code, 0.5, 0.25, rng);
  c.dmin = random_scalar(rng);
  c.bcolat = random_scalar(rng);
  c.blon = random_scalar(rng);
  c.radius = random_scalar(rng);
  c.inear = int_scalar(0, rng);
  fill_random(c.inear, rng);
  c.n = int_scalar(n, rng);
  c.nb = int_scalar(nb, rng);
  c.code = int_scalar(code, rng);
  return c;
}

// Large cases for the spatial index: where the boundary points sit, and
// where the data points gather.
enum class layout {
  uniform,       // boundary points anywhere, data around them and anywhere
  clustered,     // data in a few small caps, boundary points near and far
  polar,         // boundary points at and next to the poles
  antimeridian,  // boundary points next to +-180, data longitudes beyond it
};

inline select_case make_layout_case(layout kind, std::int32_t n, std::int32_t nb, std::int32_t code,
                                    double spread_deg, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  select_case c = make_select_case(0, 0, code, spread_deg, rng);
  std::vector<degrees> bpts, centres;
  for (std::int32_t i = 0; i < nb; ++i) {
    degrees b = random_boundary_point(rng);
    switch (kind) {
      case layout::uniform:
        break;
      case layout::clustered:
        if (i < 3) centres.push_back({-60.0 + 50.0 * i, 30.0 + 100.0 * i});
        if (u(rng) < 0.6) {
          const degrees& at = centres[std::size_t(i) % centres.size()];
          b = {at.lat + (u(rng) - 0.5) * 4.0, at.lon + (u(rng) - 0.5) * 4.0};
        }
        break;
      case layout::polar: {
        const double pole = u(rng) < 0.5 ? 90.0 : -90.0;
        const double offsets[] = {0.0, 1e-9, 1e-5, 0.01, 0.5, 2.0};
        const double off = offsets[std::size_t(u(rng) * 6.0) % 6];
        b = {pole > 0 ? pole - off : pole + off, (u(rng) - 0.5) * 1080.0};
        break;
      }
      case layout::antimeridian: {
        const double offsets[] = {0.0, 1e-9, 1e-4, 0.3};
        const double off = offsets[std::size_t(u(rng) * 4.0) % 4] * (u(rng) < 0.5 ? -1 : 1);
        const double turn = 360.0 * double(int(u(rng) * 3.0) - 1);
        b = {b.lat, (u(rng) < 0.5 ? 180.0 : -180.0) + off + turn};
        break;
      }
    }
    bpts.push_back(b);
  }
  if (centres.empty()) centres = bpts;
  c.bnd = guarded<double>(list_room(nb));
  fill_random(c.bnd, rng);
  for (std::int32_t i = 1; i <= nb; ++i) put_point(c.bnd, nb, i, bpts[std::size_t(i - 1)]);
  c.pts = guarded<double>(list_room(n));
  fill_random(c.pts, rng);
  fill_data_points(c.pts, n, centres, spread_deg, rng);
  if (kind == layout::uniform || kind == layout::antimeridian) {
    // Most data points anywhere, the rest around the boundary points.
    const double to_deg = 180.0 / std::acos(-1.0);
    for (std::int32_t j = 1; j <= n; ++j)
      if (u(rng) < 0.7)
        put_point(c.pts, n, j, {std::asin(2.0 * u(rng) - 1.0) * to_deg, (u(rng) - 0.5) * 360.0});
  }
  if (kind == layout::antimeridian) {
    // Whole turns on a share of the data longitudes.
    for (std::int32_t j = 1; j <= n; ++j)
      if (u(rng) < 0.3) c.pts[std::size_t(j - 1 + n)] += 360.0 * double(int(u(rng) * 5.0) - 2);
  }
  c.cosw = guarded<double>(room(n));
  c.dist = guarded<double>(room(n));
  fill_random(c.cosw, rng);
  fill_random(c.dist, rng);
  c.mark = guarded<std::int32_t>(room(n));
  fill_marks(c.mark, code, 0.6, 0.2, rng);
  c.n[0] = n;
  c.nb[0] = nb;
  return c;
}

enum class routine { disboun, sedisboun, seselc };

inline const char* name_of(routine r) {
  return r == routine::disboun ? "disboun_" : r == routine::sedisboun ? "sedisboun_" : "seselc_";
}

inline void run_fast(routine r, select_case& c) {
  switch (r) {
    case routine::disboun:
      disboun_(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(), c.dmin.data(),
               c.mark.data(), c.bcolat.data(), c.blon.data(), c.radius.data(), c.inear.data(),
               c.n.data(), c.nb.data(), c.code.data());
      break;
    case routine::sedisboun:
      sedisboun_(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(), c.dmin.data(),
                 c.mark.data(), c.bcolat.data(), c.blon.data(), c.radius.data(), c.inear.data(),
                 c.n.data(), c.nb.data(), c.code.data());
      break;
    case routine::seselc:
      seselc_(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(), c.mark.data(),
              c.bcolat.data(), c.blon.data(), c.radius.data(), c.n.data(), c.nb.data(),
              c.code.data());
      break;
  }
}

inline void run_reference(routine r, select_case& c) {
  switch (r) {
    case routine::disboun:
      sphkern_ref::disboun(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(), c.dmin.data(),
                           c.mark.data(), c.bcolat.data(), c.blon.data(), c.radius.data(),
                           c.inear.data(), c.n.data(), c.nb.data(), c.code.data());
      break;
    case routine::sedisboun:
      sphkern_ref::sedisboun(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(),
                             c.dmin.data(), c.mark.data(), c.bcolat.data(), c.blon.data(),
                             c.radius.data(), c.inear.data(), c.n.data(), c.nb.data(),
                             c.code.data());
      break;
    case routine::seselc:
      sphkern_ref::seselc(c.pts.data(), c.bnd.data(), c.cosw.data(), c.dist.data(), c.mark.data(),
                          c.bcolat.data(), c.blon.data(), c.radius.data(), c.n.data(), c.nb.data(),
                          c.code.data());
      break;
  }
}

// Bit for bit, except that any NaN matches any NaN: which operand's NaN a
// product or sum of two NaNs returns is the compiler's choice (it may swap
// the operands of a commutative operation), so the sign and payload of a
// NaN built from two NaN coordinates are not part of any result.
inline ::testing::AssertionResult values_agree(const char* name, const guarded<double>& fast,
                                               const guarded<double>& ref) {
  for (std::size_t c = 0; c < fast.cells().size(); ++c) {
    const double a = fast.cells()[c], b = ref.cells()[c];
    if (same_bits(a, b) || (std::isnan(a) && std::isnan(b))) continue;
    const long long k = static_cast<long long>(c) - static_cast<long long>(GUARD);
    return ::testing::AssertionFailure()
           << name << " differs at element " << k + 1 << " (1-based"
           << (k < 0 || k >= static_cast<long long>(fast.size()) ? ", a guard cell" : "")
           << "): fast " << a << ", reference " << b;
  }
  return ::testing::AssertionSuccess();
}

// Every buffer, guards included, bit for bit (NaNs as above).
inline ::testing::AssertionResult cases_agree(const select_case& fast, const select_case& ref) {
  struct d_arg {
    const char* name;
    const guarded<double> select_case::*member;
  };
  struct i_arg {
    const char* name;
    const guarded<std::int32_t> select_case::*member;
  };
  const d_arg ds[] = {{"pts", &select_case::pts},         {"bnd", &select_case::bnd},
                      {"cosw", &select_case::cosw},       {"dist", &select_case::dist},
                      {"dmin", &select_case::dmin},       {"bcolat", &select_case::bcolat},
                      {"blon/bnlon", &select_case::blon}, {"radius", &select_case::radius}};
  const i_arg is[] = {{"mark", &select_case::mark},
                      {"inear", &select_case::inear},
                      {"n", &select_case::n},
                      {"nb", &select_case::nb},
                      {"code", &select_case::code}};
  for (const d_arg& a : ds) {
    auto r = values_agree(a.name, fast.*a.member, ref.*a.member);
    if (!r) return r;
  }
  for (const i_arg& a : is) {
    auto r = cells_agree(a.name, fast.*a.member, ref.*a.member);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sphkern_test

#endif  // SPHKERN_TESTS_SELECT_CASES_H
