// Design matrix of center kernels at observation points.
//
// The arithmetic per pair is fixed: one cosine of the longitude difference
// and one pow per (center, observation).  Everything else is arranged around
// those two calls:
//   - observations are taken in blocks whose latitude sines and cosines are
//     computed once per block and kept on the stack;
//   - within a block, each center's sine, cosine and kernel constants are
//     formed once, the bases of the block go through the block power, and
//     the three matrices are written center by center, x contiguously (with
//     streaming stores) and the two work matrices one element per column, so
//     consecutive centers fill the same cache lines;
//   - each center's longitude cosines over a block are called in the order
//     of the observations' longitudes (see geometry::longitude_cosines).
// The values are those of the plain pass order; only the order in which
// independent cos calls are made and independent elements are written
// differs.
#include <algorithm>
#include <cmath>

#include "fit/fit.h"
#include "fit/streaming.h"
#include "geometry/kernel.h"
#include "geometry/longitude.h"
#include "geometry/sphere.h"

namespace sphkern::fit {
namespace {

using geometry::level_kernel;
using geometry::trig_pair;

// Tile sizes: a tile of CENTER_BLOCK centers by OBSERVATION_BLOCK
// observations keeps the strided work-matrix stores within a few kilobytes
// of cache lines, and the latitude trigonometry of both sides costs two
// calls per CENTER_BLOCK (or per q) pairs.  Blocks of 256 observations
// measured about 4 % faster than 128 with the fast cosine and power (half
// the per-block checks and call overhead of the block primitives, longer
// vector loops).
constexpr int OBSERVATION_BLOCK = 256;
constexpr int CENTER_BLOCK = 256;

// Latitude sines and cosines and longitudes of a run of points.
template <int CAPACITY>
struct point_block {
  index_t first = 1;  // 1-based index of the block's first point
  int size = 0;
  trig_pair lat[CAPACITY];
  double lon[CAPACITY];

  void load(vector_view<const double> lats, vector_view<const double> lons, index_t first_point,
            index_t count) {
    first = first_point;
    size = static_cast<int>(std::min<index_t>(CAPACITY, count - first_point + 1));
    for (int k = 0; k < size; ++k) {
      lat[k] = geometry::trig_of(lats(first_point + k));
      lon[k] = lons(first_point + k);
    }
  }
};

// A block of observations, with the order of their longitudes: formed once
// per block, shared by every center.
struct observation_block : point_block<OBSERVATION_BLOCK> {
  geometry::longitude_order<OBSERVATION_BLOCK> west_to_east;

  void load(vector_view<const double> lats, vector_view<const double> lons, index_t first_point,
            index_t count) {
    point_block::load(lats, lons, first_point, count);
    west_to_east.clear();
    west_to_east.extend_through(lon, size);
  }
};

using center_block = point_block<CENTER_BLOCK>;

// Cosines of center i (the outer point) against every observation of the
// block, stored into cosw(i, .); for a center with a level, also each
// pair's power base, formed from the cosine as it is made (the same
// roundings as forming it afterwards, without a second pass over the
// block).
void center_cosines(const observation_block& obs, trig_pair center_lat, double center_lon,
                    index_t i, matrix_view<double> cosw, const level_kernel* kernel, double* base) {
  // cos(lon_c - lon_o), the center being the outer point, in the order of
  // the observations' longitudes.
  double cos_dlon[OBSERVATION_BLOCK];
  geometry::longitude_cosines_of(center_lon, obs.lon, obs.west_to_east.order(), obs.size, cos_dlon);
  if (kernel == nullptr) {
    for (int k = 0; k < obs.size; ++k)
      cosw(i, obs.first + k) = geometry::cosang_parts(center_lat, obs.lat[k], cos_dlon[k]);
    return;
  }
  for (int k = 0; k < obs.size; ++k) {
    const double t = geometry::cosang_parts(center_lat, obs.lat[k], cos_dlon[k]);
    cosw(i, obs.first + k) = t;
    base[k] = kernel->base(t);
  }
}

// Kernel values of center i from its pairs' power bases into kern(i, .),
// and, as x(j, i) receives kern(i, j) just after it is written, into
// x(., i) as well.  The run of x is contiguous and is streamed (see
// fit/streaming.h): x is written once, and with ordinary stores each of its
// lines was first read from memory; streamed, ls_ at 2000 x 4000 ran about
// 8 % faster.
void center_kernels(const level_kernel& kernel, double (&power)[OBSERVATION_BLOCK], int count,
                    index_t i, index_t first_obs, matrix_view<double> kern, matrix_view<double> x) {
  double* const x_run = x.column_run(first_obs, i, count);
  streaming::prefetch_run_ends(x_run, count);
  geometry::pow_three_halves_block(power, power, count);
  for (int k = 0; k < count; ++k) {
    const double value = kernel.from_power(power[k]);
    kern(i, first_obs + k) = value;
    power[k] = value;
  }
  streaming::stream_copy(x_run, power, count);
}

// A center without a level writes no kernel value: x(j, i) receives what
// kern(i, j) holds, the caller's value (or the 0 of the reset at (1, 1)).
void copy_transposed(matrix_view<double> kern, index_t i, index_t first_obs, int count,
                     matrix_view<double> x) {
  for (int k = 0; k < count; ++k) x(first_obs + k, i) = kern(i, first_obs + k);
}

}  // namespace

void kernel_block(matrix_view<double> x, matrix_view<double> kern, matrix_view<double> cosw,
                  const design_inputs& in) {
  x(1, 1) = 0.0;
  if (in.p < 1) return;

  // Every center's pass begins by setting cosw(1, 1) and then kern(1, 1) to
  // 0; callers see these stores.  Only element (1, 1) is affected, and only
  // center 1's pass reads it afterwards (when a level-less center 1 copies
  // kern(1, 1) into x(1, 1)), so the first pass's reset is made here and the
  // later passes' resets once at the end.
  cosw(1, 1) = 0.0;
  kern(1, 1) = 0.0;

  center_block centers;
  observation_block obs;
  double power[OBSERVATION_BLOCK];  // the pairs' power bases, their powers, their kernels
  for (index_t first_center = 1; first_center <= in.p; first_center += CENTER_BLOCK) {
    centers.load(in.clat, in.clon, first_center, in.p);
    for (index_t first_obs = 1; first_obs <= in.q; first_obs += OBSERVATION_BLOCK) {
      obs.load(in.olat, in.olon, first_obs, in.q);
      for (int c = 0; c < centers.size; ++c) {
        const index_t i = first_center + c;
        const std::int32_t level = in.lev(i);
        if (geometry::level_in_table(level, in.m)) {
          const level_kernel kernel(in.h(level));
          center_cosines(obs, centers.lat[c], centers.lon[c], i, cosw, &kernel, power);
          center_kernels(kernel, power, obs.size, i, first_obs, kern, x);
        } else {
          center_cosines(obs, centers.lat[c], centers.lon[c], i, cosw, nullptr, power);
          copy_transposed(kern, i, first_obs, obs.size, x);
        }
      }
    }
  }

  streaming::fence_streaming_stores();

  if (in.p >= 2) {
    cosw(1, 1) = 0.0;
    kern(1, 1) = 0.0;
  }
}

void ridge_diagonal(matrix_view<double> x, double lambda, std::int32_t p, std::int32_t q) {
  // A negative observation count leaves the stacked matrix without a place
  // for the ridge block, so nothing is written.
  if (p < 1 || q < 0) return;
  for (index_t i = 1; i <= p; ++i) x(q + i, i) = lambda;
}

}  // namespace sphkern::fit
