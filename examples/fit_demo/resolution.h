// Resolution from the data (docs/pipeline.md, "Resolution from the data"):
// the geometry it needs, the same steps as every host takes them.
//
//   covered_fraction   the share of the sphere the observations occupy
//   node_support       how many observations surround a node, and how
//                      widely across their narrowest direction
//   coverage_radius    the distance beyond which the field is extrapolation
//
// The neighbour searches (point_tree) only find candidates: every distance
// that decides a center is measured by the marking routines themselves.
#ifndef SPHKERN_DEMO_RESOLUTION_H
#define SPHKERN_DEMO_RESOLUTION_H

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace demo {

using unit3 = std::array<double, 3>;

// The unit vector of a place in degrees.
unit3 unit_of_degrees(double lat_deg, double lon_deg);

// Node k of the n-node Fibonacci lattice, degrees: the nodes of the
// levels (lat = asin(1 - (2k + 1) / n), lon = fmod(k golden, 360) - 180).
std::pair<double, double> fibonacci_node(int n, int k);

// A run [first, stop) of the n-node lattice holding every node with
// latitude in [lat_lo_deg, lat_hi_deg] (a node of slack each side, for the
// rounding of the arcsine): the lattice runs from the north pole south.
std::pair<int, int> node_band(int n, double lat_lo_deg, double lat_hi_deg);

// Slack added to every search radius (radians), so that a search in
// double-precision unit vectors finds every point the marking routines
// would find (they measure angles through a single-precision pi).
constexpr double SEARCH_SLACK = 1e-5;

// The chord of an angle on the unit sphere, with the search slack.
double chord(double angle);

// A k-d tree of unit vectors: the points within a chord of a place, and
// the nearest point.
class point_tree {
 public:
  explicit point_tree(std::vector<unit3> points);
  // Indices of the points whose squared distance from `at` is at most
  // chord^2, in increasing order.
  void within(const unit3& at, double chord, std::vector<int>& out) const;
  // The index of the nearest point (-1 for an empty tree).
  int nearest(const unit3& at) const;
  const std::vector<unit3>& points() const { return points_; }

 private:
  struct box {
    unit3 lo, hi;
    int begin, end;   // a run of order_
    int left, right;  // children, -1 for a leaf
  };
  int build(int begin, int end);
  std::vector<unit3> points_;
  std::vector<int> order_;
  std::vector<box> boxes_;
};

// Fewest observations per occupied cell, on average, of the lattice that
// measures the covered area.
constexpr int CELL_OBSERVATIONS = 8;

// The fraction of the sphere the observations occupy: the share of the
// Voronoi cells of a Fibonacci lattice that hold an observation, on the
// first lattice (40 cells, four times finer each step) whose occupied cells
// hold fewer than 4 CELL_OBSERVATIONS observations on average.
double covered_fraction(const std::vector<unit3>& observations);

// The observations within `radius` radians of a node (`count`) and the
// smaller standard deviation of their offsets in the node's tangent plane
// (`spread`, radians, 0 for fewer than two): the spread of the data across
// their narrowest direction.  A ground track or a coastline through the
// disc gives about its width however many observations it holds.
void node_support(const unit3& node, const point_tree& observations, double radius, int& count,
                  double& spread, std::vector<int>& scratch);

// The default coverage radius, degrees: COVERAGE_SPACINGS typical data
// spacings, sqrt(covered area / q), at most 180.
constexpr double COVERAGE_SPACINGS = 4.0;
double coverage_radius_deg(double fraction, std::size_t q);

// The level choice's measures of a fit of q observations and p centers,
// the pipeline's (docs/pipeline.md, "Levels chosen by GCV"), so that a
// budget stops every host at the same level count: the bytes the
// pipeline's fit holds at its peak on one thread (the observations' arrays,
// 14 doubles each, and the larger of the reduction's, the (p+1)^2
// triangles its schedule holds and one block of 2048 rows of 4p + 1 doubles, and the
// solve's, 3 (p+1)^2, 7 with the energy penalty, and 256 (p+1); more than
// the demo's sequential fold holds), and the floating-point operations
// whose ratio predicts a level's time from the last one's.
double choice_bytes(std::size_t q, int p, bool energy);
double reduction_work(int q, int p);

// Degrees of arc from a place to the nearest of the tree's points.
double distance_deg(const point_tree& observations, const unit3& at);

// Bytes the system reports available now (MemAvailable), 0 if unknown.
std::uint64_t available_memory();

}  // namespace demo

#endif  // SPHKERN_DEMO_RESOLUTION_H
