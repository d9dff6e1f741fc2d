// The spatial index of the selection routines: cell lists of the grid of
// grid.h, with the heads in a table on the caller's stack and the links
// threaded through the points' own work entries.
//
// While the index is in use, point j >= 2 that takes part keeps in its
// dist(j) entry (64 bits, as raw bits) the next point of its cell's list
// (0: end, 32 bits) and its colatitude and reduced longitude quantized to
// 16 bits each.  This is scratch the routine is bound to overwrite: by the
// last pass, or when the point is claimed or cleared (it is unlinked first,
// while its predecessor in the list is known).  So the lists always hold
// exactly the points that still take part, and no heap is needed.  The
// quantized coordinates serve only to rule points out, with a slack of one
// quantization step; a point that passes is evaluated from its own
// coordinates, exactly as the plain walk evaluates it.  cosw(j) is left to the
// passes, which park the point's colatitude sine there (passes.h).
//
// Walking a list chases links through memory in no useful order, so a
// search walks the lists of up to WALKERS cells at once (of one pass, or of
// several passes that do not interact), round robin: their loads are
// independent and overlap; and one 8-byte load per point decides most of
// them.
#ifndef SPHKERN_SELECT_INDEX_H
#define SPHKERN_SELECT_INDEX_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/view.h"
#include "geometry/sphere.h"
#include "select/grid.h"

namespace sphkern::select {

class point_index {
 public:
  // Distances from the routines' computed ones to the geometry of the grid:
  // acos near 1 turns the cosine's few ulp into about 3e-8 rad; a
  // colatitude of up to PI_S (3.3e-7 beyond pi) is off the pole it stands
  // for by as much, twice for a pair; the float coordinates are off by at
  // most 4e-7.  1e-5 rad is far above all of them together.
  static constexpr double MARGIN = 1e-5;
  static constexpr int WALKERS = 8;

  // What a walk reads of a point: its link and rough coordinates.
  struct record {
    std::int32_t next;
    std::uint16_t colat_q;
    std::uint16_t phi_q;
  };

  // Quantization steps: colatitude over [0, pi], longitude over [0, 2 pi].
  static constexpr double COLAT_STEP = geometry::TRUE_PI / 65535.0;
  static constexpr double PHI_STEP = 2.0 * geometry::TRUE_PI / 65535.0;
  static double rough_colat(const record& r) { return double(r.colat_q) * COLAT_STEP; }
  static double rough_phi(const record& r) { return double(r.phi_q) * PHI_STEP; }

  // Where a point sits in its list: its cell and its predecessor (0: the
  // head), all that unlinking it needs.
  struct position {
    int cell = 0;
    index_t pred = 0;
  };

  point_index(const sphere_grid& grid, std::int32_t* heads, vector_view<double> dist)
      : grid_(grid), heads_(heads), dist_(dist) {}

  void clear() {
    for (int c = 0; c < sphere_grid::HEADS; ++c) heads_[c] = 0;
  }

  static int cell_of(const sphere_grid& grid, double colat, double lonr) {
    return sphere_grid::placeable(colat, lonr) ? grid.cell_of(colat, lonr) : sphere_grid::ODD;
  }

  // Links point j >= 2 at the head of its cell's list.
  void insert(index_t j, double colat, double lonr) {
    const int cell = cell_of(grid_, colat, lonr);
    const double phi = sphere_grid::reduced_longitude(lonr);
    write(j, record{heads_[cell], quantize(colat, COLAT_STEP), quantize(phi, PHI_STEP)});
    heads_[cell] = static_cast<std::int32_t>(j);
  }

  void unlink(index_t j, position at) {
    const std::int32_t next = read(j).next;
    if (at.pred == 0) {
      heads_[at.cell] = next;
    } else {
      record p = read(at.pred);
      p.next = next;
      write(at.pred, p);
    }
  }

  // Calls f(tag, j, record, position) for every point in the lists of the
  // given cells, each list walked with its own tag (which pass it serves);
  // when f returns true the point has left its list (f unlinked it) and the
  // walk goes on from the same predecessor.
  template <class F>
  void walk(const int* cells, const int* tags, int count, F f) const {
    struct walker {
      int cell;
      int tag;
      index_t pred;
      index_t j;
    };
    walker w[WALKERS];
    int active = 0, taken = 0;
    auto start = [&](walker& k) {
      while (taken < count) {
        const int cell = cells[taken], tag = tags[taken];
        ++taken;
        if (heads_[cell] != 0) {
          k = walker{cell, tag, 0, heads_[cell]};
          return true;
        }
      }
      return false;
    };
    while (active < WALKERS && start(w[active])) ++active;
    while (active > 0) {
      for (int s = 0; s < active;) {
        walker& k = w[s];
        const record r = read(k.j);
        // Ask for the next record now; the other walkers' turns hide the wait.
        if (r.next != 0) __builtin_prefetch(&dist_(r.next));
        if (!f(k.tag, k.j, r, position{k.cell, k.pred})) k.pred = k.j;
        k.j = r.next;
        if (k.j == 0 && !start(k)) {
          w[s] = w[--active];
          continue;
        }
        ++s;
      }
    }
  }

 private:
  // Nearest step, clamped to the 16 bits (odd points' values are never read).
  static std::uint16_t quantize(double x, double step) {
    const double steps = x * (1.0 / step) + 0.5;
    return steps >= 0.0 && steps < 65535.0 ? static_cast<std::uint16_t>(steps)
                                           : std::uint16_t(steps >= 0.0 ? 65535 : 0);
  }

  record read(index_t j) const {
    record r;
    static_assert(sizeof(record) == sizeof(double));
    std::memcpy(&r, &dist_(j), sizeof r);
    return r;
  }

  void write(index_t j, const record& r) { std::memcpy(&dist_(j), &r, sizeof r); }

  const sphere_grid& grid_;
  std::int32_t* heads_;
  vector_view<double> dist_;
};

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_INDEX_H
