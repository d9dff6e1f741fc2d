// One call of each of the seven routines on shared, read-only inputs and
// outputs of its own, for the tests that are about how the routines are
// called rather than what they compute: several threads at once, the
// allocator watched, the library loaded and unloaded at run time.
//
// The routines are reached through a table of function pointers, so the
// same workload runs the linked library, a copy found with dlsym, or the
// literal references.
#ifndef SPHKERN_TESTS_WORKLOAD_H
#define SPHKERN_TESTS_WORKLOAD_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sphkern.h"

namespace sphkern_test {

struct routine_table {
  decltype(&ls_) ls = nullptr;
  decltype(&ridge_) ridge = nullptr;
  decltype(&cov_) cov = nullptr;
  decltype(&sbf_) sbf = nullptr;
  decltype(&disboun_) disboun = nullptr;
  decltype(&sedisboun_) sedisboun = nullptr;
  decltype(&seselc_) seselc = nullptr;
};

// Read by every call, written by none.
struct workload_inputs {
  // ls_ and ridge_: p centers, q observations (more than one block of 256),
  // m levels, some centers' levels outside the table.
  std::int32_t p = 0, q = 0, m = 0;
  std::vector<double> clat, clon, olat, olon, h;
  std::vector<std::int32_t> lev;
  double lambda = 0.0;
  // cov_: n points with levels in the table.
  std::int32_t n = 0;
  std::vector<double> lat, lon;
  std::vector<std::int32_t> point_lev;
  // sbf_: an nlon x nlat grid, nc centers, the band (llo, lhi] of h.
  std::int32_t nlon = 0, nlat = 0, nc = 0, lhi = 0, llo = 0;
  std::vector<double> glat, glon, fclat, fclon, coef;
  std::vector<std::int32_t> flev, wt;
  // The selection routines: n_data points and nb boundary points in
  // degrees, the marks the chain starts from.
  std::int32_t n_data = 0, nb = 0, code = 0;
  std::vector<double> pts, bnd;
  std::vector<std::int32_t> marks;
  double radius = 0.0;
};

// Everything the calls write, each call its own.
struct workload_outputs {
  std::vector<double> x_ls, kern_ls, cosw_ls;
  std::vector<double> x_ridge, kern_ridge, cosw_ridge;
  std::vector<double> cv, cvu, cosw_cov, kern_cov;
  double dfac = 0.5, hrow = 0.5, hscan = 0.5;
  std::vector<double> fld, wsum, cphi, phi, wphi, cosw_sbf;
  double fldlast = 0.5, wsumlast = 0.5, clast = 0.5;
  std::vector<double> cosw_d, dist_d, cosw_s, dist_s, cosw_c, dist_c;
  std::vector<std::int32_t> mark_d, mark_s;
  double dmin_d = 0.5, bcolat_d = 0.5, blon_d = 0.5;
  double dmin_s = 0.5, bcolat_s = 0.5, blon_s = 0.5;
  double bcolat_c = 0.5, bnlon_c = 0.5;
  std::int32_t inear_d = 7, inear_s = 7;
};

inline std::size_t at_least_one(std::int64_t count) {
  return count > 1 ? static_cast<std::size_t>(count) : 1;
}

inline workload_inputs make_workload(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double half_pi = std::acos(0.0);
  auto latitudes = [&](std::size_t count) {
    std::vector<double> v(count);
    for (double& a : v) a = std::asin(2.0 * unit(rng) - 1.0);
    return v;
  };
  auto longitudes = [&](std::size_t count) {
    std::vector<double> v(count);
    for (double& a : v) a = (unit(rng) - 0.5) * 4.0 * half_pi;
    return v;
  };
  auto levels = [&](std::size_t count, std::int32_t lo, std::int32_t hi) {
    std::uniform_int_distribution<std::int32_t> u(lo, hi);
    std::vector<std::int32_t> v(count);
    for (std::int32_t& l : v) l = u(rng);
    return v;
  };
  auto degree_points = [&](std::size_t count) {
    std::vector<double> v(2 * count);
    for (std::size_t k = 0; k < count; ++k) {
      v[k] = std::asin(2.0 * unit(rng) - 1.0) * 90.0 / half_pi;
      v[count + k] = (unit(rng) - 0.5) * 360.0;
    }
    return v;
  };

  workload_inputs in;
  in.p = 17, in.q = 300, in.m = 6;
  in.clat = latitudes(in.p), in.clon = longitudes(in.p);
  in.olat = latitudes(in.q), in.olon = longitudes(in.q);
  in.h = {0.0, 0.3, 0.55, 0.7, 0.85, 0.95};
  in.lev = levels(in.p, 0, in.m + 1);  // 0 and m + 1 name no level
  in.lambda = 0.125;

  in.n = 70;
  in.lat = latitudes(in.n), in.lon = longitudes(in.n);
  in.point_lev = levels(in.n, 1, in.m);

  in.nlon = 9, in.nlat = 7, in.nc = 40, in.llo = 1, in.lhi = 5;
  in.glat = latitudes(in.nlat), in.glon = longitudes(in.nlon);
  in.fclat = latitudes(in.nc), in.fclon = longitudes(in.nc);
  in.coef.resize(in.nc);
  for (double& c : in.coef) c = unit(rng) - 0.5;
  in.flev = levels(in.nc, 0, in.m);
  in.wt = levels(in.nc, -3, 5);

  // Enough points, and a radius small enough, for the marking routines to
  // search their earlier passes through the spatial index.
  in.n_data = 1200, in.nb = 12, in.code = 4, in.radius = 0.08;
  in.pts = degree_points(in.n_data);
  in.bnd = degree_points(in.nb);
  in.marks = levels(in.n_data, 0, 6);
  for (std::int32_t& mk : in.marks) mk = mk > 3 ? 0 : mk;  // half of them unmarked
  return in;
}

// Outputs with the sizes the inputs call for, every cell at a fixed value
// (cphi and wphi zero, as the field routine asks of its caller).
inline workload_outputs make_outputs(const workload_inputs& in) {
  workload_outputs out;
  auto cells = [](std::int64_t count) { return std::vector<double>(at_least_one(count), 0.5); };
  const std::int64_t pq = std::int64_t{in.p} * in.q;
  out.x_ls = cells(pq), out.kern_ls = cells(pq), out.cosw_ls = cells(pq);
  out.x_ridge = cells(std::int64_t{in.p} * (in.q + in.p));
  out.kern_ridge = cells(pq), out.cosw_ridge = cells(pq);
  const std::int64_t nn = std::int64_t{in.n} * in.n;
  out.cv = cells(nn), out.cvu = cells(nn), out.cosw_cov = cells(nn), out.kern_cov = cells(nn);
  const std::int64_t grid = std::int64_t{in.nlon} * in.nlat;
  out.fld = cells(grid), out.wsum = cells(grid);
  out.phi = cells(in.nc), out.cosw_sbf = cells(in.nc);
  out.cphi = std::vector<double>(at_least_one(in.nc), 0.0);
  out.wphi = std::vector<double>(at_least_one(in.nc), 0.0);
  for (auto* v : {&out.cosw_d, &out.dist_d, &out.cosw_s, &out.dist_s, &out.cosw_c, &out.dist_c})
    *v = cells(in.n_data);
  out.mark_d = in.marks;
  out.mark_s = in.marks;
  return out;
}

// The calls, one function per routine, so a test can watch each alone.
inline void call_ls(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.ls(out.x_ls.data(), out.kern_ls.data(), in.clat.data(), in.clon.data(), in.olat.data(),
       in.olon.data(), out.cosw_ls.data(), in.lev.data(), in.h.data(), &in.p, &in.q, &in.m);
}
inline void call_ridge(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.ridge(out.x_ridge.data(), out.kern_ridge.data(), in.clat.data(), in.clon.data(), in.olat.data(),
          in.olon.data(), out.cosw_ridge.data(), in.lev.data(), in.h.data(), &in.p, &in.q, &in.m,
          &in.lambda);
}
inline void call_cov(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.cov(out.cv.data(), out.cvu.data(), out.cosw_cov.data(), &out.dfac, out.kern_cov.data(),
        in.lat.data(), in.lon.data(), in.h.data(), &out.hrow, &out.hscan, in.point_lev.data(),
        &in.n, &in.m);
}
inline void call_sbf(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.sbf(out.fld.data(), out.wsum.data(), &out.fldlast, out.cphi.data(), &out.wsumlast,
        out.phi.data(), out.wphi.data(), in.glat.data(), in.glon.data(), in.fclat.data(),
        in.fclon.data(), out.cosw_sbf.data(), in.coef.data(), &out.clast, in.flev.data(),
        in.wt.data(), in.h.data(), &in.nlon, &in.nlat, &in.nc, &in.lhi, &in.llo);
}
inline void call_disboun(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.disboun(in.pts.data(), in.bnd.data(), out.cosw_d.data(), out.dist_d.data(), &out.dmin_d,
            out.mark_d.data(), &out.bcolat_d, &out.blon_d, &in.radius, &out.inear_d, &in.n_data,
            &in.nb, &in.code);
}
// sedisboun_ and then seselc_ on the same mark vector, as a host chains them.
inline void call_sedisboun(const routine_table& r, const workload_inputs& in,
                           workload_outputs& out) {
  r.sedisboun(in.pts.data(), in.bnd.data(), out.cosw_s.data(), out.dist_s.data(), &out.dmin_s,
              out.mark_s.data(), &out.bcolat_s, &out.blon_s, &in.radius, &out.inear_s, &in.n_data,
              &in.nb, &in.code);
}
inline void call_seselc(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  r.seselc(in.pts.data(), in.bnd.data(), out.cosw_c.data(), out.dist_c.data(), out.mark_s.data(),
           &out.bcolat_c, &out.bnlon_c, &in.radius, &in.n_data, &in.nb, &in.code);
}

struct routine_call {
  const char* name;
  void (*call)(const routine_table&, const workload_inputs&, workload_outputs&);
};

inline const routine_call ALL_ROUTINES[] = {
    {"ls_", call_ls},         {"ridge_", call_ridge},     {"cov_", call_cov},
    {"sbf_", call_sbf},       {"disboun_", call_disboun}, {"sedisboun_", call_sedisboun},
    {"seselc_", call_seselc},
};

inline void call_all(const routine_table& r, const workload_inputs& in, workload_outputs& out) {
  for (const routine_call& c : ALL_ROUTINES) c.call(r, in, out);
}

// Name of the first output whose bits differ, or empty when all agree.
inline std::string first_difference(const workload_outputs& a, const workload_outputs& b) {
  auto same = [](const auto& u, const auto& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof u[0]) == 0;
  };
  auto same_scalar = [](const auto& u, const auto& v) {
    return std::memcmp(&u, &v, sizeof u) == 0;
  };
#define SPHKERN_COMPARE(field, how) \
  if (!how(a.field, b.field)) return #field;
#define SPHKERN_VECTOR(field) SPHKERN_COMPARE(field, same)
#define SPHKERN_SCALAR(field) SPHKERN_COMPARE(field, same_scalar)
  // One comparison per field, grouped as the workload's outputs.
  // clang-format off
  SPHKERN_VECTOR(x_ls) SPHKERN_VECTOR(kern_ls) SPHKERN_VECTOR(cosw_ls)
  SPHKERN_VECTOR(x_ridge) SPHKERN_VECTOR(kern_ridge) SPHKERN_VECTOR(cosw_ridge)
  SPHKERN_VECTOR(cv) SPHKERN_VECTOR(cvu) SPHKERN_VECTOR(cosw_cov) SPHKERN_VECTOR(kern_cov)
  SPHKERN_SCALAR(dfac) SPHKERN_SCALAR(hrow) SPHKERN_SCALAR(hscan)
  SPHKERN_VECTOR(fld) SPHKERN_VECTOR(wsum) SPHKERN_VECTOR(cphi) SPHKERN_VECTOR(phi)
  SPHKERN_VECTOR(wphi) SPHKERN_VECTOR(cosw_sbf)
  SPHKERN_SCALAR(fldlast) SPHKERN_SCALAR(wsumlast) SPHKERN_SCALAR(clast)
  SPHKERN_VECTOR(cosw_d) SPHKERN_VECTOR(dist_d) SPHKERN_VECTOR(cosw_s) SPHKERN_VECTOR(dist_s)
  SPHKERN_VECTOR(cosw_c) SPHKERN_VECTOR(dist_c) SPHKERN_VECTOR(mark_d) SPHKERN_VECTOR(mark_s)
  SPHKERN_SCALAR(dmin_d) SPHKERN_SCALAR(bcolat_d) SPHKERN_SCALAR(blon_d)
  SPHKERN_SCALAR(dmin_s) SPHKERN_SCALAR(bcolat_s) SPHKERN_SCALAR(blon_s)
  SPHKERN_SCALAR(bcolat_c) SPHKERN_SCALAR(bnlon_c) SPHKERN_SCALAR(inear_d)
  SPHKERN_SCALAR(inear_s)
#undef SPHKERN_SCALAR
#undef SPHKERN_VECTOR
#undef SPHKERN_COMPARE
  return {};
  // clang-format on
}

}  // namespace sphkern_test

#endif  // SPHKERN_TESTS_WORKLOAD_H
