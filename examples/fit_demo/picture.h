// Maps of a longitude by latitude grid as PNG pictures, with a title, a
// labelled graticule and a colour bar.  Host-side presentation only:
// nothing here calls the library.
#ifndef SPHKERN_DEMO_PICTURE_H
#define SPHKERN_DEMO_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct lat_lon_deg {
  double lat;
  double lon;
};

// Values lo .. hi onto colours.  Diverging (blue - white - red, white at 0,
// symmetric) for data on both sides of 0; otherwise a sequential scale
// from lo to hi.
struct colour_scale {
  double lo = -1, hi = 1;
  bool diverging = true;
  std::string label = "value";  // printed under the colour bar
};

// The scale that spans every finite value of the given fields (each n
// values long), with round end points.
colour_scale scale_spanning(const std::vector<const double*>& fields, std::size_t n, const std::string& label);

// A grid of nlon x nlat values, longitude index fastest (the layout sbf_
// writes), longitudes lon0 + i and latitudes lat0 + j degrees (-90 + j for
// the globe).
struct grid_picture {
  std::string title;
  const double* values = nullptr;
  int nlon = 0;
  int nlat = 0;
  double lon0_deg = -180.0;
  std::vector<lat_lon_deg> dots;      // drawn as small dark dots (e.g. centers)
  colour_scale scale;
  // Optional, one per grid cell: nonzero where the cell is farther than
  // far_deg from every observation.  Those cells are hatched, and the
  // legend says so.
  const std::uint8_t* far = nullptr;
  double far_deg = 0;
  // A window of a larger grid: values (and far) are then rows of `stride`
  // values (0: nlon) round the globe, the window's columns column0 + i
  // taken modulo stride (so a window may cross the date line), latitudes
  // lat0_deg + j; pixels per grid step and the graticule's spacing in
  // degrees.
  int stride = 0;
  int column0 = 0;
  double lat0_deg = -90.0;
  int pixels = 2;
  int graticule_deg = 30;
};

// Writes the map as an RGB PNG: equirectangular, north up, two pixels per
// degree.  Returns false and fills `error` when the file cannot be written.
bool write_map_png(const std::string& path, const grid_picture& picture, std::string& error);

}  // namespace demo

#endif  // SPHKERN_DEMO_PICTURE_H
