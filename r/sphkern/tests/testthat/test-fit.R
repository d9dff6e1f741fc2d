# The fit against truths computed another way: a known field recovered to
# its noise, a dense computation of the same penalised least squares on a
# small case, the C++ demo's centers and coefficients on the shared fixture.

sphere_sample <- function(n, seed) {
  set.seed(seed)
  cbind(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
}
known_field <- function(lon, lat) {
  r <- pi / 180
  0.7 * sin(lat * r) + 0.5 * cos(lat * r) * cos(2 * lon * r) +
    0.6 * exp(-((lat - 40)^2 + (lon - 30)^2) / 300)
}

test_that("the fit recovers a known field to within its noise", {
  x <- sphere_sample(2500, 11)
  noise <- 0.05
  y <- known_field(x[, 1], x[, 2]) + rnorm(nrow(x), sd = noise)
  fit <- sphkern_fit(x, y, levels = 3, nodes = 20)
  expect_true(fit$lambda_by_gcv)
  grid <- as.matrix(expand.grid(lon = seq(-177.5, 177.5, 5), lat = seq(-87.5, 87.5, 5)))
  err <- predict(fit, grid) - known_field(grid[, 1], grid[, 2])
  area <- cos(grid[, 2] * pi / 180)
  rms_error <- sqrt(sum(area * err^2) / sum(area))
  expect_lt(rms_error, noise / 2)
  # The residuals are the noise: their rms within 10% of it.
  expect_lt(abs(fit$rms / noise - 1), 0.1)
  expect_equal(fitted(fit) + residuals(fit), y)
})

# The same fit computed densely: A = X'WX + lambda^2 D^2 + G K, c = A^-1 X'W(y - ybar),
# D = diag(2^(level - 1)) with the resolution from the data (the ridge by level), I otherwise.
dense_fit <- function(fit, x, y, w, K) {
  ctr <- fit$centers
  r <- pi / 180
  X <- unname(design_matrix(ctr$lat * r, ctr$lon * r, x[, 2] * r, x[, 1] * r, ctr$level, fit$levels$h))
  ybar <- sum(w * y) / sum(w)
  d2 <- if (identical(fit$resolution, "data")) 4^(ctr$level - 1) else rep(1, ncol(X))
  A <- crossprod(X, w * X) + diag(fit$lambda^2 * d2, ncol(X)) + fit$energy * K
  Ainv <- solve(A)
  cf <- drop(Ainv %*% crossprod(X, w * (y - ybar)))
  fitted <- drop(X %*% cf) + ybar
  rss <- sum(w * (y - fitted)^2)
  edf <- sum(diag(X %*% Ainv %*% t(w * X)))
  list(coef = cf, fitted = fitted, rss = rss, edf = edf, sigma2 = rss / (length(y) - edf), Ainv = Ainv,
       gcv = length(y) * rss / (length(y) - edf)^2)
}

test_that("coefficients, edf, predict and se match a dense computation", {
  x <- sphere_sample(180, 12)
  y <- known_field(x[, 1], x[, 2]) + rnorm(nrow(x), sd = 0.1)
  w <- runif(nrow(x), 0.5, 2)
  new <- sphere_sample(40, 13)
  for (energy in c(0, 0.01)) for (resolution in c("fixed", "data")) {
    for (lambda in list(0.3, "gcv")) {
      fit <- sphkern_fit(x, y, levels = 2, nodes = 12, lambda = lambda, energy = energy, weights = w,
                         resolution = resolution)
      r <- pi / 180
      K <- covariance(fit$centers$lat * r, fit$centers$lon * r, fit$centers$level, fit$levels$h)$matrix
      d <- dense_fit(fit, x, y, w, unname(K))
      what <- sprintf("energy %g, lambda %s, %s", energy, format(lambda), resolution)
      tol <- 1e-9
      expect_equal(unname(coef(fit)), d$coef, tolerance = tol, label = paste("coef,", what))
      expect_equal(unname(fitted(fit)), d$fitted, tolerance = tol, label = paste("fitted,", what))
      expect_equal(fit$edf, d$edf, tolerance = tol, label = paste("edf,", what))
      expect_equal(fit$rss, d$rss, tolerance = tol, label = paste("rss,", what))
      ctr <- fit$centers
      Xn <- unname(design_matrix(ctr$lat * r, ctr$lon * r, new[, 2] * r, new[, 1] * r, ctr$level, fit$levels$h))
      p <- predict(fit, new, se.fit = TRUE)
      expect_equal(unname(p$fit), drop(Xn %*% d$coef) + fit$ybar, tolerance = tol)
      se <- sqrt(d$sigma2 * rowSums((Xn %*% d$Ainv) * Xn))
      expect_equal(unname(p$se.fit), se, tolerance = 1e-8, label = paste("se,", what))
      expect_equal(unname(vcov(fit)), d$sigma2 * d$Ainv, tolerance = 1e-8, label = paste("vcov,", what))
      # A band: level 2 alone, no mean, its columns only.
      in2 <- ctr$level == 2
      p2 <- predict(fit, new, band = 2, se.fit = TRUE)
      expect_equal(unname(p2$fit), drop(Xn[, in2] %*% d$coef[in2]), tolerance = tol)
      se2 <- sqrt(d$sigma2 * rowSums((Xn[, in2] %*% d$Ainv[in2, in2]) * Xn[, in2]))
      expect_equal(unname(p2$se.fit), se2, tolerance = 1e-8)
      if (identical(lambda, "gcv")) {
        # The chosen lambda minimises the dense GCV locally.
        score <- function(l) { fit$lambda <- l; dense_fit(fit, x, y, w, unname(K))$gcv }
        expect_equal(fit$gcv, d$gcv, tolerance = 1e-9)
        expect_lte(d$gcv, score(fit$lambda * 1.01))
        expect_lte(d$gcv, score(fit$lambda / 1.01))
        expect_identical(nrow(fit$gcv_curve), 61L)
      }
    }
  }
})

test_that("the grid, the bands and predict agree; the bands add up to the field", {
  x <- sphere_sample(600, 14)
  y <- known_field(x[, 1], x[, 2])
  fit <- sphkern_fit(x, y, levels = 3, nodes = 12, lambda = 0.05)
  g <- sphkern_grid(fit, lon = c(-170, -20, 45, 160), lat = c(-60, 0, 35))
  at <- as.matrix(expand.grid(lon = g$x, lat = g$y))
  expect_equal(as.vector(g$z), unname(predict(fit, at)), tolerance = 1e-12)
  bands <- lapply(1:3, function(l) sphkern_grid(fit, lon = g$x, lat = g$y, band = l)$z)
  expect_equal(Reduce(`+`, bands) + fit$ybar, g$z, tolerance = 1e-12)
  expect_equal(unname(predict(fit, at, band = c(1, 3))),
               as.vector(bands[[2]] + bands[[3]]), tolerance = 1e-12)
})

test_that("the same call gives identical results twice; explicit centers reproduce chosen ones", {
  x <- sphere_sample(400, 15)
  y <- known_field(x[, 1], x[, 2]) + rnorm(nrow(x), sd = 0.05)
  a <- sphkern_fit(x, y, levels = 2, nodes = 15)
  b <- sphkern_fit(x, y, levels = 2, nodes = 15)
  a$call <- b$call <- NULL
  expect_identical(a, b)
  e <- sphkern_fit(x, y, levels = 2, nodes = 15, centers = a$centers[, c("lon", "lat", "level")])
  expect_identical(unname(coef(e)), unname(coef(a)))
  # Longitudes are wrapped: the same places shifted by 360 give the same fit.
  s <- sphkern_fit(cbind(x[, 1] + 360, x[, 2]), y, levels = 2, nodes = 15)
  expect_identical(s$centers$obs, a$centers$obs)
  # Node counts per level as a vector: the same as the default progression.
  v <- sphkern_fit(x, y, levels = 2, nodes = c(15, 60))
  v$call <- NULL
  expect_identical(v, a)
  # na.rm drops the bad rows and fits the rest.
  yb <- y; yb[c(3, 7)] <- NA
  d <- sphkern_fit(x, yb, levels = 2, nodes = 15, na.rm = TRUE)
  expect_identical(length(fitted(d)), nrow(x) - 2L)
  expect_output(print(summary(d)), "2 dropped as non-finite")
  # Repeated places are fitted as the ridge allows: each is one center at most.
  rep2 <- sphkern_fit(rbind(x, x[1:50, ]), c(y, y[1:50]), levels = 2, nodes = 15)
  expect_false(any(duplicated(rep2$centers[, c("lon", "lat")])))
  expect_true(is.finite(rep2$rms))
  expect_output(print(a), "400 observations")
})

test_that("any thread count gives the same bits", {
  x <- sphere_sample(1500, 16)
  y <- known_field(x[, 1], x[, 2]) + rnorm(nrow(x), sd = 0.05)
  new <- sphere_sample(700, 17)
  fits <- lapply(c(1, 3), function(t) sphkern_fit(x, y, levels = 2, nodes = 20, threads = t))
  p <- lapply(fits, function(f) predict(f, new, se.fit = TRUE))
  for (k in 1:2) fits[[k]]$call <- fits[[k]]$threads <- NULL
  expect_identical(fits[[1]], fits[[2]])
  expect_identical(p[[1]], p[[2]])
  expect_error(sphkern_fit(x, y, threads = 0), "threads = 0 must be >= 1")
})

test_that("on the shared fixture the centers are the demo's bit for bit, coefficients and GCV curve within 1e-9", {
  dir <- fixture_dir("fit_small.csv")
  skip_if(!nzchar(dir), "the checkout's tests/fixtures not found (set SPHKERN_FIXTURES)")
  d <- utils::read.csv(file.path(dir, "fit_small.csv"))
  for (case in c("lambda", "energy")) {
    want <- utils::read.csv(file.path(dir, sprintf("fit_small_demo_%s.csv", case)))
    fit <- sphkern_fit(cbind(d$lon_deg, d$lat_deg), d$value, levels = 3, nodes = 12, thin = 0.35,
                       lambda = 0.1, energy = if (case == "energy") 0.001 else 0, resolution = "fixed")
    expect_identical(fit$centers$lat, want$lat_deg, label = paste(case, "center latitudes"))
    expect_identical(fit$centers$lon, want$lon_deg, label = paste(case, "center longitudes"))
    expect_identical(fit$centers$level, want$level)
    expect_lt(max(abs(unname(coef(fit)) - want$coefficient)), 1e-9)
  }
  # lambda by GCV: the same 61-point curve and the same choice.
  gcv_file <- file.path(dir, "fit_small_demo_gcv.csv")
  skip_if(!file.exists(gcv_file), "no GCV output of the demo in the fixtures")
  want <- utils::read.csv(gcv_file)
  curve <- utils::read.csv(file.path(dir, "fit_small_demo_gcv_curve.csv"))
  fit <- sphkern_fit(cbind(d$lon_deg, d$lat_deg), d$value, levels = 3, nodes = 12, resolution = "fixed")
  expect_identical(fit$centers$lat, want$lat_deg)
  expect_equal(fit$gcv_curve$lambda, curve$lambda, tolerance = 1e-12)
  expect_equal(fit$gcv_curve$gcv, curve$gcv, tolerance = 1e-9)
  expect_lt(max(abs(unname(coef(fit)) - want$coefficient)), 1e-9)
})

test_that("coordinates are taken by name, in any order; unnamed columns are lon, lat", {
  x <- sphere_sample(500, 21)
  y <- known_field(x[, 1], x[, 2])
  d <- data.frame(lon = x[, 1], lat = x[, 2], y = y)
  ref <- sphkern_fit(unname(x), y, levels = 2, nodes = 15)
  ref$call <- NULL
  for (places in list(d[, c("lat", "lon")], d[, c("lon", "lat")], cbind(latitude = d$lat, Longitude = d$lon),
                      d[, c("y", "lat", "lon")])) {
    f <- sphkern_fit(places, y, levels = 2, nodes = 15)
    f$call <- NULL
    expect_identical(f, ref, label = paste(names(places), collapse = ", "))
  }
  at <- sphere_sample(30, 22)
  expect_identical(predict(ref, data.frame(lat = at[, 2], lon = at[, 1])), predict(ref, unname(at)))
})

test_that("the formula interface is the matrix fit, with weights, subset and na.action", {
  x <- sphere_sample(700, 23)
  d <- data.frame(longitude = x[, 1], latitude = x[, 2], w = runif(700, 0.5, 2))
  d$temp <- known_field(d$longitude, d$latitude) + rnorm(700, sd = 0.05)
  d$temp[c(5, 50)] <- NA
  keep <- d$latitude > -70 & !is.na(d$temp)
  ref <- sphkern_fit(cbind(d$longitude, d$latitude)[keep, ], d$temp[keep], weights = d$w[keep],
                     levels = 2, nodes = 15, lambda = 0.05)
  f <- sphkern_fit(temp ~ s(longitude, latitude), data = d, weights = w, subset = latitude > -70,
                   na.action = na.exclude, levels = 2, nodes = 15, lambda = 0.05)
  expect_identical(coef(f), coef(ref))
  expect_identical(f$name, "temp")
  # na.exclude pads fitted values and residuals to the data's rows.
  expect_identical(length(fitted(f)), sum(d$latitude > -70))
  expect_true(all(is.na(fitted(f)[is.na(d$temp[d$latitude > -70])])))
  expect_identical(unname(residuals(ref)), unname(residuals(f)[!is.na(residuals(f))]))
  # The data positionally, as lm takes it; the default na.action drops the NA rows.
  g <- sphkern_fit(temp ~ s(latitude, longitude), d, levels = 2, nodes = 15, lam = 0.05)
  h <- sphkern_fit(cbind(d$longitude, d$latitude)[!is.na(d$temp), ], d$temp[!is.na(d$temp)],
                   levels = 2, nodes = 15, lambda = 0.05)
  expect_identical(coef(g), coef(h))
  # predict finds the formula's variables in newdata by their names.
  new <- d[1:10, c("temp", "latitude", "longitude")]
  expect_identical(unname(predict(f, new)), predict(ref, cbind(d$longitude, d$latitude)[1:10, ]))
})

test_that("predict(se.fit = TRUE), vcov, nobs, df.residual and logLik follow R's conventions", {
  x <- sphere_sample(300, 24)
  y <- known_field(x[, 1], x[, 2]) + rnorm(300, sd = 0.1)
  fit <- sphkern_fit(x, y, levels = 2, nodes = 12, lambda = 0.2)
  new <- sphere_sample(25, 25)
  p <- predict(fit, new, se.fit = TRUE)
  expect_named(p, c("fit", "se.fit"))
  expect_identical(p$fit, predict(fit, new))
  # The standard errors are the square roots of k' vcov k.
  r <- pi / 180
  ctr <- fit$centers
  Xn <- unname(design_matrix(ctr$lat * r, ctr$lon * r, new[, 2] * r, new[, 1] * r, ctr$level, fit$levels$h))
  expect_equal(p$se.fit, sqrt(rowSums((Xn %*% unname(vcov(fit))) * Xn)), tolerance = 1e-10)
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  # se = TRUE still works, as the older two-column matrix, with a warning.
  expect_warning(old <- predict(fit, new, se = TRUE), "deprecated: use se.fit = TRUE")
  expect_identical(unname(old[, "se"]), p$se.fit)
  expect_identical(nobs(fit), 300L)
  expect_equal(df.residual(fit), 300 - fit$edf)
  expect_equal(fit$sigma^2, sum(residuals(fit)^2) / df.residual(fit))
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), sum(dnorm(residuals(fit), sd = sqrt(fit$rss / 300), log = TRUE)))
  expect_equal(attr(ll, "df"), fit$edf + 2)
  expect_true(is.finite(AIC(fit)))
})

test_that("the grid has the longitudes and latitudes of the Python grid at the same step", {
  fit <- sphkern_fit(sphere_sample(200, 26), rnorm(200), levels = 1, nodes = 10, lambda = 1)
  # Counts and last values of sphkern.FittedModel.grid(step)'s axes.
  python <- rbind(c(1, 360, 181, 179, 90), c(2.5, 144, 73, 177.5, 90), c(0.7, 515, 258, 179.8, 89.9),
                  c(7, 52, 26, 177, 85), c(1 / 3, 1080, 541, 179.666666666667, 90))
  for (k in seq_len(nrow(python))) {
    step <- python[k, 1]
    g <- sphkern_grid(fit, lon = NULL, lat = NULL, step = step)
    expect_equal(c(length(g$x), length(g$y)), python[k, 2:3], label = paste("step", step))
    expect_equal(c(max(g$x), max(g$y)), python[k, 4:5], tolerance = 1e-12)
    expect_identical(g$x, -180 + step * (seq_along(g$x) - 1))   # -180 + step k, never 180 twice
  }
})

test_that("maps draw on any device: the default png, a small one, a region, a band, the standard error", {
  x <- sphere_sample(400, 27)
  fit <- sphkern_fit(x, known_field(x[, 1], x[, 2]), levels = 2, nodes = 12, units = "K")
  north <- cbind(lon = runif(300, -125, -70), lat = runif(300, 25, 50))
  regional <- sphkern_fit(north, 280 + north[, 2] / 10, levels = 2, nodes = 300, name = "temperature", units = "K")
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  draw <- function(device_args, ...) {
    do.call(grDevices::png, c(list(file), device_args))
    on.exit(grDevices::dev.off())
    plot(...)
  }
  expect_silent(draw(list(), fit))                                  # 480 x 480: margins fit
  expect_silent(draw(list(width = 260, height = 200), fit, step = 4, observations = TRUE, centers = TRUE))
  expect_silent(draw(list(), fit, step = 4, band = 2, centers = TRUE))
  g <- draw(list(), regional, se.fit = TRUE, observations = TRUE)
  # The region of the observations, in a sequential scale labelled with name and units.
  pad <- 0.1 * c(55, 25) + sphkern:::coverage_of(regional)$radius_deg
  expect_true(min(g$x) > -125 - pad[1] - 1 && max(g$x) < -70 + pad[1] + 1 &&
              min(g$y) > 25 - pad[2] - 1 && max(g$y) < 50 + pad[2] + 1 && max(g$x) - min(g$x) < 90)
  expect_true(all(g$z > 0, na.rm = TRUE))
  expect_error(draw(list(), fit, region = c(10, 20, 10, 0)), "region must be \"global\" or c\\(lon_min")
  # file = writes the picture where it is asked to, replacing it whole, and
  # leaves nothing else behind; a bad one is refused before drawing.
  folder <- tempfile("maps")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  target <- file.path(folder, "field.png")
  writeLines("old", target)
  g <- plot(fit, step = 5, file = target)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "field.png")
  expect_identical(readBin(target, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_identical(attr(g, "file"), normalizePath(target))
  expect_error(plot(fit, file = file.path(folder, "no", "field.png")), "the folder .* does not exist")
  expect_error(plot(fit, step = -1, file = target), "step = -1 must")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "field.png")
})

test_that("a network across the date line is mapped on its region, in one piece", {
  # 165E to 175W, 50S to 15S (New Zealand to Fiji): a positive field that
  # the fit extrapolates past the network.
  set.seed(23)
  lon <- runif(300, 165, 185); lat <- runif(300, -50, -15)
  y <- 15 + 8 * sin(6 * lon * pi / 180) * cos(3 * lat * pi / 180) + rnorm(300, sd = 0.3)
  fit <- sphkern_fit(cbind(lon = (lon + 180) %% 360 - 180, lat = lat), y, name = "sst")
  box <- sphkern:::map_region(fit, NULL)
  # The narrow box across 180 (not the globe), padded by a tenth and the
  # coverage radius as the Python maps are.
  r <- sphkern:::coverage_of(fit)$radius_deg
  expect_true(box[1] < 180 && box[2] > 180)
  expect_equal(diff(box[1:2]), 1.2 * diff(sphkern:::longitude_span(fit$x[, 1])) + 2 * r)
  expect_true(box[3] < -50 && box[4] > -15)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  g <- plot(fit, observations = TRUE, centers = TRUE)
  grDevices::dev.off()
  # One grid over the box, both sides of 180, the uncovered cells blank and
  # the colours those of the covered cells.
  expect_true(all(abs(range(g$x) - box[1:2]) <= diff(box[1:2]) / 250 + 1e-9))   # to a step
  covered <- g$distance <= r
  expect_identical(is.na(g$z), !covered)
  expect_true(any(covered[g$x > 180, ]) && any(covered[g$x < 180, ]))
  expect_true(all(g$z[covered] > 5 & g$z[covered] < 25))
  # The field east of 180 is the field at its longitude less 360.
  east <- which(g$x > 180)[5]; j <- which(covered[east, ])[1]
  expect_equal(g$z[east, j], unname(predict(fit, cbind(g$x[east] - 360, g$y[j]))), tolerance = 1e-12)
  # Ticks past 180 named west of it.
  expect_identical(sapply(sphkern:::degree_labels(c(170, 180, 190, -180, 0), "lon"), deparse),
                   c("170 * degree * \"E\"", "180 * degree", "170 * degree * \"W\"", "180 * degree",
                     "0 * degree * \"\""))
  # The same box however it is asked for; a bad one named.
  for (region in list(c(170, -170, -50, -10), c(170, 190, -50, -10), c(-190, -170, -50, -10)))
    expect_identical(sphkern:::map_region(fit, region), c(170, 190, -50, -10))
  expect_identical(sphkern:::map_region(fit, c(-130, -60, 20, 55)), c(-130, -60, 20, 55))
  for (region in list(c(10, 10, 0, 20), c(0, 400, 0, 20), c(0, 20, 30, 10)))
    expect_error(sphkern:::map_region(fit, region), "region must be \"global\" or c\\(lon_min")
})

test_that("predict gives NA at NA places, keeping the rows, by na.action as predict.lm", {
  set.seed(9)
  x <- sphere_sample(300, 9)
  fit <- sphkern_fit(x, known_field(x[, 1], x[, 2]), levels = 2, nodes = 12)
  new <- data.frame(lon = c(10, NA, -40, 120, NaN), lat = c(20, 5, NA, -30, 0))
  known <- c(1, 4)
  full <- predict(fit, new[known, ], se.fit = TRUE)
  for (action in list(na.pass, "na.pass", na.exclude)) {
    p <- predict(fit, new, se.fit = TRUE, na.action = action)
    expect_identical(is.na(p$fit), c(FALSE, TRUE, TRUE, FALSE, TRUE))
    expect_identical(is.na(p$se.fit), is.na(p$fit))
    expect_identical(unname(p$fit[known]), unname(full$fit))
    expect_identical(unname(p$se.fit[known]), unname(full$se.fit))
  }
  expect_identical(predict(fit, new), unname(predict(fit, new, se.fit = TRUE)$fit))
  expect_identical(predict(fit, new, na.action = na.omit), unname(full$fit))
  expect_identical(predict(fit, as.matrix(new), band = 2)[known], unname(predict(fit, as.matrix(new[known, ]), band = 2)))
  expect_error(predict(fit, new, na.action = na.fail), "newdata has 3 NA place\\(s\\), in rows 2, 3, 5")
  expect_error(predict(fit, new, na.action = "no_such_action"), "na.action = \"no_such_action\" is not a function")
  expect_identical(predict(fit, new[known, ], na.action = na.fail), full$fit)   # nothing to refuse
  # An infinite place is not missing: refused, naming the row, whatever na.action.
  expect_error(predict(fit, cbind(c(0, NA, Inf), 0)), "non-finite place\\(s\\) \\(first in row 3")
  expect_error(predict(fit, cbind(c(0, -Inf), 0), na.action = na.omit), "first in row 2")
})
