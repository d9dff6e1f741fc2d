// sphkern fitting demo: what a user of the library does, end to end.
//
//   1. observations: the built-in data set (a known smooth field sampled at
//      seeded random points, plus noise) or a CSV of lat, lon, value;
//   2. centers, level by level: each level has a roughly uniform node set,
//      four times denser than the level before; every node claims the
//      nearest still unclaimed observation within reach (sedisboun_, one
//      mark code per level), then centers of the level that crowd an
//      earlier one of the same level are released again (seselc_);
//   3. the ridge system from ridge_, solved by LAPACK (dgels), or, with
//      --gram, the normal equations with a penalty on the fitted field's
//      energy, whose matrix is the kernel covariance from cov_ (dposv);
//   4. the fitted field and each level band's contribution on a one-degree
//      grid with sbf_;
//   5. PNG maps, the grid and the fitted centers as CSV, and a summary.
//
// The library is reached only through its public header, as any host does.
#include <sphkern.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data.h"
#include "lapack.h"
#include "picture.h"

namespace {

using demo::RADIANS_PER_DEGREE;

struct options {
  std::string data_csv;                     // empty: the built-in data set
  std::string out_dir = "sphkern-demo-output";
  int observations = 6000;                  // built-in data set size
  double noise = 0.05;                      // built-in noise standard deviation
  unsigned long long seed = 1;
  int levels = 3;
  int coarse_nodes = 40;                    // nodes of level 1; x4 per level
  double lambda = 1.0;                      // ridge row weight (penalty lambda^2 |c|^2)
  double gram = 0.0;                        // > 0: field-energy penalty weight, via cov_
  double thin = 0.35;                       // minimum center separation, in node spacings
  double max_error = -1.0;                  // >= 0: fail when the error exceeds it
};

void print_usage(const char* program) {
  std::printf(
      "usage: %s [options]\n"
      "Fits a multi-level kernel model to scattered data on the sphere and maps it.\n\n"
      "  --data FILE      CSV of latitude, longitude, value in degrees (default:\n"
      "                   the built-in data set, a known field plus noise)\n"
      "  --out DIR        output folder (default sphkern-demo-output)\n"
      "  --obs N          built-in data: number of observations (6000)\n"
      "  --noise S        built-in data: noise standard deviation (0.05)\n"
      "  --seed K         built-in data: random seed (1)\n"
      "  --levels L       resolution levels, h = 1 - 2^-l for level l (3)\n"
      "  --nodes N        node count of level 1, four times more per level (40)\n"
      "  --lambda R       ridge row weight; the penalty is R^2 |c|^2 (1)\n"
      "  --gram G         add the penalty G c'Kc, K the kernel covariance of the\n"
      "                   centers from cov_ (the field's energy); solve by Cholesky\n"
      "  --thin F         keep a level's centers F node spacings apart (0.35)\n"
      "  --max-error E    built-in data: exit with status 3 if the RMS error\n"
      "                   against the true field exceeds E\n",
      program);
}

bool parse_options(int argc, char** argv, options& o) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      print_usage(argv[0]);
      std::exit(0);
    }
    if (k + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value (see --help)\n", argv[0], arg.c_str());
      return false;
    }
    const char* value = argv[++k];
    char* end = nullptr;
    auto number = [&](double lo, double hi) {
      const double v = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(v >= lo && v <= hi)) {
        std::fprintf(stderr, "%s: %s expects a number in [%g, %g], got \"%s\"\n", argv[0], arg.c_str(), lo, hi,
                     value);
        std::exit(2);
      }
      return v;
    };
    if (arg == "--data") o.data_csv = value;
    else if (arg == "--out") o.out_dir = value;
    else if (arg == "--obs") o.observations = static_cast<int>(number(1, 5e6));
    else if (arg == "--noise") o.noise = number(0, 1e6);
    else if (arg == "--seed") o.seed = static_cast<unsigned long long>(number(0, 9e15));
    else if (arg == "--levels") o.levels = static_cast<int>(number(1, 8));
    else if (arg == "--nodes") o.coarse_nodes = static_cast<int>(number(1, 1e6));
    else if (arg == "--lambda") o.lambda = number(0, 1e12);
    else if (arg == "--gram") o.gram = number(0, 1e12);
    else if (arg == "--thin") o.thin = number(0, 10);
    else if (arg == "--max-error") o.max_error = number(0, 1e300);
    else {
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", argv[0], arg.c_str());
      return false;
    }
  }
  return true;
}

// Progress lines with the time each step took.
class progress {
 public:
  void start(const char* what) {
    std::printf("[%d] %s\n", ++step_, what);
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

std::vector<level_plan> plan_levels(const options& o) {
  std::vector<level_plan> plan;
  for (int l = 1; l <= o.levels; ++l) {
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

struct center_set {
  std::vector<double> lat_rad, lon_rad;
  std::vector<int32_t> lev;
  std::vector<demo::lat_lon_deg> where;  // for the maps
  int size() const { return static_cast<int>(lev.size()); }
};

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

  // Centers ordered by level, then by observation.
  center_set c;
  for (const level_plan& p : plan)
    for (int32_t j = 0; j < n; ++j)
      if (mark[j] == p.level) {
        c.lat_rad.push_back(obs.lat_rad[j]);
        c.lon_rad.push_back(obs.lon_rad[j]);
        c.lev.push_back(p.level);
        c.where.push_back({obs.lat_deg[j], obs.lon_deg[j]});
      }
  return c;
}

// ---------------------------------------------------------------- fit

struct fit_result {
  std::vector<double> coef;
  double residual_rms = 0;
  const char* method = "";
};

void lapack_check(int info, const char* routine) {
  if (info != 0) fail(std::string(routine) + " failed, info = " + std::to_string(info));
}

// Least squares on the stacked system [X; lambda I] c = [y; 0], whose
// normal equations are (X'X + lambda^2 I) c = X'y.  ridge_ writes X and the
// ridge diagonal; the ridge block's off-diagonal it leaves to the caller,
// who passes it as 0 (the zero-initialized vector).  With gram > 0 the
// penalty gram * c'Kc is added, K being the covariance of the centers'
// basis functions from cov_.
fit_result fit_coefficients(const demo::observations& obs, const center_set& c, const std::vector<double>& h,
                            const options& o) {
  const int32_t p = c.size(), q = static_cast<int32_t>(obs.size()), m = static_cast<int32_t>(h.size());
  if (static_cast<long long>(q) + p > INT_MAX) fail("too many observations and centers for one system");
  const int rows = q + p;
  const std::size_t x_size = static_cast<std::size_t>(rows) * p;
  std::vector<double> x(x_size, 0.0);  // zero: the ridge block's off-diagonal
  std::vector<double> kern(static_cast<std::size_t>(p) * q), cosw(kern.size());
  ridge_(x.data(), kern.data(), c.lat_rad.data(), c.lon_rad.data(), obs.lat_rad.data(), obs.lon_rad.data(),
         cosw.data(), c.lev.data(), h.data(), &p, &q, &m, &o.lambda);
  kern.clear();
  kern.shrink_to_fit();
  cosw.clear();
  cosw.shrink_to_fit();

  fit_result r;
  std::vector<double> rhs(rows, 0.0);
  std::copy(obs.value.begin(), obs.value.end(), rhs.begin());
  const int one = 1;
  const double plus = 1.0, minus = -1.0, zero = 0.0;
  std::vector<double> kernel_block;  // X before the solver overwrites it

  if (o.gram > 0.0) {
    r.method = "normal equations, ridge + field-energy penalty (cov_), Cholesky (dposv)";
    // K: each entry of cov_ is sqrt(2) times the integral over the sphere
    // of the product of two centers' basis functions (the paired kernel
    // is that integral divided by 4 pi), so c'Kc is sqrt(2) times the
    // integral of the fitted field's square: its energy.
    std::vector<double> cv(static_cast<std::size_t>(p) * p), cvu(cv.size()), ccos(cv.size()), ckern(cv.size());
    double dfac = 0, hrow = 0, hscan = 0;
    cov_(cv.data(), cvu.data(), ccos.data(), &dfac, ckern.data(), c.lat_rad.data(), c.lon_rad.data(), h.data(),
         &hrow, &hscan, c.lev.data(), &p, &m);
    // A = X'X + lambda^2 I (both from the stacked x) + gram K, upper triangle.
    std::vector<double> a(cv.size(), 0.0);
    dsyrk_("U", "T", &p, &rows, &plus, x.data(), &rows, &zero, a.data(), &p, 1, 1);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] += o.gram * cv[k];
    std::vector<double> b(p);
    dgemv_("T", &rows, &p, &plus, x.data(), &rows, rhs.data(), &one, &zero, b.data(), &one, 1);
    int info = 0;
    dposv_("U", &p, &one, a.data(), &p, b.data(), &p, &info, 1);
    lapack_check(info, "dposv");
    r.coef = b;
  } else {
    r.method = "stacked ridge system, QR least squares (dgels)";
    kernel_block = x;
    int lwork = -1, info = 0;
    double query = 0;
    dgels_("N", &rows, &p, &one, x.data(), &rows, rhs.data(), &rows, &query, &lwork, &info, 1);
    lapack_check(info, "dgels (workspace query)");
    lwork = static_cast<int>(query);
    std::vector<double> work(std::max(1, lwork));
    dgels_("N", &rows, &p, &one, x.data(), &rows, rhs.data(), &rows, work.data(), &lwork, &info, 1);
    lapack_check(info, "dgels");
    r.coef.assign(rhs.begin(), rhs.begin() + p);
    x.swap(kernel_block);
  }

  // Residuals y - X c over the kernel block (the first q rows of x).
  std::vector<double> residual(obs.value);
  dgemv_("N", &q, &p, &minus, x.data(), &rows, r.coef.data(), &one, &plus, residual.data(), &one, 1);
  double ss = 0;
  for (double e : residual) ss += e * e;
  r.residual_rms = std::sqrt(ss / q);
  return r;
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

// ---------------------------------------------------------------- outputs

void write_png(const std::string& path, demo::grid_picture picture) {
  std::string error;
  if (!demo::write_map_png(path, picture, error)) fail(error);
  std::printf("      wrote %s\n", path.c_str());
}

void write_grid_csv(const std::string& path, const grid& g, const band_sums& full,
                    const std::vector<band_sums>& bands, const std::vector<double>* truth) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot open " + path + " for writing: " + std::strerror(errno));
  std::fprintf(f, "lat_deg,lon_deg,field");
  for (std::size_t l = 1; l <= bands.size(); ++l) std::fprintf(f, ",level_%zu", l);
  std::fprintf(f, ",basis_sum%s\n", truth ? ",true_field" : "");
  for (int j = 0; j < grid::NLAT; ++j)
    for (int i = 0; i < grid::NLON; ++i) {
      const std::size_t k = i + static_cast<std::size_t>(j) * grid::NLON;
      std::fprintf(f, "%g,%g,%.9g", g.lat_deg[j], g.lon_deg[i], full.field[k]);
      for (const band_sums& b : bands) std::fprintf(f, ",%.9g", b.field[k]);
      std::fprintf(f, ",%.9g", full.weight[k]);
      if (truth) std::fprintf(f, ",%.9g", (*truth)[k]);
      std::fputc('\n', f);
    }
  if (std::fclose(f) != 0) fail("cannot finish writing " + path);
  std::printf("      wrote %s\n", path.c_str());
}

void write_centers_csv(const std::string& path, const center_set& c, const std::vector<double>& h,
                       const std::vector<double>& coef) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot open " + path + " for writing: " + std::strerror(errno));
  std::fprintf(f, "lat_deg,lon_deg,level,h,coefficient\n");
  for (int k = 0; k < c.size(); ++k)
    std::fprintf(f, "%.17g,%.17g,%d,%g,%.17g\n", c.where[k].lat, c.where[k].lon, c.lev[k], h[c.lev[k] - 1],
                 coef[k]);
  if (std::fclose(f) != 0) fail("cannot finish writing " + path);
  std::printf("      wrote %s\n", path.c_str());
}

std::string level_title(const level_plan& p) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "LEVEL %d BAND (H = %g), %d CENTERS", p.level, p.h, p.centers);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) return 2;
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
    step.start(("observations: reading " + o.data_csv).c_str());
    std::string error;
    if (!demo::read_observations_csv(o.data_csv, obs, error)) fail(error);
    std::printf("      %zu observations\n", obs.size());
  }
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) fail("cannot create " + o.out_dir + ": " + ec.message());
  {
    std::string error;
    if (!demo::write_observations_csv(o.out_dir + "/observations.csv", obs, error)) fail(error);
  }
  step.done();

  // 2. Centers, level by level.
  step.start("centers: marking the observations nearest to each level's nodes (sedisboun_, seselc_)");
  std::vector<level_plan> plan = plan_levels(o);
  const center_set centers = choose_centers(obs, plan);
  std::vector<double> h;
  for (const level_plan& p : plan) {
    h.push_back(p.h);
    std::printf("      level %d: h = %-6g %6d nodes, %6d claimed, %4d released, %6d centers\n", p.level, p.h,
                p.nodes, p.claimed, p.released, p.centers);
  }
  if (centers.size() == 0) fail("no node found an observation within reach; nothing to fit");
  step.done();

  // 3. Fit.
  step.start("fit: ridge system from ridge_, solved with LAPACK");
  const fit_result fit = fit_coefficients(obs, centers, h, o);
  std::printf("      %d coefficients, %s\n", centers.size(), fit.method);
  std::printf("      residual rms at the observations: %.4g\n", fit.residual_rms);
  step.done();

  // 4. Field and level bands on the grid.
  step.start("evaluation: fitted field and each level band on the 1-degree grid (sbf_)");
  const grid g;
  const int32_t levels = static_cast<int32_t>(plan.size());
  const band_sums full = evaluate_band(g, centers, fit.coef, h, 0, levels);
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
  const auto [cover_lo, cover_hi] = std::minmax_element(full.weight.begin(), full.weight.end());
  std::printf("      %zu grid points x %d centers; level bands add up to the field within %.2g\n", grid::size(),
              centers.size(), band_gap);
  std::printf("      sum of basis values per grid point: %.3g to %.3g\n", *cover_lo, *cover_hi);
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

  // 6. Outputs.
  step.start(("outputs: maps and grid in " + o.out_dir).c_str());
  char title[96];
  std::snprintf(title, sizeof title, "FITTED FIELD, LEVELS 1-%d, %d CENTERS", levels, centers.size());
  write_png(o.out_dir + "/field.png", {title, full.field.data(), grid::NLON, grid::NLAT, -180.0, {}});
  for (const level_plan& p : plan) {
    std::vector<demo::lat_lon_deg> dots;
    for (int k = 0; k < centers.size(); ++k)
      if (centers.lev[k] == p.level) dots.push_back(centers.where[k]);
    write_png(o.out_dir + "/level-" + std::to_string(p.level) + ".png",
              {level_title(p), bands[p.level - 1].field.data(), grid::NLON, grid::NLAT, -180.0, dots});
  }
  if (obs.has_truth) {
    write_png(o.out_dir + "/true-field.png", {"TRUE FIELD", truth.data(), grid::NLON, grid::NLAT, -180.0, {}});
    write_png(o.out_dir + "/error.png",
              {"FITTED MINUS TRUE FIELD", error.data(), grid::NLON, grid::NLAT, -180.0, {}});
  }
  write_grid_csv(o.out_dir + "/grid.csv", g, full, bands, obs.has_truth ? &truth : nullptr);
  write_centers_csv(o.out_dir + "/centers.csv", centers, h, fit.coef);
  std::printf("      wrote %s/observations.csv (the input, as fitted)\n", o.out_dir.c_str());
  step.done();

  // Summary.
  std::printf("\nsummary\n");
  std::printf("  observations  %zu%s\n", obs.size(), obs.has_truth ? " (built-in)" : "");
  std::printf("  level  h        centers\n");
  for (const level_plan& p : plan) std::printf("  %5d  %-7g  %7d\n", p.level, p.h, p.centers);
  std::printf("  total           %7d\n", centers.size());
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
