// PNG maps with a colour bar.  The text is drawn with a small built-in
// 5 x 7 bitmap font so that the demo needs nothing beyond libpng.
#include "picture.h"
#include "data.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace demo {
namespace {

struct rgb {
  std::uint8_t r, g, b;
};

class canvas {
 public:
  canvas(int width, int height) : width_(width), height_(height), pixels_(3 * width * height, 255) {}
  int width() const { return width_; }
  int height() const { return height_; }
  void set(int x, int y, rgb c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* p = &pixels_[3 * (y * width_ + x)];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  // Darkens a pixel by the given fraction (graticule lines over the map).
  void darken(int x, int y, double fraction) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* p = &pixels_[3 * (y * width_ + x)];
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(p[k] * (1.0 - fraction));
  }
  void fill(int x0, int y0, int w, int h, rgb c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) set(x, y, c);
  }
  const std::uint8_t* row(int y) const { return &pixels_[3 * y * width_]; }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

// 5 x 7 glyphs, one 5-bit row pattern per line, most significant bit left.
struct glyph {
  char ch;
  std::array<std::uint8_t, 7> rows;
};

constexpr glyph FONT[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}}, {'<', {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}}, {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {'^', {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}},
    {'*', {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
};

const glyph* find_glyph(char ch) {
  if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (const glyph& g : FONT)
    if (g.ch == ch) return &g;
  return nullptr;  // unknown characters are drawn as blanks
}

constexpr int TEXT_SCALE = 2;
constexpr int GLYPH_ADVANCE = 6 * TEXT_SCALE;
constexpr int TEXT_HEIGHT = 7 * TEXT_SCALE;

int text_width(const std::string& text) { return static_cast<int>(text.size()) * GLYPH_ADVANCE - TEXT_SCALE; }

void draw_text(canvas& c, int x0, int y0, const std::string& text, rgb colour) {
  int x = x0;
  for (char ch : text) {
    if (const glyph* g = find_glyph(ch)) {
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (g->rows[row] & (0x10 >> col)) c.fill(x + col * TEXT_SCALE, y0 + row * TEXT_SCALE, TEXT_SCALE, TEXT_SCALE, colour);
    }
    x += GLYPH_ADVANCE;
  }
}

// Piecewise linear between evenly spaced colour stops, s in [0, 1].
template <std::size_t N>
rgb interpolate(const double (&stops)[N][3], double s) {
  s = std::clamp(s, 0.0, 1.0);
  const double u = s * (N - 1);
  const std::size_t k = std::min(N - 2, static_cast<std::size_t>(u));
  const double f = u - k;
  auto mix = [&](int channel) {
    return static_cast<std::uint8_t>(std::lround(stops[k][channel] + f * (stops[k + 1][channel] - stops[k][channel])));
  };
  return {mix(0), mix(1), mix(2)};
}

// Blue - white - red, white at the middle: for data on both sides of 0.
constexpr double DIVERGING[5][3] = {
    {33, 102, 172}, {103, 169, 207}, {247, 247, 247}, {239, 138, 98}, {178, 24, 43}};
// Dark blue - green - yellow, lightness rising throughout: for data of one
// sign, or far from 0.
constexpr double SEQUENTIAL[5][3] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};

rgb colour_of(const colour_scale& scale, double v) {
  if (!std::isfinite(v)) return {0, 0, 0};
  const double s = (v - scale.lo) / (scale.hi - scale.lo);
  return scale.diverging ? interpolate(DIVERGING, s) : interpolate(SEQUENTIAL, s);
}

// The smallest round number (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a
// power of ten) that is at least v, so the colour bar's labels are short.
double nice_ceiling(double v) {
  if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
  const double decade = std::pow(10.0, std::floor(std::log10(v)));
  for (double step : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (step * decade >= v * (1.0 - 1e-12)) return step * decade;
  return 10.0 * decade;
}

// A tick step of 1, 2 or 5 times a power of ten, about span / 4.
double tick_step(double span) {
  const double rough = span / 4.0;
  const double decade = std::pow(10.0, std::floor(std::log10(rough)));
  for (double step : {1.0, 2.0, 5.0})
    if (step * decade >= rough * (1.0 - 1e-12)) return step * decade;
  return 10.0 * decade;
}

std::string label_of(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return buffer;
}

std::vector<double> ticks_of(const colour_scale& scale) {
  std::vector<double> ticks;
  if (scale.diverging) {
    for (int t = 0; t <= 4; ++t) ticks.push_back(scale.hi * (t - 2) / 2.0);
    return ticks;
  }
  const double step = tick_step(scale.hi - scale.lo);
  for (double k = std::ceil(scale.lo / step - 1e-9); k * step <= scale.hi * (1 + 1e-12) + 1e-300; k += 1.0)
    ticks.push_back(k * step);
  return ticks;
}

// The libpng part on its own, with nothing but plain pointers alive across
// its setjmp: libpng reports errors by longjmp, which would skip the
// destructors of any C++ objects made after the setjmp.
bool write_png_rows(FILE* file, const canvas& c) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, c.width(), c.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);  // a little larger, several times faster than the default
  png_write_info(png, info);
  for (int y = 0; y < c.height(); ++y) png_write_row(png, const_cast<png_bytep>(c.row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Written to a temporary file renamed into place, so that a reader never
// sees half a picture.
bool save_png(const std::string& path, const canvas& c, std::string& error) {
  return write_atomically(path, [&](FILE* file) { return write_png_rows(file, c); }, error);
}

std::string latitude_label(int lat) {
  if (lat == 0) return "0";
  return std::to_string(std::abs(lat)) + (lat > 0 ? "N" : "S");
}

std::string longitude_label(int lon) {
  lon = ((lon + 180) % 360 + 360) % 360 - 180;  // into [-180, 180)
  if (lon == 0 || lon == -180) return std::to_string(std::abs(lon));
  return std::to_string(std::abs(lon)) + (lon > 0 ? "E" : "W");
}

// Hatching of cells far from the data: the colour washed towards grey and
// diagonal lines over it.
rgb hatched(rgb c, int x, int y) {
  if ((x + y) % 8 < 2) return {120, 120, 120};
  auto wash = [](std::uint8_t v) { return static_cast<std::uint8_t>((v + 2 * 215) / 3); };
  return {wash(c.r), wash(c.g), wash(c.b)};
}

}  // namespace

colour_scale scale_spanning(const std::vector<const double*>& fields, std::size_t n, const std::string& label) {
  double lo = INFINITY, hi = -INFINITY;
  for (const double* f : fields)
    for (std::size_t k = 0; k < n; ++k)
      if (std::isfinite(f[k])) lo = std::min(lo, f[k]), hi = std::max(hi, f[k]);
  colour_scale scale;
  scale.label = label;
  if (!(lo <= hi)) return scale;  // nothing finite: the default -1 .. 1
  scale.diverging = lo < 0.0 && hi > 0.0;
  if (scale.diverging) {
    const double range = nice_ceiling(std::max(-lo, hi));
    scale.lo = -range, scale.hi = range;
    return scale;
  }
  if (hi - lo <= 1e-12 * std::max(std::fabs(lo), std::fabs(hi))) {
    // A constant: a span of one unit in its last digit's decade about it.
    const double pad = lo == 0.0 ? 1.0 : 0.1 * std::fabs(lo);
    lo -= pad, hi += pad;
  }
  const double step = tick_step(hi - lo);
  scale.lo = std::floor(lo / step) * step;
  scale.hi = std::ceil(hi / step) * step;
  return scale;
}

bool write_map_png(const std::string& path, const grid_picture& picture, std::string& error) {
  const int PX = picture.pixels;  // pixels per grid step
  const long stride = picture.stride > 0 ? picture.stride : picture.nlon;
  constexpr int LEFT = 56, RIGHT = 30, TITLE_BAND = 34, LEGEND_BAND = 132;
  const int map_w = picture.nlon * PX, map_h = picture.nlat * PX;
  canvas c(LEFT + map_w + RIGHT, TITLE_BAND + map_h + LEGEND_BAND);
  const rgb ink{20, 20, 20};
  const colour_scale& scale = picture.scale;

  draw_text(c, LEFT, 10, picture.title, ink);

  // The map: north up, so picture row 0 is the last grid latitude.
  const int map_x = LEFT, map_y = TITLE_BAND;
  for (int j = 0; j < picture.nlat; ++j)
    for (int i = 0; i < picture.nlon; ++i) {
      const long cell = (picture.stride > 0 ? (picture.column0 + i) % stride : i) + j * stride;
      const rgb colour = colour_of(scale, picture.values[cell]);
      const bool far = picture.far && picture.far[cell];
      for (int dy = 0; dy < PX; ++dy)
        for (int dx = 0; dx < PX; ++dx) {
          const int x = map_x + i * PX + dx, y = map_y + (picture.nlat - 1 - j) * PX + dy;
          c.set(x, y, far ? hatched(colour, x, y) : colour);
        }
    }
  // Graticule every 30 degrees (or as set), drawn as a light darkening,
  // labelled in the margins.
  const int every = picture.graticule_deg;
  for (int i = 0; i < picture.nlon; ++i) {
    const double lon = picture.lon0_deg + i;
    if (std::fmod(lon + 360.0, every) != 0.0) continue;
    for (int y = 0; y < map_h; ++y) c.darken(map_x + i * PX, map_y + y, 0.18);
    const std::string label = longitude_label(static_cast<int>(lon));
    draw_text(c, map_x + i * PX - text_width(label) / 2, map_y + map_h + 6, label, ink);
  }
  for (int j = 0; j < picture.nlat; ++j) {
    const int lat = j + static_cast<int>(picture.lat0_deg);
    if (lat % every != 0) continue;
    const int y = map_y + (picture.nlat - 1 - j) * PX;
    for (int x = 0; x < map_w; ++x) c.darken(map_x + x, y, 0.18);
    const std::string label = latitude_label(lat);
    draw_text(c, map_x - 6 - text_width(label), std::clamp(y - TEXT_HEIGHT / 2, map_y, map_y + map_h - TEXT_HEIGHT),
              label, ink);
  }
  for (const lat_lon_deg& d : picture.dots) {
    double lon = std::fmod(d.lon - picture.lon0_deg, 360.0);
    if (lon < 0) lon += 360.0;
    const long i = std::lround(lon), j = std::lround(d.lat - picture.lat0_deg);
    if (picture.stride > 0 && (i >= picture.nlon || j < 0 || j >= picture.nlat)) continue;  // outside the window
    const int x = map_x + static_cast<int>(i) % picture.nlon * PX;
    const int y = map_y + (picture.nlat - 1 - static_cast<int>(j)) * PX;
    c.fill(x - 1, y - 1, 3, 3, ink);
  }
  // Frame around the map.
  for (int x = -1; x <= map_w; ++x) {
    c.set(map_x + x, map_y - 1, ink);
    c.set(map_x + x, map_y + map_h, ink);
  }
  for (int y = -1; y <= map_h; ++y) {
    c.set(map_x - 1, map_y + y, ink);
    c.set(map_x + map_w, map_y + y, ink);
  }

  // Colour bar from lo to hi with labelled ticks, the quantity under it.
  const int bar_x = map_x + 60, bar_w = map_w - 120, bar_y = map_y + map_h + 30, bar_h = 14;
  for (int x = 0; x < bar_w; ++x)
    c.fill(bar_x + x, bar_y, 1, bar_h, colour_of(scale, scale.lo + (scale.hi - scale.lo) * (x + 0.5) / bar_w));
  for (double v : ticks_of(scale)) {
    const int x = bar_x + static_cast<int>(std::lround((bar_w - 1) * (v - scale.lo) / (scale.hi - scale.lo)));
    c.fill(x, bar_y + bar_h, 1, 5, ink);
    const std::string label = label_of(v);
    draw_text(c, x - text_width(label) / 2, bar_y + bar_h + 9, label, ink);
  }
  const int label_y = bar_y + bar_h + 9 + TEXT_HEIGHT + 8;
  draw_text(c, bar_x + bar_w / 2 - text_width(scale.label) / 2, label_y, scale.label, ink);
  if (picture.far) {
    // The legend of the hatching: a swatch and the distance.
    const int swatch_y = label_y + TEXT_HEIGHT + 10;
    for (int y = 0; y < TEXT_HEIGHT; ++y)
      for (int x = 0; x < 28; ++x) c.set(map_x + x, swatch_y + y, hatched({247, 247, 247}, map_x + x, swatch_y + y));
    char text[120];
    std::snprintf(text, sizeof text, "HATCHED: MORE THAN %g DEG FROM ANY OBSERVATION",
                  picture.far_deg);
    draw_text(c, map_x + 36, swatch_y, text, ink);
  }
  return save_png(path, c, error);
}

}  // namespace demo
