// Selection routines: the fast routines against the floor of the math-
// library calls a plain walk cannot avoid (one cos of a longitude
// difference per pair the routine must examine, one acos per point whose
// distance the last pass stores) and against the literal references.
//
// Pairs the routine must examine: every (boundary point, data point) pair
// for disboun_; for sedisboun_ the pairs whose data point still competes in
// that pass; for seselc_ the pairs whose data point still carries the code.
// Which points those are is found once, pass by pass, before timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "reference/select.h"
#include "sphkern.h"

namespace {

constexpr std::int32_t CODE = 7;

struct select_data {
  std::int32_t n, nb, code = CODE;
  double radius;
  std::vector<double> pts, bnd, cosw, dist;
  std::vector<std::int32_t> unmarked, coded;  // start marks of sedisboun_ and seselc_
  // The pass in which each data point leaves (nb + 1: never), for the floors.
  std::vector<std::int32_t> claimed_in, cleared_in;

  select_data(std::int32_t n_, std::int32_t nb_, double r) : n(n_), nb(nb_), radius(r) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double to_deg = 57.29577951308232;
    auto fill = [&](std::vector<double>& list, std::int32_t count) {
      list.assign(std::size_t(2 * count), 0.0);
      for (std::int32_t i = 0; i < count; ++i) {
        list[std::size_t(i)] = std::asin(2.0 * u(rng) - 1.0) * to_deg;
        list[std::size_t(i + count)] = (u(rng) - 0.5) * 360.0;
      }
    };
    fill(pts, n);
    fill(bnd, nb);
    cosw.assign(std::size_t(n), 0.0);
    dist.assign(std::size_t(n), 0.0);
    unmarked.assign(std::size_t(n), 0);
    // seselc_ clears what a disboun_ with a twice wider radius marked.
    coded.assign(std::size_t(n), 0);
    double dmin, bcolat, blon, wide = 2.0 * radius;
    std::int32_t inear;
    disboun_(pts.data(), bnd.data(), cosw.data(), dist.data(), &dmin, coded.data(), &bcolat, &blon,
             &wide, &inear, &n, &nb, &code);
    claimed_in = leaving_passes(unmarked, false);
    cleared_in = leaving_passes(coded, true);
  }

  // Runs the routine one boundary point at a time and notes the pass in
  // which each point stops taking part.
  std::vector<std::int32_t> leaving_passes(std::vector<std::int32_t> marks, bool clearing) {
    std::vector<std::int32_t> pass(std::size_t(n), nb + 1);
    std::vector<double> one(2), c(static_cast<std::size_t>(n)), d(static_cast<std::size_t>(n));
    double dmin, bcolat, blon;
    std::int32_t inear, single = 1;
    for (std::int32_t i = 1; i <= nb; ++i) {
      one[0] = bnd[std::size_t(i - 1)];
      one[1] = bnd[std::size_t(i - 1 + nb)];
      const std::vector<std::int32_t> before = marks;
      if (clearing)
        seselc_(pts.data(), one.data(), c.data(), d.data(), marks.data(), &bcolat, &blon, &radius,
                &n, &single, &code);
      else
        sedisboun_(pts.data(), one.data(), c.data(), d.data(), &dmin, marks.data(), &bcolat, &blon,
                   &radius, &inear, &n, &single, &code);
      for (std::size_t j = 0; j < marks.size(); ++j)
        if (marks[j] != before[j]) pass[j] = i;
    }
    return pass;
  }
};

const select_data& data() {
  static const select_data d(20000, 2000, 0.05);
  return d;
}

// One cos per pair that takes part, one acos per point of the last pass.
// `leaves[j]` is the pass after which point j no longer takes part; `starts`
// says whether it takes part at all.
double floor_walk(const select_data& d, const std::vector<std::int32_t>* leaves,
                  const std::vector<std::int32_t>* start_marks, std::int32_t wanted) {
  double acc = 0.0;
  const double k = 3.1415929794311523 / 180.0;
  for (std::int32_t i = 1; i <= d.nb; ++i) {
    const double lon_a = d.bnd[std::size_t(i - 1 + d.nb)] * k;
    for (std::int32_t j = 0; j < d.n; ++j) {
      if (start_marks && (*start_marks)[std::size_t(j)] != wanted) continue;
      if (leaves && (*leaves)[std::size_t(j)] < i) continue;
      acc += std::cos(d.pts[std::size_t(j + d.n)] * k - lon_a);
    }
  }
  for (std::int32_t j = 0; j < d.n; ++j) {
    if (start_marks && (*start_marks)[std::size_t(j)] != wanted) continue;
    if (leaves && (*leaves)[std::size_t(j)] < d.nb) continue;
    acc += std::acos(0.5 + 1e-6 * double(j % 1000));
  }
  return acc;
}

template <class F>
void run_marking(benchmark::State& state, F routine, const std::vector<std::int32_t>& start) {
  const select_data& d0 = data();
  std::vector<double> cosw(d0.cosw), dist(d0.dist);
  std::vector<std::int32_t> mark;
  double dmin, bcolat, blon, radius = d0.radius;
  std::int32_t inear, n = d0.n, nb = d0.nb, code = d0.code;
  for (auto _ : state) {
    mark = start;  // 80 kB copy, negligible beside the passes
    routine(d0.pts.data(), d0.bnd.data(), cosw.data(), dist.data(), &dmin, mark.data(), &bcolat,
            &blon, &radius, &inear, &n, &nb, &code);
    benchmark::DoNotOptimize(mark.data());
  }
}

template <class F>
void run_clearing(benchmark::State& state, F routine) {
  const select_data& d0 = data();
  std::vector<double> cosw(d0.cosw), dist(d0.dist);
  std::vector<std::int32_t> mark;
  double bcolat, bnlon, radius = d0.radius;
  std::int32_t n = d0.n, nb = d0.nb, code = d0.code;
  for (auto _ : state) {
    mark = d0.coded;
    routine(d0.pts.data(), d0.bnd.data(), cosw.data(), dist.data(), mark.data(), &bcolat, &bnlon,
            &radius, &n, &nb, &code);
    benchmark::DoNotOptimize(mark.data());
  }
}

void BM_disboun_floor(benchmark::State& state) {
  const select_data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(floor_walk(d, nullptr, nullptr, 0));
}
void BM_disboun_fast(benchmark::State& state) { run_marking(state, disboun_, data().unmarked); }
void BM_disboun_reference(benchmark::State& state) {
  run_marking(state, sphkern_ref::disboun, data().unmarked);
}

void BM_sedisboun_floor(benchmark::State& state) {
  const select_data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(floor_walk(d, &d.claimed_in, nullptr, 0));
}
void BM_sedisboun_fast(benchmark::State& state) { run_marking(state, sedisboun_, data().unmarked); }
void BM_sedisboun_reference(benchmark::State& state) {
  run_marking(state, sphkern_ref::sedisboun, data().unmarked);
}

void BM_seselc_floor(benchmark::State& state) {
  const select_data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(floor_walk(d, &d.cleared_in, &d.coded, CODE));
}
void BM_seselc_fast(benchmark::State& state) { run_clearing(state, seselc_); }
void BM_seselc_reference(benchmark::State& state) { run_clearing(state, sphkern_ref::seselc); }

// A tree-based great-circle search on the same points, for comparison:
// scikit-learn's BallTree with the haversine metric, tree built and queried
// in each timed run (nearest point of each boundary point, for the marking
// routines: a lower bound of what sedisboun_'s claims would ask of it; for
// the clearing routine, all points carrying the code within the radius),
// in the library's own radian coordinates.  Runs /usr/bin/python3 and times inside it; skipped
// with a message where python3 or scikit-learn is missing.
const char* const BALLTREE_SCRIPT = R"(
import sys, time
import numpy as np
from sklearn.neighbors import BallTree
d = np.fromfile(sys.argv[1], dtype=np.float64)
n, nb, nc, r = int(d[0]), int(d[1]), int(d[2]), float(d[3])
o = 4
pts = np.ascontiguousarray(d[o:o + 2 * n].reshape(2, n).T); o += 2 * n
bnd = np.ascontiguousarray(d[o:o + 2 * nb].reshape(2, nb).T); o += 2 * nb
coded = np.ascontiguousarray(d[o:o + 2 * nc].reshape(2, nc).T)
def nearest():
    t = BallTree(pts, metric='haversine')
    dist, ind = t.query(bnd, k=1)
    return ind[dist <= r]
def within():
    t = BallTree(coded, metric='haversine')
    return t.query_radius(bnd, r)
for name, f in (('nearest', nearest), ('within', within)):
    best = float('inf')
    for _ in range(5):
        t0 = time.perf_counter(); f(); best = min(best, time.perf_counter() - t0)
    print(name, best)
)";

// Seconds of the two tree searches, or negative when they cannot run.
struct tree_times {
  double nearest = -1.0, within = -1.0;
};

tree_times balltree_times() {
  tree_times out;
  const select_data& d = data();
  char dir[] = "/tmp/sphkern-balltree-XXXXXX";
  if (mkdtemp(dir) == nullptr) return out;
  const std::string data_path = std::string(dir) + "/points.bin";
  const std::string script_path = std::string(dir) + "/balltree.py";
  // Latitude pi/2 - colatitude and longitude, both as the routines scale them.
  std::vector<double> coded;
  for (std::int32_t j = 0; j < d.n; ++j)
    if (d.coded[std::size_t(j)] == CODE) coded.push_back(d.pts[std::size_t(j)]);
  const std::int32_t nc = std::int32_t(coded.size());
  for (std::int32_t j = 0; j < d.n; ++j)
    if (d.coded[std::size_t(j)] == CODE) coded.push_back(d.pts[std::size_t(j + d.n)]);
  std::vector<double> blob{double(d.n), double(d.nb), double(nc), d.radius};
  const double k = 3.1415929794311523 / 180.0, half_pi = 1.5707963267948966;
  auto append = [&](const std::vector<double>& list, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i)
      blob.push_back(half_pi - ((90.0 - list[std::size_t(i)]) * k));
    for (std::int32_t i = 0; i < count; ++i) blob.push_back(list[std::size_t(i + count)] * k);
  };
  append(d.pts, d.n);
  append(d.bnd, d.nb);
  append(coded, nc);
  if (FILE* f = std::fopen(data_path.c_str(), "wb")) {
    std::fwrite(blob.data(), sizeof(double), blob.size(), f);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(script_path.c_str(), "w")) {
    std::fputs(BALLTREE_SCRIPT, f);
    std::fclose(f);
  }
  const std::string command = "/usr/bin/python3 " + script_path + " " + data_path + " 2>/dev/null";
  if (access("/usr/bin/python3", X_OK) == 0) {
    if (FILE* p = popen(command.c_str(), "r")) {
      char name[32];
      double seconds;
      while (std::fscanf(p, "%31s %lf", name, &seconds) == 2) {
        if (std::string(name) == "nearest") out.nearest = seconds;
        if (std::string(name) == "within") out.within = seconds;
      }
      pclose(p);
    }
  }
  std::remove(data_path.c_str());
  std::remove(script_path.c_str());
  rmdir(dir);
  return out;
}

const tree_times& trees() {
  static const tree_times t = balltree_times();
  return t;
}

void report_tree(benchmark::State& state, double seconds) {
  if (seconds < 0.0) {
    state.SkipWithError("skipped: needs /usr/bin/python3 with scikit-learn (python3-sklearn)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
}
void BM_balltree_nearest(benchmark::State& state) { report_tree(state, trees().nearest); }
void BM_balltree_within(benchmark::State& state) { report_tree(state, trees().within); }

BENCHMARK(BM_balltree_nearest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_balltree_within)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_disboun_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_disboun_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_disboun_reference)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sedisboun_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sedisboun_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sedisboun_reference)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_seselc_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_seselc_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_seselc_reference)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
