# resolution = "data", the default: the shared fixture the Python fit wrote
# (the same centers bit for bit, the same level choice and GCV scores, the
# same coverage), the level choice with the energy penalty against the
# demo's, the level choice's budget, coverage in predictions and grids, and
# the warnings about the data.

test_that("by default R makes the Python fit's choices on the shared resolution fixture", {
  dir <- fixture_dir("resolution_data.csv")
  skip_if(!nzchar(dir) || !file.exists(file.path(dir, "resolution_data.csv")),
          "the checkout's tests/fixtures not found (set SPHKERN_FIXTURES)")
  d <- utils::read.csv(file.path(dir, "resolution_data.csv"))
  e <- utils::read.csv(file.path(dir, "resolution_expected.csv"),
                       colClasses = c("character", "integer", "numeric", "numeric", "character"))
  value <- function(kind) e$value[e$kind == kind]
  fit <- sphkern_fit(cbind(d$lon_deg, d$lat_deg), d$value, time_budget = NULL, memory_budget = 4e9)
  expect_identical(fit$resolution, "data")
  ch <- fit$level_choice
  expect_identical(ch$levels, as.integer(value("levels")))
  expect_identical(ch$stopped, value("stopped"))
  expect_identical(ch$tried, e$level[e$kind == "gcv"])
  expect_identical(ch$centers, as.integer(value("candidate_centers")))
  expect_equal(ch$gcv, as.numeric(value("gcv")), tolerance = 1e-9)
  want <- e[e$kind == "center", ]
  expect_identical(fit$centers$lat, want$lat_deg)
  expect_identical(fit$centers$lon, want$lon_deg)
  expect_identical(fit$centers$level, want$level)
  expect_equal(fit$lambda, as.numeric(value("lam")), tolerance = 1e-9)
  expect_identical(fit$coverage$fraction, as.numeric(value("covered_fraction")))
  expect_equal(fit$coverage$radius_deg, as.numeric(value("coverage_radius_deg")), tolerance = 1e-12)
  at <- e[e$kind == "distance_deg", ]
  g <- sphkern_grid(fit, lon = at$lon_deg, lat = at$lat_deg, extrapolate = FALSE)
  expect_equal(diag(g$distance), as.numeric(at$value), tolerance = 1e-12)
  # The support rule decides: without it the regional edge gives more centers.
  all_nodes <- sphkern_fit(cbind(d$lon_deg, d$lat_deg), d$value, resolution = "data",
                           support = 0, levels = ch$levels)
  expect_gt(nrow(all_nodes$centers), nrow(fit$centers))
  # The fit's summary reports the choice.
  expect_output(print(summary(fit)), "Levels chosen: 4 of those tried \\(GCV stopped improving")
})

test_that("with energy > 0 the default level choice scores each count with the penalty, as the demo does", {
  dir <- fixture_dir("fit_small_demo_gram_levels.csv")
  skip_if(!nzchar(dir), "the checkout's tests/fixtures not found (set SPHKERN_FIXTURES)")
  d <- utils::read.csv(file.path(dir, "fit_small.csv"))
  x <- cbind(d$lon_deg, d$lat_deg)
  want <- utils::read.csv(file.path(dir, "fit_small_demo_gram_levels.csv"))
  ctr <- utils::read.csv(file.path(dir, "fit_small_demo_gram_choice.csv"))
  fit <- sphkern_fit(x, d$value, nodes = 12, energy = 1)
  ch <- fit$level_choice
  expect_identical(ch$tried, want$levels)
  expect_identical(ch$centers, want$centers)
  expect_equal(ch$gcv, want$gcv, tolerance = 1e-9)
  expect_identical(ch$levels, want$levels[want$chosen == 1])
  expect_identical(fit$centers$lat, ctr$lat_deg)
  expect_identical(fit$centers$lon, ctr$lon_deg)
  expect_identical(fit$centers$level, ctr$level)
  expect_lt(max(abs(unname(coef(fit)) - ctr$coefficient)), 1e-9)
  # Each score is the GCV of the energy-penalised fit of that many levels
  # (its triangle and K the leading blocks of the round's).
  for (k in ch$tried)
    expect_equal(sphkern_fit(x, d$value, nodes = 12, energy = 1, levels = k)$gcv, ch$gcv[ch$tried == k],
                 tolerance = 1e-10, label = paste(k, "levels"))
  # With the ridge by level the penalty scores each count differently but
  # lands on the count the ridge alone takes on these data.
  g0 <- sphkern_fit(x, d$value, nodes = 12)$level_choice
  expect_identical(g0$levels, ch$levels)
  expect_true(all(abs(g0$gcv[seq_along(ch$gcv)] / ch$gcv - 1) > 1e-3))
})

regional <- function(n = 600, seed = 7) {
  set.seed(seed)
  lon <- runif(n, -20, 20)
  lat <- asin(runif(n, sin(-15 * pi / 180), sin(15 * pi / 180))) * 180 / pi
  data.frame(lon = lon, lat = lat, y = sin(lon * pi / 30) * cos(lat * pi / 20) + rnorm(n, sd = 0.05))
}

test_that("the level choice stops at its time budget and says so", {
  d <- regional()
  fit <- sphkern_fit(cbind(d$lon, d$lat), d$y, resolution = "data", time_budget = 1e-9)
  expect_identical(fit$level_choice$stopped, "time")
  expect_identical(nrow(fit$levels), fit$level_choice$levels)
  expect_output(print(summary(fit)), "stopped by the time budget, not by GCV")
  # shift starts the table finer: level 1 takes level 1 + shift's h and nodes.
  auto <- sphkern_fit(cbind(d$lon, d$lat), d$y, resolution = "data", shift = "auto", levels = 2)
  expect_identical(auto$shift, sphkern:::level_shift(auto$coverage$fraction))
  expect_gt(auto$shift, 0L)
  expect_identical(auto$levels$h, 1 - 2^-(1:2 + auto$shift))
  expect_identical(auto$levels$nodes, as.integer(40 * 4^(0:1 + auto$shift)))
  expect_error(sphkern_fit(cbind(d$lon, d$lat), d$y, resolution = "fixed", shift = 1),
               "shift = is for resolution = \"data\"")
  # levels = given fixes the count (the support rule still applied).
  three <- sphkern_fit(cbind(d$lon, d$lat), d$y, resolution = "data", levels = 3)
  expect_null(three$level_choice)
  expect_identical(nrow(three$levels), 3L)
})

test_that("the level choice, and so every bit of the fit, is the same on any thread count", {
  # Which counts the first round scores from one triangle decides the last
  # bits (a prefix's triangle equals its own reduction only to rounding):
  # it is sized at a fixed rate, not by the thread count or the clock.
  set.seed(3)
  n <- 12000
  x <- cbind(runif(n, -180, 180), asin(runif(n, -1, 1)) * 180 / pi)
  y <- sin(3 * x[, 2] * pi / 180) + 0.1 * rnorm(n)
  one <- sphkern_fit(x, y, threads = 1, warn = FALSE)
  four <- sphkern_fit(x, y, threads = 4, warn = FALSE)
  expect_identical(one$level_choice$stopped, "gcv")
  expect_identical(one$level_choice[c("levels", "tried", "gcv", "centers")],
                   four$level_choice[c("levels", "tried", "gcv", "centers")])
  expect_identical(one$coef, four$coef)
  expect_identical(one$lambda, four$lambda)
  # The time budget counts work at a fixed rate, not the clock: where it
  # stops the choice it stops it at the same count on any thread count.
  tight <- lapply(c(1, 4), function(t) sphkern_fit(x, y, threads = t, warn = FALSE, time_budget = 0.1))
  expect_identical(tight[[1]]$level_choice$stopped, "time")
  expect_lt(max(tight[[1]]$level_choice$tried), max(one$level_choice$tried))
  expect_identical(tight[[1]]$coef, tight[[2]]$coef)
})

test_that("predictions and grids know their coverage: NA beyond the radius, or a warning", {
  d <- regional()
  fit <- sphkern_fit(cbind(d$lon, d$lat), d$y, resolution = "data", coverage = 5)
  expect_identical(fit$coverage$radius_deg, 5)
  places <- data.frame(lon = c(0, 10, 60, 0), lat = c(0, 5, 0, -40))
  inside <- predict(fit, places[1:2, ])
  expect_warning(all <- predict(fit, places), "2 of 4 places lie farther than 5 degrees")
  expect_identical(unname(all[1:2]), unname(inside))
  cut <- predict(fit, places, extrapolate = FALSE, se.fit = TRUE)
  expect_identical(is.na(cut$fit), c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(is.na(cut$se.fit), c(FALSE, FALSE, TRUE, TRUE))
  g <- sphkern_grid(fit, step = 5, extrapolate = FALSE)
  expect_identical(dim(g$distance), dim(g$z))
  expect_identical(is.na(g$z), g$distance > 5)
  # The distance is the arc to the nearest observation, computed directly.
  u <- function(lon, lat) cbind(cos(lat * pi / 180) * cos(lon * pi / 180),
                                cos(lat * pi / 180) * sin(lon * pi / 180), sin(lat * pi / 180))
  obs <- u(d$lon, d$lat)
  at <- expand.grid(lon = g$x, lat = g$y)
  direct <- apply(u(at$lon, at$lat), 1, function(p) max(obs %*% p))
  expect_equal(c(g$distance), acos(pmin(1, direct)) * 180 / pi, tolerance = 1e-6)
  # The field itself is that of the fit with extrapolation allowed.
  expect_warning(full <- sphkern_grid(fit, step = 5), "places lie farther")
  expect_identical(full$z[!is.na(g$z)], g$z[!is.na(g$z)])
  expect_silent(predict(fit))   # at the observations: no coverage question
})

test_that("the data warnings use the other hosts' words", {
  d <- regional(300)
  cases <- list(
    radians = list(x = cbind(d$lon / 1000, d$lat / 1000), y = d$y,
                   "all 300 observations lie within [0-9.]+ degrees of one point; every latitude and longitude is within the range of radians: were radians given\\? sphkern_fit reads degrees"),
    small_cap = list(x = cbind(d$lon / 10 + 40, d$lat / 10 + 10), y = d$y,
                     "all 300 observations lie within [0-9.]+ degrees of one point; the levels' node sets cover the globe, so few nodes find an observation"),
    outlier = list(x = cbind(d$lon, d$lat), y = replace(d$y, 17, -9999),
                   "1 value\\(s\\) lie more than 10 robust standard deviations from the median [-0-9.e]+; the first is -9999 \\(row 17\\): outliers or a missing-value code\\?"),
    duplicates = list(x = cbind(d$lon, d$lat)[c(1:250, 1:50), ], y = d$y,
                      "50 of 300 observations repeat the place of another \\(250 distinct places\\): a place holds at most one center, and its values are fitted as their mean"),
    few = list(x = cbind(d$lon, d$lat), y = d$y, levels = 4,
               "300 observations, fewer than the 3400 centers the levels ask for \\(the nodes of all levels\\): the finer levels cannot be filled"))
  for (name in names(cases)) {
    k <- cases[[name]]
    got <- character(0)
    withCallingHandlers(
      try(sphkern_fit(k$x, k$y, levels = if (is.null(k$levels)) 2 else k$levels, nodes = 40,
                      resolution = "fixed"),
          silent = TRUE),
      warning = function(w) { got <<- c(got, conditionMessage(w)); invokeRestart("muffleWarning") })
    expect_true(any(grepl(k[[length(k)]], got)), label = paste(name, ":", paste(got, collapse = " | ")))
  }
  # The row is the caller's, rows with NA dropped or not.
  y <- replace(cases$outlier$y, 3, NA)
  expect_warning(sphkern_fit(cases$outlier$x, y, levels = 2, nodes = 40, na.rm = TRUE),
                 "the first is -9999 \\(row 17\\)")
  # warn = FALSE silences them.
  expect_silent(sphkern_fit(cases$outlier$x, cases$outlier$y, levels = 2, nodes = 40, warn = FALSE))
})

test_that("resolution options are checked, naming the argument", {
  d <- regional(300)
  x <- cbind(d$lon, d$lat)
  expect_error(sphkern_fit(x, d$y, resolution = "auto"), "resolution = \"auto\" must be \"fixed\" or \"data\"")
  expect_error(sphkern_fit(x, d$y, resolution = "data", support = -1), "support = -1 must be >= 0")
  expect_error(sphkern_fit(x, d$y, resolution = "data", nodes = c(40, 160, 640)), "give nodes as one count")
  expect_error(sphkern_fit(x, d$y, resolution = "data", time_budget = -1), "time_budget must be a positive number")
  expect_error(sphkern_fit(x, d$y, coverage = 0), "coverage = 0 must be a positive number of degrees")
  fit <- sphkern_fit(x, d$y, levels = 2, nodes = 20)
  expect_error(predict(fit, d[1:2, c("lon", "lat")], extrapolate = NA), "extrapolate")
})

test_that("the level choice's memory and work measures are the Python pipeline's", {
  # Values of sphkern._resolution.choice_bytes(q, p, G): with the same budget
  # every host stops the choice at the same count.
  cases <- rbind(c(1500, 102, 0, 5245744), c(20000, 3397, 0, 501995872),
                 c(100000, 3400, 1, 974314048), c(20000, 13640, 0, 4496021912), c(5, 3, 0, 9136),
                 c(1e6, 840, 0, 217990856))
  for (k in seq_len(nrow(cases)))
    expect_identical(sphkern:::choice_bytes(cases[k, 1], cases[k, 2], cases[k, 3] > 0), cases[k, 4],
                     label = paste(cases[k, 1:3], collapse = " "))
  # And its time budget's measure, sphkern._resolution.reduction_work(q, p):
  # the merges of the pipeline's leaves (one at 13 638 centers and 10^5
  # observations), not of its blocks.
  work <- rbind(c(1500, 102, 48881664), c(20000, 3397, 805394542032.6667),
                c(100000, 3400, 2804048000000), c(20000, 13640, 27760084352000),
                c(1e6, 840, 1562754816000), c(100000, 13638, 59264707020624))
  for (k in seq_len(nrow(work)))
    expect_equal(sphkern:::reduction_work(work[k, 1], work[k, 2]), work[k, 3], tolerance = 1e-15,
                 label = paste(work[k, 1:2], collapse = " "))
})
