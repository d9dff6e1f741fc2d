// Fuzz target of the field routine: sbf_ against its literal reference, on
// every argument and guard cell (NaN compared as NaN, see fuzz_input.h).
//
// The caller's side of the contract is kept: cphi and wphi arrive zero-
// filled (with +0.0, or with zeros of either sign) and the band lies within the table (lhi at most
// its length); the band's lower end may be anything, a level below 1 being never in band.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_input.h"
#include "reference/field.h"
#include "sphkern.h"

namespace sphkern_fuzz {
namespace {

struct field_case {
  guarded<double> fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, clat, clon, cosw, coef,
      clast, h;
  guarded<std::int32_t> lev, wt, nlon, nlat, nc, lhi, llo;
};

std::int32_t weight(fuzz_input& in) {
  const std::uint8_t b = in.byte();
  if (b < 240) return std::int32_t(b % 9) - 3;
  const std::int32_t extreme[] = {std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min(), 1000000, -77};
  return extreme[b % 4];
}

double coefficient(fuzz_input& in) {
  return in.byte() < 215 ? (in.uniform() - 0.5) * 10.0 : in.special();
}

field_case decode(fuzz_input& in) {
  std::int32_t nlon = in.count(6, 300), nlat = in.count(6, 300), nc = in.count(10, 300);
  const std::int32_t table = in.count(6, 300);
  // The band: lhi within the table, llo anywhere from far below to above.
  const std::int32_t top = table > 0 ? table : 0;
  const std::int32_t lhi = std::int32_t(in.byte() % (top + 3)) - 2;
  const std::uint8_t b = in.byte();
  const std::int32_t llo =
      b < 240 ? lhi - std::int32_t(b % 9) + 2 : std::numeric_limits<std::int32_t>::min() + (b & 1);
  // Bound the work: grid points x centers x levels scanned by the reference.
  const auto positive = [](std::int64_t v) { return v > 0 ? v : 0; };
  const std::int64_t band = positive(std::int64_t{lhi} - (llo > 0 ? llo : 0)) + 1;
  if (positive(nlon) * positive(nlat) * positive(nc) * band > 200000) {
    nlon = nlon % 7, nlat = nlat % 7;
  }

  field_case c;
  auto lat = [&] { return in.radians(3.2); };
  auto lon = [&] { return in.radians(13.0); };
  c.glat = make_guarded<double>(room(nlat), lat);
  c.glon = make_guarded<double>(room(nlon), lon);
  c.clat = make_guarded<double>(room(nc), lat);
  c.clon = make_guarded<double>(room(nc), lon);
  c.coef = make_guarded<double>(room(nc), [&] { return coefficient(in); });
  c.h = make_guarded<double>(room(table), [&] { return in.parameter(); });
  c.lev = make_guarded<std::int32_t>(room(nc), [&] { return in.level(top); });
  c.wt = make_guarded<std::int32_t>(room(nc), [&] { return weight(in); });
  c.fld = prefilled(in, room(nlon, nlat));
  c.wsum = prefilled(in, room(nlon, nlat));
  c.phi = prefilled(in, room(nc));
  c.cosw = prefilled(in, room(nc));
  c.fldlast = prefilled(in, 1);
  c.wsumlast = prefilled(in, 1);
  c.clast = prefilled(in, 1);
  // Zero-filled by the caller, as the routine asks; the guards stay random.
  // Half the cases fill with +0.0 only; the others with zeros of either
  // sign, as arithmetic that leaves -0.0 fills a vector (rounding down,
  // +0 + (-0) is -0, so a -0.0 entry of an out-of-band center is a term).
  c.cphi = prefilled(in, room(nc));
  c.wphi = prefilled(in, room(nc));
  const bool signed_zeros = in.byte() >= 128;
  const auto zero = [&] { return signed_zeros && (in.byte() & 1) ? -0.0 : 0.0; };
  for (std::size_t k = 0; k < room(nc); ++k) {
    c.cphi[k] = zero();
    c.wphi[k] = zero();
  }
  c.nlon = scalar(nlon), c.nlat = scalar(nlat), c.nc = scalar(nc);
  c.lhi = scalar(lhi), c.llo = scalar(llo);
  return c;
}

template <class Routine>
void run(Routine routine, field_case& c) {
  routine(c.fld.data(), c.wsum.data(), c.fldlast.data(), c.cphi.data(), c.wsumlast.data(),
          c.phi.data(), c.wphi.data(), c.glat.data(), c.glon.data(), c.clat.data(), c.clon.data(),
          c.cosw.data(), c.coef.data(), c.clast.data(), c.lev.data(), c.wt.data(), c.h.data(),
          c.nlon.data(), c.nlat.data(), c.nc.data(), c.lhi.data(), c.llo.data());
}

void compare(const field_case& f, const field_case& r) {
  const char* s = "sbf_";
  expect_same(s, "fld", f.fld, r.fld);
  expect_same(s, "wsum", f.wsum, r.wsum);
  expect_same(s, "fldlast", f.fldlast, r.fldlast);
  expect_same(s, "cphi", f.cphi, r.cphi);
  expect_same(s, "wsumlast", f.wsumlast, r.wsumlast);
  expect_same(s, "phi", f.phi, r.phi);
  expect_same(s, "wphi", f.wphi, r.wphi);
  expect_same(s, "glat", f.glat, r.glat);
  expect_same(s, "glon", f.glon, r.glon);
  expect_same(s, "clat", f.clat, r.clat);
  expect_same(s, "clon", f.clon, r.clon);
  expect_same(s, "cosw", f.cosw, r.cosw);
  expect_same(s, "coef", f.coef, r.coef);
  expect_same(s, "clast", f.clast, r.clast);
  expect_same(s, "lev", f.lev, r.lev);
  expect_same(s, "wt", f.wt, r.wt);
  expect_same(s, "h", f.h, r.h);
  expect_same(s, "nlon", f.nlon, r.nlon);
  expect_same(s, "nlat", f.nlat, r.nlat);
  expect_same(s, "nc", f.nc, r.nc);
  expect_same(s, "lhi", f.lhi, r.lhi);
  expect_same(s, "llo", f.llo, r.llo);
}

}  // namespace
}  // namespace sphkern_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sphkern_fuzz::fuzz_input in(data, size);
  const sphkern_fuzz::fp_environment environment(in.byte());
  sphkern_fuzz::field_case fast = sphkern_fuzz::decode(in);
  sphkern_fuzz::field_case ref = fast;
  sphkern_fuzz::run(sbf_, fast);
  sphkern_fuzz::run(sphkern_ref::sbf, ref);
  sphkern_fuzz::compare(fast, ref);
  return 0;
}
