// The ridge fit on the reduced triangle.
//
// With X the q x p design matrix and y the values, the fit minimises
//   |y - ybar - X c|^2 + lambda^2 |c|^2 + G c'Kc.
// Everything it needs is in R_aug, the upper triangle of the QR
// factorisation of [X | y - ybar]:
//   R_aug = [ R  z  ]      R'R = X'X,  R'z = X'(y - ybar),
//           [ 0  rho]      rho^2 the least-squares residual.
// With observation weights w, W^(1/2) multiplies the rows and ybar is the
// weighted mean.  R_aug is built block by block of observations: the triangle so far is
// stacked on the next block's rows and factorised again, so the whole X is
// never held at once.  The block partition is fixed, so the bits do not
// depend on anything but the data.
#include "fit.h"

#include <dlfcn.h>
#include <sphkern.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lapack.h"

namespace demo {
namespace {

constexpr int BLOCK_ROWS = 4096;  // observations per design block

void check(int info, const char* routine) {
  if (info != 0) throw std::runtime_error(std::string(routine) + " failed, info = " + std::to_string(info));
}

class stopwatch {
 public:
  explicit stopwatch(double& total) : total_(total), t0_(std::chrono::steady_clock::now()) {}
  ~stopwatch() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }

 private:
  double& total_;
  std::chrono::steady_clock::time_point t0_;
};

// The design rows of observations j0 .. j0 + nb - 1: an nb x p matrix,
// column-major, written by ls_ into x.
struct design_blocks {
  const observations& obs;
  const center_list& centers;
  const std::vector<double>& h;
  std::vector<double> kern, cosw;

  void rows(int j0, int nb, std::vector<double>& x) {
    const std::int32_t p = centers.size(), q = nb, m = static_cast<std::int32_t>(h.size());
    const std::size_t cells = std::max<std::size_t>(1, static_cast<std::size_t>(p) * nb);
    x.assign(cells, 0.0);
    kern.resize(cells);
    cosw.resize(cells);
    ls_(x.data(), kern.data(), centers.lat_rad.data(), centers.lon_rad.data(), obs.lat_rad.data() + j0,
        obs.lon_rad.data() + j0, cosw.data(), centers.lev.data(), h.data(), &p, &q, &m);
  }
};

// R_aug, (p + 1) x (p + 1), column-major, zeros below the diagonal.
std::vector<double> reduced_triangle(design_blocks& design, double ybar, fit_result& r) {
  const int p = design.centers.size(), p1 = p + 1, q = static_cast<int>(design.obs.size());
  std::vector<double> t(static_cast<std::size_t>(p1) * p1, 0.0), x, stacked, tau(p1), work;
  for (int j0 = 0; j0 < q; j0 += BLOCK_ROWS) {
    const int nb = std::min(BLOCK_ROWS, q - j0);
    {
      stopwatch clock(r.design_seconds);
      design.rows(j0, nb, x);
    }
    stopwatch clock(r.algebra_seconds);
    // [T; X_b | y_b - ybar], (p1 + nb) x p1.
    const int rows = p1 + nb;
    stacked.assign(static_cast<std::size_t>(rows) * p1, 0.0);
    for (int i = 0; i < p1; ++i) {
      double* column = &stacked[static_cast<std::size_t>(i) * rows];
      std::copy(&t[static_cast<std::size_t>(i) * p1], &t[static_cast<std::size_t>(i) * p1] + i + 1, column);
      if (i < p) std::copy(&x[static_cast<std::size_t>(i) * nb], &x[static_cast<std::size_t>(i) * nb] + nb, column + p1);
      else
        for (int j = 0; j < nb; ++j) column[p1 + j] = design.obs.value[j0 + j] - ybar;
    }
    // Weighted rows: W^(1/2) [X_b | y_b - ybar].
    if (!design.obs.weight.empty())
      for (int j = 0; j < nb; ++j) {
        const double root = std::sqrt(design.obs.weight[j0 + j]);
        for (int i = 0; i < p1; ++i) stacked[p1 + j + static_cast<std::size_t>(i) * rows] *= root;
      }
    int lwork = -1, info = 0;
    double query = 0;
    dgeqrf_(&rows, &p1, stacked.data(), &rows, tau.data(), &query, &lwork, &info);
    check(info, "dgeqrf (workspace query)");
    lwork = std::max(1, static_cast<int>(query));
    work.resize(lwork);
    dgeqrf_(&rows, &p1, stacked.data(), &rows, tau.data(), work.data(), &lwork, &info);
    check(info, "dgeqrf");
    for (int i = 0; i < p1; ++i)
      for (int k = 0; k <= i; ++k) t[k + static_cast<std::size_t>(i) * p1] = stacked[k + static_cast<std::size_t>(i) * rows];
  }
  return t;
}

struct gcv_point {
  double gcv, rss, edf;
};

// GCV(lambda) = q RSS / (q - edf)^2; no degrees of freedom left counts as
// the worst value.
gcv_point gcv_of(int q, double rss, double edf) {
  const double left = q - edf;
  return {left > 0 ? q * rss / (left * left) : std::numeric_limits<double>::infinity(), rss, edf};
}

// The ridge path through the SVD R = U S V': with u = U'z,
//   edf = sum s^2 / (s^2 + lambda^2),
//   RSS = sum (lambda^2 / (s^2 + lambda^2))^2 u^2 + rho^2,
//   c   = V diag(s / (s^2 + lambda^2)) u.
struct svd_path {
  int p = 0, q = 0;
  std::vector<double> s, u, vt;  // singular values, U'z, V'
  double rho2 = 0;

  // `values_only`: the singular values and U'z alone (bidiagonalisation,
  // Q'z, then the bidiagonal's values with U_b' applied to Q'z), several
  // times cheaper than the whole SVD, for a GCV score; no coefficients.
  svd_path(const std::vector<double>& t, int p_, int q_, bool values_only = false)
      : p(p_), q(q_), s(p_), u(p_), vt(values_only ? 0 : static_cast<std::size_t>(p_) * p_) {
    const int p1 = p + 1;
    const double rho = t[p + static_cast<std::size_t>(p) * p1];
    rho2 = rho * rho;
    if (values_only) {
      singular_values(t);
      return;
    }
    std::vector<double> a(static_cast<std::size_t>(p) * p), um(a.size());
    for (int i = 0; i < p; ++i)
      std::copy(&t[static_cast<std::size_t>(i) * p1], &t[static_cast<std::size_t>(i) * p1] + p, &a[static_cast<std::size_t>(i) * p]);
    std::vector<int> iwork(8 * static_cast<std::size_t>(p));
    int lwork = -1, info = 0;
    double query = 0;
    dgesdd_("S", &p, &p, a.data(), &p, s.data(), um.data(), &p, vt.data(), &p, &query, &lwork, iwork.data(), &info, 1);
    check(info, "dgesdd (workspace query)");
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(lwork);
    dgesdd_("S", &p, &p, a.data(), &p, s.data(), um.data(), &p, vt.data(), &p, work.data(), &lwork, iwork.data(), &info, 1);
    check(info, "dgesdd");
    const int one = 1;
    const double plus = 1.0, zero = 0.0;
    dgemv_("T", &p, &p, &plus, um.data(), &p, &t[static_cast<std::size_t>(p) * p1], &one, &zero, u.data(), &one, 1);
  }
  void singular_values(const std::vector<double>& t) {
    if (p == 0) return;
    const int p1 = p + 1, one = 1, zero = 0;
    std::vector<double> a(static_cast<std::size_t>(p) * p), e(std::max(1, p - 1)), tauq(p), taup(p);
    for (int i = 0; i < p; ++i)
      std::copy(&t[static_cast<std::size_t>(i) * p1], &t[static_cast<std::size_t>(i) * p1] + p, &a[static_cast<std::size_t>(i) * p]);
    std::copy(&t[static_cast<std::size_t>(p) * p1], &t[static_cast<std::size_t>(p) * p1] + p, u.begin());
    int lwork = -1, info = 0;
    double query = 0, query2 = 0;
    dgebrd_(&p, &p, a.data(), &p, s.data(), e.data(), tauq.data(), taup.data(), &query, &lwork, &info);
    check(info, "dgebrd (workspace query)");
    dormbr_("Q", "L", "T", &p, &one, &p, a.data(), &p, tauq.data(), u.data(), &p, &query2, &lwork, &info, 1, 1, 1);
    check(info, "dormbr (workspace query)");
    lwork = std::max({4 * p, static_cast<int>(query), static_cast<int>(query2)});
    std::vector<double> work(lwork);
    dgebrd_(&p, &p, a.data(), &p, s.data(), e.data(), tauq.data(), taup.data(), work.data(), &lwork, &info);
    check(info, "dgebrd");
    dormbr_("Q", "L", "T", &p, &one, &p, a.data(), &p, tauq.data(), u.data(), &p, work.data(), &lwork, &info, 1, 1, 1);
    check(info, "dormbr");
    double unused = 0;
    dbdsqr_("U", &p, &zero, &zero, &one, s.data(), e.data(), &unused, &one, &unused, &one, u.data(), &p, work.data(),
            &info, 1);
    check(info, "dbdsqr");
  }
  double largest() const { return p > 0 ? s[0] : 0.0; }
  gcv_point at(double lambda) const {
    const double l2 = lambda * lambda;
    double rss = rho2, edf = 0;
    for (int i = 0; i < p; ++i) {
      const double d = s[i] * s[i] + l2;
      if (d == 0) {
        rss += u[i] * u[i];  // a null direction left unfitted
        continue;
      }
      const double shrink = l2 / d;
      rss += shrink * shrink * u[i] * u[i];
      edf += s[i] * s[i] / d;
    }
    return gcv_of(q, rss, edf);
  }
  std::vector<double> coefficients(double lambda) const {
    std::vector<double> w(p, 0.0), c(p);
    for (int i = 0; i < p; ++i) {
      const double d = s[i] * s[i] + lambda * lambda;
      if (d > 0) w[i] = s[i] / d * u[i];
    }
    const int one = 1;
    const double plus = 1.0, zero = 0.0;
    dgemv_("T", &p, &p, &plus, vt.data(), &p, w.data(), &one, &zero, c.data(), &one, 1);
    return c;
  }
};

// With the energy penalty: R'R + G K = Q diag(m) Q'.  With B = R Q and
// b = B'z,
//   c(lambda) = Q (diag(m) + lambda^2)^-1 b,
//   edf = sum |B_i|^2 / (m_i + lambda^2),
//   RSS = |z - R c|^2 + rho^2 = |z - B (diag(m) + lambda^2)^-1 b|^2 + rho^2.
struct eigen_path {
  int p = 0, q = 0;
  std::vector<double> m, qm, b, rq, bnorm2, z;
  double rho2 = 0;

  eigen_path(const std::vector<double>& t, const std::vector<double>& k, double gram, int p_, int q_)
      : p(p_), q(q_), m(p_), qm(static_cast<std::size_t>(p_) * p_, 0.0), b(p_), bnorm2(p_), z(p_) {
    const int p1 = p + 1;
    std::vector<double> r(static_cast<std::size_t>(p) * p);
    for (int i = 0; i < p; ++i)
      std::copy(&t[static_cast<std::size_t>(i) * p1], &t[static_cast<std::size_t>(i) * p1] + p, &r[static_cast<std::size_t>(i) * p]);
    std::copy(&t[static_cast<std::size_t>(p) * p1], &t[static_cast<std::size_t>(p) * p1] + p, z.begin());
    const double rho = t[p + static_cast<std::size_t>(p) * p1];
    rho2 = rho * rho;
    const double plus = 1.0, zero = 0.0;
    dsyrk_("U", "T", &p, &p, &plus, r.data(), &p, &zero, qm.data(), &p, 1, 1);
    for (std::size_t e = 0; e < qm.size(); ++e) qm[e] += gram * k[e];
    int lwork = -1, liwork = -1, info = 0, iquery = 0;
    double query = 0;
    dsyevd_("V", "U", &p, qm.data(), &p, m.data(), &query, &lwork, &iquery, &liwork, &info, 1, 1);
    check(info, "dsyevd (workspace query)");
    lwork = std::max(1, static_cast<int>(query));
    liwork = std::max(1, iquery);
    std::vector<double> work(lwork);
    std::vector<int> iwork(liwork);
    dsyevd_("V", "U", &p, qm.data(), &p, m.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
    check(info, "dsyevd");
    rq = qm;
    dtrmm_("L", "U", "N", "N", &p, &p, &plus, r.data(), &p, rq.data(), &p, 1, 1, 1, 1);
    const int one = 1;
    dgemv_("T", &p, &p, &plus, rq.data(), &p, z.data(), &one, &zero, b.data(), &one, 1);
    for (int i = 0; i < p; ++i) {
      double sum = 0;
      for (int j = 0; j < p; ++j) sum += rq[j + static_cast<std::size_t>(i) * p] * rq[j + static_cast<std::size_t>(i) * p];
      bnorm2[i] = sum;
    }
  }
  double largest() const { return p > 0 ? std::sqrt(std::max(0.0, m[p - 1])) : 0.0; }
  std::vector<double> rotated(double lambda) const {
    std::vector<double> w(p);
    for (int i = 0; i < p; ++i) {
      const double d = m[i] + lambda * lambda;
      w[i] = d > 0 ? b[i] / d : 0.0;
    }
    return w;
  }
  gcv_point at(double lambda) const {
    const std::vector<double> w = rotated(lambda);
    std::vector<double> residual(z);
    const int one = 1;
    const double plus = 1.0, minus = -1.0;
    dgemv_("N", &p, &p, &minus, rq.data(), &p, w.data(), &one, &plus, residual.data(), &one, 1);
    double rss = rho2, edf = 0;
    for (int i = 0; i < p; ++i) {
      rss += residual[i] * residual[i];
      const double d = m[i] + lambda * lambda;
      if (d > 0) edf += bnorm2[i] / d;
    }
    return gcv_of(q, rss, edf);
  }
  std::vector<double> coefficients(double lambda) const {
    const std::vector<double> w = rotated(lambda);
    std::vector<double> c(p);
    const int one = 1;
    const double plus = 1.0, zero = 0.0;
    dgemv_("N", &p, &p, &plus, qm.data(), &p, w.data(), &one, &zero, c.data(), &one, 1);
    return c;
  }
};

// The 61 values s_max 10^t, t = -6, -5.9, ..., 0, then a golden-section
// search on t between the neighbours of the best of them, to a width of
// 1e-6.
template <class path>
double choose_lambda(const path& fit, fit_result& r) {
  const double s_max = r.s_max > 0 ? r.s_max : 1.0;  // an all-zero R: any scale will do
  auto lambda_at = [&](double t) { return s_max * std::pow(10.0, t); };
  auto gcv_at = [&](double t) { return fit.at(lambda_at(t)).gcv; };
  int best = 0;
  for (int k = 0; k <= 60; ++k) {
    const double t = (k - 60) / 10.0;  // the nearest double to -6 + k/10
    r.curve_lambda.push_back(lambda_at(t));
    r.curve_gcv.push_back(gcv_at(t));
    if (r.curve_gcv[k] < r.curve_gcv[best]) best = k;
  }
  double a = (std::max(0, best - 1) - 60) / 10.0, b = (std::min(60, best + 1) - 60) / 10.0;
  const double shrink = (std::sqrt(5.0) - 1.0) / 2.0;
  double x1 = b - shrink * (b - a), x2 = a + shrink * (b - a);
  double f1 = gcv_at(x1), f2 = gcv_at(x2);
  while (b - a > 1e-6) {
    if (f1 <= f2) {
      b = x2, x2 = x1, f2 = f1;
      x1 = b - shrink * (b - a);
      f1 = gcv_at(x1);
    } else {
      a = x1, x1 = x2, f1 = f2;
      x2 = a + shrink * (b - a);
      f2 = gcv_at(x2);
    }
  }
  // Never worse than the best grid point: the curve may be flat or kinked
  // there, and a search in a flat stretch can end anywhere in it.
  const double t = 0.5 * (a + b);
  return gcv_at(t) > r.curve_gcv[best] ? r.curve_lambda[best] : lambda_at(t);
}

template <class path>
void solve(const path& fit, const fit_options& o, fit_result& r) {
  r.s_max = fit.largest();
  r.by_gcv = o.lambda < 0;
  r.lambda = r.by_gcv ? choose_lambda(fit, r) : o.lambda;
  const gcv_point g = fit.at(r.lambda);
  r.gcv = g.gcv, r.rss = g.rss, r.edf = g.edf;
  r.coef = fit.coefficients(r.lambda);
}

}  // namespace

double weighted_mean(const observations& obs) {
  const bool weighted = !obs.weight.empty();
  double sum = 0, weights = 0;
  for (std::size_t j = 0; j < obs.size(); ++j) {
    const double w = weighted ? obs.weight[j] : 1.0;
    sum += w * obs.value[j];
    weights += w;
  }
  return sum / weights;
}

std::vector<double> reduce_anomaly(const observations& obs, const center_list& centers,
                                   const std::vector<double>& h, double mean) {
  fit_result clocks;
  design_blocks design{obs, centers, h, {}, {}};
  return reduced_triangle(design, mean, clocks);
}

fit_result solve_ridge(const std::vector<double>& reduced, int p, int q, double lambda) {
  fit_result r;
  stopwatch clock(r.algebra_seconds);
  r.method = "QR of blocks to R_aug, SVD of R (dgesdd)";
  solve(svd_path(reduced, p, q), fit_options{lambda, 0.0}, r);
  return r;
}

std::vector<double> energy_matrix(const center_list& centers, const std::vector<double>& h) {
  const std::int32_t n = centers.size(), m = static_cast<std::int32_t>(h.size());
  const std::size_t cells = std::max<std::size_t>(1, static_cast<std::size_t>(n) * n);
  std::vector<double> cv(cells), cvu(cells), ccos(cells), ckern(cells);
  double dfac = 0, hrow = 0, hscan = 0;
  cov_(cv.data(), cvu.data(), ccos.data(), &dfac, ckern.data(), centers.lat_rad.data(), centers.lon_rad.data(),
       h.data(), &hrow, &hscan, centers.lev.data(), &n, &m);
  cv.resize(static_cast<std::size_t>(n) * n);
  return cv;
}

fit_result solve_energy(const std::vector<double>& reduced, const std::vector<double>& k, double gram, int p,
                        int q, double lambda) {
  fit_result r;
  stopwatch clock(r.algebra_seconds);
  r.method = "QR of blocks to R_aug, eigendecomposition of R'R + G K (dsyevd), K from cov_";
  solve(eigen_path(reduced, k, gram, p, q), fit_options{lambda, gram}, r);
  return r;
}

fit_result score_ridge(const std::vector<double>& reduced, int p, int q, double lambda) {
  fit_result r;
  stopwatch clock(r.algebra_seconds);
  r.method = "QR of blocks to R_aug, singular values of R (dgebrd, dbdsqr)";
  const svd_path path(reduced, p, q, true);
  r.s_max = path.largest();
  r.by_gcv = lambda < 0;
  r.lambda = r.by_gcv ? choose_lambda(path, r) : lambda;
  const gcv_point g = path.at(r.lambda);
  r.gcv = g.gcv, r.rss = g.rss, r.edf = g.edf;
  return r;
}

void divide_by_level(std::vector<double>& reduced, int p, const std::vector<std::int32_t>& lev) {
  const std::size_t n = static_cast<std::size_t>(p) + 1;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i <= j; ++i) reduced[i + j * n] = std::ldexp(reduced[i + j * n], 1 - lev[j]);
}

void divide_energy_by_level(std::vector<double>& k, int p, const std::vector<std::int32_t>& lev) {
  const std::size_t n = static_cast<std::size_t>(p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < p; ++i) k[i + j * n] = std::ldexp(k[i + j * n], 2 - lev[i] - lev[j]);
}

void coefficients_by_level(fit_result& r, const std::vector<std::int32_t>& lev) {
  for (std::size_t j = 0; j < r.coef.size(); ++j) r.coef[j] = std::ldexp(r.coef[j], 1 - lev[j]);
}

fit_result fit_field(const observations& obs, const center_list& centers, const std::vector<double>& h,
                     const fit_options& o, const fit_result* solved) {
  fit_result r = solved ? *solved : fit_result{};
  const int p = centers.size(), q = static_cast<int>(obs.size());
  // The mean, removed before the fit and added back: the ridge pulls the
  // field towards it, not towards 0, so an offset of the units (kelvin for
  // Celsius) changes nothing but the mean.
  const bool weighted = !obs.weight.empty();
  r.mean = weighted_mean(obs);

  design_blocks design{obs, centers, h, {}, {}};
  if (!solved) {
    std::vector<double> t = reduced_triangle(design, r.mean, r);
    stopwatch clock(r.algebra_seconds);
    if (o.by_level) divide_by_level(t, p, centers.lev);
    if (o.gram > 0.0) {
      r.method = "QR of blocks to R_aug, eigendecomposition of R'R + G K (dsyevd), K from cov_";
      std::vector<double> k = energy_matrix(centers, h);
      if (o.by_level) divide_energy_by_level(k, p, centers.lev);
      solve(eigen_path(t, k, o.gram, p, q), o, r);
    } else {
      r.method = "QR of blocks to R_aug, SVD of R (dgesdd)";
      solve(svd_path(t, p, q), o, r);
    }
    if (o.by_level) coefficients_by_level(r, centers.lev);
  }
  r.sigma = q > r.edf ? std::sqrt(r.rss / (q - r.edf)) : std::numeric_limits<double>::quiet_NaN();

  // The fitted values, block by block again: ybar + X c.
  r.fitted.assign(obs.size(), r.mean);
  std::vector<double> x;
  double ss = 0;
  for (int j0 = 0; j0 < q; j0 += BLOCK_ROWS) {
    const int nb = std::min(BLOCK_ROWS, q - j0), one = 1;
    const double plus = 1.0;
    design.rows(j0, nb, x);
    dgemv_("N", &nb, &p, &plus, x.data(), &nb, r.coef.data(), &one, &plus, r.fitted.data() + j0, &one, 1);
  }
  for (int j = 0; j < q; ++j)
    ss += (weighted ? obs.weight[j] : 1.0) * (obs.value[j] - r.fitted[j]) * (obs.value[j] - r.fitted[j]);
  r.residual_rms = std::sqrt(ss / q);
  return r;
}

std::string lapack_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&dgeqrf_), &info) != 0 && info.dli_fname) return info.dli_fname;
  return "(unknown)";
}

}  // namespace demo
