// Nearest-point marking and clearing of marks.  Each routine runs its
// passes in the documented order; the passes before the last only decide
// marks, and visit only the pairs that may qualify (passes.h), which
// changes no mark and no stored value.
#include "select/select.h"

#include "select/passes.h"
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
  position at{};

  void offer(const candidate& c, const radius_test& within, position where = {}) {
    if (!within.qualifies(c.d)) return;
    if (c.d < best || (c.d == best && c.j > k)) {
      best = c.d;
      k = c.j;
      t_best = c.t;
      at = where;
    }
  }
};

// What sets the two marking routines apart.
struct every_point_competes {
  static constexpr bool claims = false;  // marks never take a point out
  static bool competes(vector_view<std::int32_t>, index_t) { return true; }
};
struct unmarked_points_compete {
  static constexpr bool claims = true;
  static bool competes(vector_view<std::int32_t> mark, index_t j) { return mark(j) == 0; }
};

// A pass with no qualifying point (k = 0), and every pass when n <= 0,
// marks nothing: there is no data point to mark.
void write_mark(vector_view<std::int32_t> marks, const nearest& w, std::int32_t code) {
  if (w.k != 0) marks(w.k) = code;
}

// Earlier marking passes, as passes.h drives them.  Marking passes that
// claim nothing do not interact (disboun_ never reads marks, and every
// mark it writes is the same code), so several may run together.
template <int Lanes>
struct marking_pass {
  static constexpr int LANES = Lanes;
  static constexpr bool VISIT_LEAVES = false;  // claimed points leave at the end
  const radius_test& within;
  vector_view<std::int32_t> marks;
  std::int32_t code;
  bool claimed_points_leave;
  nearest w[Lanes]{};

  bool visit(int lane, const candidate& c, position at) {
    w[lane].offer(c, within, at);
    return false;
  }
  template <class Leave>
  void end(int lane, Leave leave) {
    const nearest& n = w[lane];
    write_mark(marks, n, code);
    // The claimed point competes no more: its final entries are this pass's.
    if (claimed_points_leave && n.k != 0) leave(candidate{n.k, n.t_best, n.best}, n.at);
    w[lane] = nearest{};
  }
};

template <class Rule>
void mark(const marking_arguments& a) {
  // Callers see these three stores even when nb <= 0.
  *a.dmin = 0.0;
  *a.bcolat = 0.0;
  *a.blon = 0.0;
  if (a.nb <= 0) return;

  const vector_view<std::int32_t> marks = a.mark;
  auto competes = [marks](index_t j) { return Rule::competes(marks, j); };
  data_points pts(a.pts, a.cosw, a.dist, a.n);
  const point_list& bnd = a.bnd;
  const radius_test within(a.radius);

  // A mark of code 0 leaves an unmarked point unmarked: it competes again.
  marking_pass<Rule::claims ? 1 : 4> pass{within, marks, a.code, Rule::claims && a.code != 0};
  earlier_passes<longitude_difference>(pts, bnd, a.nb, within, competes, pass, a.how);

  // The last pass writes every competing point's cosine and distance.
  pts.reset_first_entries();
  const pass_point b = longitude_difference::of(bnd.lat_deg(a.nb), bnd.lon_deg(a.nb));
  nearest w;
  full_pass<longitude_difference>(pts, b, competes,
                                  [&](const candidate& c) { w.offer(c, within); });
  write_mark(marks, w, a.code);

  *a.dmin = w.best;
  *a.inear = static_cast<std::int32_t>(w.k);
  *a.bcolat = b.colat;
  *a.blon = b.lon;
}

// One earlier clearing pass.
struct clearing_pass {
  static constexpr int LANES = 1;  // a clear takes a point out of later passes
  static constexpr bool VISIT_LEAVES = true;
  const radius_test& within;
  vector_view<std::int32_t> marks;
  bool cleared_points_leave;

  bool visit(int, const candidate& c, position) {
    if (!within.qualifies(c.d)) return false;
    marks(c.j) = 0;
    // Its last test was this one: it leaves, with this pass's entries.
    return cleared_points_leave;
  }
  template <class Leave>
  void end(int, Leave) {}
};

}  // namespace

void mark_nearest(const marking_arguments& a) { mark<every_point_competes>(a); }

void mark_nearest_unmarked(const marking_arguments& a) { mark<unmarked_points_compete>(a); }

void clear_within(const clearing_arguments& a) {
  // Callers see these two stores even when nb <= 0.
  *a.bcolat = 0.0;
  *a.bnlon = 0.0;
  if (a.nb <= 0) return;

  const vector_view<std::int32_t> marks = a.mark;
  const std::int32_t code = a.code;
  auto tested = [marks, code](index_t j) { return marks(j) == code; };
  data_points pts(a.pts, a.cosw, a.dist, a.n);
  const point_list& bnd = a.bnd;
  const radius_test within(a.radius);

  // Clearing to 0 takes a point out of the tested ones unless code is 0.
  clearing_pass pass{within, marks, code != 0};
  earlier_passes<negated_longitude_sum>(pts, bnd, a.nb, within, tested, pass, a.how);

  pts.reset_first_entries();
  const pass_point b = negated_longitude_sum::of(bnd.lat_deg(a.nb), bnd.lon_deg(a.nb));
  full_pass<negated_longitude_sum>(pts, b, tested, [&](const candidate& c) {
    if (within.qualifies(c.d)) marks(c.j) = 0;
  });

  *a.bcolat = b.colat;
  *a.bnlon = b.lon;
}

}  // namespace sphkern::select
