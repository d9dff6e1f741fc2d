// Nearest-point marking and clearing of marks, on the candidate scan of
// scan.h.  Each routine runs its passes in the documented order; only the
// evaluation of pairs that cannot qualify is left out of the earlier passes,
// which changes no mark and no stored value (see scan.h for why).
#include "select/select.h"

#include "select/scan.h"

namespace sphkern::select {
namespace {

using geometry::PI_S;

// The running nearest qualifying point of one marking pass.  The winner is
// the qualifying point of smallest distance and, among equal distances, the
// highest index: what "d <= best" gives a walk in increasing j, stated so
// that it holds for any visiting order.  best starts at PI_S, above every
// distance (at most pi), so the first qualifying point always wins.
struct nearest {
  double best = PI_S;
  index_t k = 0;
  double t_best = 0.0;

  void offer(const candidate& c, const radius_test& q) {
    if (!q.qualifies(c.d)) return;
    if (c.d < best || (c.d == best && c.j > k)) {
      best = c.d;
      k = c.j;
      t_best = c.t;
    }
  }
};

// What sets the two marking routines apart.
struct every_point_competes {
  static constexpr bool claims = false;  // marks never take a point out
  static bool competes(const std::int32_t*, index_t) { return true; }
};
struct unmarked_points_compete {
  static constexpr bool claims = true;
  static bool competes(const std::int32_t* mark, index_t j) { return mark[j - 1] == 0; }
};

template <class Rule>
void mark(const marking_arguments& a) {
  // Callers see these three stores even when nb <= 0.
  *a.dmin = 0.0;
  *a.bcolat = 0.0;
  *a.blon = 0.0;
  if (a.nb <= 0) return;

  std::int32_t* const marks = a.mark;
  auto competes = [marks](index_t j) { return Rule::competes(marks, j); };
  data_points pts(a.pts, a.cosw, a.dist, a.n);
  for (index_t j = 2; j <= pts.count(); ++j)
    if (competes(j)) pts.park_trig(j);

  const point_list bnd(a.bnd, a.nb);
  const radius_test q(a.radius);
  // A mark of code 0 leaves an unmarked point unmarked: it competes again.
  const bool claimed_points_leave = Rule::claims && a.code != 0;

  // A pass with no qualifying point (k = 0), and every pass when n <= 0,
  // marks nothing: there is no data point to mark.
  auto write_mark = [&](const nearest& w) {
    if (w.k != 0) marks[w.k - 1] = a.code;
  };

  // Earlier passes: only the marks are decided.  A point that stops
  // competing gets its final work entries now, from the pass that claims it.
  if (q.can_qualify()) {
    for (index_t i = 1; i < a.nb; ++i) {
      const pass_point b = longitude_difference::of(bnd.lat_deg(i), bnd.lon_deg(i));
      nearest w;
      candidate_pass<longitude_difference>(pts, b, q, competes,
                                           [&](const candidate& c) { w.offer(c, q); });
      write_mark(w);
      if (claimed_points_leave && w.k != 0) pts.store(w.k, w.t_best, w.best);
    }
  }

  // The last pass writes every competing point's cosine and distance.
  pts.reset_first_entries();
  const pass_point b = longitude_difference::of(bnd.lat_deg(a.nb), bnd.lon_deg(a.nb));
  nearest w;
  full_pass<longitude_difference>(pts, b, competes, [&](const candidate& c) { w.offer(c, q); });
  write_mark(w);

  *a.dmin = w.best;
  *a.inear = static_cast<std::int32_t>(w.k);
  *a.bcolat = b.colat;
  *a.blon = b.lon;
}

}  // namespace

void mark_nearest(const marking_arguments& a) { mark<every_point_competes>(a); }

void mark_nearest_unmarked(const marking_arguments& a) { mark<unmarked_points_compete>(a); }

void clear_within(const clearing_arguments& a) {
  // Callers see these two stores even when nb <= 0.
  *a.bcolat = 0.0;
  *a.bnlon = 0.0;
  if (a.nb <= 0) return;

  std::int32_t* const marks = a.mark;
  const std::int32_t code = a.code;
  auto tested = [marks, code](index_t j) { return marks[j - 1] == code; };
  data_points pts(a.pts, a.cosw, a.dist, a.n);
  for (index_t j = 2; j <= pts.count(); ++j)
    if (tested(j)) pts.park_trig(j);

  const point_list bnd(a.bnd, a.nb);
  const radius_test q(a.radius);
  // Clearing to 0 takes a point out of the tested ones unless code is 0.
  const bool cleared_points_leave = code != 0;

  if (q.can_qualify()) {
    for (index_t i = 1; i < a.nb; ++i) {
      const pass_point b = negated_longitude_sum::of(bnd.lat_deg(i), bnd.lon_deg(i));
      candidate_pass<negated_longitude_sum>(pts, b, q, tested, [&](const candidate& c) {
        if (!q.qualifies(c.d)) return;
        marks[c.j - 1] = 0;
        // Its last test was this one: these are its final work entries.
        if (cleared_points_leave) pts.store(c.j, c.t, c.d);
      });
    }
  }

  pts.reset_first_entries();
  const pass_point b = negated_longitude_sum::of(bnd.lat_deg(a.nb), bnd.lon_deg(a.nb));
  full_pass<negated_longitude_sum>(pts, b, tested, [&](const candidate& c) {
    if (q.qualifies(c.d)) marks[c.j - 1] = 0;
  });

  *a.bcolat = b.colat;
  *a.bnlon = b.lon;
}

}  // namespace sphkern::select
