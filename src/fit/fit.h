// Fitting matrices: the design matrix of center kernels at observations
// (plain and with a ridge block) and the kernel covariance between points.
#ifndef SPHKERN_FIT_FIT_H
#define SPHKERN_FIT_FIT_H

#include <cstdint>

#include "frame/view.h"

namespace sphkern::fit {

// Centers and observations in radians, with the centers' levels.
struct design_inputs {
  vector_view<const double> clat;       // p
  vector_view<const double> clon;       // p
  vector_view<const double> olat;       // q
  vector_view<const double> olon;       // q
  vector_view<const std::int32_t> lev;  // p
  vector_view<const double> h;          // m
  std::int32_t p;                       // centers
  std::int32_t q;                       // observations
  std::int32_t m;                       // levels
};

// The kernel block shared by the plain and the ridge design matrix: x(1, 1)
// set to 0, then per center i and observation j the cosine into cosw(i, j),
// the kernel into kern(i, j) when the center's level is in the table, and
// kern(i, j) copied into x(j, i).  Only x's leading dimension differs
// between the two callers.
void kernel_block(matrix_view<double> x, matrix_view<double> kern, matrix_view<double> cosw,
                  const design_inputs& in);

// x(q + i, i) = lambda for i = 1..p, when p >= 1 and q >= 0.
void ridge_diagonal(matrix_view<double> x, double lambda, std::int32_t p, std::int32_t q);

// The pairs i <= j of n points, n (n + 1) / 2, or 0 without points.  The
// count is widened first: n + 1 overflows an int at n = 2^31 - 1, and the
// product passes 2^31 from n = 65 536 on.
inline index_t point_pairs(std::int32_t n) {
  const index_t points = n > 0 ? n : 0;
  return points * (points + 1) / 2;
}

struct covariance_inputs {
  vector_view<const double> lat;        // n
  vector_view<const double> lon;        // n
  vector_view<const double> h;          // m
  vector_view<const std::int32_t> lev;  // n
  std::int32_t n;                       // points
  std::int32_t m;                       // levels
};

struct covariance_outputs {
  matrix_view<double> cv;
  matrix_view<double> cvu;
  matrix_view<double> cosw;
  matrix_view<double> kern;
  double* dfac;
  double* hrow;
  double* hscan;
};

void covariance(const covariance_outputs& out, const covariance_inputs& in);

}  // namespace sphkern::fit

#endif  // SPHKERN_FIT_FIT_H
