// Field evaluation on a 360 x 181 grid with 1500 centers, about half of
// them in the band: the fast routine against the floor of the math-library
// calls it cannot avoid (one pow per grid point and in-band center) and
// against the literal reference.  bench/ratios.py prints fast / floor and
// reference / fast from one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "reference/field.h"
#include "reference/reference.h"
#include "sphkern.h"

namespace {

constexpr double DEGREE = 3.141592653589793 / 180.0;

struct field_data {
  std::int32_t nlon, nlat, nc, lhi = 4, llo = 2;
  std::vector<double> glat, glon, clat, clon, coef, h, fld, wsum, cphi, phi, wphi, cosw;
  std::vector<std::int32_t> lev, wt;
  double fldlast = 0, wsumlast = 0, clast = 0;
  std::int64_t in_band = 0;
  std::vector<double> column_bases;  // the bases of one grid longitude, for the floor

  field_data(std::int32_t nlon_, std::int32_t nlat_, std::int32_t nc_)
      : nlon(nlon_), nlat(nlat_), nc(nc_) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<std::int32_t> level(1, 4);
    for (int i = 0; i < nlon; ++i) glon.push_back(i * DEGREE);
    for (int j = 0; j < nlat; ++j) glat.push_back((j - (nlat - 1) / 2.0) * DEGREE);
    h = {0.3, 0.5, 0.7, 0.85};
    for (int k = 0; k < nc; ++k) {
      clat.push_back(std::asin(2.0 * u(rng) - 1.0));
      clon.push_back(u(rng) * 360.0 * DEGREE);
      coef.push_back(u(rng) - 0.5);
      lev.push_back(level(rng));
      wt.push_back(1 + k % 3);
      if (lev.back() > llo && lev.back() <= lhi) ++in_band;
    }
    fld.assign(std::size_t(nlon) * nlat, 0.0);
    wsum.assign(std::size_t(nlon) * nlat, 0.0);
    for (auto* v : {&cphi, &phi, &wphi, &cosw}) v->assign(std::size_t(nc), 0.0);
    for (int j = 0; j < nlat; ++j)
      for (int k = 0; k < nc; ++k) {
        if (!(lev[std::size_t(k)] > llo && lev[std::size_t(k)] <= lhi)) continue;
        const double t = sphkern_ref::cosang(glat[std::size_t(j)], glon[0], clat[std::size_t(k)],
                                             clon[std::size_t(k)]);
        const double g = h[std::size_t(lev[std::size_t(k)] - 1)];
        column_bases.push_back((1.0 - (g + g) * t) + g * g);
      }
  }

  double pairs() const { return double(nlon) * nlat * double(in_band); }
};

// One platform pow per (grid point, in-band center), nothing else: the bases
// of one grid longitude serve every longitude.  The library's block power
// returns the same bits faster than the platform pow, so fast / floor may
// well fall below 1.
double field_floor(const field_data& d) {
  double acc = 0.0;
  for (int i = 0; i < d.nlon; ++i)
    for (double base : d.column_bases) acc += std::pow(base, 1.5);
  return acc;
}

void run_fast(field_data& d) {
  sbf_(d.fld.data(), d.wsum.data(), &d.fldlast, d.cphi.data(), &d.wsumlast, d.phi.data(),
       d.wphi.data(), d.glat.data(), d.glon.data(), d.clat.data(), d.clon.data(), d.cosw.data(),
       d.coef.data(), &d.clast, d.lev.data(), d.wt.data(), d.h.data(), &d.nlon, &d.nlat, &d.nc,
       &d.lhi, &d.llo);
  benchmark::ClobberMemory();
}

void run_reference(field_data& d) {
  sphkern_ref::sbf(d.fld.data(), d.wsum.data(), &d.fldlast, d.cphi.data(), &d.wsumlast,
                   d.phi.data(), d.wphi.data(), d.glat.data(), d.glon.data(), d.clat.data(),
                   d.clon.data(), d.cosw.data(), d.coef.data(), &d.clast, d.lev.data(), d.wt.data(),
                   d.h.data(), &d.nlon, &d.nlat, &d.nc, &d.lhi, &d.llo);
  benchmark::ClobberMemory();
}

void field_args(benchmark::internal::Benchmark* b) {
  b->Args({360, 181, 1500})->Args({12, 9, 40})->Unit(benchmark::kMillisecond);
}

field_data data_of(const benchmark::State& state) {
  return field_data(std::int32_t(state.range(0)), std::int32_t(state.range(1)),
                    std::int32_t(state.range(2)));
}

void set_pairs(benchmark::State& state, double pairs) {
  state.counters["ns_per_pair"] = benchmark::Counter(
      pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_sbf_floor(benchmark::State& state) {
  field_data d = data_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(field_floor(d));
  set_pairs(state, d.pairs());
}

void BM_sbf_fast(benchmark::State& state) {
  field_data d = data_of(state);
  for (auto _ : state) run_fast(d);
  set_pairs(state, d.pairs());
  state.counters["in_band"] = double(d.in_band);
}

void BM_sbf_reference(benchmark::State& state) {
  field_data d = data_of(state);
  for (auto _ : state) run_reference(d);
  set_pairs(state, d.pairs());
}

BENCHMARK(BM_sbf_floor)->Apply(field_args);
BENCHMARK(BM_sbf_fast)->Apply(field_args);
BENCHMARK(BM_sbf_reference)->Apply(field_args);

}  // namespace
