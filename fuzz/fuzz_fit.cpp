// Fuzz target of the fitting routines: ls_, ridge_ and cov_ against their
// literal references, on every argument and guard cell, bit for bit (NaN
// included: both sides run the same operations on the same operands).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "reference/reference.h"
#include "sphkern.h"

namespace sphkern_fuzz {
namespace {

// The span is centered on zero by radians(), so ordinary latitudes run from -1.6 to 1.6, while a
// pole lies at about 1.571.
constexpr double LAT_SPAN = 3.2;   // a little past the poles
constexpr double LON_SPAN = 13.0;  // about two turns each way

// One argument set serves both ls_ and ridge_; lambda is filled for either but passed only to
// ridge_. The arrays own their cells, so copying the struct gives the second side independent
// storage.
struct design_case {
  guarded<double> x, kern, cosw, clat, clon, olat, olon, h, lambda;
  guarded<std::int32_t> lev, p, q, m;
};

// Draws come from one byte stream, so reordering or adding any changes the case that a stored
// input decodes to.
design_case decode_design(fuzz_input& in, bool ridge) {
  // Either count may be zero or negative. An oversized pair shrinks through q alone: p = 300 and q
  // = 257 make 77100 kernels, so q becomes 257 % 13 = 10.
  std::int32_t p = in.count(10, 300), q = in.count(12, 600);
  const std::int32_t m = in.count(6, 300);
  // Keep a case to a few thousand kernels so the fuzzer stays fast.
  if (std::int64_t{p} * q > 20000) q = q % 13;  // both positive here
  design_case c;
  // With ridge, x has p further rows: p = 3 and q = 5 need 8 x 3 cells instead of 5 x 3. The sum
  // is taken in 64 bits because two extreme negative counts would overflow 32.
  const std::int64_t rows = ridge ? std::int64_t{q} + p : q;
  auto lat = [&] { return in.radians(LAT_SPAN); };
  auto lon = [&] { return in.radians(LON_SPAN); };
  // The guards are drawn from the input too, so p = 3 consumes 3 + 8 values; room() keeps one cell
  // even when p <= 0.
  c.clat = make_guarded<double>(room(p), lat);
  c.clon = make_guarded<double>(room(p), lon);
  c.olat = make_guarded<double>(room(q), lat);
  c.olon = make_guarded<double>(room(q), lon);
  c.h = make_guarded<double>(room(m), [&] { return in.parameter(); });
  // Levels may fall outside the table of m entries, so both sides must also agree on centers
  // without a valid level.
  c.lev = make_guarded<std::int32_t>(room(p), [&] { return in.level(m); });
  c.lambda = make_guarded<double>(1, [&] { return in.special(); });
  // Each of these arrays takes a single input byte as its seed, whatever its size.
  c.x = prefilled(in, room(rows, p));
  c.kern = prefilled(in, room(p, q));
  c.cosw = prefilled(in, room(p, q));
  c.p = scalar(p), c.q = scalar(q), c.m = scalar(m);
  return c;
}

// Inputs are compared as well as results, so a store into an argument that the reference leaves
// alone is caught. The first difference aborts, so x is reported ahead of the rest.
void compare_design(const char* routine, const design_case& f, const design_case& r) {
  expect_same(routine, "x", f.x, r.x);
  expect_same(routine, "kern", f.kern, r.kern);
  expect_same(routine, "cosw", f.cosw, r.cosw);
  expect_same(routine, "clat", f.clat, r.clat);
  expect_same(routine, "clon", f.clon, r.clon);
  expect_same(routine, "olat", f.olat, r.olat);
  expect_same(routine, "olon", f.olon, r.olon);
  expect_same(routine, "h", f.h, r.h);
  expect_same(routine, "lev", f.lev, r.lev);
  expect_same(routine, "lambda", f.lambda, r.lambda);
  expect_same(routine, "p", f.p, r.p);
  expect_same(routine, "q", f.q, r.q);
  expect_same(routine, "m", f.m, r.m);
}

// The copy r must be taken before ls_ runs, since both sides have to start from identical cells,
// leftovers included.
void fuzz_ls(fuzz_input& in) {
  design_case f = decode_design(in, false), r = f;
  // Most arguments are plain double pointers, so the compiler would not notice two of them
  // swapped; keep the order of the declaration.
  ls_(f.x.data(), f.kern.data(), f.clat.data(), f.clon.data(), f.olat.data(), f.olon.data(),
      f.cosw.data(), f.lev.data(), f.h.data(), f.p.data(), f.q.data(), f.m.data());
  sphkern_ref::ls(r.x.data(), r.kern.data(), r.clat.data(), r.clon.data(), r.olat.data(),
                  r.olon.data(), r.cosw.data(), r.lev.data(), r.h.data(), r.p.data(), r.q.data(),
                  r.m.data());
  compare_design("ls_", f, r);
}

// Passing true sizes x for the p extra rows; with false, x would have room for only q.
void fuzz_ridge(fuzz_input& in) {
  design_case f = decode_design(in, true), r = f;
  ridge_(f.x.data(), f.kern.data(), f.clat.data(), f.clon.data(), f.olat.data(), f.olon.data(),
         f.cosw.data(), f.lev.data(), f.h.data(), f.p.data(), f.q.data(), f.m.data(),
         f.lambda.data());
  sphkern_ref::ridge(r.x.data(), r.kern.data(), r.clat.data(), r.clon.data(), r.olat.data(),
                     r.olon.data(), r.cosw.data(), r.lev.data(), r.h.data(), r.p.data(), r.q.data(),
                     r.m.data(), r.lambda.data());
  compare_design("ridge_", f, r);
}

struct covariance_case {
  guarded<double> cv, cvu, cosw, dfac, kern, lat, lon, h, hrow, hscan;
  guarded<std::int32_t> lev, n, m;
};

// One set of n points supplies both the rows and the columns, hence the n x n arrays.
void fuzz_cov(fuzz_input& in) {
  // n x n pairs: now and then just past the 256-row blocks, which makes a
  // case slow, so rarely.
  const std::int32_t n = in.count(12, 260);
  std::int32_t m = in.count(6, 300);
  // The reference scans all m levels for every pair.
  const std::int64_t points = n > 0 ? n : 0, levels = m > 0 ? m : 0;
  // Negative counts were clamped to zero first, as squaring an extreme one would give a huge
  // product or overflow. With n = 257, m = 15 passes at 990735 and m = 300 becomes 300 % 7 = 6.
  if (points * points * levels > 1000000) m = m % 7;
  covariance_case f;
  f.lat = make_guarded<double>(room(n), [&] { return in.radians(LAT_SPAN); });
  f.lon = make_guarded<double>(room(n), [&] { return in.radians(LON_SPAN); });
  f.h = make_guarded<double>(room(m), [&] { return in.parameter(); });
  f.lev = make_guarded<std::int32_t>(room(n), [&] { return in.level(m); });
  f.cv = prefilled(in, room(n, n));
  f.cvu = prefilled(in, room(n, n));
  f.cosw = prefilled(in, room(n, n));
  f.kern = prefilled(in, room(n, n));
  // These three are single cells, compared afterwards like the matrices, so the values left in
  // them must match too.
  f.dfac = prefilled(in, 1);
  f.hrow = prefilled(in, 1);
  f.hscan = prefilled(in, 1);
  f.n = scalar(n), f.m = scalar(m);
  covariance_case r = f;
  cov_(f.cv.data(), f.cvu.data(), f.cosw.data(), f.dfac.data(), f.kern.data(), f.lat.data(),
       f.lon.data(), f.h.data(), f.hrow.data(), f.hscan.data(), f.lev.data(), f.n.data(),
       f.m.data());
  sphkern_ref::cov(r.cv.data(), r.cvu.data(), r.cosw.data(), r.dfac.data(), r.kern.data(),
                   r.lat.data(), r.lon.data(), r.h.data(), r.hrow.data(), r.hscan.data(),
                   r.lev.data(), r.n.data(), r.m.data());
  expect_same("cov_", "cv", f.cv, r.cv);
  expect_same("cov_", "cvu", f.cvu, r.cvu);
  expect_same("cov_", "cosw", f.cosw, r.cosw);
  expect_same("cov_", "dfac", f.dfac, r.dfac);
  expect_same("cov_", "kern", f.kern, r.kern);
  expect_same("cov_", "lat", f.lat, r.lat);
  expect_same("cov_", "lon", f.lon, r.lon);
  expect_same("cov_", "h", f.h, r.h);
  expect_same("cov_", "hrow", f.hrow, r.hrow);
  expect_same("cov_", "hscan", f.hscan, r.hscan);
  expect_same("cov_", "lev", f.lev, r.lev);
  expect_same("cov_", "n", f.n, r.n);
  expect_same("cov_", "m", f.m, r.m);
}

}  // namespace
}  // namespace sphkern_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sphkern_fuzz::fuzz_input in(data, size);
  // The object must be named: a temporary would restore the environment at once, whereas this one
  // covers decoding, both runs and the comparison.
  const sphkern_fuzz::fp_environment environment(in.byte());
  // The second byte picks the routine, 7 for example giving 7 % 3 = 1, ridge_; an empty input
  // still gets here, on generated bytes.
  switch (in.byte() % 3) {
    case 0:
      sphkern_fuzz::fuzz_ls(in);
      break;
    case 1:
      sphkern_fuzz::fuzz_ridge(in);
      break;
    default:
      sphkern_fuzz::fuzz_cov(in);
      break;
  }
  // Reached only when every cell agreed, since a mismatch aborts the process.
  return 0;
}
