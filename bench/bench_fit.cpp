// Design and covariance matrices: the fast routines against the floor of the
// math-library calls they cannot avoid (one cos of a longitude difference
// and one pow per pair) and against the literal reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "reference/reference.h"
#include "sphkern.h"

namespace {

// Inputs and result buffers for the design-matrix routines, with p centers and q observations. The
// seed is fixed, so the floor, fast and reference runs of one size work on identical points.
struct design_data {
  std::int32_t p, q, m;
  std::vector<double> clat, clon, olat, olon, h, x, kern, cosw, bases;
  std::vector<std::int32_t> lev;

  design_data(std::int32_t p_, std::int32_t q_, bool ridge) : p(p_), q(q_), m(4) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The arcsine of a uniform value in [-1, 1) spreads points evenly over the sphere's area; a
    // uniform latitude would crowd them at the poles. A draw of 0.5 gives the equator, 0.75 gives
    // 30 degrees.
    auto lat = [&] { return std::asin(2.0 * u(rng) - 1.0); };
    auto lon = [&] { return (u(rng) - 0.5) * 6.283185307179586; };
    for (int i = 0; i < p; ++i) {
      clat.push_back(lat());
      clon.push_back(lon());
      // Levels are 1-based and cycle through the m entries of h: centers 0 to 3 get levels 1 to 4,
      // and center 4 gets 1 again.
      lev.push_back(1 + i % m);
    }
    for (int j = 0; j < q; ++j) {
      olat.push_back(lat());
      olon.push_back(lon());
    }
    h = {0.3, 0.5, 0.7, 0.85};
    // With ridge set, x has room for p more values per center: for p = 2000 and q = 4000 that is
    // 12 million doubles instead of 8 million. The flag must match the routine being timed.
    x.assign(std::size_t(q + (ridge ? p : 0)) * p, 0.0);
    kern.assign(std::size_t(p) * q, 0.0);
    cosw.assign(std::size_t(p) * q, 0.0);
    // Realistic pow arguments for the floor: the kernel bases of one center.
    for (int j = 0; j < q; ++j) {
      // One base per observation, taken against center 0 only and reused for every center by the
      // floor. For a cosine t in [-1, 1] the base lies between (1 - g)^2 and (1 + g)^2, so pow
      // gets a positive argument: g = 0.5 gives 0.25 to 2.25.
      const double t = sphkern_ref::cosang(clat[0], clon[0], olat[j], olon[j]);
      const double g = h[std::size_t(j) % h.size()];
      bases.push_back((1.0 - (g + g) * t) + g * g);
    }
  }
};

// One cos and one pow per (center, observation) pair, nothing else.  The
// results go to a row buffer rather than into a running sum, so that no
// dependency chain between the calls slows the floor down.
void design_floor(const design_data& d, std::vector<double>& row) {
  // The row needs 2 q elements: observation j owns slot 2 j for its cosine and slot 2 j + 1 for
  // its power.
  for (int i = 0; i < d.p; ++i) {
    const double lon_c = d.clon[std::size_t(i)];
    for (int j = 0; j < d.q; ++j) {
      row[2 * std::size_t(j)] = std::cos(lon_c - d.olon[std::size_t(j)]);
      row[2 * std::size_t(j) + 1] = std::pow(d.bases[std::size_t(j)], 1.5);
    }
    // Every center overwrites the same row. The barrier makes the compiler assume the row has been
    // read, so it cannot drop the stores of all centers but the last.
    benchmark::ClobberMemory();
  }
}

void design_args(benchmark::internal::Benchmark* b) {
  // Each pair is {p, q}, read back as range(0) and range(1). The first size makes 8 million pairs
  // per iteration; in the tiny ones the fixed cost of a call weighs far more per pair.
  b->Args({2000, 4000})->Args({8, 8})->Args({4, 3})->Unit(benchmark::kMillisecond);
}

void set_pairs(benchmark::State& state, double pairs) {
  // The rate flag scales the pair count by the iterations and divides by the elapsed time; the
  // inversion turns that into seconds per pair. The console shows it with an SI suffix: 8 million
  // pairs in 40 ms print as 5n, while the raw value is 5e-9.
  state.counters["ns_per_pair"] = benchmark::Counter(
      pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ls_floor(benchmark::State& state) {
  design_data d(std::int32_t(state.range(0)), std::int32_t(state.range(1)), false);
  // Allocated once, before the timed loop, so the floor carries no allocation cost.
  std::vector<double> row(2 * std::size_t(d.q));
  for (auto _ : state) {
    design_floor(d, row);
    benchmark::DoNotOptimize(row.data());
  }
  set_pairs(state, double(d.p) * d.q);
}

void BM_ls_fast(benchmark::State& state) {
  design_data d(std::int32_t(state.range(0)), std::int32_t(state.range(1)), false);
  for (auto _ : state) {
    ls_(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(), d.olon.data(),
        d.cosw.data(), d.lev.data(), d.h.data(), &d.p, &d.q, &d.m);
    benchmark::ClobberMemory();
  }
  set_pairs(state, double(d.p) * d.q);
}

void BM_ls_reference(benchmark::State& state) {
  design_data d(std::int32_t(state.range(0)), std::int32_t(state.range(1)), false);
  for (auto _ : state) {
    sphkern_ref::ls(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(),
                    d.olon.data(), d.cosw.data(), d.lev.data(), d.h.data(), &d.p, &d.q, &d.m);
    benchmark::ClobberMemory();
  }
  set_pairs(state, double(d.p) * d.q);
}

void BM_ridge_fast(benchmark::State& state) {
  // Passing true reserves the p extra values per center in x; p and q themselves are passed on
  // unchanged.
  design_data d(std::int32_t(state.range(0)), std::int32_t(state.range(1)), true);
  const double lambda = 0.25;
  for (auto _ : state) {
    ridge_(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(), d.olon.data(),
           d.cosw.data(), d.lev.data(), d.h.data(), &d.p, &d.q, &d.m, &lambda);
    benchmark::ClobberMemory();
  }
  // Only center-observation pairs are counted, not the extra ridge rows, so their cost shows up as
  // a higher time per pair than in the plain design runs.
  set_pairs(state, double(d.p) * d.q);
}

void BM_ridge_reference(benchmark::State& state) {
  design_data d(std::int32_t(state.range(0)), std::int32_t(state.range(1)), true);
  const double lambda = 0.25;
  for (auto _ : state) {
    sphkern_ref::ridge(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(),
                       d.olon.data(), d.cosw.data(), d.lev.data(), d.h.data(), &d.p, &d.q, &d.m,
                       &lambda);
    benchmark::ClobberMemory();
  }
  set_pairs(state, double(d.p) * d.q);
}

BENCHMARK(BM_ls_floor)->Apply(design_args);
BENCHMARK(BM_ls_fast)->Apply(design_args);
BENCHMARK(BM_ls_reference)->Apply(design_args);
BENCHMARK(BM_ridge_fast)->Apply(design_args);
BENCHMARK(BM_ridge_reference)->Apply(design_args);

// Inputs and buffers for the covariance routines, where the same n points serve as both rows and
// columns. The three scalars live here because the routines take their addresses.
struct covariance_data {
  std::int32_t n, m;
  std::vector<double> lat, lon, h, cv, cvu, cosw, kern, bases;
  std::vector<std::int32_t> lev;
  double dfac = 0, hrow = 0, hscan = 0;

  explicit covariance_data(std::int32_t n_) : n(n_), m(4) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < n; ++i) {
      lat.push_back(std::asin(2.0 * u(rng) - 1.0));
      lon.push_back((u(rng) - 0.5) * 6.283185307179586);
      lev.push_back(1 + i % m);
    }
    h = {0.3, 0.5, 0.7, 0.85};
    // Four full n x n arrays: at n = 3000 each holds 9 million doubles, 72 MB, or 288 MB together.
    // The cast comes first so that the product is formed in std::size_t.
    for (auto* a : {&cv, &cvu, &cosw, &kern}) a->assign(std::size_t(n) * n, 0.0);
    for (int j = 0; j < n; ++j) {
      const double t = sphkern_ref::cosang(lat[0], lon[0], lat[j], lon[j]);
      const double g = h[std::size_t(j) % h.size()], r = 0.5;
      // The base for a pair of levels g and r, with r held at 0.5. It runs from (1 - g r)^2 at t =
      // 1 to (1 + g r)^2 at t = -1: g = 0.5 gives 0.5625 to 1.5625, so it stays positive.
      bases.push_back((g * r) * (g * r) + (1.0 - ((r + r) * g) * t));
    }
  }
};

// One cos and one pow per pair of the upper triangle, into a row buffer.
void covariance_floor(const covariance_data& d, std::vector<double>& row) {
  for (int i = 0; i < d.n; ++i) {
    const double lon_i = d.lon[std::size_t(i)];
    // Starting at i includes the diagonal, which makes n (n + 1) / 2 pairs. Slots below 2 i keep
    // values from earlier rows.
    for (int j = i; j < d.n; ++j) {
      row[2 * std::size_t(j)] = std::cos(lon_i - d.lon[std::size_t(j)]);
      row[2 * std::size_t(j) + 1] = std::pow(d.bases[std::size_t(j)], 1.5);
    }
    benchmark::ClobberMemory();
  }
}

void covariance_args(benchmark::internal::Benchmark* b) {
  b->Arg(3000)->Arg(1000)->Arg(400)->Arg(8)->Unit(benchmark::kMillisecond);
}

void BM_cov_floor(benchmark::State& state) {
  covariance_data d(std::int32_t(state.range(0)));
  std::vector<double> row(2 * std::size_t(d.n));
  for (auto _ : state) {
    covariance_floor(d, row);
    benchmark::DoNotOptimize(row.data());
  }
  // The fast and reference runs divide by this same count, so ratios of the counter equal ratios
  // of the times. For n = 3000 it is 4,501,500 pairs, for n = 8 it is 36.
  set_pairs(state, double(d.n) * (d.n + 1) / 2);
}

void BM_cov_fast(benchmark::State& state) {
  covariance_data d(std::int32_t(state.range(0)));
  for (auto _ : state) {
    cov_(d.cv.data(), d.cvu.data(), d.cosw.data(), &d.dfac, d.kern.data(), d.lat.data(),
         d.lon.data(), d.h.data(), &d.hrow, &d.hscan, d.lev.data(), &d.n, &d.m);
    benchmark::ClobberMemory();
  }
  set_pairs(state, double(d.n) * (d.n + 1) / 2);
}

void BM_cov_reference(benchmark::State& state) {
  covariance_data d(std::int32_t(state.range(0)));
  for (auto _ : state) {
    sphkern_ref::cov(d.cv.data(), d.cvu.data(), d.cosw.data(), &d.dfac, d.kern.data(), d.lat.data(),
                     d.lon.data(), d.h.data(), &d.hrow, &d.hscan, d.lev.data(), &d.n, &d.m);
    benchmark::ClobberMemory();
  }
  set_pairs(state, double(d.n) * (d.n + 1) / 2);
}

BENCHMARK(BM_cov_floor)->Apply(covariance_args);
BENCHMARK(BM_cov_fast)->Apply(covariance_args);
BENCHMARK(BM_cov_reference)->Apply(covariance_args);

}  // namespace
