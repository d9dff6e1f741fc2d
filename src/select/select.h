// Boundary point selection: nearest-point marking and clearing of marks.
#ifndef SPHKERN_SELECT_SELECT_H
#define SPHKERN_SELECT_SELECT_H

#include <cstdint>

#include "frame/view.h"

namespace sphkern::select {

// How the passes before the last find their candidates: the routine's own
// choice, or (for benchmarks and tests of the two mechanisms) a fixed one.
// The results are the same whichever runs.
enum class strategy { automatic, candidate_scan, spatial_index };

// pts: n data points, bnd: nb boundary points; cosw, dist and mark: one
// entry per data point.  The rest are single scalars.
struct marking_arguments {
  point_list pts;
  point_list bnd;
  vector_view<double> cosw;
  vector_view<double> dist;
  double* dmin;
  vector_view<std::int32_t> mark;
  double* bcolat;
  double* blon;
  double radius;
  std::int32_t* inear;
  std::int32_t n;
  std::int32_t nb;
  std::int32_t code;
  strategy how = strategy::automatic;
};

struct clearing_arguments {
  point_list pts;
  point_list bnd;
  vector_view<double> cosw;
  vector_view<double> dist;
  vector_view<std::int32_t> mark;
  double* bcolat;
  double* bnlon;
  double radius;
  std::int32_t n;
  std::int32_t nb;
  std::int32_t code;
  strategy how = strategy::automatic;
};

void mark_nearest(const marking_arguments& a);           // every data point competes
void mark_nearest_unmarked(const marking_arguments& a);  // only unmarked ones compete
void clear_within(const clearing_arguments& a);

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_SELECT_H
