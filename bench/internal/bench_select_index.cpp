// The selection routines' two mechanisms for the passes before the last,
// forced one way or the other, beside the routines' own choice:
//  - n = 10^6 data points, nb = 10^4 boundary points, radius 0.01 rad,
//    uniform: the spatial index against the candidate scan;
//  - n = 20 000, nb = 2000, all data points in a few small caps, radius
//    1 rad: the routines' choice against the candidate scan.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "select/select.h"

namespace {

using sphkern::select::strategy;
constexpr std::int32_t CODE = 7;

// Inputs shared by all runs of one size. They stay constant once built, so run() gives the
// routines copies of whatever they write to.
struct workload {
  std::int32_t n, nb;
  double radius;
  std::vector<double> pts, bnd, cosw, dist;
  std::vector<std::int32_t> coded;  // marks for the clearing routine

  workload(std::int32_t n_, std::int32_t nb_, double r, bool clustered)
      : n(n_), nb(nb_), radius(r) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Points are stored in degrees, whereas the radius is in radians.
    const double to_deg = 57.29577951308232;
    const double caps[][2] = {{35.0, -120.0}, {-10.0, 20.0}, {60.0, 100.0}, {-70.0, 170.0}};
    auto fill = [&](std::vector<double>& list, std::int32_t count, bool cluster) {
      list.assign(std::size_t(2 * count), 0.0);
      for (std::int32_t i = 0; i < count; ++i) {
        double lat, lon;
        if (cluster) {  // within about 1 degree of one of the caps' centres
          // Points are dealt to the four centres in turn, 5000 each for n = 20 000. The offsets
          // lie in [-1, 1) degrees, so the cap at 170 spans 169 to 171 and does not cross the date
          // line.
          const double* c = caps[i % 4];
          lat = c[0] + (u(rng) - 0.5) * 2.0;
          lon = c[1] + (u(rng) - 0.5) * 2.0;
        } else {
          lat = std::asin(2.0 * u(rng) - 1.0) * to_deg;
          lon = (u(rng) - 0.5) * 360.0;
        }
        // All latitudes come first, then all longitudes: with count = 3, point 1 sits at indices 1
        // and 4.
        list[std::size_t(i)] = lat;
        list[std::size_t(i + count)] = lon;
      }
    };
    fill(pts, n, clustered);
    // Boundary points stay uniform even when the data points are clustered. Both fills draw from
    // one generator, so swapping them would change the points.
    fill(bnd, nb, false);
    cosw.assign(std::size_t(n), 0.0);
    dist.assign(std::size_t(n), 0.0);
    coded.assign(std::size_t(n), 0);
    double dmin, bcolat, blon;
    std::int32_t inear;
    // Prepares the clearing runs' starting marks by marking with twice the radius, 0.02 rad for
    // the large workload. The buffers must already have their final size, because the views point
    // into them.
    sphkern::select::mark_nearest(
        {sphkern::point_list(pts.data(), n), sphkern::point_list(bnd.data(), nb),
         sphkern::vector_view<double>(cosw.data(), n), sphkern::vector_view<double>(dist.data(), n),
         &dmin, sphkern::vector_view<std::int32_t>(coded.data(), n), &bcolat, &blon, 2.0 * radius,
         &inear, n, nb, CODE, strategy::automatic});
  }
};

// Built on the first call, which happens before that benchmark's timed loop, and shared
// afterwards. A filtered run that leaves these cases out never builds the million points.
const workload& large() {
  static const workload w(1000000, 10000, 0.01, false);
  return w;
}
const workload& clustered() {
  static const workload w(20000, 2000, 1.0, true);
  return w;
}

enum class which { disboun, sedisboun, seselc };

void run(benchmark::State& state, const workload& w, which r, strategy how) {
  std::vector<double> cosw(w.cosw), dist(w.dist);
  std::vector<std::int32_t> mark;
  double dmin, bcolat, blon;
  std::int32_t inear;
  for (auto _ : state) {
    // The marks are reset in every iteration because the routines change them; otherwise later
    // iterations would start from an earlier result. The reset is timed, 4 MB for the large
    // workload, equally for each strategy of a routine.
    mark = r == which::seselc ? w.coded : std::vector<std::int32_t>(std::size_t(w.n), 0);
    // The views are made after the reset, since assigning to mark can replace its buffer and leave
    // an older view dangling.
    const sphkern::point_list pts(w.pts.data(), w.n), bnd(w.bnd.data(), w.nb);
    const sphkern::vector_view<double> cosw_v(cosw.data(), w.n), dist_v(dist.data(), w.n);
    const sphkern::vector_view<std::int32_t> mark_v(mark.data(), w.n);
    if (r == which::seselc) {
      sphkern::select::clear_within(
          {pts, bnd, cosw_v, dist_v, mark_v, &bcolat, &blon, w.radius, w.n, w.nb, CODE, how});
    } else {
      // Initialised by position, so the order must follow the struct. Unlike the clearing call,
      // marking also takes dmin and inear.
      const sphkern::select::marking_arguments a{pts,    bnd,     cosw_v, dist_v,   &dmin,
                                                 mark_v, &bcolat, &blon,  w.radius, &inear,
                                                 w.n,    w.nb,    CODE,   how};
      if (r == which::disboun) sphkern::select::mark_nearest(a);
      else sphkern::select::mark_nearest_unmarked(a);
    }
    benchmark::DoNotOptimize(mark.data());
  }
}

// Defines a function and registers it under the same name. The expansion ends without a semicolon,
// so a use can chain further settings such as Iterations(1).
#define SELECT_CASE(NAME, WORKLOAD, ROUTINE, HOW)                              \
  void NAME(benchmark::State& state) { run(state, WORKLOAD(), ROUTINE, HOW); } \
  BENCHMARK(NAME)->Unit(benchmark::kMillisecond)

SELECT_CASE(BM_large_disboun_index, large, which::disboun, strategy::spatial_index);
SELECT_CASE(BM_large_disboun_auto, large, which::disboun, strategy::automatic);
// A single iteration keeps the library from repeating a slow case: n times nb is 10^10 pairs here.
SELECT_CASE(BM_large_disboun_scan, large, which::disboun, strategy::candidate_scan)->Iterations(1);
SELECT_CASE(BM_large_sedisboun_index, large, which::sedisboun, strategy::spatial_index);
SELECT_CASE(BM_large_sedisboun_scan, large, which::sedisboun, strategy::candidate_scan)
    ->Iterations(1);
SELECT_CASE(BM_large_seselc_index, large, which::seselc, strategy::spatial_index);
SELECT_CASE(BM_large_seselc_scan, large, which::seselc, strategy::candidate_scan)->Iterations(1);

// Only 4 x 10^7 pairs, so the iteration count is left to the library.
SELECT_CASE(BM_clustered_r1_disboun_auto, clustered, which::disboun, strategy::automatic);
SELECT_CASE(BM_clustered_r1_disboun_scan, clustered, which::disboun, strategy::candidate_scan);
SELECT_CASE(BM_clustered_r1_sedisboun_auto, clustered, which::sedisboun, strategy::automatic);
SELECT_CASE(BM_clustered_r1_sedisboun_scan, clustered, which::sedisboun, strategy::candidate_scan);
SELECT_CASE(BM_clustered_r1_seselc_auto, clustered, which::seselc, strategy::automatic);
SELECT_CASE(BM_clustered_r1_seselc_scan, clustered, which::seselc, strategy::candidate_scan);

}  // namespace
