/*
 * Produces the demo's observations, either by sampling a closed-form field at seeded random points
 * with added noise, or by reading a CSV file. Both routes put coordinates and values into parallel
 * arrays through one shared helper, then push the source line themselves, plus the truth or the
 * weights. The CSV route splits and trims each line, lets the first content line settle the column
 * roles, and then checks each row against them. Failures come back as false with a message in the
 * caller's error string. Separate from all this, text output goes to a temporary file that is
 * renamed over the target.
 */
#include "data.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sys/stat.h>

namespace demo {
namespace {

// splitmix64 seeds xoshiro256**, a small, fast generator whose stream is
// the same on every platform, so the built-in data set is reproducible.
class random_stream {
 public:
  // The seed is a by-value copy that each splitmix call advances, so the four words come from four
  // different counter values. The mixing is one-to-one, so at most one word can be zero. That
  // matters because an all-zero state would make next() return zero forever.
  explicit random_stream(std::uint64_t seed) {
    for (std::uint64_t& s : state_) s = splitmix(seed);
  }
  // Uniform on [0, 1) from the top 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Standard normal by the Box-Muller transform.
  double normal() {
    const double u = 1.0 - uniform();  // in (0, 1], so the log is finite
    // Two separate statements fix which draw becomes u and which v; inside one expression the
    // order could vary by compiler. Each call uses exactly two draws. The smallest u is 2^-53,
    // which bounds the result at about 8.57 in magnitude.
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
  // k must lie in 1 to 63: with k = 0 the right shift would be by 64, which is undefined. The
  // calls here use 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    // The result and t are both taken from the old state, before the xors below change it.
    // Reordering these lines would give a different stream and so a different built-in data set.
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

// Axes: x points to latitude 0, longitude 0, y to latitude 0, longitude 90, and z to the north
// pole. Dot products of two such vectors give the cosine of the angle between the points.
unit_vector to_unit(double lat_deg, double lon_deg) {
  const double lat = lat_deg * RADIANS_PER_DEGREE, lon = lon_deg * RADIANS_PER_DEGREE;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// A Gaussian bump in the angle from its center, width in degrees.
double bump(const unit_vector& p, double lat_deg, double lon_deg, double width_deg) {
  const unit_vector c = to_unit(lat_deg, lon_deg);
  // Rounding can push the dot product of two unit vectors just past 1, where acos would return
  // NaN, so it is clamped first.
  const double dot = std::fmax(-1.0, std::fmin(1.0, p.x * c.x + p.y * c.y + p.z * c.z));
  const double angle = std::acos(dot) / (width_deg * RADIANS_PER_DEGREE);
  // The angle is already in units of the width, so the bump is 1 at its center and exp(-1), about
  // 0.37, one width away.
  return std::exp(-angle * angle);
}

// Fills the five arrays that both sources share and keeps degrees and radians in step. The caller
// must push line, and truth or weight where they apply, once per call, or the indices stop
// matching.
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
  // Smooth terms of degree 1 and 2 in the coordinates. At the north pole (p.z = 1, the others
  // about 0) they give 0.5 + 0 - 0.3 = 0.2.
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
    // Lies in [-180, 180), so no wrapping is needed before it is stored.
    const double lon = 360.0 * random.uniform() - 180.0;
    const double truth = true_field(lat, lon);
    // The noise is drawn even when sigma is 0, so a given seed yields the same points and truth
    // whatever sigma is. Each point takes four draws: one for z, one for longitude and two for the
    // noise.
    append(obs, lat, lon, truth + sigma * random.normal());
    obs.line.push_back(0);
    obs.truth.push_back(truth);
  }
  return obs;
}

namespace {

std::string trim(const std::string& s) {
  // The carriage return is included so that files with CRLF line ends read like those with plain
  // LF, since getline removes just the LF.
  const char* space = " \t\r";
  const std::size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(space);
  return s.substr(a, b - a + 1);
}

// A header name without surrounding quotes, lower case, for matching.
std::string name_key(std::string s) {
  s = trim(s);
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Returns one more field than there are commas, keeping empty ones: "1,,3" gives "1", "" and "3",
// "1,2," ends in an empty field, and an empty line gives one empty field.
std::vector<std::string> split_commas(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

bool is_one_of(const std::string& key, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (key == n) return true;
  return false;
}

// "name" (column k), or (column k) without a header; k 1-based.
std::string describe_column(bool header, const std::string& name, int index) {
  std::string text;
  if (header) {
    text += '"';
    text += name;
    text += "\" ";
  }
  text += "(column ";
  text += std::to_string(index + 1);
  text += ')';
  return text;
}

std::string where(const std::string& path, long line) { return path + ":" + std::to_string(line) + ": "; }

// The order is shared by columns[], report.used[] and the parsed v[]: index 0 is latitude, 1
// longitude, 2 value and 3 weight.
const char* const ROLE[4] = {"latitude", "longitude", "value", "weight"};

// The column (0-based) of each of latitude, longitude, value and weight
// (-1: none), from --columns, from the header's names, or by position in a
// three-column file.  Weights are only ever taken from --columns.
bool choose_columns(const std::string& path, const csv_options& how, const std::vector<std::string>& names,
                    bool header, int columns[4], std::string& error) {
  const int count = static_cast<int>(names.size());
  // Set before any return, because the caller decides between three and four roles by testing this
  // entry.
  columns[3] = -1;
  if (!how.columns.empty()) {
    const std::vector<std::string> asked = split_commas(how.columns);
    if (asked.size() != 3 && asked.size() != 4) {
      error = "--columns wants latitude, longitude, value and optionally weight columns, got \"" + how.columns +
              "\"";
      return false;
    }
    for (int r = 0; r < static_cast<int>(asked.size()); ++r) {
      columns[r] = -1;
      double position = 0;
      // An entry that parses as a number is taken as a position even if a header name has the same
      // text. "2" and "2.0" both select index 1; "2.5", "0" or anything above the column count is
      // refused.
      if (parse_decimal(asked[r], position)) {
        if (position != std::floor(position) || position < 1 || position > count) {
          error = std::string("--columns: ") + ROLE[r] + " column " + asked[r] + " is not a column of " + path +
                  " (1 to " + std::to_string(count) + ")";
          return false;
        }
        columns[r] = static_cast<int>(position) - 1;
        continue;
      }
      // Without a header the names are data fields, so they are not matched. Both sides go through
      // name_key, making case and outer quotes irrelevant; if a name occurs twice, the last column
      // wins.
      for (int k = 0; k < count && header; ++k)
        if (name_key(names[k]) == name_key(asked[r])) columns[r] = k;
      if (columns[r] < 0) {
        error = "--columns: no column named \"" + asked[r] + "\" in " + path +
                (header ? "" : " (it has no header line; give positions)");
        return false;
      }
    }
    return true;
  }
  if (header) {
    columns[0] = columns[1] = columns[2] = -1;
    for (int k = 0; k < count; ++k) {
      const std::string key = name_key(names[k]);
      // The tests for a role still being unset make the first matching column win, so a later
      // "latitude" does not replace an earlier "lat".
      if (columns[0] < 0 && is_one_of(key, {"lat", "latitude", "lat_deg", "latitude_deg"})) columns[0] = k;
      else if (columns[1] < 0 && is_one_of(key, {"lon", "long", "lng", "longitude", "lon_deg", "longitude_deg"}))
        columns[1] = k;
      else if (columns[2] < 0 && is_one_of(key, {"value", "val", "values", "y"})) columns[2] = k;
    }
    if (columns[0] >= 0 && columns[1] >= 0 && columns[2] < 0) {
      // The one column left over is the value; with more left, ask.
      std::vector<int> rest;
      for (int k = 0; k < count; ++k)
        if (k != columns[0] && k != columns[1]) rest.push_back(k);
      // For "lat,lon,temp" just index 2 is left and becomes the value. For "lat,lon,temp,depth"
      // two are left, so the choice fails and the message below lists the columns.
      if (rest.size() == 1) columns[2] = rest[0];
    }
    if (columns[0] >= 0 && columns[1] >= 0 && columns[2] >= 0) return true;
    // Position is used only if none of the three names was recognised. A header such as
    // "lat,foo,bar" is refused, since a partial match makes guessing the rest by order unreliable.
    if (count == 3 && columns[0] < 0 && columns[1] < 0 && columns[2] < 0) {
      columns[0] = 0, columns[1] = 1, columns[2] = 2;  // unknown names: by position
      return true;
    }
  } else if (count == 3) {
    columns[0] = 0, columns[1] = 1, columns[2] = 2;
    return true;
  }
  std::string list;
  for (int k = 0; k < count; ++k) list += (k ? ", " : "") + (header ? names[k] : "column " + std::to_string(k + 1));
  error = path + " has " + std::to_string(count) + " columns (" + list +
          "); say which hold latitude, longitude and value with --columns, e.g. --columns " +
          (header ? "lat,lon,value" : "1,2,3");
  return false;
}

}  // namespace

bool parse_decimal(const std::string& text, double& value) {
  // Checked by hand first: strtod alone would also take "0x10", "nan",
  // "inf" and leading blanks, and stop quietly at "5abc".
  std::size_t k = 0;
  const std::size_t n = text.size();
  if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+" do
  // not.
  std::size_t digits = 0;
  while (k < n && std::isdigit(static_cast<unsigned char>(text[k]))) ++k, ++digits;
  if (k < n && text[k] == '.') {
    ++k;
    while (k < n && std::isdigit(static_cast<unsigned char>(text[k]))) ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < n && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    std::size_t exponent_digits = 0;
    while (k < n && std::isdigit(static_cast<unsigned char>(text[k]))) ++k, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  if (k != n) return false;
  value = std::strtod(text.c_str(), nullptr);
  // Well-formed text can still overflow: "1e999" becomes infinity and is refused here. value has
  // been written by then, so callers must go by the return value.
  return std::isfinite(value);
}

bool read_observations_csv(const std::string& path, const csv_options& how, observations& obs, csv_report& report,
                           std::string& error) {
  // A folder opens as a stream on Linux and then reads as empty: say what it is.
  struct stat info{};
  // A failed stat is not reported here; a path that does not exist falls through to the open
  // below, which gives the message.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = path + " is a folder, not a CSV file of observations";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The outputs are cleared only once the file is open, so an earlier failure leaves the caller's
  // data alone. A failure further down can leave them partly filled.
  obs = observations{};
  report = csv_report{};
  double missing_number = 0;
  // A numeric marker is also compared by value, so "-999" matches a field written "-999.0". A
  // marker such as "NA" is matched as text alone.
  const bool missing_is_number = how.use_missing && parse_decimal(how.missing, missing_number);
  std::string line;
  long line_number = 0;
  bool first = true;
  std::size_t field_count = 0;
  int columns[4] = {0, 1, 2, -1};
  int roles = 3;  // 4 with weights
  while (std::getline(in, line)) {
    ++line_number;
    const std::string content = trim(line);
    if (content.empty()) continue;
    if (content[0] == '#') {
      ++report.comment_lines;
      continue;
    }
    const std::vector<std::string> fields = split_commas(content);
    if (first) {
      first = false;
      field_count = fields.size();
      // Other separators: say what the file should look like rather than
      // read one long field per line.
      for (const char* sep : {";", "\t"})
        if (content.find(sep) != std::string::npos && (fields.size() == 1 || sep[0] == ';')) {
          error = where(path, line_number) + "fields are separated by " +
                  (sep[0] == ';' ? std::string("semicolons") : std::string("tabs")) +
                  "; the demo reads comma-separated values with a decimal point, e.g. \"48.2,16.4,12.5\"";
          return false;
        }
      if (fields.size() == 1 && content.find(' ') != std::string::npos) {
        error = where(path, line_number) + "fields are separated by spaces; the demo reads comma-separated values, "
                "e.g. \"48.2,16.4,12.5\"";
        return false;
      }
      // A single numeric field makes the first content line data. In that case it is not skipped
      // but falls through to the row checks below.
      bool any_number = false;
      double v = 0;
      for (const std::string& f : fields) any_number = any_number || parse_decimal(f, v);
      report.header = !any_number;
      if (!choose_columns(path, how, fields, report.header, columns, error)) return false;
      roles = columns[3] >= 0 ? 4 : 3;
      for (int r = 0; r < roles; ++r)
        report.used[r] = describe_column(report.header, fields[columns[r]], columns[r]);
      for (std::size_t k = 0; k < fields.size(); ++k)
        if (std::find(columns, columns + roles, static_cast<int>(k)) == columns + roles)
          report.unused.push_back(describe_column(report.header, fields[k], static_cast<int>(k)));
      if (report.header) continue;
    }
    if (fields.size() != field_count) {
      error = where(path, line_number) + std::to_string(fields.size()) + " fields, but the first line has " +
              std::to_string(field_count);
      return false;
    }
    // The weight defaults to 1, so without a weight column the positivity test below passes and
    // columns[3], then -1, is never used as an index.
    double v[4] = {0, 0, 0, 1};
    bool is_missing = false;
    for (int r = 0; r < roles; ++r) {
      const std::string& text = fields[columns[r]];
      // This must come before parse_decimal, which would reject a marker such as "NA" as an error.
      // The loop goes on after a match, so a malformed field later in the same row is still
      // reported.
      if (how.use_missing && text == how.missing) {
        is_missing = true;
        continue;
      }
      if (!parse_decimal(text, v[r])) {
        error = where(path, line_number) + ROLE[r] + " \"" + text + "\" is not a decimal number" +
                (text.empty() ? " (an empty field; --missing \"\" drops such rows)" : "");
        return false;
      }
      if (missing_is_number && v[r] == missing_number) is_missing = true;
    }
    // Rows are dropped before the range checks; otherwise a marker of -999 in the latitude column
    // would stop the read as out of range.
    if (is_missing) {
      ++report.missing_rows;
      continue;
    }
    if (v[0] < -90.0 || v[0] > 90.0) {
      error = where(path, line_number) + "latitude " + fields[columns[0]] + " outside [-90, 90]";
      return false;
    }
    if (!(v[3] > 0.0)) {
      error = where(path, line_number) + "weight " + fields[columns[3]] + " is not positive";
      return false;
    }
    // Longitudes are wrapped, never refused; one inside [-180, 180] is
    // kept as it is, bit for bit.
    if (v[1] < -180.0 || v[1] > 180.0) {
      // Shifts by whole turns into [-180, 180): 190 gives floor(370 / 360) = 1 and so -170, and
      // -190 gives floor(-10 / 360) = -1 and so 170.
      v[1] = v[1] - 360.0 * std::floor((v[1] + 180.0) / 360.0);
      ++report.wrapped_longitudes;
    }
    append(obs, v[0], v[1], v[2]);
    obs.line.push_back(line_number);
    // Pushed for each kept row or for none, so weight ends up either empty or as long as value.
    if (roles == 4) obs.weight.push_back(v[3]);
  }
  if (obs.size() == 0) {
    error = path + ": no observations (" +
            (report.missing_rows ? std::to_string(report.missing_rows) + " rows dropped as missing" :
                                   std::string("no \"latitude, longitude, value\" lines")) +
            ")";
    return false;
  }
  return true;
}

bool write_atomically(const std::string& path, const std::function<bool(FILE*)>& write,
                      std::string& error) {
  const std::string temporary = path + ".partial";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    error = "cannot open " + temporary + " for writing: " + std::strerror(errno);
    return false;
  }
  const bool written = write(f);
  // fclose comes first in the test so that the file is closed even when the callback failed. Its
  // result counts too, because buffered data may not reach the disk until then.
  if (std::fclose(f) != 0 || !written) {
    std::remove(temporary.c_str());
    error = "cannot write " + temporary;
    return false;
  }
  // Until this succeeds, whatever was at path is untouched. The temporary file shares its folder,
  // and so normally its file system, which rename needs.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // The message is built before the cleanup, since remove could overwrite errno.
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool write_file_atomically(const std::string& path, const std::string& text, std::string& error) {
  // A short write counts as failure, while an empty text compares 0 with 0 and yields an empty
  // file.
  return write_atomically(
      path, [&](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
      error);
}

}  // namespace demo
