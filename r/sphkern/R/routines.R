#' @useDynLib sphkern, .registration = TRUE, .fixes = "C_"
#' @importFrom grDevices hcl.colors
#' @importFrom graphics image
#' @importFrom stats quantile nobs vcov logLik df.residual
#' @importFrom parallel detectCores
NULL

index_names <- function(prefix, n) if (n > 0) paste0(prefix, seq_len(n)) else character(0)

#' Design matrix of kernel values
#'
#' The least-squares design matrix of a fit with one coefficient per center
#' (routine `ls_`), or with `ridge` the same matrix stacked on
#' `ridge * diag(p)` (routine `ridge_`): the least-squares solution of
#' `X c = c(y, rep(0, p))` then minimises `|X0 c - y|^2 + ridge^2 |c|^2`.
#'
#' Entry `[j, i]` is the basis function of center `i` at observation `j`:
#' the level kernel \eqn{K_h(t) = (1 - h)^3 / (1 - 2 h t + h^2)^{3/2}} of
#' the center's level at the cosine `t` of their angle.
#'
#' @param center_lat,center_lon Center coordinates, radians (length p;
#'   degrees with `degrees = TRUE`).
#' @param obs_lat,obs_lon Observation coordinates, in the same unit (length q).
#' @param levels Level of each center, whole numbers in `1..length(h)`.
#' @param h Level table: the kernel parameter of each level, in \[0, 1).
#' @param ridge `NULL`, or the ridge parameter (finite), put on the diagonal
#'   of the ridge block as given.
#' @param degrees `TRUE`: every coordinate is in degrees (latitudes in
#'   \[-90, 90\], longitudes in \[-360, 360\]), converted by one
#'   multiplication by `pi / 180`.  `FALSE` (default): radians (latitudes
#'   in \[-pi/2, pi/2\], longitudes in \[-2 pi, 2 pi\]).  The checks and
#'   the messages are those of the Python layer, with R's 1-based indices.
#' @return A `q x p` matrix (`(q + p) x p` with `ridge`), rows named
#'   `obs1, ...` (then `ridge1, ...`), columns `center1, ...`.
#' @examples
#' x <- design_matrix(c(0.1, 0.7), c(1, 2), c(0.2, 0.5, -0.3), c(1.1, 1.9, 0.4),
#'                    levels = c(1, 2), h = c(0.5, 0.8), ridge = 0.1)
#' coef <- qr.solve(x, c(1, 0.5, -0.2, 0, 0))
#' @export
design_matrix <- function(center_lat, center_lon, obs_lat, obs_lon, levels, h, ridge = NULL,
                          degrees = FALSE) {
  clat <- real_vector("center_lat", center_lat)
  clon <- real_vector("center_lon", center_lon)
  p <- same_length(center_lat = clat, center_lon = clon, levels = levels)
  olat <- real_vector("obs_lat", obs_lat)
  olon <- real_vector("obs_lon", obs_lon)
  q <- same_length(obs_lat = olat, obs_lon = olon)
  h <- real_vector("h", h)
  degrees <- flag("degrees", degrees)
  radian_coordinates("center_lat", clat, "center_lon", clon, degrees)
  radian_coordinates("obs_lat", olat, "obs_lon", olon, degrees)
  level_table("h", h)
  lev <- int32_vector("levels", levels)
  levels_in_table("levels", lev, length(h))
  lambda <- if (is.null(ridge)) NULL else finite_real("ridge", ridge)
  if (!is.null(lambda) && q + p > INT32_MAX) fail("q + p = ", q + p, " exceeds the largest 32-bit count")
  # The matrix, the routine's two q x p work arrays, and the dimnames' copy.
  room_for(sprintf("design_matrix for p = %d centers and q = %d observations", p, q),
           8 * (4 * as.double(q) * p + if (is.null(lambda)) 0 else 2 * as.double(p) * p))
  x <- .Call(C_sk_design, to_radians(clat, degrees), to_radians(clon, degrees),
             to_radians(olat, degrees), to_radians(olon, degrees), lev, h, lambda)
  rows <- index_names("obs", q)
  if (!is.null(lambda)) rows <- c(rows, index_names("ridge", p))
  dimnames(x) <- list(rows, index_names("center", p))
  x
}

#' Kernel covariance between points with levels
#'
#' The symmetric covariance (routine `cov_`) between `n` points, each with
#' a level.  For two points with parameters `g` and `r`, `P = g r` and
#' angle cosine `t`, the entry is
#' \eqn{4\pi\sqrt 2 (1 + P)(1 - P)(1 - g)^2 (1 - r)^2 / ((1 + g)(1 + r)(1 - 2 P t + P^2)^{3/2})},
#' with \eqn{\pi} and \eqn{\sqrt 2} the library's single-precision values
#' widened to double: \eqn{\sqrt 2} times the integral over the sphere of
#' the product of the two basis functions.
#'
#' @param lat,lon Coordinates, radians (length n; degrees with
#'   `degrees = TRUE`).
#' @param levels Level of each point, whole numbers in `1..length(h)`.
#' @param h Level table, each in \[0, 1).
#' @inheritParams design_matrix
#' @return A list: `matrix`, the `n x n` covariance, and `upper`, the same
#'   on and above the diagonal with zeros below; dimnames `point1, ...`.
#' @examples
#' k <- covariance(c(0.1, 0.5, -0.4), c(0, 1, 2), levels = c(1, 1, 2), h = c(0.5, 0.75))
#' k$matrix
#' @export
covariance <- function(lat, lon, levels, h, degrees = FALSE) {
  lat <- real_vector("lat", lat)
  lon <- real_vector("lon", lon)
  n <- same_length(lat = lat, lon = lon, levels = levels)
  h <- real_vector("h", h)
  degrees <- flag("degrees", degrees)
  radian_coordinates("lat", lat, "lon", lon, degrees)
  level_table("h", h)
  lev <- int32_vector("levels", levels)
  levels_in_table("levels", lev, length(h))
  # The covariance, its upper triangle, two n x n work arrays, the dimnames' copies.
  room_for(sprintf("covariance of n = %d points", n), 8 * 6 * as.double(n) * n)
  out <- .Call(C_sk_covariance, to_radians(lat, degrees), to_radians(lon, degrees), lev, h)
  names(out) <- c("matrix", "upper")
  names <- list(index_names("point", n), index_names("point", n))
  dimnames(out$matrix) <- names
  dimnames(out$upper) <- names
  out
}

#' Field and weight sums of a band of levels on a grid
#'
#' At every point of a longitude by latitude grid, the sum over the centers
#' whose level lies in the band `llo < level <= lhi` of the coefficient
#' times the basis function, and of the integer weight times the basis
#' function (routine `sbf_`).  `llo = 0, lhi = length(h)` is the whole fit;
#' `llo = l - 1, lhi = l` is level `l`'s contribution.
#'
#' @param grid_lat Grid latitudes, radians (length nlat; degrees with
#'   `degrees = TRUE`).
#' @param grid_lon Grid longitudes, in the same unit (length nlon).
#' @param center_lat,center_lon Center coordinates, in the same unit
#'   (length nc).
#' @param coef Coefficient of each center (finite).
#' @param levels Level of each center, whole numbers in `1..length(h)`.
#' @param h Level table.
#' @param weights Integer weight of each center (default 1 each, which makes
#'   `weight_sum` the sum of the basis functions).
#' @param llo,lhi The band: levels `llo + 1` to `lhi`, with
#'   `0 <= llo <= lhi <= length(h)` (`llo == lhi` is an empty band).
#' @inheritParams design_matrix
#' @return A list of two `nlon x nlat` matrices, `field` and `weight_sum`,
#'   indexed `[longitude, latitude]` as [graphics::image()] takes them, with
#'   dimnames `lon` and `lat` (the grid values as given).
#' @examples
#' glat <- seq(-1.5, 1.5, length.out = 31); glon <- seq(-3, 3, length.out = 61)
#' s <- band_sums(glat, glon, c(0.2, -0.4), c(0.5, 2), coef = c(1, -1),
#'                levels = c(1, 2), h = c(0.5, 0.75))
#' image(glon, glat, s$field)
#' @export
band_sums <- function(grid_lat, grid_lon, center_lat, center_lon, coef, levels, h,
                      weights = NULL, llo = 0L, lhi = length(h), degrees = FALSE) {
  glat <- real_vector("grid_lat", grid_lat)
  glon <- real_vector("grid_lon", grid_lon)
  clat <- real_vector("center_lat", center_lat)
  clon <- real_vector("center_lon", center_lon)
  coef <- real_vector("coef", coef)
  if (is.null(weights)) weights <- rep.int(1L, length(clat))
  same_length(center_lat = clat, center_lon = clon, coef = coef, levels = levels, weights = weights)
  h <- real_vector("h", h)
  degrees <- flag("degrees", degrees)
  radian_coordinates("grid_lat", glat, "grid_lon", glon, degrees)
  radian_coordinates("center_lat", clat, "center_lon", clon, degrees)
  level_table("h", h)
  lev <- int32_vector("levels", levels)
  levels_in_table("levels", lev, length(h))
  wt <- int32_vector("weights", weights)
  llo <- int32_scalar("llo", llo)
  lhi <- int32_scalar("lhi", lhi)
  if (llo < 0L || llo > lhi || lhi > length(h))
    fail("band llo = ", llo, ", lhi = ", lhi, " must satisfy 0 <= llo <= lhi <= length(h) = ", length(h))
  if (as.double(length(glat)) * length(glon) > INT32_MAX)
    fail("the grid of ", length(glon), " x ", length(glat), " points is too large for one call")
  # The two grids and their dimnames' copies.
  room_for(sprintf("band_sums on a grid of %d x %d points", length(glon), length(glat)),
           8 * 4 * as.double(length(glon)) * length(glat))
  out <- .Call(C_sk_band_sums, to_radians(glat, degrees), to_radians(glon, degrees),
               to_radians(clat, degrees), to_radians(clon, degrees), coef, lev, wt, h, llo, lhi)
  names(out) <- c("field", "weight_sum")
  names <- list(lon = format(glon, digits = 6), lat = format(glat, digits = 6))
  dimnames(out$field) <- names
  dimnames(out$weight_sum) <- names
  out
}

selection_inputs <- function(points, boundary, radius, code, marks) {
  pts <- point_list("points", points)
  bnd <- point_list("boundary", boundary)
  point_list_ranges("points", pts)
  point_list_ranges("boundary", bnd)
  r <- radius_value(radius)
  code <- mark_code(code)
  n <- nrow(pts)
  if (is.null(marks)) {
    marks <- integer(n)
  } else {
    marks <- int32_vector("marks", marks)
    if (length(marks) != n) fail("marks has length ", length(marks), " but points has ", n, " rows")
  }
  list(pts = pts, bnd = bnd, r = r, code = code, marks = marks)
}

#' Mark the nearest data point of each boundary point
#'
#' For each boundary point in turn, sets the mark of the nearest data point
#' within `radius` to `code` (routine `disboun_`); with `exclusive = TRUE`
#' only data points whose mark is 0 at that moment compete (routine
#' `sedisboun_`), so each boundary point claims a different data point.
#' Ties go to the later data point.  The caller's `marks` are not changed:
#' the result holds an updated copy.
#'
#' @param points `n x 2` data points, column 1 latitude, column 2
#'   longitude, degrees.
#' @param boundary `nb x 2` boundary points, the same layout.
#' @param radius Search radius, radians, finite and `>= 0`.
#' @param code The non-zero mark to write.
#' @param marks The marks before the call, whole numbers (default all 0).
#' @param exclusive Only unmarked data points compete.
#' @param report_nearest Also report each boundary point's nearest data
#'   point and distance (one routine call per boundary point: slower).
#' @return A list: `marks` (integer, length n); with `report_nearest`,
#'   `nearest` (1-based indices, `NA` for none) and `distance` (radians,
#'   `NA` for none), one per boundary point, named `boundary1, ...`.
#' @examples
#' pts <- cbind(lat = c(10, 11, 12), lon = c(20, 21, 19))
#' m <- mark_nearest(pts, rbind(c(10.2, 20.1), c(10.1, 20)), 0.05, 1,
#'                   exclusive = TRUE, report_nearest = TRUE)
#' m$marks; m$nearest
#' @export
mark_nearest <- function(points, boundary, radius, code, marks = NULL, exclusive = FALSE,
                         report_nearest = FALSE) {
  exclusive <- flag("exclusive", exclusive)
  report_nearest <- flag("report_nearest", report_nearest)
  a <- selection_inputs(points, boundary, radius, code, marks)
  out <- .Call(C_sk_mark_nearest, a$pts, a$bnd, a$r, a$code, a$marks, exclusive, report_nearest)
  if (!report_nearest) return(list(marks = out[[1]], nearest = NULL, distance = NULL))
  names(out[[2]]) <- names(out[[3]]) <- index_names("boundary", nrow(a$bnd))
  list(marks = out[[1]], nearest = out[[2]], distance = out[[3]])
}

#' Clear marks within a radius of boundary points
#'
#' Sets to 0 every mark equal to `code` whose data point lies within
#' `radius` of any boundary point (routine `seselc_`); other marks are left
#' as they are.  The caller's `marks` are not changed.
#'
#' @inheritParams mark_nearest
#' @param radius Clearing radius, radians, finite and `>= 0`.
#' @param code The non-zero mark to clear.
#' @param marks The marks before the call, whole numbers, length n.
#' @return A list: `marks` (integer, length n) and `cleared` (logical, the
#'   marks this call set to 0).
#' @examples
#' pts <- cbind(lat = c(10, 11, 12), lon = c(20, 21, 19))
#' clear_marks(pts, rbind(c(10.5, 20.5)), 0.05, 1, marks = c(1, 1, 2))
#' @export
clear_marks <- function(points, boundary, radius, code, marks) {
  a <- selection_inputs(points, boundary, radius, code, marks)
  after <- .Call(C_sk_clear_marks, a$pts, a$bnd, a$r, a$code, a$marks)
  list(marks = after, cleared = a$marks == a$code & after == 0L)
}
