// The level kernel and the level lookup shared by the fitting and field
// routines.
//
//   sbfker(h, t) = (1 - h)^3 / (1 - 2 h t + h^2)^(3/2)
//
// evaluated as
//   a    = 1 - h
//   base = (1 - (h + h) * t) + h * h
//   k    = ((a * a) * a) / pow(base, 1.5)
// Each parenthesis is one rounding; the order is part of the result.
#ifndef SPHKERN_GEOMETRY_KERNEL_H
#define SPHKERN_GEOMETRY_KERNEL_H

#include <cstdint>

#include "geometry/power.h"

namespace sphkern::geometry {

// The level kernel at one parameter h, with the parts that do not depend on
// the cosine formed once.  Forming them once gives the same bits as forming
// them per pair: each is a function of h alone.
class level_kernel {
 public:
  explicit level_kernel(double h)
      : numerator_(cube_of_one_minus(h)), two_h_(h + h), h_squared_(h * h) {}
  // The kernel at parameter 0 (the constant 1), so that kernels can fill
  // fixed-size arrays.
  level_kernel() : level_kernel(0.0) {}

  // The power's argument, 1 - 2 h t + h^2, grouped as (1 - (h + h) t) + h h.
  double base(double t) const { return (1.0 - two_h_ * t) + h_squared_; }

  // The kernel from the already computed pow(base(t), 1.5).
  double from_power(double power) const { return numerator_ / power; }

  double operator()(double t) const { return from_power(pow_three_halves(base(t))); }

 private:
  static double cube_of_one_minus(double h) {
    const double a = 1.0 - h;
    return (a * a) * a;
  }

  double numerator_;
  double two_h_;
  double h_squared_;
};

inline double sbfker(double h, double t) { return level_kernel(h)(t); }

// Level lookup: a level selects h(level) only when it names an entry of the
// m-entry table.  Scanning k = 1..m for k == level selects the same entry,
// so a range check replaces the scan.
constexpr bool level_in_table(std::int32_t level, std::int32_t m) {
  return level >= 1 && level <= m;
}

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_KERNEL_H
