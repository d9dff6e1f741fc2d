/*
 * Places near-uniform nodes on the unit sphere, measures how well observations cover it, and
 * estimates the memory and work of a fit. Positions become 3D unit vectors, so nearness on the
 * sphere reduces to straight-line distance, which point_tree searches through nested bounding
 * boxes. The coverage, support and distance routines all rest on that tree, and covered_fraction
 * builds its own over the nodes instead of the observations. The cost estimates are plain
 * arithmetic on the problem's sizes and share one count of leaves.
 */
#include "resolution.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "data.h"

namespace demo {

unit3 unit_of_degrees(double lat_deg, double lon_deg) {
  const double la = lat_deg * RADIANS_PER_DEGREE, lo = lon_deg * RADIANS_PER_DEGREE;
  const double cl = std::cos(la);
  return {cl * std::cos(lo), cl * std::sin(lo), std::sin(la)};
}

// Node k sits at the middle height of the k-th of n equal slices of z, north to south, and equal
// slices have equal area: n = 4 gives z = 0.75, 0.25, -0.25, -0.75. The result is latitude, then
// longitude in [-180, 180).
std::pair<double, double> fibonacci_node(int n, int k) {
  const double golden_angle_deg = 180.0 * (3.0 - std::sqrt(5.0));
  const double z = 1.0 - (2.0 * k + 1.0) / n;
  return {std::asin(z) / RADIANS_PER_DEGREE, std::fmod(k * golden_angle_deg, 360.0) - 180.0};
}

// A half-open index range, widened at both ends so that rounding cannot drop a node on the edge;
// it may therefore hold nodes just outside the band. For n = 100 and latitudes 0 to 90 it is [0,
// 52), though node 49 is the last one north of the equator.
std::pair<int, int> node_band(int n, double lat_lo_deg, double lat_hi_deg) {
  const double z_hi = std::sin(std::min(90.0, lat_hi_deg) * RADIANS_PER_DEGREE);
  const double z_lo = std::sin(std::max(-90.0, lat_lo_deg) * RADIANS_PER_DEGREE);
  // z_k = 1 - (2k + 1) / n decreases with k: k = (n (1 - z) - 1) / 2.
  const int first = std::max(0, static_cast<int>(std::floor((n * (1.0 - z_hi) - 1.0) / 2.0)) - 1);
  const int stop = std::min(n, static_cast<int>(std::ceil((n * (1.0 - z_lo) - 1.0) / 2.0)) + 2);
  return {first, std::max(first, stop)};
}

// Takes radians. Without the cap at PI the sine would fall again and a larger angle would give a
// shorter chord.
double chord(double angle) { return 2.0 * std::sin(std::min(PI, angle + SEARCH_SLACK) / 2.0); }

namespace {

constexpr int LEAF_POINTS = 16;

double squared_distance(const unit3& a, const unit3& b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// The squared distance from a point to a box (0 inside it).
double squared_distance(const unit3& a, const unit3& lo, const unit3& hi) {
  double s = 0;
  for (int d = 0; d < 3; ++d) {
    // The gap along one axis, 0 where the coordinate lies between the box's faces.
    const double e = a[d] < lo[d] ? lo[d] - a[d] : a[d] > hi[d] ? a[d] - hi[d] : 0.0;
    s += e * e;
  }
  return s;
}

}  // namespace

// order_ is sized from points_, so points_ must be declared before it in the class. Only order_ is
// permuted later, so the indices that searches return are those of the vector passed in.
point_tree::point_tree(std::vector<unit3> points) : points_(std::move(points)), order_(points_.size()) {
  std::iota(order_.begin(), order_.end(), 0);
  if (!points_.empty()) build(0, static_cast<int>(points_.size()));
}

// Needs a non-empty range. A box is stored before its children, which puts the root at index 0,
// where both searches start.
int point_tree::build(int begin, int end) {
  box b{};
  b.lo = b.hi = points_[order_[begin]];
  for (int k = begin + 1; k < end; ++k)
    for (int d = 0; d < 3; ++d) {
      b.lo[d] = std::min(b.lo[d], points_[order_[k]][d]);
      b.hi[d] = std::max(b.hi[d], points_[order_[k]][d]);
    }
  b.begin = begin, b.end = end, b.left = b.right = -1;
  const int at = static_cast<int>(boxes_.size());
  boxes_.push_back(b);
  if (end - begin <= LEAF_POINTS) return at;
  int widest = 0;
  for (int d = 1; d < 3; ++d)
    if (b.hi[d] - b.lo[d] > b.hi[widest] - b.lo[widest]) widest = d;
  // Splitting by count rather than by position keeps the depth logarithmic even when many points
  // coincide: 17 points become 8 and 9.
  const int mid = begin + (end - begin) / 2;
  std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                   [&](int i, int j) { return points_[i][widest] < points_[j][widest]; });
  const int left = build(begin, mid), right = build(mid, end);
  // Written through the index because the recursive calls grow boxes_ and may move its elements.
  boxes_[at].left = left, boxes_[at].right = right;
  return at;
}

// Takes a straight-line distance, not an angle, and includes points exactly at it. The final sort
// hides the tree's order from callers.
void point_tree::within(const unit3& at, double chord, std::vector<int>& out) const {
  out.clear();
  if (boxes_.empty()) return;
  const double r2 = chord * chord;
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const box& b = boxes_[stack.back()];
    stack.pop_back();
    if (squared_distance(at, b.lo, b.hi) > r2) continue;
    if (b.left < 0) {
      for (int k = b.begin; k < b.end; ++k)
        if (squared_distance(at, points_[order_[k]]) <= r2) out.push_back(order_[k]);
    } else {
      stack.push_back(b.left);
      stack.push_back(b.right);
    }
  }
  std::sort(out.begin(), out.end());
}

int point_tree::nearest(const unit3& at) const {
  if (boxes_.empty()) return -1;
  int best = -1;
  double best_d2 = INFINITY;
  std::vector<std::pair<double, int>> stack{{0.0, 0}};
  while (!stack.empty()) {
    const auto [bound, index] = stack.back();
    stack.pop_back();
    // Strictly greater, so a box at exactly the best distance is still opened and can supply a
    // lower index for a tie.
    if (bound > best_d2) continue;
    const box& b = boxes_[index];
    if (b.left < 0) {
      for (int k = b.begin; k < b.end; ++k) {
        const double d2 = squared_distance(at, points_[order_[k]]);
        // Ties go to the lower index, whatever the tree's order.
        if (d2 < best_d2 || (d2 == best_d2 && order_[k] < best)) best_d2 = d2, best = order_[k];
      }
      continue;
    }
    const double dl = squared_distance(at, boxes_[b.left].lo, boxes_[b.left].hi);
    const double dr = squared_distance(at, boxes_[b.right].lo, boxes_[b.right].hi);
    // The nearer child last, so that it is searched first.
    if (dl <= dr) {
      stack.push_back({dr, b.right});
      stack.push_back({dl, b.left});
    } else {
      stack.push_back({dl, b.left});
      stack.push_back({dr, b.right});
    }
  }
  return best;
}

// Counts the equal-area cells, each the surroundings of its nearest node, that hold an
// observation. Cells are refined fourfold (40, 160, 640, ...) until an occupied one averages fewer
// than 4 * CELL_OBSERVATIONS, or until m reaches the limit, at 655360 cells.
double covered_fraction(const std::vector<unit3>& observations) {
  const std::size_t q = observations.size();
  if (q == 0) return 0.0;
  for (int m = 40;; m *= 4) {
    std::vector<unit3> cells(m);
    for (int k = 0; k < m; ++k) {
      const auto [lat, lon] = fibonacci_node(m, k);
      cells[k] = unit_of_degrees(lat, lon);
    }
    const point_tree tree(std::move(cells));
    std::vector<std::uint8_t> hit(m, 0);
    for (const unit3& u : observations) hit[tree.nearest(u)] = 1;
    const long occupied = std::count(hit.begin(), hit.end(), 1);
    if (static_cast<double>(q) / occupied < 4 * CELL_OBSERVATIONS || m >= (1 << 18))
      return static_cast<double>(occupied) / m;
  }
}

// The spread is the standard deviation of the neighbours' offsets along their narrowest direction,
// so observations lying along one line through the node give about 0 however many they are. Fewer
// than two neighbours also give 0.
void node_support(const unit3& u, const point_tree& observations, double radius, int& count,
                  double& spread, std::vector<int>& near) {
  observations.within(u, chord(radius), near);
  count = static_cast<int>(near.size());
  spread = 0.0;
  if (near.size() < 2) return;
  // A tangent basis of the node: east and north.
  unit3 east{-u[1], u[0], 0.0};
  const double norm = std::sqrt(east[0] * east[0] + east[1] * east[1] + east[2] * east[2]);
  // At a pole east has no direction and the norm vanishes; any tangent vector serves, since the
  // eigenvalue does not depend on the basis.
  if (norm < 1e-12) east = {1.0, 0.0, 0.0};
  else
    for (double& e : east) e /= norm;
  const unit3 north{u[1] * east[2] - u[2] * east[1], u[2] * east[0] - u[0] * east[2],
                    u[0] * east[1] - u[1] * east[0]};
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int j : near) {
    const unit3& o = observations.points()[j];
    const double d0 = o[0] - u[0], d1 = o[1] - u[1], d2 = o[2] - u[2];
    const double a = d0 * east[0] + d1 * east[1] + d2 * east[2];
    const double b = d0 * north[0] + d1 * north[1] + d2 * north[2];
    sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
  }
  // The covariance of the offsets and its smaller eigenvalue.
  const double k = static_cast<double>(near.size());
  const double ma = sa / k, mb = sb / k;
  const double caa = saa / k - ma * ma, cbb = sbb / k - mb * mb, cab = sab / k - ma * mb;
  const double half = 0.5 * (caa + cbb);
  // With variances 4 and 1 and no covariance this is 2.5 - 1.5 = 1. Rounding can leave it slightly
  // negative, hence the clamp before the root.
  const double small = half - std::sqrt(std::max(0.25 * (caa - cbb) * (caa - cbb) + cab * cab, 0.0));
  spread = std::sqrt(std::max(small, 0.0));
}

// The spacing is the side of a square holding one observation's share of the covered area: 41253
// observations over the whole sphere give about 1 degree.
double coverage_radius_deg(double fraction, std::size_t q) {
  const double spacing_deg = std::sqrt(4.0 * PI * fraction / std::max<std::size_t>(q, 1)) * (180.0 / PI);
  return std::min(180.0, COVERAGE_SPACINGS * spacing_deg);
}

namespace {
constexpr double PIPELINE_BLOCK_ROWS = 2048;

// Leaves of the Python pipeline's reduction of q observations and p
// centers: its blocks of 2048 rows, taken in leaves of 4 (p + 1) rows or
// more.
double pipeline_leaves(double q, double p) {
  // For q = 1000000 and p = 1000 there are 489 blocks, taken 2 to a leaf, hence 245 leaves.
  return std::ceil(std::max(1.0, std::ceil(q / PIPELINE_BLOCK_ROWS)) /
                   std::max(1.0, std::ceil(4.0 * (p + 1.0) / PIPELINE_BLOCK_ROWS)));
}
}  // namespace

// Everything is counted in doubles and multiplied by 8 at the end. The reduction and the solve
// enter as a maximum, so only the larger counts towards the peak.
double choice_bytes(std::size_t q, int p, bool energy) {
  const double n = p + 1.0, qd = static_cast<double>(q);
  const double leaves = pipeline_leaves(qd, p);
  // Triangles held on one thread: the leaf being made, the running one, a
  // merge's output and one partial per pairwise layer of a round of leaves.
  const double per_round = std::max(2.0, std::min(64.0, std::floor(2147483648.0 / (8.0 * n * n))));
  // For p = 1000 a round is capped at 64 leaves, so 3 + 6 = 9 triangles; for p = 10000 only 2 fit,
  // giving 4.
  const double held = 3.0 + std::ceil(std::log2(per_round));
  const double reduction = n * n * std::min(leaves + 1.0, held) + std::min(qd, PIPELINE_BLOCK_ROWS) * (4.0 * p + 1.0);
  const double solve = (energy ? 7.0 : 3.0) * n * n + 256.0 * n;
  return 8.0 * (14.0 * qd + std::max(reduction, solve));
}

double reduction_work(int q, int p) {
  // A merge per leaf of the Python pipeline's reduction after the first.
  const double pd = p, leaves = pipeline_leaves(q, pd);
  // The leading 60.0 and 2.0 make the products double, where q * p * p in int would overflow. With
  // q far above p the 2 q p^2 term dominates.
  return 60.0 * q * pd + 2.0 * q * pd * pd + (leaves - 1.0) * (2.0 / 3.0) * pd * pd * pd + 8.0 * pd * pd * pd;
}

// Undoes the chord formula, without the slack: angle = 2 asin(d / 2). With no observations the
// answer is 180, the farthest possible.
double distance_deg(const point_tree& observations, const unit3& at) {
  const int j = observations.nearest(at);
  if (j < 0) return 180.0;
  const double d = std::sqrt(squared_distance(at, observations.points()[j]));
  return 2.0 * std::asin(std::min(1.0, d / 2.0)) * (180.0 / PI);
}

// Returns 0 when the file cannot be opened or has no such line, so 0 means unknown rather than
// full.
std::uint64_t available_memory() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "MemAvailable:", 13) == 0) {
      // The kernel reports this figure in units of 1024 bytes.
      bytes = std::strtoull(line + 13, nullptr, 10) * 1024;
      break;
    }
  std::fclose(f);
  return bytes;
}

}  // namespace demo
