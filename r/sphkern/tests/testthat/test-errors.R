# Every check: a clear error naming the argument and its value, raised before
# anything is computed.

h <- c(0.5, 0.75)
pts <- cbind(c(10, 11, 12), c(20, 21, 19))
bnd <- rbind(c(10.2, 20.1))
fields_x <- cbind(lon = c(0, 10, 20, 30), lat = c(0, 5, -5, 10))
fields_d <- data.frame(fields_x, v = 1:4)
set.seed(8)
sphere_x <- cbind(runif(400, -180, 180), asin(runif(400, -1, 1)) * 180 / pi)
sphere_y <- sin(sphere_x[, 2] * pi / 180)
with_memory <- function(bytes, expr) {
  old <- options(sphkern.memory_limit = bytes)
  on.exit(options(old))
  force(expr)
}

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
  # the ranges the Python layer checks: kernel parameters, radians, degrees
  list(quote(design_matrix(0, 0, 0, 0, 1, 1)), "h\\[1\\] = 1 lies outside \\[0, 1\\): a level's kernel parameter g must satisfy 0 <= g < 1"),
  list(quote(design_matrix(0, 0, 0, 0, 1, c(0.5, -0.1))), "h\\[2\\] = -0.1 lies outside \\[0, 1\\)"),
  list(quote(design_matrix(0, 0, 100, 0, 1, h)), "obs_lat\\[1\\] = 100 lies outside \\[-1.5707963267948966, 1.5707963267948966\\] radians \\(latitudes in degrees\\? pass degrees = TRUE\\)"),
  list(quote(design_matrix(0, c(7, 0), c(0, 0), c(0, 0), c(1, 1), h)), "center_lat, center_lon, levels must have the same length"),
  list(quote(design_matrix(c(0, 0), c(0, 7), 0, 0, c(1, 1), h)), "center_lon\\[2\\] = 7 lies outside \\[-6.2831853071795862, 6.2831853071795862\\] radians \\(longitudes in degrees"),
  list(quote(design_matrix(0, 0, 91, 0, 1, h, degrees = TRUE)), "obs_lat\\[1\\] = 91 lies outside \\[-90, 90\\] degrees"),
  list(quote(design_matrix("0.5", 0, 0, 0, 1, h)), "center_lat must be a numeric vector, got the string \"0.5\""),
  list(quote(covariance(2, 0, 1, h)), "lat\\[1\\] = 2 lies outside \\[-1.57"),
  list(quote(covariance(0, 0, 1, c(0.5, 1))), "h\\[2\\] = 1 lies outside \\[0, 1\\)"),
  list(quote(band_sums(c(0, 1.6), 0, 0, 0, 1, 1, h)), "grid_lat\\[2\\] = 1.6 lies outside"),
  list(quote(band_sums(0, 0, 0, 0, 1, 1, 1)), "h\\[1\\] = 1 lies outside \\[0, 1\\)"),
  list(quote(clear_marks(cbind(100, 0), bnd, 0.1, 1, marks = 1)), "points\\[1, 1\\] = 100 lies outside \\[-90, 90\\]: a latitude in degrees"),
  list(quote(mark_nearest(pts, cbind(0, 400), 0.1, 1)), "boundary\\[1, 2\\] = 400 lies outside \\[-360, 360\\]: a longitude in degrees"),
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
  list(quote(sphkern_fit(fields_x[1, , drop = FALSE], 1)), "a fit needs at least 2 observations, got 1"),
  list(quote(sphkern_fit(fields_x, 1:4, h = "0.5")), "h must be a numeric vector, got the string \"0.5\""),
  list(quote(sphkern_fit(fields_x, 1:4, levels = "3")), "levels must be a single integer, got the string \"3\""),
  # rows 1-based in the caller's table, also after na.rm dropped some
  list(quote(sphkern_fit(rbind(c(0, NA), fields_x), 1:5, weights = c(1, 1, 1, 0, 1), na.rm = TRUE)), "weights must be > 0, got 0 in row 4"),
  list(quote(sphkern_fit(rbind(c(0, NA), fields_x, c(0, 95)), 1:6, na.rm = TRUE)), "x row 6: latitude 95"),
  list(quote(sphkern_fit(v ~ s(lon, lat), data = rbind(fields_d, c(0, 0, NA), c(0, 95, 1)))), "data row 6: latitude 95"),
  list(quote(sphkern_fit(v ~ s(lon, lat), data = rbind(fields_d, c(0, 0, NA), c(0, 0, Inf)))), "1 observation\\(s\\) have a non-finite .* \\(first in row 6\\)"),
  # coordinates by name
  list(quote(sphkern_fit(cbind(lat = 1:4, lat = 1:4), 1:4)), "x has columns named \"lat\", \"lat\": name them lon \\(or longitude\\) and lat"),
  list(quote(sphkern_fit(cbind(x = 1:4, y = 1:4), 1:4)), "x has columns named \"x\", \"y\""),
  list(quote(sphkern_fit(data.frame(lon = 1:4, lat = 1:4, lat = 1:4, check.names = FALSE), 1:4)), "it needs exactly one column named lon"),
  list(quote(sphkern_fit(data.frame(lon = 1:4, lat = letters[1:4]), 1:4)), "x column 2 \\(\"lat\"\\) must be numeric"),
  # the formula interface, the aliases
  list(quote(sphkern_fit(v ~ lon + lat, data = fields_d)), "the formula's right-hand side must be s\\(lon, lat\\)"),
  list(quote(sphkern_fit(~ s(lon, lat), data = fields_d)), "the formula needs a response"),
  list(quote(sphkern_fit(fields_x, 1:4, data = fields_d)), "data, subset and na.action go with a formula"),
  list(quote(sphkern_fit(fields_x)), "y \\(the observed values\\) is missing"),
  list(quote(sphkern_fit(fields_x, 1:4, lam = 1, lambda = 2)), "give lambda or its alias lam, not both"),
  list(quote(sphkern_fit(fields_x, 1:4, lamda = 1)), "unknown argument\\(s\\) lamda"),
  list(quote(sphkern_fit(fields_x, 1:4, G = -1)), "energy = -1 must be >= 0"),
  list(quote(sphkern_fit(fields_x, 1:4, units = 1)), "units must be a single string, got 1"),
  # memory: refused before anything of that size exists, with what fits
  list(quote(with_memory(1e6, sphkern_fit(sphere_x, sphere_y, levels = 1, nodes = 1e8, resolution = "fixed"))), "the node lattice of 100000000 nodes \\(level 1\\) needs about 1.5 GiB, more than the 976.6 KiB .*; nodes = [0-9]+ or fewer fits"),
  list(quote(with_memory(1e6, sphkern_fit(sphere_x, sphere_y, levels = 1, nodes = 1e8))), "the node lattice of 100000000 nodes \\(level 1\\) needs about 5.2 GiB, more than the 976.6 KiB .*; nodes = [0-9]+ or fewer fits"),
  list(quote(with_memory(1e6, sphkern_fit(sphere_x, sphere_y, levels = 2, nodes = 50))), "a fit of [0-9]+ centers to 400 observations on [0-9]+ thread\\(s\\) needs about .*; about [0-9]+ centers or fewer fit"),
  list(quote(with_memory(1e6, design_matrix(numeric(300), numeric(300), numeric(300), numeric(300), rep(1, 300), h))), "design_matrix for p = 300 centers and q = 300 observations needs about 2.7 MiB"),
  list(quote(with_memory(1e6, covariance(numeric(300), numeric(300), rep(1, 300), h))), "covariance of n = 300 points needs about 4.1 MiB")
)

test_that("every bad argument gets an error naming it and its value", {
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("the node count a lattice refusal names fits, with and without the support rule", {
  for (resolution in c("fixed", "data")) {
    refusal <- function(nodes)
      tryCatch(with_memory(1e6, sphkern_fit(sphere_x, sphere_y, levels = 1, nodes = nodes, warn = FALSE,
                                            resolution = resolution)), error = conditionMessage)
    fits <- as.numeric(sub(".*nodes = ([0-9]+) or fewer fits.*", "\\1", refusal(1e8)))
    # That count passes the lattice's check (what stops it then is something else).
    expect_false(grepl("node lattice", refusal(fits)), label = resolution)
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
  expect_error(predict(fit, cbind(Inf, 0)), "newdata has 1 non-finite place")
  expect_error(predict(fit, cbind(0, 0), band = c(2, 3)),
               "band = c\\(2, 3\\) must be one level in 1..2 or c\\(llo, lhi\\) with 0 <= llo <= lhi <= 2")
  expect_error(predict(fit, cbind(0, 0), band = 0), "band = 0 must be one level")
  expect_error(predict(fit, cbind(0, 0), se = "yes"), "se must be TRUE or FALSE")
  expect_error(sphkern_grid(fit, step = 0), "step = 0 must lie in \\(0, 90\\]")
  # A step too fine for memory is refused before its axes exist (they alone
  # would be 4 GB), naming the size and a step that fits.
  expect_error(sphkern_grid(fit, step = 1e-6),
               "the grid at step = 1e-06 \\(360000000 x 180000001 points\\) needs about 2.7 EiB, .*; step = [0-9.]+ or coarser fits")
  fits <- with_memory(1e6, tryCatch(sphkern_grid(fit, step = 1e-6), error = conditionMessage))
  coarser <- as.numeric(sub(".*; step = ([0-9.]+) or coarser fits$", "\\1", fits))
  expect_true(is.matrix(with_memory(1e6, sphkern_grid(fit, step = coarser))$z))
  expect_error(sphkern_grid(fit, step = 1e-6, se.fit = TRUE), "the standard-error grid at step = 1e-06")
  expect_error(sphkern_grid(fit, lon = 0), "give both lon and lat")
  # Names decide: a latitude of 100 under the name lat is a latitude.
  expect_error(predict(fit, cbind(lat = 100, lon = 0)), "newdata row 1: latitude 100 lies outside")
  expect_error(predict(fit, data.frame(lon = 0, latitude = 0, lat = 1)), "it needs exactly one column named lon")
  expect_error(predict(fit, cbind(0, 0), se.fit = TRUE, se = TRUE), "give se.fit = TRUE .*, not both")
  # No places: empty results, standard errors too.
  none <- data.frame(lon = numeric(0), lat = numeric(0))
  expect_identical(predict(fit, none, se.fit = TRUE), list(fit = numeric(0), se.fit = numeric(0)))
  expect_identical(predict(fit, none), numeric(0))
})

test_that("lambda = 0 on a numerically singular system is refused, in every form", {
  fit <- sphkern_fit(sphere_x, sphere_y, levels = 2, nodes = 8, lambda = 0)
  ctr <- as.matrix(fit$centers[, c("lon", "lat", "level")])
  for (centers in list(rbind(ctr, ctr[c(1, 5, 9), ]), rbind(ctr, ctr[rep(3, 4), ]))) {
    for (energy in c(0, 1e-3)) {
      expect_error(sphkern_fit(sphere_x, sphere_y, levels = 2, centers = centers, lambda = 0, energy = energy),
                   "lambda = 0 leaves the system singular: R'R( \\+ energy K)? has numerical rank [0-9]+ < [0-9]+ centers")
    }
    # A ridge lifts it; GCV chooses one.
    expect_true(all(is.finite(coef(sphkern_fit(sphere_x, sphere_y, levels = 2, centers = centers, lambda = 0.01)))))
    expect_true(all(is.finite(coef(sphkern_fit(sphere_x, sphere_y, levels = 2, centers = centers)))))
  }
})

test_that("threads beyond what can start are capped, never ending the session", {
  rscript <- file.path(R.home("bin"), "Rscript")
  skip_if_not(file.exists(rscript) && nzchar(Sys.which("sh")), "no Rscript or sh to run a child session")
  code <- paste(
    "library(sphkern); set.seed(1)",
    "x <- cbind(runif(3000, -180, 180), runif(3000, -80, 80)); y <- sin(x[, 2] / 50)",
    "a <- sphkern_fit(x, y, levels = 2, nodes = 20, threads = 1000)",
    "b <- sphkern_fit(x, y, levels = 2, nodes = 20, threads = 1)",
    "cat(identical(coef(a), coef(b)), identical(predict(a, x[1:600, ]), predict(b, x[1:600, ])))", sep = "; ")
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  # 1 GB thread stacks under an 8 GB address space: 1000 threads (or even
  # every core's) cannot all exist, and a team OpenMP cannot create would
  # end the process.
  shell <- sprintf(paste("(ulimit -v 8000000 && ulimit -s 1000000) 2>/dev/null || { echo no limits; exit 0; };",
                         "ulimit -v 8000000; ulimit -s 1000000; OPENBLAS_NUM_THREADS=1 R_LIBS=%s '%s' --vanilla '%s' 2>&1"),
                   shQuote(paste(.libPaths(), collapse = ":")), rscript, script)
  out <- suppressWarnings(system2("sh", c("-c", shQuote(shell)), stdout = TRUE))
  skip_if(identical(out, "no limits"), "this shell may not set the address-space and stack limits")
  expect_identical(attr(out, "status"), NULL, label = paste(out, collapse = "\n"))
  expect_identical(tail(out, 1), "TRUE TRUE")
})
