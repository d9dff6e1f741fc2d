#include "data.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace demo {
namespace {

// splitmix64 seeds xoshiro256**, a small, fast generator whose stream is
// the same on every platform, so the built-in data set is reproducible.
class random_stream {
 public:
  explicit random_stream(std::uint64_t seed) {
    for (std::uint64_t& s : state_) s = splitmix(seed);
  }
  // Uniform on [0, 1) from the top 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Standard normal by the Box-Muller transform.
  double normal() {
    const double u = 1.0 - uniform();  // in (0, 1], so the log is finite
    const double v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * PI * v);
  }

 private:
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  std::uint64_t state_[4];
};

struct unit_vector {
  double x, y, z;
};

unit_vector to_unit(double lat_deg, double lon_deg) {
  const double lat = lat_deg * RADIANS_PER_DEGREE, lon = lon_deg * RADIANS_PER_DEGREE;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// A Gaussian bump in the angle from its center, width in degrees.
double bump(const unit_vector& p, double lat_deg, double lon_deg, double width_deg) {
  const unit_vector c = to_unit(lat_deg, lon_deg);
  const double dot = std::fmax(-1.0, std::fmin(1.0, p.x * c.x + p.y * c.y + p.z * c.z));
  const double angle = std::acos(dot) / (width_deg * RADIANS_PER_DEGREE);
  return std::exp(-angle * angle);
}

void append(observations& obs, double lat_deg, double lon_deg, double value) {
  obs.lat_deg.push_back(lat_deg);
  obs.lon_deg.push_back(lon_deg);
  obs.lat_rad.push_back(lat_deg * RADIANS_PER_DEGREE);
  obs.lon_rad.push_back(lon_deg * RADIANS_PER_DEGREE);
  obs.value.push_back(value);
}

}  // namespace

double true_field(double lat_deg, double lon_deg) {
  const unit_vector p = to_unit(lat_deg, lon_deg);
  const double large_scale = 0.5 * p.z + 0.6 * p.x * p.y - 0.3 * (1.5 * p.z * p.z - 0.5);
  return large_scale + 1.0 * bump(p, 35.0, -100.0, 14.0) - 0.8 * bump(p, -20.0, 40.0, 10.0) +
         0.6 * bump(p, 55.0, 100.0, 7.0);
}

observations built_in_observations(int n, double sigma, std::uint64_t seed) {
  random_stream random(seed);
  observations obs;
  obs.has_truth = true;
  for (int k = 0; k < n; ++k) {
    // Uniform on the sphere: z = sin(lat) uniform on [-1, 1].
    const double z = 2.0 * random.uniform() - 1.0;
    const double lat = std::asin(z) / RADIANS_PER_DEGREE;
    const double lon = 360.0 * random.uniform() - 180.0;
    const double truth = true_field(lat, lon);
    append(obs, lat, lon, truth + sigma * random.normal());
    obs.truth.push_back(truth);
  }
  return obs;
}

bool read_observations_csv(const std::string& path, observations& obs, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  obs = observations{};
  std::string line;
  long line_number = 0, skipped = 0;
  while (std::getline(in, line)) {
    ++line_number;
    double v[3];
    const char* p = line.c_str();
    int got = 0;
    for (; got < 3; ++got) {
      while (*p == ' ' || *p == '\t' || (got > 0 && *p == ',')) ++p;
      char* end = nullptr;
      v[got] = std::strtod(p, &end);
      if (end == p) break;
      p = end;
    }
    if (got < 3 || !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      ++skipped;
      continue;
    }
    if (v[0] < -90.0 || v[0] > 90.0) {
      error = path + ":" + std::to_string(line_number) + ": latitude outside [-90, 90]";
      return false;
    }
    append(obs, v[0], v[1], v[2]);
  }
  if (obs.size() == 0) {
    error = path + ": no \"latitude, longitude, value\" lines found";
    return false;
  }
  if (skipped > 0) std::printf("      skipped %ld line(s) without three numbers (header or comments)\n", skipped);
  return true;
}

bool write_observations_csv(const std::string& path, const observations& obs, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = "cannot open " + path + " for writing: " + std::strerror(errno);
    return false;
  }
  std::fprintf(f, "lat_deg,lon_deg,value%s\n", obs.has_truth ? ",true_value" : "");
  for (std::size_t k = 0; k < obs.size(); ++k) {
    std::fprintf(f, "%.17g,%.17g,%.17g", obs.lat_deg[k], obs.lon_deg[k], obs.value[k]);
    if (obs.has_truth) std::fprintf(f, ",%.17g", obs.truth[k]);
    std::fputc('\n', f);
  }
  if (std::fclose(f) != 0) {
    error = "cannot finish writing " + path;
    return false;
  }
  return true;
}

}  // namespace demo
