// Observations for the demo: the built-in data set (a known smooth field
// sampled at seeded random points, plus noise) or a CSV file.
#ifndef SPHKERN_DEMO_DATA_H
#define SPHKERN_DEMO_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

constexpr double PI = 3.14159265358979323846;
constexpr double RADIANS_PER_DEGREE = PI / 180.0;

struct observations {
  std::vector<double> lat_deg, lon_deg;  // as given, degrees
  std::vector<double> lat_rad, lon_rad;  // the same in radians, for the fitting routines
  std::vector<double> value;             // observed value
  bool has_truth = false;                // true for the built-in data set
  std::vector<double> truth;             // the noise-free field, built-in data only

  std::size_t size() const { return value.size(); }
};

// The built-in field: a few large-scale terms and three localized bumps
// of different widths, so that every level has something to resolve.
double true_field(double lat_deg, double lon_deg);

// n points uniformly distributed on the sphere (seeded), observed with
// Gaussian noise of standard deviation sigma.
observations built_in_observations(int n, double sigma, std::uint64_t seed);

// Reads "latitude, longitude, value" lines in degrees; lines that do not
// start with three numbers (a header, comments) are skipped.
bool read_observations_csv(const std::string& path, observations& obs, std::string& error);

bool write_observations_csv(const std::string& path, const observations& obs, std::string& error);

}  // namespace demo

#endif  // SPHKERN_DEMO_DATA_H
