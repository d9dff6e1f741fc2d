/*
 * Computes the cosine of the angle between two points on a sphere, from radians or from degrees,
 * and a kernel of that cosine.
 */
#include <math.h>

#include "reference.h"

namespace sphkern_ref {

double cosang(double lat_a, double lon_a, double lat_b, double lon_b) {
  double s = sin(lat_b) * sin(lat_a);
  double c = (cos(lat_b) * cos(lat_a)) * cos(lon_a - lon_b);
  return s + c;
}

double cosangd(double lat_a, double lon_a, double lat_b, double lon_b) {
  double colat_a = ((90.0 - lat_a) * PI_S) / 180.0;
  double colat_b = ((90.0 - lat_b) * PI_S) / 180.0;
  double lonr_a = (lon_a * PI_S) / 180.0;
  double lonr_b = (lon_b * PI_S) / 180.0;
  double c = cos(colat_b) * cos(colat_a);
  double s = (sin(colat_b) * sin(colat_a)) * cos(lonr_b - lonr_a);
  return c + s;
}

// At t = 1 the base is (1 - h)^2: h = 0.5 gives 0.125 / 0.25^1.5 = 1.
double sbfker(double h, double t) {
  double a = 1.0 - h;
  double base = (1.0 - (h + h) * t) + h * h;
  return ((a * a) * a) / pow(base, 1.5);
}

}  // namespace sphkern_ref
