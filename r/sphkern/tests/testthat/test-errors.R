# Every check: a clear error naming the argument and its value, raised before
# anything is computed.

h <- c(0.5, 0.75)
pts <- cbind(c(10, 11, 12), c(20, 21, 19))
bnd <- rbind(c(10.2, 20.1))
fields_x <- cbind(lon = c(0, 10, 20, 30), lat = c(0, 5, -5, 10))

cases <- list(
  # design_matrix
  list(quote(design_matrix(c(0, 1), 0, 0, 0, c(1, 1), h)), "center_lat, center_lon, levels must have the same length: center_lat has 2, center_lon has 1, levels has 2"),
  list(quote(design_matrix(0, 0, c(0, 1), 0, 1, h)), "obs_lat, obs_lon must have the same length"),
  list(quote(design_matrix(NaN, 0, 0, 0, 1, h)), "center_lat must be finite, got NaN at index 1"),
  list(quote(design_matrix(0, 0, 0, Inf, 1, h)), "obs_lon must be finite, got Inf at index 1"),
  list(quote(design_matrix("a", 0, 0, 0, 1, h)), "center_lat must be a numeric vector"),
  list(quote(design_matrix(0, 0, 0, 0, 1.5, h)), "levels must hold integers, got 1.5 at index 1"),
  list(quote(design_matrix(0, 0, 0, 0, 3, h)), "levels\\[1\\] = 3 lies outside the level table 1..2"),
  list(quote(design_matrix(0, 0, 0, 0, 0L, h)), "levels\\[1\\] = 0 lies outside"),
  list(quote(design_matrix(0, 0, 0, 0, NA_integer_, h)), "levels must hold integers, got NA"),
  list(quote(design_matrix(0, 0, 0, 0, 3e9, h)), "levels\\[1\\] = 3000000000 does not fit a 32-bit"),
  list(quote(design_matrix(0, 0, 0, 0, 1, c(0.5, NA))), "h must be finite, got NA at index 2"),
  list(quote(design_matrix(0, 0, 0, 0, 1, h, ridge = NaN)), "ridge = NaN must be finite"),
  list(quote(design_matrix(0, 0, 0, 0, 1, h, ridge = c(1, 2))), "ridge must be a single number"),
  list(quote(design_matrix(0, 0, 0, 0, TRUE, h)), "levels must be an integer vector"),
  # covariance
  list(quote(covariance(c(0, 1), 0, 1, h)), "lat, lon, levels must have the same length"),
  list(quote(covariance(0, 0, 5, h)), "levels\\[1\\] = 5 lies outside the level table 1..2"),
  # band_sums
  list(quote(band_sums(0, 0, 0, 0, NaN, 1, h)), "coef must be finite, got NaN at index 1"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, h, llo = 2, lhi = 1)), "band llo = 2, lhi = 1 must satisfy 0 <= llo <= lhi <= length\\(h\\) = 2"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, h, lhi = 3)), "lhi = 3 must satisfy"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, h, llo = -1)), "band llo = -1"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, h, llo = 0.5)), "llo = 0.5 must be an integer"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, h, weights = 2.5)), "weights must hold integers, got 2.5"),
  list(quote(band_sums(0, 0, c(0, 1), c(0, 1), 1, c(1, 1), h)), "coef has 1"),
  # marking and clearing
  list(quote(mark_nearest(c(1, 2), bnd, 0.1, 1)), "points must be a numeric matrix of two columns"),
  list(quote(mark_nearest(pts, cbind(1, 2, 3), 0.1, 1)), "boundary must be a numeric matrix of two columns"),
  list(quote(mark_nearest(pts, cbind(NA_real_, 2), 0.1, 1)), "boundary must be finite, got NA at \\[1, 1\\]"),
  list(quote(mark_nearest(pts, bnd, -0.1, 1)), "radius = -0.1 must be >= 0"),
  list(quote(mark_nearest(pts, bnd, NaN, 1)), "radius = NaN must be finite"),
  list(quote(mark_nearest(pts, bnd, 0.1, 0)), "code = 0 is the unmarked value"),
  list(quote(mark_nearest(pts, bnd, 0.1, 1.5)), "code = 1.5 must be an integer"),
  list(quote(mark_nearest(pts, bnd, 0.1, 2^31)), "code = 2147483648 does not fit a 32-bit"),
  list(quote(mark_nearest(pts, bnd, 0.1, 1, marks = c(0, 0))), "marks has length 2 but points has 3 rows"),
  list(quote(mark_nearest(pts, bnd, 0.1, 1, marks = c(0, 0.5, 0))), "marks must hold integers, got 0.5 at index 2"),
  list(quote(mark_nearest(pts, bnd, 0.1, 1, exclusive = NA)), "exclusive must be TRUE or FALSE"),
  list(quote(clear_marks(pts, bnd, 0.1, 1, marks = c(1, 1))), "marks has length 2 but points has 3 rows"),
  list(quote(clear_marks(pts, bnd, 0.1, -2^32, marks = c(1, 1, 1))), "code = -4294967296 does not fit"),
  # the fit
  list(quote(sphkern_fit(1:4, 1:4)), "x must be a two-column numeric matrix of longitude and latitude"),
  list(quote(sphkern_fit(fields_x, 1:3)), "x has 4 rows but y has 3 values"),
  list(quote(sphkern_fit(rbind(fields_x, c(0, 95)), 1:5)), "x row 5: latitude 95 lies outside \\[-90, 90\\]"),
  list(quote(sphkern_fit(fields_x, c(1, NA, 3, NaN))), "2 observation\\(s\\) have a non-finite .* \\(first in row 2\\); pass na.rm = TRUE"),
  list(quote(sphkern_fit(fields_x, 1:4, weights = c(1, 1, 0, 1))), "weights must be > 0, got 0 in row 3"),
  list(quote(sphkern_fit(fields_x, 1:4, weights = 1:3)), "weights has length 3 but y has 4"),
  list(quote(sphkern_fit(fields_x, 1:4, lambda = -1)), "lambda = -1 must be >= 0"),
  list(quote(sphkern_fit(fields_x, 1:4, lambda = "aic")), "lambda must be a single number"),
  list(quote(sphkern_fit(fields_x, 1:4, energy = -1)), "energy = -1 must be >= 0"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 0)), "levels = 0 must lie in 1..12"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 2.5)), "levels = 2.5 must be an integer"),
  list(quote(sphkern_fit(fields_x, 1:4, h = c(0.5, 1))), "h\\[2\\] = 1 must lie in \\[0, 1\\)"),
  list(quote(sphkern_fit(fields_x, 1:4, nodes = 0)), "nodes = 0 must be >= 1"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 2, nodes = c(4, 0))), "nodes = c\\(4, 0\\) must give one count >= 1 per level \\(2 levels\\)"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 2, nodes = c(4, 8, 16))), "must give one count >= 1 per level"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 1, centers = cbind(fields_x, 1))), "too few observations: 4 observations for 4 centers"),
  list(quote(sphkern_fit(fields_x, 1:4, thin = -1)), "thin = -1 must be >= 0"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 2, centers = cbind(0, 0, 3))), "centers\\[, 3\\] \\(levels\\)\\[1\\] = 3 lies outside the level table 1..2"),
  list(quote(sphkern_fit(fields_x, 1:4, levels = 2, centers = cbind(0, 91, 1))), "centers row 1: latitude 91"),
  list(quote(sphkern_fit(fields_x[1, , drop = FALSE], 1)), "a fit needs at least 2 observations, got 1")
)

test_that("every bad argument gets an error naming it and its value", {
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a bad call writes nothing, and the caller's arrays are never written", {
  marks <- c(0L, 0L, 0L)
  expect_error(mark_nearest(pts, bnd, -1, 1, marks = marks))
  m <- mark_nearest(pts, bnd, 0.1, 3L, marks = marks)
  expect_identical(marks, c(0L, 0L, 0L))
  expect_identical(m$marks, c(3L, 0L, 0L))
  # A double vector of whole numbers is taken, never truncated.
  expect_identical(mark_nearest(pts, bnd, 0.1, 3, marks = c(0, 0, 2))$marks, c(3L, 0L, 2L))
})

test_that("predict and the grid check their arguments", {
  set.seed(9)
  lat <- asin(runif(200, -1, 1)) * 180 / pi; lon <- runif(200, -180, 180)
  fit <- sphkern_fit(cbind(lon, lat), sin(lat * pi / 180), levels = 2, nodes = 10, lambda = 0.1)
  expect_error(predict(fit, cbind(0, 100)), "newdata row 1: latitude 100 lies outside")
  expect_error(predict(fit, cbind(NA, 0)), "newdata has 1 non-finite place")
  expect_error(predict(fit, cbind(0, 0), band = c(2, 3)),
               "band = c\\(2, 3\\) must be one level in 1..2 or c\\(llo, lhi\\) with 0 <= llo <= lhi <= 2")
  expect_error(predict(fit, cbind(0, 0), band = 0), "band = 0 must be one level")
  expect_error(predict(fit, cbind(0, 0), se = "yes"), "se must be TRUE or FALSE")
  expect_error(sphkern_grid(fit, step = 0), "step = 0 must lie in \\(0, 90\\]")
})
