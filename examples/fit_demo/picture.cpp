// PNG maps with a colour bar.  The text is drawn with a small built-in
// 5 x 7 bitmap font so that the demo needs nothing beyond libpng.
#include "picture.h"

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
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

const glyph* find_glyph(char ch) {
  if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (const glyph& g : FONT)
    if (g.ch == ch) return &g;
  return nullptr;  // unknown characters are drawn as blanks
}

constexpr int TEXT_SCALE = 2;
constexpr int GLYPH_ADVANCE = 6 * TEXT_SCALE;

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

// Diverging blue - white - red scale on [-1, 1], piecewise linear between
// five stops.
rgb diverging_colour(double s) {
  static constexpr double STOPS[5][3] = {
      {33, 102, 172}, {103, 169, 207}, {247, 247, 247}, {239, 138, 98}, {178, 24, 43}};
  if (!std::isfinite(s)) return {0, 0, 0};
  s = std::clamp(s, -1.0, 1.0);
  const double u = (s + 1.0) * 2.0;  // 0 .. 4 across the stops
  const int k = std::min(3, static_cast<int>(u));
  const double f = u - k;
  auto mix = [&](int channel) {
    return static_cast<std::uint8_t>(std::lround(STOPS[k][channel] + f * (STOPS[k + 1][channel] - STOPS[k][channel])));
  };
  return {mix(0), mix(1), mix(2)};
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

std::string label_of(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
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
  png_write_info(png, info);
  for (int y = 0; y < c.height(); ++y) png_write_row(png, const_cast<png_bytep>(c.row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool save_png(const std::string& path, const canvas& c, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = "cannot open " + path + " for writing: " + std::strerror(errno);
    return false;
  }
  const bool written = write_png_rows(file, c);
  if (std::fclose(file) != 0 || !written) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

bool write_map_png(const std::string& path, const grid_picture& picture, std::string& error) {
  constexpr int PX = 2;  // pixels per grid step
  constexpr int MARGIN = 20, TITLE_BAND = 34, LEGEND_BAND = 64;
  const int map_w = picture.nlon * PX, map_h = picture.nlat * PX;
  canvas c(map_w + 2 * MARGIN, TITLE_BAND + map_h + LEGEND_BAND);
  const rgb ink{20, 20, 20};

  draw_text(c, MARGIN, 10, picture.title, ink);

  double largest = 0.0;
  const long cells = static_cast<long>(picture.nlon) * picture.nlat;
  for (long k = 0; k < cells; ++k)
    if (std::isfinite(picture.values[k])) largest = std::max(largest, std::fabs(picture.values[k]));
  const double range = nice_ceiling(largest);

  // The map: north up, so picture row 0 is the last grid latitude.
  const int map_x = MARGIN, map_y = TITLE_BAND;
  for (int j = 0; j < picture.nlat; ++j)
    for (int i = 0; i < picture.nlon; ++i) {
      const double v = picture.values[i + static_cast<long>(j) * picture.nlon];
      c.fill(map_x + i * PX, map_y + (picture.nlat - 1 - j) * PX, PX, PX, diverging_colour(v / range));
    }
  // Graticule every 30 degrees, drawn as a light darkening.
  for (int i = 0; i < picture.nlon; ++i) {
    const double lon = picture.lon0_deg + i;
    if (std::fmod(lon + 360.0, 30.0) != 0.0) continue;
    for (int y = 0; y < map_h; ++y) c.darken(map_x + i * PX, map_y + y, 0.18);
  }
  for (int j = 0; j < picture.nlat; ++j) {
    const int lat = j - 90;
    if (lat % 30 != 0) continue;
    for (int x = 0; x < map_w; ++x) c.darken(map_x + x, map_y + (picture.nlat - 1 - j) * PX, 0.18);
  }
  for (const lat_lon_deg& d : picture.dots) {
    double lon = std::fmod(d.lon - picture.lon0_deg, 360.0);
    if (lon < 0) lon += 360.0;
    const int x = map_x + static_cast<int>(std::lround(lon)) * PX;
    const int y = map_y + (picture.nlat - 1 - static_cast<int>(std::lround(d.lat + 90.0))) * PX;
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

  // Colour bar from -range to +range with five labelled ticks.
  const int bar_x = map_x + 60, bar_w = map_w - 120, bar_y = map_y + map_h + 14, bar_h = 14;
  for (int x = 0; x < bar_w; ++x) {
    const double s = -1.0 + 2.0 * (x + 0.5) / bar_w;
    c.fill(bar_x + x, bar_y, 1, bar_h, diverging_colour(s));
  }
  for (int t = 0; t <= 4; ++t) {
    const int x = bar_x + (bar_w - 1) * t / 4;
    c.fill(x, bar_y + bar_h, 1, 5, ink);
    const std::string label = label_of(range * (t - 2) / 2.0);
    draw_text(c, x - text_width(label) / 2, bar_y + bar_h + 9, label, ink);
  }
  return save_png(path, c, error);
}

}  // namespace demo
