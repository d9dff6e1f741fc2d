// The fit of docs/pipeline.md: the anomaly about the mean, reduced to the
// triangle R_aug by QR over blocks of observations, the ridge weight
// chosen by generalised cross-validation unless given.
#ifndef SPHKERN_DEMO_FIT_H
#define SPHKERN_DEMO_FIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"

namespace demo {

struct center_list {
  std::vector<double> lat_rad, lon_rad;
  std::vector<std::int32_t> lev;  // 1-based index into the h table
  int size() const { return static_cast<int>(lev.size()); }
};

struct fit_options {
  double lambda = -1.0;   // ridge weight; < 0: chosen by GCV
  double gram = 0.0;      // > 0: energy penalty gram * c'Kc, K from cov_
  bool by_level = false;  // the ridge by level (see divide_by_level)
};

struct fit_result {
  double mean = 0;                 // ybar (weighted), added back to every prediction
  std::vector<double> coef;        // one per center
  double lambda = 0;               // the ridge weight used
  bool by_gcv = false;             // chosen by GCV (else given)
  double s_max = 0;                // largest singular value of R (sqrt(max m) with gram)
  std::vector<double> curve_lambda, curve_gcv;  // the 61-point GCV curve
  double gcv = 0, edf = 0, rss = 0, sigma = 0;
  std::vector<double> fitted;      // at the observations, mean included
  double residual_rms = 0;         // sqrt(sum w (value - fitted)^2 / q)
  std::string method;
  double design_seconds = 0;       // ls_ calls
  double algebra_seconds = 0;      // QR merges, decomposition, GCV search, coefficients
};

// Throws std::runtime_error naming the LAPACK routine that failed.
// `solved`, when given, is the solve of these centers' R_aug done already
// (solve_ridge, by the level choice): neither the reduction nor the solve
// is repeated, only the fitted values are computed.
fit_result fit_field(const observations& obs, const center_list& centers, const std::vector<double>& h,
                     const fit_options& options, const fit_result* solved = nullptr);

// The (weighted) mean of the values, removed before the fit.
double weighted_mean(const observations& obs);

// R_aug of the anomaly about `mean`, (p + 1) x (p + 1), column-major.
std::vector<double> reduce_anomaly(const observations& obs, const center_list& centers,
                                   const std::vector<double>& h, double mean);

// The ridge solve (no energy penalty) of an R_aug of p centers and q
// observations: the ridge weight (given, or chosen by GCV when lambda < 0)
// and the GCV score, edf, RSS and coefficients there, and the GCV curve.
fit_result solve_ridge(const std::vector<double>& reduced, int p, int q, double lambda);

// solve_ridge's ridge weight, GCV score, edf and RSS (and the GCV curve)
// from the singular values of R and U'z alone: no coefficients.  The same
// numbers to rounding, at a fraction of the cost for many centers; the
// level choice scores the counts it tries this way.
fit_result score_ridge(const std::vector<double>& reduced, int p, int q, double lambda);

// The kernel covariance of the centers from cov_, p x p, column-major: the
// energy matrix K of the penalty G c'Kc.  Each entry depends only on its
// two centers and their levels' h, so the K of the first k centers is the
// leading k x k block of this one.
std::vector<double> energy_matrix(const center_list& centers, const std::vector<double>& h);

// The solve with the energy penalty of an R_aug of p centers and q
// observations, K their energy matrix (p x p) and gram > 0 its weight; as
// solve_ridge otherwise.
fit_result solve_energy(const std::vector<double>& reduced, const std::vector<double>& k, double gram, int p,
                        int q, double lambda);

// The ridge by level of the resolution from the data (docs/pipeline.md,
// "The ridge by level"): the penalty lambda^2 sum_j 4^(l_j - 1) c_j^2, each
// level's coefficients with half the prior standard deviation of the level
// before's.  With c = D^-1 c', D = diag(2^(l - 1)), it is the plain ridge of
// R D^-1 and D^-1 K D^-1 (powers of two: exact).  divide_by_level divides
// column j of the p x p part of a (p + 1) x (p + 1) R_aug by d_j (z and rho
// stay), divide_energy_by_level K's entries by d_i d_j, and
// coefficients_by_level the solve's coefficients by d_j again.
void divide_by_level(std::vector<double>& reduced, int p, const std::vector<std::int32_t>& lev);
void divide_energy_by_level(std::vector<double>& k, int p, const std::vector<std::int32_t>& lev);
void coefficients_by_level(fit_result& r, const std::vector<std::int32_t>& lev);

// Where the LAPACK routines the demo calls come from (the shared object
// that holds dgeqrf_), for the progress report.
std::string lapack_library();

}  // namespace demo

#endif  // SPHKERN_DEMO_FIT_H
