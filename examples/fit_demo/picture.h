// Maps of a longitude by latitude grid as PNG pictures, with a title and a
// colour bar.  Host-side presentation only: nothing here calls the library.
#ifndef SPHKERN_DEMO_PICTURE_H
#define SPHKERN_DEMO_PICTURE_H

#include <string>
#include <vector>

namespace demo {

struct lat_lon_deg {
  double lat;
  double lon;
};

// A grid of nlon x nlat values, longitude index fastest (the layout sbf_
// writes), longitudes lon0 + i and latitudes -90 + j degrees.
struct grid_picture {
  std::string title;
  const double* values = nullptr;
  int nlon = 0;
  int nlat = 0;
  double lon0_deg = -180.0;
  std::vector<lat_lon_deg> dots;  // drawn as small dark dots (e.g. centers)
};

// Writes the map as an RGB PNG: equirectangular, north up, two pixels per
// degree, a diverging colour scale symmetric about 0 with a labelled bar.
// Returns false and fills `error` when the file cannot be written.
bool write_map_png(const std::string& path, const grid_picture& picture, std::string& error);

}  // namespace demo

#endif  // SPHKERN_DEMO_PICTURE_H
