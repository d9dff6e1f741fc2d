// Observations for the demo: the built-in data set (a known smooth field
// sampled at seeded random points, plus noise) or a CSV file.
#ifndef SPHKERN_DEMO_DATA_H
#define SPHKERN_DEMO_DATA_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace demo {

constexpr double PI = 3.14159265358979323846;
constexpr double RADIANS_PER_DEGREE = PI / 180.0;

struct observations {
  std::vector<double> lat_deg, lon_deg;  // degrees, longitudes wrapped into [-180, 180]
  std::vector<double> lat_rad, lon_rad;  // the same in radians, for the fitting routines
  std::vector<double> value;             // observed value
  std::vector<double> weight;            // w_j > 0, one per observation; empty: all 1
  std::vector<long> line;                // the file line of each observation (0: built in)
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

// How to read a CSV file.
struct csv_options {
  // Which columns hold latitude, longitude and value, and optionally the
  // observations' weights: names from the header or 1-based positions,
  // comma separated ("lat,lon,temp", "2,3,5" or "lat,lon,temp,w").  Empty: taken from the header's names, or the three columns
  // of a three-column file.
  std::string columns;
  // With use_missing, rows whose latitude, longitude or value field
  // equals this text, or this number, are dropped and counted ("" drops
  // rows with an empty field).
  bool use_missing = false;
  std::string missing;
};

// What reading found, besides the observations, for the progress report.
struct csv_report {
  bool header = false;
  std::string used[4];                 // "name (column k)" of latitude, longitude, value, weight
  std::vector<std::string> unused;     // columns present but not fitted
  long missing_rows = 0;               // rows dropped for the sentinel
  long comment_lines = 0;              // lines starting with '#'
  long wrapped_longitudes = 0;         // longitudes outside [-180, 180], wrapped
};

// Reads comma-separated values, in degrees.  Every field that is used must
// be a plain decimal number (no hexadecimal, no NaN or infinity, nothing
// after the number); anything else is an error naming the line and the
// text.  Only the first line may be a header, and only when none of its
// fields is a number.  Blank lines and lines starting with '#' are skipped.
bool read_observations_csv(const std::string& path, const csv_options& how, observations& obs,
                           csv_report& report, std::string& error);

// Parses text as a plain decimal number: optional sign, digits with an
// optional decimal point, optional exponent, nothing else, finite.
bool parse_decimal(const std::string& text, double& value);

// Writes `path` by way of a temporary file in the same folder renamed into
// place, so that a reader never sees half a file: `write` puts the content
// into the open temporary file and says whether all of it went out.
bool write_atomically(const std::string& path, const std::function<bool(FILE*)>& write,
                      std::string& error);

// write_atomically of a text.
bool write_file_atomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace demo

#endif  // SPHKERN_DEMO_DATA_H
