// sphkern fitting demo: what a user of the library does, end to end, by
// the pipeline of docs/pipeline.md.
//
//   1. observations: the built-in data set (a known smooth field sampled at
//      seeded random points, plus noise) or a CSV of lat, lon, value;
//   2. centers, level by level: each level has a roughly uniform node set,
//      four times denser than the level before; every node claims the
//      nearest still unclaimed observation within reach (sedisboun_, one
//      mark code per level), then centers of the level that crowd an
//      earlier one of the same level are released again (seselc_);
//   3. the fit of the anomaly about the mean: the design from ls_ reduced
//      block by block to a small triangle by QR, the ridge weight chosen by
//      generalised cross-validation (or given), optionally a penalty on the
//      fitted field's energy whose matrix is the kernel covariance from cov_;
//   4. the fitted field and each level band's contribution on a one-degree
//      grid with sbf_;
//   5. PNG maps, the grid, the centers and the observations (with fitted
//      values and residuals) as CSV, and a summary.
//
// The library is reached only through its public header, as any host does.
#include <sphkern.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data.h"
#include "fit.h"
#include "picture.h"
#include "resolution.h"

namespace {

using demo::RADIANS_PER_DEGREE;

struct options {
  std::string data_csv;                     // empty: the built-in data set
  demo::csv_options csv;                    // --columns, --missing
  std::string units = "value";              // the colour bars' label
  std::string out_dir = "sphkern-demo-output";
  int observations = 6000;                  // built-in data set size
  double noise = 0.05;                      // built-in noise standard deviation
  unsigned long long seed = 1;
  int levels = 3;
  int coarse_nodes = 40;                    // nodes of level 1; x4 per level
  double lambda = -1.0;                     // ridge weight; < 0: chosen by GCV
  double gram = 0.0;                        // > 0: field-energy penalty weight, via cov_
  double thin = 0.35;                       // minimum center separation, in node spacings
  double coverage_deg = 10.0;               // maps hatch cells farther than this from every observation
  double max_error = -1.0;                  // >= 0: fail when the error exceeds it
  bool by_data = true;                      // --resolution data (default); false: fixed
  double support = -1.0;                    // < 0: 0.2 with --resolution data, else 0
  double time_budget = 60.0;                // seconds the level choice may take
  bool levels_given = false, coverage_given = false;
};

void print_usage(const char* program) {
  std::printf(
      "usage: %s [options]\n"
      "Fits a multi-level kernel model to scattered data on the sphere and maps it.\n\n"
      "Data:\n"
      "  --data FILE      CSV of latitude, longitude (degrees) and value, comma\n"
      "                   separated, decimal point; an optional first line of column\n"
      "                   names; '#' lines are comments. Default: the built-in data\n"
      "                   set, a known field plus noise\n"
      "  --columns A,B,C[,W]  the latitude, longitude and value columns, by header\n"
      "                   name or 1-based position (default: the columns named lat,\n"
      "                   lon, value or the like, or the three columns of a 3-column\n"
      "                   file), and optionally a column of observation weights > 0\n"
      "  --missing S      drop rows whose latitude, longitude or value is S (a number\n"
      "                   such as -9999, or a text such as NA), and say how many\n"
      "  --units TEXT     what the values are, for the colour bars (default value)\n"
      "  --obs N          built-in data only: number of observations (6000)\n"
      "  --noise S        built-in data only: noise standard deviation (0.05)\n"
      "  --seed K         built-in data only: random seed (1)\n"
      "  --max-error E    built-in data only: exit with status 3 if the RMS error\n"
      "                   against the true field exceeds E\n"
      "Model:\n"
      "  --levels L       resolution levels, an integer 1-8; h = 1 - 2^-l for level l\n"
      "                   (default: chosen by GCV; 3 with --resolution fixed)\n"
      "  --nodes N        node count of level 1, four times more per level (40)\n"
      "  --thin F         keep a level's centers F node spacings apart (0.35)\n"
      "  --lambda R       ridge weight, a number >= 0 or gcv (default gcv: chosen by\n"
      "                   generalised cross-validation, the value printed). The fit\n"
      "                   minimises |y - mean - Xc|^2 + R^2 |c|^2: R is unit-free (the\n"
      "                   basis functions are 1 at their centers; scaling the values\n"
      "                   leaves the best R unchanged) and compares with the singular\n"
      "                   values of the design matrix, whose largest is printed\n"
      "  --gram G         add the penalty G c'Kc, K the kernel covariance of the\n"
      "                   centers from cov_ (the field's energy; the level choice\n"
      "                   scores each count with it too)\n"
      "  --resolution R   data (default): nodes claim only where the observations\n"
      "                   surround them, levels added while GCV improves (unless\n"
      "                   --levels is given), the coverage radius from the data's\n"
      "                   spacing; fixed: the level table and node sets as they are\n"
      "  --support S      spread, in node spacings, the data near a node need before\n"
      "                   it may claim (default 0.2; 0 with --resolution fixed)\n"
      "  --time-budget T  seconds the level choice may plan for, counted as its\n"
      "                   work at a fixed rate, not by the clock (60)\n"
      "Output:\n"
      "  --out DIR        output folder (default sphkern-demo-output)\n"
      "  --coverage D     hatch map cells farther than D degrees from every\n"
      "                   observation (default four typical data spacings; 10\n"
      "                   with --resolution fixed; 180 hatches nothing)\n",
      program);
}

[[noreturn]] void usage_error(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(2);
}

void parse_options(int argc, char** argv, options& o) {
  std::set<std::string> given;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      print_usage(argv[0]);
      std::exit(0);
    }
    if (k + 1 >= argc) usage_error(argv[0], arg + " needs a value (see --help)");
    const std::string value = argv[++k];
    auto number = [&](double lo, double hi) {
      double v = 0;
      if (!demo::parse_decimal(value, v) || !(v >= lo && v <= hi)) {
        char range[80];
        std::snprintf(range, sizeof range, "a number in [%g, %g]", lo, hi);
        usage_error(argv[0], arg + " expects " + range + ", got \"" + value + "\"");
      }
      return v;
    };
    auto integer = [&](double lo, double hi) {
      double v = 0;
      if (!demo::parse_decimal(value, v) || v != std::floor(v) || !(v >= lo && v <= hi)) {
        char range[80];
        std::snprintf(range, sizeof range, "an integer from %.0f to %.0f", lo, hi);
        usage_error(argv[0], arg + " expects " + range + ", got \"" + value + "\"");
      }
      return v;
    };
    given.insert(arg);
    if (arg == "--data") o.data_csv = value;
    else if (arg == "--columns") o.csv.columns = value;
    else if (arg == "--missing") o.csv.missing = value, o.csv.use_missing = true;
    else if (arg == "--units") o.units = value;
    else if (arg == "--out") o.out_dir = value;
    else if (arg == "--obs") o.observations = static_cast<int>(integer(1, 5e6));
    else if (arg == "--noise") o.noise = number(0, 1e6);
    else if (arg == "--seed") o.seed = static_cast<unsigned long long>(integer(0, 9e15));
    else if (arg == "--levels") o.levels = static_cast<int>(integer(1, 8));
    else if (arg == "--nodes") o.coarse_nodes = static_cast<int>(integer(1, 1e6));
    else if (arg == "--lambda") o.lambda = value == "gcv" ? -1.0 : number(0, 1e12);
    else if (arg == "--gram") o.gram = number(0, 1e12);
    else if (arg == "--thin") o.thin = number(0, 10);
    else if (arg == "--coverage") o.coverage_deg = number(0, 180);
    else if (arg == "--max-error") o.max_error = number(0, 1e300);
    else if (arg == "--resolution") {
      if (value != "fixed" && value != "data")
        usage_error(argv[0], "--resolution expects fixed or data, got \"" + value + "\"");
      o.by_data = value == "data";
    } else if (arg == "--support") o.support = number(0, 10);
    else if (arg == "--time-budget") o.time_budget = number(0, 1e9);
    else usage_error(argv[0], "unknown option " + arg + " (see --help)");
  }
  // Options of the built-in data set would do nothing with a file: refuse
  // them rather than let the user believe they did something.
  for (const char* only_built_in : {"--obs", "--noise", "--seed", "--max-error"})
    if (!o.data_csv.empty() && given.count(only_built_in))
      usage_error(argv[0], std::string(only_built_in) +
                               " applies to the built-in data set only; it does nothing with --data");
  for (const char* only_file : {"--columns", "--missing"})
    if (o.data_csv.empty() && given.count(only_file))
      usage_error(argv[0], std::string(only_file) + " applies to --data files only");
  o.levels_given = given.count("--levels") > 0;
  o.coverage_given = given.count("--coverage") > 0;
  if (o.support < 0) o.support = o.by_data ? 0.2 : 0.0;
  if (given.count("--time-budget") && !(o.by_data && !o.levels_given))
    usage_error(argv[0], "--time-budget applies to the level choice of --resolution data without --levels");
}

// Progress lines with the time each step took.
class progress {
 public:
  void start(const std::string& what) {
    std::printf("[%d] %s\n", ++step_, what.c_str());
    std::fflush(stdout);
    t0_ = std::chrono::steady_clock::now();
  }
  void done() {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    std::printf("      done in %.2f s\n", s);
    std::fflush(stdout);
  }

 private:
  int step_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "sphkern demo: %s\n", message.c_str());
  std::exit(1);
}

// Suspicious data: said on stderr, and the fit still runs.
void warn(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "sphkern demo: warning: %s\n", message.c_str());
}

std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, fmt, a, b, c);
  return buffer;
}

// ---------------------------------------------------------------- levels

struct level_plan {
  int level;          // 1-based, also the mark code of its centers
  double h;           // kernel parameter: larger h, narrower kernel
  int nodes;          // node count of the level's node set
  double spacing;     // typical node spacing, radians
  double reach;       // a node claims an observation at most this far away
  double min_sep;     // centers of the level kept at least this far apart
  int claimed = 0;    // observations claimed by the nodes
  int released = 0;   // claims released again for crowding
  int centers = 0;    // centers kept
};

std::vector<level_plan> plan_levels(int levels, const options& o) {
  std::vector<level_plan> plan;
  for (int l = 1; l <= levels; ++l) {
    level_plan p{};
    p.level = l;
    p.h = 1.0 - std::ldexp(1.0, -l);  // 0.5, 0.75, 0.875, ...: width halves per level
    p.nodes = static_cast<int>(std::min(1e8, o.coarse_nodes * std::pow(4.0, l - 1)));
    p.spacing = std::sqrt(4.0 * demo::PI / p.nodes);
    p.reach = 0.75 * p.spacing;
    p.min_sep = o.thin * p.spacing;
    plan.push_back(p);
  }
  return plan;
}

std::vector<level_plan> plan_levels(const options& o) { return plan_levels(o.levels, o); }

// A Fibonacci lattice: n nearly uniform points, as an n x 2 point list in
// degrees (column 1 latitudes, column 2 longitudes), the marking routines'
// layout.
std::vector<double> fibonacci_nodes(int n) {
  const double golden_angle_deg = 180.0 * (3.0 - std::sqrt(5.0));
  std::vector<double> list(2 * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double z = 1.0 - (2.0 * k + 1.0) / n;
    list[k] = std::asin(z) / RADIANS_PER_DEGREE;
    list[n + k] = std::fmod(k * golden_angle_deg, 360.0) - 180.0;
  }
  return list;
}

// ---------------------------------------------------------------- centers

struct center_set : demo::center_list {
  std::vector<demo::lat_lon_deg> where;  // for the maps
  std::vector<int> observation;          // 0-based index of the observation
};

// Centers ordered by level, then by observation, from the marks.
center_set centers_of_marks(const demo::observations& obs, const std::vector<int32_t>& mark,
                            const std::vector<level_plan>& plan) {
  center_set c;
  for (const level_plan& p : plan)
    for (std::size_t j = 0; j < obs.size(); ++j)
      if (mark[j] == p.level) {
        c.lat_rad.push_back(obs.lat_rad[j]);
        c.lon_rad.push_back(obs.lon_rad[j]);
        c.lev.push_back(p.level);
        c.where.push_back({obs.lat_deg[j], obs.lon_deg[j]});
        c.observation.push_back(static_cast<int>(j));
      }
  return c;
}

// Marks, level by level, the observation nearest to each node, with the
// level as mark code.  sedisboun_ lets only unmarked observations compete,
// so each node claims a different observation and no observation serves
// two levels.
center_set choose_centers(const demo::observations& obs, std::vector<level_plan>& plan) {
  const int32_t n = static_cast<int32_t>(obs.size());
  // The observations as an n x 2 point list in degrees.
  std::vector<double> pts(2 * obs.size());
  std::copy(obs.lat_deg.begin(), obs.lat_deg.end(), pts.begin());
  std::copy(obs.lon_deg.begin(), obs.lon_deg.end(), pts.begin() + n);

  std::vector<int32_t> mark(obs.size(), 0);
  std::vector<double> cosw(std::max<std::size_t>(obs.size(), 1)), dist(cosw.size());
  double dmin = 0, bcolat = 0, blon = 0;
  int32_t inear = 0;

  for (level_plan& p : plan) {
    const std::vector<double> nodes = fibonacci_nodes(p.nodes);
    const int32_t nb = p.nodes, code = p.level;
    sedisboun_(pts.data(), nodes.data(), cosw.data(), dist.data(), &dmin, mark.data(), &bcolat, &blon,
               &p.reach, &inear, &n, &nb, &code);
    p.claimed = static_cast<int>(std::count(mark.begin(), mark.end(), code));

    // Two neighbouring nodes may claim observations that lie almost on top
    // of each other; two equal kernels that close make nearly equal columns
    // and a badly conditioned system.  Walk the level's centers in order:
    // each keeper is set aside under a provisional code, and seselc_
    // releases every other claim of this level within min_sep of it.
    const int32_t one = 1, keeper = -code;
    for (int32_t j = 0; j < n; ++j) {
      if (mark[j] != code) continue;
      mark[j] = keeper;
      const double here[2] = {obs.lat_deg[j], obs.lon_deg[j]};  // a 1 x 2 point list
      double bnlon = 0;
      seselc_(pts.data(), here, cosw.data(), dist.data(), mark.data(), &bcolat, &bnlon, &p.min_sep, &n, &one,
              &code);
    }
    std::replace(mark.begin(), mark.end(), keeper, code);
    p.centers = static_cast<int>(std::count(mark.begin(), mark.end(), code));
    p.released = p.claimed - p.centers;
  }

  return centers_of_marks(obs, mark, plan);
}

// The center choice of choose_centers one level at a time, with nodes that
// claim only where the observations surround them (support > 0): a node of
// a level may claim only when three or more observations lie within the
// level's spacing of it and spread across their narrowest direction by
// `support` spacings or more (standard deviation; a disc filled evenly
// gives 0.5).  Where the data leave gaps at a level's scale (between
// tracks, beyond a coast) no center of that level is placed, and the
// coarser levels carry the field there.
//
// The routines are called on the few observations that can matter to each
// call: a node's candidates are the observations within its reach (found
// by a neighbour search, with slack), a keeper's those within min_sep of
// it.  The routines measure every distance themselves and mark or clear
// only points within the radius, so with support 0 the marks are those of
// choose_centers, at a cost that grows with the observations rather than
// with observations times nodes.  A level's centers depend only on the
// levels before it, so a walk that has added levels 1..L serves every
// level count up to L.
class center_walk {
 public:
  center_walk(const demo::observations& obs, double support)
      : obs_(obs), support_(support), mark_(obs.size(), 0), tree_(unit_vectors(obs)) {
    lat_lo_ = *std::min_element(obs.lat_deg.begin(), obs.lat_deg.end());
    lat_hi_ = *std::max_element(obs.lat_deg.begin(), obs.lat_deg.end());
  }
  int levels() const { return static_cast<int>(added_.size()); }
  const level_plan& added(int level) const { return added_[level - 1]; }

  // Claims and thinning of the next level.
  void add(level_plan p) {
    const int32_t code = p.level, one = 1;
    double dmin = 0, bcolat = 0, blon = 0;
    int32_t inear = 0;
    // The lattice's nodes in the latitudes the observations span (plus the
    // reach): the others have no observation within reach.
    const double pad = p.reach / RADIANS_PER_DEGREE + 1e-6;
    const auto [first, stop] = demo::node_band(p.nodes, lat_lo_ - pad, lat_hi_ + pad);
    std::vector<int> rows, near;
    for (int k = first; k < stop; ++k) {
      const auto [lat, lon] = demo::fibonacci_node(p.nodes, k);
      const demo::unit3 u = demo::unit_of_degrees(lat, lon);
      tree_.within(u, demo::chord(p.reach), rows);
      if (rows.empty()) continue;
      if (support_ > 0.0) {
        int count = 0;
        double spread = 0;
        demo::node_support(u, tree_, p.spacing, count, spread, near);
        if (!(count >= 3 && spread >= support_ * p.spacing)) continue;
      }
      if (std::none_of(rows.begin(), rows.end(), [&](int j) { return mark_[j] == 0; })) continue;
      const int32_t k_rows = gather(rows);
      const double here[2] = {lat, lon};  // a 1 x 2 point list
      sedisboun_(pts_.data(), here, cosw_.data(), dist_.data(), &dmin, marks_.data(), &bcolat, &blon, &p.reach,
                 &inear, &k_rows, &one, &code);
      scatter(rows);
    }
    std::vector<int> candidates;
    std::vector<demo::unit3> where;
    for (std::size_t j = 0; j < obs_.size(); ++j)
      if (mark_[j] == code) candidates.push_back(static_cast<int>(j)), where.push_back(tree_.points()[j]);
    p.claimed = static_cast<int>(candidates.size());
    // The thinning walk, in index order: a claim released by an earlier
    // keeper is skipped, as choose_centers' loop over every observation
    // skips it; each keeper's seselc_ call sees the level's claims within
    // min_sep of it.
    const demo::point_tree claims(std::move(where));
    const int32_t keeper = -code;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const int j = candidates[i];
      if (mark_[j] != code) continue;
      mark_[j] = keeper;
      claims.within(claims.points()[i], demo::chord(p.min_sep), near);
      if (near.size() < 2) continue;
      rows.clear();
      for (int k : near) rows.push_back(candidates[k]);
      if (std::none_of(rows.begin(), rows.end(), [&](int r) { return mark_[r] == code; })) continue;
      const int32_t k_rows = gather(rows);
      const double here[2] = {obs_.lat_deg[j], obs_.lon_deg[j]};
      double bnlon = 0;
      seselc_(pts_.data(), here, cosw_.data(), dist_.data(), marks_.data(), &bcolat, &bnlon, &p.min_sep, &k_rows,
              &one, &code);
      scatter(rows);
    }
    p.centers = 0;
    for (int j : candidates)
      if (mark_[j] == keeper) mark_[j] = code, ++p.centers;
    p.released = p.claimed - p.centers;
    added_.push_back(p);
  }

  // The centers of the first `levels` levels, with their plan (claims,
  // releases and centers counted).
  center_set centers(int levels, std::vector<level_plan>& plan) const {
    plan.assign(added_.begin(), added_.begin() + levels);
    return centers_of_marks(obs_, mark_, plan);
  }

 private:
  static std::vector<demo::unit3> unit_vectors(const demo::observations& obs) {
    std::vector<demo::unit3> u(obs.size());
    for (std::size_t j = 0; j < obs.size(); ++j) u[j] = demo::unit_of_degrees(obs.lat_deg[j], obs.lon_deg[j]);
    return u;
  }
  // The rows' places as a k x 2 point list and their marks, for one call.
  int32_t gather(const std::vector<int>& rows) {
    const std::size_t k = rows.size();
    pts_.resize(2 * k), marks_.resize(k), cosw_.resize(k), dist_.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      pts_[i] = obs_.lat_deg[rows[i]];
      pts_[k + i] = obs_.lon_deg[rows[i]];
      marks_[i] = mark_[rows[i]];
    }
    return static_cast<int32_t>(k);
  }
  void scatter(const std::vector<int>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) mark_[rows[i]] = marks_[i];
  }

  const demo::observations& obs_;
  double support_;
  std::vector<int32_t> mark_, marks_;
  demo::point_tree tree_;
  double lat_lo_ = 0, lat_hi_ = 0;
  std::vector<double> pts_, cosw_, dist_;
  std::vector<level_plan> added_;
};

// ---------------------------------------------------------------- level choice

// A level count is kept only when it lowers the GCV score by more than
// this fraction: each level costs about 16 times the work of the one
// before, so a level that changes nothing measurable is not worth its time.
constexpr double GCV_GAIN = 0.005;
// The finest level tried puts at most this many nodes per observation in
// the covered area.
constexpr double NODES_PER_OBSERVATION = 16;
// Share of the time budget the first round may be predicted to take.
constexpr double FIRST_ROUND_SHARE = 0.1;
// The rate (reduction_work a second) the first round is sized with: a
// figure near one core's (1-3e10 here), fixed, never measured.  Which counts the
// first round scores from one triangle decides the bits of every score (a
// prefix's triangle is the leading block of a larger reduction, equal to its
// own reduction only to rounding), so its size depends on the data and the
// budgets alone, not on the thread count, the machine or its load.
constexpr double FIRST_ROUND_RATE = 1.0e10;
// The time budget the first round is sized from is at most this one's.
constexpr double DEFAULT_TIME_BUDGET = 60.0;
// The rate (reduction_work a second) the time budget is counted at: about
// what the whole fit reaches on a 15-core machine.  A count is tried when
// the work of every round so far and of its own, at this rate, fits in the
// budget: a rule of the data and the budget, not of the clock, so the count
// chosen is the same on any machine, thread count and load.
constexpr double BUDGET_RATE = 1.0e11;
// Share of the available memory a reduction may plan to use.
constexpr double MEMORY_SHARE = 0.25;
// The finest level of the table the choice may reach.
constexpr int MOST_LEVELS = 12;

struct level_choice {
  int levels = 0;                 // the chosen count
  std::vector<int> tried, centers;  // counts scored, in order, and their centers
  std::vector<double> gcv;        // each one's GCV score at its own best lambda
  std::string stopped;            // gcv, time, memory, levels or centers
  double seconds = 0;
};

// R_aug of the fit with only the first p of the triangle's centers: the QR
// factorisation is nested in its columns, so with the centers ordered by
// level the triangle of [X_1 | y] is the leading p x p block, z_1 the
// leading part of z, and rho_1^2 = |z_2|^2 + rho^2 (what the dropped
// columns fitted goes back to the residual).
std::vector<double> prefix_triangle(const std::vector<double>& t, int full, int p) {
  const int p1 = p + 1, f1 = full + 1;
  std::vector<double> out(static_cast<std::size_t>(p1) * p1, 0.0);
  for (int i = 0; i < p; ++i)
    for (int k = 0; k <= i; ++k) out[k + static_cast<std::size_t>(i) * p1] = t[k + static_cast<std::size_t>(i) * f1];
  const double* z = &t[static_cast<std::size_t>(full) * f1];
  for (int k = 0; k < p; ++k) out[k + static_cast<std::size_t>(p) * p1] = z[k];
  double rest = 0;
  for (int k = p; k < full; ++k) rest += z[k] * z[k];
  out[p + static_cast<std::size_t>(p) * p1] = std::sqrt(rest + z[full] * z[full]);
  return out;
}

// The leading p x p block of a full x full column-major matrix.
std::vector<double> leading_block(const std::vector<double>& a, int full, int p) {
  std::vector<double> out(static_cast<std::size_t>(p) * p);
  for (int j = 0; j < p; ++j)
    std::copy_n(&a[static_cast<std::size_t>(j) * full], p, &out[static_cast<std::size_t>(j) * p]);
  return out;
}

// Levels added while GCV improves (docs/pipeline.md, "Levels chosen by
// GCV").  The first round reduces as many levels as are cheap (fewer
// centers than observations, at most FIRST_ROUND_SHARE of the time budget
// at the fixed FIRST_ROUND_RATE, within the memory budget; at least one
// level) and scores
// every level prefix from that one triangle, in order, stopping at the
// first count that does not lower the score by GCV_GAIN.  While the score
// still improves, each later round adds one level, reduces again and
// scores the new count.  The choice stops at the first count that does not
// improve, keeping the one before; when the next round would exceed the
// time budget (the reduction_work of every round so far and of the next at
// BUDGET_RATE, not the clock) or the memory budget (a quarter of what the system has
// available); at the finest level whose lattice puts at most
// NODES_PER_OBSERVATION nodes per observation in the covered area; or when
// a level finds no new center.  With the energy penalty (--gram) each
// count is scored by the solve with it: the K of a prefix's centers is the
// leading block of the K of the round's centers (cov_ of each pair alone).
// Fills the chosen plan, centers and the solve of their R_aug.
level_choice choose_levels(const demo::observations& obs, const options& o, double fraction, double mean,
                           std::vector<level_plan>& plan, center_set& chosen, demo::fit_result& solved) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const int q = static_cast<int>(obs.size());
  const double memory_budget = MEMORY_SHARE * static_cast<double>(demo::available_memory());  // 0: unknown
  double planned = 0;  // the reduction_work of the rounds so far
  const double first_work = FIRST_ROUND_SHARE * FIRST_ROUND_RATE * std::min(o.time_budget, DEFAULT_TIME_BUDGET);
  center_walk walk(obs, o.support);
  auto centers_of = [&](int levels, std::vector<level_plan>& p) {
    const std::vector<level_plan> table = plan_levels(levels, o);
    while (walk.levels() < levels) walk.add(table[walk.levels()]);
    return walk.centers(levels, p);
  };
  auto over = [&](const center_set& c, bool first) -> std::string {
    if (c.size() >= q) return "centers";
    if (memory_budget > 0 && demo::choice_bytes(q, c.size(), o.gram > 0) > memory_budget) return "memory";
    if (first ? demo::reduction_work(q, c.size()) > first_work
              : planned + demo::reduction_work(q, c.size()) > o.time_budget * BUDGET_RATE)
      return "time";
    return "";
  };
  // No level finer than the data: a level whose lattice puts more than
  // NODES_PER_OBSERVATION nodes per observation in the covered area would
  // find almost no observation left to claim.
  int most = 0;
  for (const level_plan& p : plan_levels(MOST_LEVELS, o))
    if (p.nodes * fraction <= NODES_PER_OBSERVATION * q) ++most;
  most = std::max(1, most);

  level_choice choice;
  int best_size = -1;
  std::vector<double> best_triangle;  // R_aug of the chosen count
  // The first round: as many levels as are cheap, at least one.
  int L = 1;
  std::vector<level_plan> table;
  center_set c = centers_of(1, table);
  while (L < most) {
    std::vector<level_plan> table2;
    center_set c2 = centers_of(L + 1, table2);
    if (!over(c2, true).empty() || c2.size() < (1.0 + GCV_GAIN) * c.size()) break;
    ++L, table = std::move(table2), c = std::move(c2);
  }
  choice.stopped = "levels";
  for (bool first_round = true;; first_round = false, ++L) {
    if (!first_round) {
      if (L > most) {
        choice.stopped = "levels";
        break;
      }
      c = centers_of(L, table);
      if (c.size() == best_size) {
        choice.stopped = "centers";  // the new level found no center: nothing to gain
        break;
      }
      const std::string why = over(c, false);
      if (!why.empty()) {
        choice.stopped = why;
        if (why != "centers")
          std::printf("      level choice: %d levels (%d centers) are over the %s budget\n", L, c.size(), why.c_str());
        break;
      }
    } else if (c.size() == 0 || c.size() >= q) {
      fail(std::to_string(c.size()) + " centers at level 1 for " + std::to_string(q) +
           " observations: nothing to choose from (give --levels and --nodes)");
    }
    std::printf("      level choice: reducing %d levels (%d centers)\n", L, c.size());
    std::fflush(stdout);
    std::vector<double> h;
    for (const level_plan& p : table) h.push_back(p.h);
    std::vector<double> t;
    try {
      t = demo::reduce_anomaly(obs, c, h, mean);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    planned += demo::reduction_work(q, c.size());
    const std::vector<double> k_all = o.gram > 0 ? demo::energy_matrix(c, h) : std::vector<double>();
    bool improved = true;
    for (int k = first_round ? 1 : L; k <= L; ++k) {
      const int pk = static_cast<int>(std::count_if(c.lev.begin(), c.lev.end(), [&](int32_t l) { return l <= k; }));
      if (pk == 0) continue;  // no center yet (regional data at the coarse levels)
      demo::fit_result s;
      std::vector<double> tk;
      try {
        // The ridge by level: the prefix's columns (and K) divided by 2^(l-1).
        tk = k == L ? t : prefix_triangle(t, c.size(), pk);
        demo::divide_by_level(tk, pk, c.lev);
        if (o.gram > 0) {
          std::vector<double> kk = leading_block(k_all, c.size(), pk);
          demo::divide_energy_by_level(kk, pk, c.lev);
          s = demo::solve_energy(tk, kk, o.gram, pk, q, o.lambda);
        } else {
          s = demo::score_ridge(tk, pk, q, o.lambda);
        }
      } catch (const std::exception& e) {
        fail(e.what());
      }
      choice.tried.push_back(k), choice.gcv.push_back(s.gcv), choice.centers.push_back(pk);
      const std::size_t n = choice.gcv.size();
      if (n > 1 && !(s.gcv < (1.0 - GCV_GAIN) * choice.gcv[n - 2])) {
        improved = false;
        break;
      }
      // The centers of a prefix are the first pk (ordered by level), its
      // triangle the leading block: the fit of k levels itself.
      choice.levels = k, best_size = pk;
      plan.assign(table.begin(), table.begin() + k);
      chosen = c;
      chosen.lat_rad.resize(pk), chosen.lon_rad.resize(pk), chosen.lev.resize(pk);
      chosen.where.resize(pk), chosen.observation.resize(pk);
      solved = std::move(s);
      best_triangle = std::move(tk);
    }
    if (!improved) {
      choice.stopped = "gcv";
      break;
    }
  }
  // The ridge scores came from the singular values alone: the chosen count
  // is solved again, coefficients and all, from its triangle.
  if (o.gram <= 0) {
    try {
      solved = demo::solve_ridge(best_triangle, best_size, q, o.lambda);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  demo::coefficients_by_level(solved, chosen.lev);  // the scores' triangle was divided by level
  choice.seconds = elapsed();
  return choice;
}

// ---------------------------------------------------------------- grid

struct grid {
  static constexpr int NLON = 360, NLAT = 181;  // one degree
  std::vector<double> lon_deg, lat_deg, lon_rad, lat_rad;
  grid() {
    for (int i = 0; i < NLON; ++i) lon_deg.push_back(-180.0 + i);
    for (int j = 0; j < NLAT; ++j) lat_deg.push_back(-90.0 + j);
    for (double v : lon_deg) lon_rad.push_back(v * RADIANS_PER_DEGREE);
    for (double v : lat_deg) lat_rad.push_back(v * RADIANS_PER_DEGREE);
  }
  static std::size_t size() { return static_cast<std::size_t>(NLON) * NLAT; }
};

struct band_sums {
  std::vector<double> field;   // sum of coef * basis value, nlon x nlat
  std::vector<double> weight;  // sum of weight * basis value (weights 1: basis coverage)
};

// sbf_ over the band llo < level <= lhi.
band_sums evaluate_band(const grid& g, const center_set& c, const std::vector<double>& coef,
                        const std::vector<double>& h, int32_t llo, int32_t lhi) {
  const int32_t nlon = grid::NLON, nlat = grid::NLAT, nc = c.size();
  band_sums s{std::vector<double>(grid::size()), std::vector<double>(grid::size())};
  const std::size_t work = std::max(1, nc);
  // cphi and wphi must come in zero-filled: sbf_ sums every center's entry
  // but writes only those of centers in the band.  Fresh vectors each call,
  // since a previous band leaves its own centers' values there.
  std::vector<double> cphi(work, 0.0), wphi(work, 0.0), phi(work, 0.0), cosw(work, 0.0);
  std::vector<int32_t> wt(work, 1);
  double fldlast = 0, wsumlast = 0, clast = 0;
  sbf_(s.field.data(), s.weight.data(), &fldlast, cphi.data(), &wsumlast, phi.data(), wphi.data(),
       g.lat_rad.data(), g.lon_rad.data(), c.lat_rad.data(), c.lon_rad.data(), cosw.data(), coef.data(), &clast,
       c.lev.data(), wt.data(), h.data(), &nlon, &nlat, &nc, &lhi, &llo);
  return s;
}

// RMS over the grid with cos(latitude) weights, i.e. per unit area.
double area_rms(const grid& g, const std::vector<double>& v) {
  double sum = 0, weights = 0;
  for (int j = 0; j < grid::NLAT; ++j) {
    const double w = std::cos(g.lat_rad[j]);
    for (int i = 0; i < grid::NLON; ++i) {
      const double e = v[i + static_cast<std::size_t>(j) * grid::NLON];
      sum += w * e * e;
      weights += w;
    }
  }
  return std::sqrt(sum / weights);
}

// ---------------------------------------------------------------- warnings

struct unit_vector {
  double x, y, z;
};

unit_vector unit_of(double lat_rad, double lon_rad) {
  return {std::cos(lat_rad) * std::cos(lon_rad), std::cos(lat_rad) * std::sin(lon_rad), std::sin(lat_rad)};
}

double median_of(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + mid));
  return m;
}

// Data that will give a poor or misleading fit without being wrong: the
// user hears of it, and the fit still runs.
// `global_nodes`: the levels' node sets cover the globe whatever the data
// (the fixed resolution).
void warn_about_data(const demo::observations& obs, const std::vector<level_plan>& plan, bool global_nodes) {
  const std::size_t q = obs.size();
  // All points in a small cap: the node sets cover the globe, so only a few
  // nodes find an observation; radians read as degrees look like this.
  unit_vector mean{0, 0, 0};
  for (std::size_t j = 0; j < q; ++j) {
    const unit_vector u = unit_of(obs.lat_rad[j], obs.lon_rad[j]);
    mean.x += u.x, mean.y += u.y, mean.z += u.z;
  }
  const double norm = std::sqrt(mean.x * mean.x + mean.y * mean.y + mean.z * mean.z);
  if (norm > 0.5 * q) {  // otherwise the points are spread too widely for a small cap
    double cap = 0;
    for (std::size_t j = 0; j < q; ++j) {
      const unit_vector u = unit_of(obs.lat_rad[j], obs.lon_rad[j]);
      const double c = (u.x * mean.x + u.y * mean.y + u.z * mean.z) / norm;
      cap = std::max(cap, std::acos(std::clamp(c, -1.0, 1.0)) / RADIANS_PER_DEGREE);
    }
    if (cap < 5.0) {
      bool radian_sized = true;
      for (std::size_t j = 0; j < q; ++j)
        radian_sized = radian_sized && std::fabs(obs.lat_deg[j]) <= demo::PI / 2 && std::fabs(obs.lon_deg[j]) <= demo::PI;
      warn(format("all %.0f observations lie within %.3g degrees of one point", static_cast<double>(q), cap) +
           (radian_sized ? "; every latitude and longitude is within the range of radians: were radians given? "
                           "The demo reads degrees"
           : global_nodes ? "; the levels' node sets cover the globe, so few nodes find an observation"
                          : ""));
    }
  }
  // Values far outside the bulk, by a robust z-score: the distance from the
  // median in units of the median absolute deviation (scaled to match the
  // standard deviation of normal data).
  const double med = median_of(obs.value);
  std::vector<double> deviation(q);
  for (std::size_t j = 0; j < q; ++j) deviation[j] = std::fabs(obs.value[j] - med);
  const double mad = median_of(deviation) / 0.6744897501960817;
  if (mad > 0) {
    constexpr double FAR = 10.0;
    std::size_t count = 0, first = q;
    for (std::size_t j = 0; j < q; ++j)
      if (deviation[j] > FAR * mad) {
        if (count++ == 0) first = j;
      }
    if (count > 0) {
      const std::string at = obs.line[first] > 0 ? " (line " + std::to_string(obs.line[first]) + ")" : "";
      warn(std::to_string(count) + " value(s) lie more than 10 robust standard deviations from the median " +
           format("%.6g; the first is %.6g", med, obs.value[first]) + at +
           ": outliers or a missing-value code? (--missing drops a code)");
    }
  }
  // Many observations at one place: a place holds at most one center.
  std::vector<std::pair<double, double>> places(q);
  for (std::size_t j = 0; j < q; ++j) places[j] = {obs.lat_deg[j], obs.lon_deg[j]};
  std::sort(places.begin(), places.end());
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(places.begin(), places.end()) - places.begin());
  if (q - distinct > q / 10)
    warn(std::to_string(q - distinct) + " of " + std::to_string(q) + " observations repeat the place of another (" +
         std::to_string(distinct) +
         " distinct places): a place holds at most one center, and its values are fitted as their mean");
  long asked = 0;
  for (const level_plan& p : plan) asked += p.nodes;
  if (global_nodes && static_cast<long>(q) < asked)
    warn(std::to_string(q) + " observations, fewer than the " + std::to_string(asked) +
         " centers the levels ask for (the nodes of all levels): the finer levels cannot be filled");
}

// ---------------------------------------------------------------- coverage

// Marks the grid cells farther than `far_deg` from every observation.
// Each observation clears the cells of a latitude-longitude window around
// it that lie within the distance (by the cosine of the angle).
std::vector<std::uint8_t> far_cells(const grid& g, const demo::observations& obs, double far_deg) {
  std::vector<std::uint8_t> far(grid::size(), 1);
  if (far_deg >= 180.0) return std::vector<std::uint8_t>(grid::size(), 0);
  const double cos_far = std::cos(far_deg * RADIANS_PER_DEGREE);
  std::vector<unit_vector> cell(grid::size());
  for (int j = 0; j < grid::NLAT; ++j)
    for (int i = 0; i < grid::NLON; ++i) cell[i + static_cast<std::size_t>(j) * grid::NLON] = unit_of(g.lat_rad[j], g.lon_rad[i]);
  for (std::size_t k = 0; k < obs.size(); ++k) {
    const unit_vector u = unit_of(obs.lat_rad[k], obs.lon_rad[k]);
    const int j_lo = std::max(0, static_cast<int>(std::floor(obs.lat_deg[k] - far_deg)) + 90);
    const int j_hi = std::min(grid::NLAT - 1, static_cast<int>(std::ceil(obs.lat_deg[k] + far_deg)) + 90);
    // The longitude half-width of the window, from the cap's widest row.
    const double widest = std::min(89.999, std::max(std::fabs(j_lo - 90.0), std::fabs(j_hi - 90.0)));
    const double half = std::min(180.0, far_deg / std::cos(widest * RADIANS_PER_DEGREE) + 1.0);
    const int i_lo = static_cast<int>(std::floor(obs.lon_deg[k] - half)) + 180;
    const int i_hi = static_cast<int>(std::ceil(obs.lon_deg[k] + half)) + 180;
    for (int j = j_lo; j <= j_hi; ++j)
      for (int ii = i_lo; ii <= i_hi && ii < i_lo + grid::NLON; ++ii) {
        const int i = ((ii % grid::NLON) + grid::NLON) % grid::NLON;
        const std::size_t c = i + static_cast<std::size_t>(j) * grid::NLON;
        if (far[c] && u.x * cell[c].x + u.y * cell[c].y + u.z * cell[c].z >= cos_far) far[c] = 0;
      }
  }
  return far;
}

// The maps of regional data show the data's region: the observations' box
// widened by a tenth of its size and by the coverage radius, unless it
// spans more than half the longitudes or latitudes (global data), as the
// Python and R maps choose their extent.  The box's longitudes are the
// shortest arc holding every observation, the complement of the widest gap
// between their sorted longitudes, so a network across the date line is
// one piece (its columns taken round the grid).
struct map_window {
  bool regional = false;
  // First column (the window's columns run on modulo NLON) and row of the
  // grid, and their counts.
  int i0 = 0, j0 = 0, ni = 0, nj = 0;
  int pixels = 2, graticule = 30;
};

map_window regional_window(const demo::observations& obs, double radius_deg) {
  const auto [la0, la1] = std::minmax_element(obs.lat_deg.begin(), obs.lat_deg.end());
  std::vector<double> lon(obs.lon_deg);
  for (double& v : lon) v = std::fmod(std::fmod(v + 180.0, 360.0) + 360.0, 360.0) - 180.0;  // [-180, 180)
  std::sort(lon.begin(), lon.end());
  // The widest gap, the one across the date line first: on a tie the box
  // stays off the date line.
  double gap = lon.front() + 360.0 - lon.back(), west = lon.front(), east = lon.back();
  for (std::size_t k = 1; k < lon.size(); ++k)
    if (lon[k] - lon[k - 1] > gap) gap = lon[k] - lon[k - 1], west = lon[k], east = lon[k - 1] + 360.0;
  map_window w;
  if (east - west > 180.0 || *la1 - *la0 > 90.0) return w;
  const double dla = 0.1 * (*la1 - *la0) + radius_deg, dlo = 0.1 * (east - west) + radius_deg;
  const int first = static_cast<int>(std::floor(west - dlo)) + 180;
  const int i1 = std::min(first + grid::NLON - 1, static_cast<int>(std::ceil(east + dlo)) + 180);
  w.i0 = (first % grid::NLON + grid::NLON) % grid::NLON;
  w.ni = i1 - first + 1;
  w.j0 = std::max(0, static_cast<int>(std::floor(std::max(-90.0, *la0 - dla))) + 90);
  const int j1 = std::min(grid::NLAT - 1, static_cast<int>(std::ceil(std::min(90.0, *la1 + dla))) + 90);
  w.nj = j1 - w.j0 + 1;
  w.regional = true;
  // About 720 pixels across, at most 900 down, two per degree or more.
  w.pixels = std::max(2, std::min(720 / w.ni, 900 / w.nj));
  const int span = std::max(w.ni, w.nj);
  w.graticule = span > 120 ? 30 : span > 40 ? 10 : 5;
  return w;
}

// ---------------------------------------------------------------- outputs

void write_text(const std::string& path, const std::string& text) {
  std::string error;
  if (!demo::write_file_atomically(path, text, error)) fail(error);
  std::printf("      wrote %s\n", path.c_str());
}

void write_png(const std::string& path, const demo::grid_picture& picture) {
  std::string error;
  if (!demo::write_map_png(path, picture, error)) fail(error);
  std::printf("      wrote %s\n", path.c_str());
}

void append_format(std::string& out, const char* fmt, double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  out += buffer;
}

// `distance`, when not empty: each cell's degrees to the nearest observation.
std::string grid_csv(const grid& g, const band_sums& full, const std::vector<band_sums>& bands,
                     const std::vector<double>* truth, const std::vector<std::uint8_t>& far,
                     const std::vector<double>& distance) {
  std::string out = "lat_deg,lon_deg,field";
  for (std::size_t l = 1; l <= bands.size(); ++l) out += ",level_" + std::to_string(l);
  out += ",basis_sum,far_from_data";
  if (!distance.empty()) out += ",distance_deg";
  out += truth ? ",true_field\n" : "\n";
  for (int j = 0; j < grid::NLAT; ++j)
    for (int i = 0; i < grid::NLON; ++i) {
      const std::size_t k = i + static_cast<std::size_t>(j) * grid::NLON;
      append_format(out, "%g,", g.lat_deg[j]);
      append_format(out, "%g,", g.lon_deg[i]);
      append_format(out, "%.9g", full.field[k]);
      for (const band_sums& b : bands) append_format(out, ",%.9g", b.field[k]);
      append_format(out, ",%.9g", full.weight[k]);
      out += far[k] ? ",1" : ",0";
      if (!distance.empty()) append_format(out, ",%.17g", distance[k]);
      if (truth) append_format(out, ",%.9g", (*truth)[k]);
      out += '\n';
    }
  return out;
}

std::string centers_csv(const center_set& c, const std::vector<double>& h, const std::vector<double>& coef) {
  std::string out = "lat_deg,lon_deg,level,h,coefficient\n";
  for (int k = 0; k < c.size(); ++k) {
    append_format(out, "%.17g,", c.where[k].lat);
    append_format(out, "%.17g,", c.where[k].lon);
    out += std::to_string(c.lev[k]) + ",";
    append_format(out, "%g,", h[c.lev[k] - 1]);
    append_format(out, "%.17g\n", coef[k]);
  }
  return out;
}

// Every observation as fitted (degrees, longitudes wrapped), with the fitted
// value and the residual value - fitted; 17 digits, so reading the file back
// gives the same fit.
std::string observations_csv(const demo::observations& obs, const demo::fit_result& fit) {
  std::string out = "lat_deg,lon_deg,value,fitted,residual";
  if (!obs.weight.empty()) out += ",weight";
  out += obs.has_truth ? ",true_value\n" : "\n";
  for (std::size_t k = 0; k < obs.size(); ++k) {
    append_format(out, "%.17g,", obs.lat_deg[k]);
    append_format(out, "%.17g,", obs.lon_deg[k]);
    append_format(out, "%.17g,", obs.value[k]);
    append_format(out, "%.17g,", fit.fitted[k]);
    append_format(out, "%.17g", obs.value[k] - fit.fitted[k]);
    if (!obs.weight.empty()) append_format(out, ",%.17g", obs.weight[k]);
    if (obs.has_truth) append_format(out, ",%.17g", obs.truth[k]);
    out += '\n';
  }
  return out;
}

// The 61-point GCV curve the choice of lambda started from.
std::string gcv_csv(const demo::fit_result& fit) {
  std::string out = "lambda,gcv\n";
  for (std::size_t k = 0; k < fit.curve_lambda.size(); ++k) {
    append_format(out, "%.17g,", fit.curve_lambda[k]);
    append_format(out, "%.17g\n", fit.curve_gcv[k]);
  }
  return out;
}

// The level choice: each level count scored, its centers and GCV score.
std::string levels_csv(const level_choice& choice) {
  std::string out = "levels,centers,gcv,chosen\n";
  for (std::size_t k = 0; k < choice.tried.size(); ++k) {
    out += std::to_string(choice.tried[k]) + "," + std::to_string(choice.centers[k]) + ",";
    append_format(out, "%.17g", choice.gcv[k]);
    out += choice.tried[k] == choice.levels ? ",1\n" : ",0\n";
  }
  return out;
}

std::string level_title(const level_plan& p) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "LEVEL %d BAND (H = %g), %d CENTERS", p.level, p.h, p.centers);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  parse_options(argc, argv, o);
  progress step;
  std::printf("sphkern fitting demo\n");

  // 1. Observations.
  demo::observations obs;
  if (o.data_csv.empty()) {
    step.start("observations: built-in data set");
    obs = demo::built_in_observations(o.observations, o.noise, o.seed);
    std::printf("      %zu points uniform on the sphere, known field + Gaussian noise (sigma %g, seed %llu)\n",
                obs.size(), o.noise, o.seed);
  } else {
    step.start("observations: reading " + o.data_csv);
    std::string error;
    demo::csv_report report;
    if (!demo::read_observations_csv(o.data_csv, o.csv, obs, report, error)) fail(error);
    std::printf("      %zu observations; latitude %s, longitude %s, value %s%s%s\n", obs.size(),
                report.used[0].c_str(), report.used[1].c_str(), report.used[2].c_str(),
                obs.weight.empty() ? "" : ", weight ", obs.weight.empty() ? "" : report.used[3].c_str());
    if (!report.unused.empty()) {
      std::string list;
      for (const std::string& u : report.unused) list += (list.empty() ? "" : ", ") + u;
      std::printf("      not used: %s (pick other columns with --columns)\n", list.c_str());
    }
    if (report.missing_rows > 0)
      std::printf("      dropped %ld row(s) with the missing-value code \"%s\"\n", report.missing_rows,
                  o.csv.missing.c_str());
    if (report.comment_lines > 0) std::printf("      skipped %ld comment line(s)\n", report.comment_lines);
    if (report.wrapped_longitudes > 0)
      std::printf("      wrapped %ld longitude(s) outside [-180, 180]\n", report.wrapped_longitudes);
  }
  std::vector<level_plan> plan = plan_levels(o);
  warn_about_data(obs, plan, !o.by_data);
  // The covered area: the level choice's finest level and the coverage
  // radius follow it.
  double fraction = -1;
  if (o.by_data) {
    std::vector<demo::unit3> u(obs.size());
    for (std::size_t j = 0; j < obs.size(); ++j) u[j] = demo::unit_of_degrees(obs.lat_deg[j], obs.lon_deg[j]);
    fraction = demo::covered_fraction(u);
    if (!o.coverage_given) o.coverage_deg = demo::coverage_radius_deg(fraction, obs.size());
    std::printf("      %.3g of the sphere covered; coverage radius %.3g degrees%s\n", fraction, o.coverage_deg,
                o.coverage_given ? " (given)" : " (four typical data spacings)");
  }
  step.done();

  // 2. Centers, level by level.
  step.start("centers: marking the observations nearest to each level's nodes (sedisboun_, seselc_)");
  const bool choose_count = o.by_data && !o.levels_given;
  center_set centers;
  demo::fit_result solved;  // the solve of the chosen levels, from the level choice
  level_choice choice;
  if (choose_count) {
    choice = choose_levels(obs, o, fraction, demo::weighted_mean(obs), plan, centers, solved);
  } else if (o.by_data || o.support > 0) {
    center_walk walk(obs, o.support);
    for (const level_plan& p : plan) walk.add(p);
    centers = walk.centers(static_cast<int>(plan.size()), plan);
  } else {
    centers = choose_centers(obs, plan);
  }
  std::vector<double> h;
  for (const level_plan& p : plan) {
    h.push_back(p.h);
    std::printf("      level %d: h = %-6g %6d nodes, %6d claimed, %4d released, %6d centers\n", p.level, p.h,
                p.nodes, p.claimed, p.released, p.centers);
  }
  if (choose_count) {
    static const char* why[][2] = {{"gcv", "GCV stopped improving"},
                                   {"time", "stopped by the time budget, not by GCV"},
                                   {"memory", "stopped by the memory budget, not by GCV"},
                                   {"levels", "the finest level the data's spacing allows"},
                                   {"centers", "the next level found no new center"}};
    const char* reason = "";
    for (const auto& w : why)
      if (choice.stopped == w[0]) reason = w[1];
    std::printf("      levels chosen: %d (%s; %.1f s)\n", choice.levels, reason, choice.seconds);
    for (std::size_t k = 0; k < choice.tried.size(); ++k)
      std::printf("      %2d levels, %6d centers: GCV %.9g%s\n", choice.tried[k], choice.centers[k], choice.gcv[k],
                  choice.tried[k] == choice.levels ? "  <- chosen" : "");
  }
  if (centers.size() == 0) fail("no node found an observation within reach; nothing to fit");
  if (centers.size() == static_cast<int>(obs.size()))
    warn("every observation became a center: the fit interpolates the data, noise and all (use fewer "
         "levels or --nodes)");
  step.done();

  // 3. Fit.
  step.start("fit: the anomaly about the mean; design from ls_, reduced by QR, ridge weight " +
             std::string(o.lambda < 0 ? "by GCV" : "given"));
  demo::fit_result fit;
  try {
    fit = demo::fit_field(obs, centers, h, {o.lambda, o.gram, o.by_data},
                          choose_count ? &solved : nullptr);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::printf("      %d coefficients, %s\n", centers.size(), fit.method.c_str());
  std::printf("      LAPACK: %s\n", demo::lapack_library().c_str());
  std::printf("      %smean %.6g removed and added back\n", obs.weight.empty() ? "" : "weighted ", fit.mean);
  std::printf("      lambda %.9g (%s; largest singular value %.6g), edf %.2f\n", fit.lambda,
              fit.by_gcv ? "chosen by GCV" : "given", fit.s_max, fit.edf);
  std::printf("      residual rms at the observations: %.4g\n", fit.residual_rms);
  std::printf("      design (ls_) %.2f s, linear algebra %.2f s\n", fit.design_seconds, fit.algebra_seconds);
  step.done();

  // 4. Field and level bands on the grid.
  step.start("evaluation: fitted field and each level band on the 1-degree grid (sbf_)");
  const grid g;
  const int32_t levels = static_cast<int32_t>(plan.size());
  band_sums full = evaluate_band(g, centers, fit.coef, h, 0, levels);
  std::vector<band_sums> bands;
  for (int32_t l = 1; l <= levels; ++l) bands.push_back(evaluate_band(g, centers, fit.coef, h, l - 1, l));
  // The bands partition the levels, so they add up to the field (up to
  // the rounding of the different summation orders).
  double band_gap = 0;
  for (std::size_t k = 0; k < grid::size(); ++k) {
    double sum = 0;
    for (const band_sums& b : bands) sum += b.field[k];
    band_gap = std::max(band_gap, std::fabs(sum - full.field[k]));
  }
  // The field is the mean plus the bands.
  for (double& v : full.field) v += fit.mean;
  const auto [cover_lo, cover_hi] = std::minmax_element(full.weight.begin(), full.weight.end());
  std::printf("      %zu grid points x %d centers; level bands add up to the field within %.2g\n", grid::size(),
              centers.size(), band_gap);
  std::printf("      sum of basis values per grid point: %.3g to %.3g\n", *cover_lo, *cover_hi);
  const std::vector<std::uint8_t> far = far_cells(g, obs, o.coverage_deg);
  const long far_count = static_cast<long>(std::count(far.begin(), far.end(), 1));
  // With the resolution from the data the grid carries each cell's
  // distance to the nearest observation.
  std::vector<double> distance;
  if (o.by_data) {
    std::vector<demo::unit3> u(obs.size());
    for (std::size_t j = 0; j < obs.size(); ++j) u[j] = demo::unit_of_degrees(obs.lat_deg[j], obs.lon_deg[j]);
    const demo::point_tree tree(std::move(u));
    for (int j = 0; j < grid::NLAT; ++j)
      for (int i = 0; i < grid::NLON; ++i)
        distance.push_back(demo::distance_deg(tree, demo::unit_of_degrees(g.lat_deg[j], g.lon_deg[i])));
  }
  std::printf("      %ld of %zu grid points farther than %g degrees from every observation (hatched on the maps)\n",
              far_count, grid::size(), o.coverage_deg);
  step.done();

  // 5. Error against the true field (built-in data only).
  std::vector<double> truth, error;
  double error_rms = -1, truth_rms = 0;
  if (obs.has_truth) {
    for (int j = 0; j < grid::NLAT; ++j)
      for (int i = 0; i < grid::NLON; ++i) truth.push_back(demo::true_field(g.lat_deg[j], g.lon_deg[i]));
    for (std::size_t k = 0; k < grid::size(); ++k) error.push_back(full.field[k] - truth[k]);
    error_rms = area_rms(g, error);
    truth_rms = area_rms(g, truth);
  }

  // 6. Outputs, only now that everything has been computed.
  step.start("outputs: maps and grid in " + o.out_dir);
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) fail("cannot create " + o.out_dir + ": " + ec.message());
  const map_window window = o.by_data ? regional_window(obs, o.coverage_deg) : map_window{};
  auto picture = [&](const std::string& title, const double* values, const demo::colour_scale& scale) {
    demo::grid_picture pic;
    pic.title = title;
    pic.values = values;
    pic.nlon = grid::NLON;
    pic.nlat = grid::NLAT;
    pic.scale = scale;
    pic.far = far.data();
    pic.far_deg = o.coverage_deg;
    if (window.regional) {
      const std::size_t first = static_cast<std::size_t>(window.j0) * grid::NLON;
      pic.values += first, pic.far += first;
      pic.nlon = window.ni, pic.nlat = window.nj, pic.stride = grid::NLON, pic.column0 = window.i0;
      pic.lon0_deg = -180.0 + window.i0, pic.lat0_deg = -90.0 + window.j0;
      pic.pixels = window.pixels, pic.graticule_deg = window.graticule;
    }
    return pic;
  };
  // The fitted and the true field on one scale; the level bands on another
  // one, common to all of them.
  // With the resolution from the data, the scales are those of the covered
  // cells: the extrapolation far from the data does not set them.
  std::vector<std::vector<double>> covered;
  auto scaled = [&](const std::vector<double>& v) {
    if (!o.by_data) return v.data();
    covered.push_back(v);
    for (std::size_t k = 0; k < grid::size(); ++k)
      if (far[k]) covered.back()[k] = std::numeric_limits<double>::quiet_NaN();
    return static_cast<const double*>(covered.back().data());
  };
  covered.reserve(bands.size() + 2);
  std::vector<const double*> fields{scaled(full.field)};
  if (obs.has_truth) fields.push_back(scaled(truth));
  const demo::colour_scale field_scale = demo::scale_spanning(fields, grid::size(), o.units);
  std::vector<const double*> band_fields;
  for (const band_sums& b : bands) band_fields.push_back(scaled(b.field));
  const demo::colour_scale band_scale =
      demo::scale_spanning(band_fields, grid::size(), o.units + " (one scale for all levels)");
  char title[96];
  std::snprintf(title, sizeof title, "FITTED FIELD, LEVELS 1-%d, %d CENTERS", levels, centers.size());
  write_png(o.out_dir + "/field.png", picture(title, full.field.data(), field_scale));
  for (const level_plan& p : plan) {
    demo::grid_picture pic = picture(level_title(p), bands[p.level - 1].field.data(), band_scale);
    for (int k = 0; k < centers.size(); ++k)
      if (centers.lev[k] == p.level) pic.dots.push_back(centers.where[k]);
    write_png(o.out_dir + "/level-" + std::to_string(p.level) + ".png", pic);
  }
  if (obs.has_truth) {
    demo::grid_picture pic = picture("TRUE FIELD", truth.data(), field_scale);
    pic.far = nullptr;  // known everywhere
    write_png(o.out_dir + "/true-field.png", pic);
    write_png(o.out_dir + "/error.png", picture("FITTED MINUS TRUE FIELD", error.data(),
                                                demo::scale_spanning({error.data()}, grid::size(), o.units)));
  }
  write_text(o.out_dir + "/grid.csv", grid_csv(g, full, bands, obs.has_truth ? &truth : nullptr, far, distance));
  write_text(o.out_dir + "/centers.csv", centers_csv(centers, h, fit.coef));
  write_text(o.out_dir + "/observations.csv", observations_csv(obs, fit));
  if (fit.by_gcv) write_text(o.out_dir + "/gcv.csv", gcv_csv(fit));
  if (choose_count) write_text(o.out_dir + "/levels.csv", levels_csv(choice));
  if (o.by_data) {
    std::string text = "name,value\n";
    text += "covered_fraction,";
    append_format(text, "%.17g\n", fraction);
    text += "coverage_radius_deg,";
    append_format(text, "%.17g\n", o.coverage_deg);
    text += "support,";
    append_format(text, "%.17g\n", o.support);
    text += "levels," + std::to_string(plan.size()) + "\n";
    text += "stopped," + (choose_count ? choice.stopped : std::string("given")) + "\n";
    write_text(o.out_dir + "/resolution.csv", text);
  }
  step.done();

  // Summary.
  std::printf("\nsummary\n");
  std::printf("  observations  %zu%s\n", obs.size(), obs.has_truth ? " (built-in)" : "");
  std::printf("  level  h        centers\n");
  for (const level_plan& p : plan) std::printf("  %5d  %-7g  %7d\n", p.level, p.h, p.centers);
  std::printf("  total           %7d\n", centers.size());
  if (choose_count) {
    std::printf("  levels chosen %d by GCV of", choice.levels);
    for (std::size_t k = 0; k < choice.tried.size(); ++k) std::printf("%s%d", k ? ", " : " ", choice.tried[k]);
    std::printf(" (stopped: %s)\n", choice.stopped.c_str());
  }
  if (o.by_data)
    std::printf("  resolution from the data: %.3g of the sphere covered, support %g; coverage radius %.3g degrees\n",
                fraction, o.support, o.coverage_deg);
  std::printf("  mean %.6g; ridge weight lambda %.4g (%s%s); edf %.1f; sigma %.4g\n", fit.mean, fit.lambda,
              fit.by_gcv ? "GCV" : "given", o.by_data ? ", times 2^(l-1) at level l" : "", fit.edf, fit.sigma);
  std::printf("  residual rms at the observations: %.4g\n", fit.residual_rms);
  if (obs.has_truth) {
    std::printf("  rms error against the true field: %.4g (area-weighted over the grid; true field rms %.3g)\n",
                error_rms, truth_rms);
  }
  std::printf("  outputs: %s/\n", o.out_dir.c_str());
  if (o.max_error >= 0 && obs.has_truth && !(error_rms <= o.max_error)) {
    std::fprintf(stderr, "sphkern demo: rms error %.4g exceeds --max-error %g\n", error_rms, o.max_error);
    return 3;
  }
  return 0;
}
