// Fuzz target of the selection routines: a chain of one to four calls of
// disboun_, sedisboun_ and seselc_ on one mark vector, as a host runs them
// (mark, mark the rest, clear near a boundary), each call with its own
// boundary points, radius and code.  The fast chain and the literal
// reference's chain start from identical copies; after every call every
// argument and guard cell must agree (NaN compared as NaN, see
// fuzz_input.h).  The work vectors and scalars are shared along the chain,
// so what one call leaves in them is what the next starts from.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_input.h"
#include "reference/select.h"
#include "sphkern.h"

namespace sphkern_fuzz {
namespace {

// Shared along the chain.
struct chain_state {
  guarded<double> pts, cosw, dist, dmin, bcolat, blon;
  guarded<std::int32_t> mark, inear, n;
};

// One call's own arguments.
struct call_args {
  int routine = 0;  // 0 disboun_, 1 sedisboun_, 2 seselc_
  guarded<double> bnd, radius;
  guarded<std::int32_t> nb, code;
};

std::int32_t code_value(fuzz_input& in) {
  const std::uint8_t b = in.byte();
  if (b < 240) return std::int32_t(b % 5) - 1;  // -1 .. 3, 0 included
  const std::int32_t extreme[] = {std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};
  return extreme[b & 1];
}

double radius_value(fuzz_input& in) {
  const std::uint8_t b = in.byte();
  if (b < 140) return in.uniform() * 3.3;
  if (b < 185) return in.uniform() * 0.3;  // small: where the spatial index pays
  if (b < 200) return 0.0;
  if (b < 215) return std::ldexp(in.uniform(), -20);  // about the distance of a coincident point
  return in.special();
}

// A boundary point either anywhere, or on a data point (so distances of 0,
// of a few units in the last place, and ties occur).
void boundary_points(fuzz_input& in, call_args& c, std::int32_t nb, const chain_state& s,
                     std::int32_t n) {
  const std::size_t rows = room(nb);
  c.bnd = make_guarded<double>(2 * rows, [&] { return in.degrees(200.0); });
  if (nb < 1) return;
  for (std::size_t i = 0; i < std::size_t(nb); ++i) {
    const std::uint8_t b = in.byte();
    if (n >= 1 && b < 70) {
      const std::size_t j = b % std::size_t(n);
      c.bnd[i] = s.pts[j];
      c.bnd[rows + i] = s.pts[std::size_t(n) + j];
    }
  }
}

// Data point counts: mostly small; now and then large enough (more than
// 512 points taking part) for the routines to search through their spatial
// index in the passes before the last.
std::int32_t data_count(fuzz_input& in) {
  const std::uint8_t b = in.byte();
  if (b < 230) return std::int32_t(b % 16) - 3;
  if (b < 250) return 513 + std::int32_t(in.bits32() % 900);
  const std::int32_t extreme[] = {std::numeric_limits<std::int32_t>::min(), -7, 0, 1, 512, 2};
  return extreme[b % 6];
}

void decode_chain(fuzz_input& in, chain_state& s, std::vector<call_args>& calls) {
  const std::int32_t n = data_count(in);
  const int length = 1 + in.byte() % 4;
  const std::size_t rows = room(n);
  // Many points are ordinary ones on the sphere, with a few odd ones
  // (NaN, past the poles, far longitudes): the index keeps those apart and
  // visits them in every pass, so a large share would make it not pay.
  const bool many = n > 512;
  s.pts = make_guarded<double>(2 * rows, [&] { return in.degrees(200.0); });
  if (many)
    for (std::size_t j = 0; j < std::size_t(n); ++j) {
      if (in.byte() < 6) continue;
      s.pts[j] = (in.uniform() - 0.5) * 180.0;
      s.pts[rows + j] = (in.uniform() - 0.5) * 360.0;
    }
  // Repeated data points: ties between equally near points.
  if (n >= 2)
    for (std::size_t j = 1; j < std::size_t(n); ++j)
      if (in.byte() < 25) {
        s.pts[j] = s.pts[j - 1];
        s.pts[rows + j] = s.pts[rows + j - 1];
      }
  // Mostly unmarked (all the more with many points, so that enough of them
  // take part in sedisboun_'s passes for its index).
  const std::uint8_t unmarked = many ? 230 : 150;
  s.mark = make_guarded<std::int32_t>(rows, [&] {
    const std::uint8_t b = in.byte();
    return b < unmarked ? 0 : std::int32_t(b % 5) - 1;
  });
  s.cosw = prefilled(in, rows);
  s.dist = prefilled(in, rows);
  s.dmin = prefilled(in, 1);
  s.bcolat = prefilled(in, 1);
  s.blon = prefilled(in, 1);
  s.inear = prefilled_int(in, 1);
  s.n = scalar(n);
  for (int k = 0; k < length; ++k) {
    call_args c;
    c.routine = in.byte() % 3;
    std::int32_t nb = in.count(6, 300);
    const std::int64_t points = n > 0 ? n : 0, boundary = nb > 0 ? nb : 0;
    if (points * boundary > 16000) nb = nb % 7;
    boundary_points(in, c, nb, s, n);
    c.radius = make_guarded<double>(1, [&] { return radius_value(in); });
    c.code = make_guarded<std::int32_t>(1, [&] { return code_value(in); });
    c.nb = scalar(nb);
    calls.push_back(std::move(c));
  }
}

const char* const NAMES[] = {"disboun_", "sedisboun_", "seselc_"};

struct routines {
  decltype(&disboun_) disboun;
  decltype(&sedisboun_) sedisboun;
  decltype(&seselc_) seselc;
};

void run(const routines& r, chain_state& s, call_args& c) {
  switch (c.routine) {
    case 0:
      r.disboun(s.pts.data(), c.bnd.data(), s.cosw.data(), s.dist.data(), s.dmin.data(),
                s.mark.data(), s.bcolat.data(), s.blon.data(), c.radius.data(), s.inear.data(),
                s.n.data(), c.nb.data(), c.code.data());
      break;
    case 1:
      r.sedisboun(s.pts.data(), c.bnd.data(), s.cosw.data(), s.dist.data(), s.dmin.data(),
                  s.mark.data(), s.bcolat.data(), s.blon.data(), c.radius.data(), s.inear.data(),
                  s.n.data(), c.nb.data(), c.code.data());
      break;
    default:
      // seselc_ has no dmin or inear; its bnlon takes the place of blon.
      r.seselc(s.pts.data(), c.bnd.data(), s.cosw.data(), s.dist.data(), s.mark.data(),
               s.bcolat.data(), s.blon.data(), c.radius.data(), s.n.data(), c.nb.data(),
               c.code.data());
      break;
  }
}

void compare(const char* routine, const chain_state& f, const chain_state& r, const call_args& cf,
             const call_args& cr) {
  expect_same(routine, "pts", f.pts, r.pts);
  expect_same(routine, "bnd", cf.bnd, cr.bnd);
  expect_same(routine, "cosw", f.cosw, r.cosw);
  expect_same(routine, "dist", f.dist, r.dist);
  expect_same(routine, "dmin", f.dmin, r.dmin);
  expect_same(routine, "mark", f.mark, r.mark);
  expect_same(routine, "bcolat", f.bcolat, r.bcolat);
  expect_same(routine, "blon/bnlon", f.blon, r.blon);
  expect_same(routine, "radius", cf.radius, cr.radius);
  expect_same(routine, "inear", f.inear, r.inear);
  expect_same(routine, "n", f.n, r.n);
  expect_same(routine, "nb", cf.nb, cr.nb);
  expect_same(routine, "code", cf.code, cr.code);
}

}  // namespace
}  // namespace sphkern_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sphkern_fuzz;
  fuzz_input in(data, size);
  const fp_environment environment(in.byte());
  chain_state fast;
  std::vector<call_args> fast_calls;
  decode_chain(in, fast, fast_calls);
  chain_state ref = fast;
  std::vector<call_args> ref_calls = fast_calls;
  const routines library{disboun_, sedisboun_, seselc_};
  const routines reference{sphkern_ref::disboun, sphkern_ref::sedisboun, sphkern_ref::seselc};
  for (std::size_t k = 0; k < fast_calls.size(); ++k) {
    run(library, fast, fast_calls[k]);
    run(reference, ref, ref_calls[k]);
    compare(NAMES[fast_calls[k].routine], fast, ref, fast_calls[k], ref_calls[k]);
  }
  return 0;
}
