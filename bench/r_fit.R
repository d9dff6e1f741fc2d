# sphkern_fit against what an R user would otherwise pick for scattered data
# on the globe: fields' fastTps(lon.lat = TRUE) (a compactly supported
# Wendland kernel, lambda by likelihood) and spatialProcess (a Matern
# process on great-circle distance, range and lambda by likelihood).
# The same data for all three, with a known truth:
#   - seeded synthetic fields on the whole sphere at two smoothness scales
#     (spatialProcess there on chordal distance, see below);
#   - the NorthAmericanRainfall station places (fields' data) with a seeded
#     regional field as truth;
#   - the stations' real mean precipitation (log10), scored on 20% of the
#     stations held out (no truth there: the error includes their noise).
# Reported: RMS error against the truth (area-weighted on a grid for the
# global cases; at points within half a degree of a station for the
# regional one) and the wall time of the fit plus the predictions.
#
# Usage (after installing the package, see the README's "Fitting from R"):
#   OPENBLAS_NUM_THREADS=4 Rscript bench/r_fit.R [--quick]
# --quick runs the small cases only.  Prints a Markdown table.
suppressPackageStartupMessages({
  library(sphkern)
  library(fields)
})
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
rad <- pi / 180

unit <- function(lon, lat) cbind(cos(lat * rad) * cos(lon * rad), cos(lat * rad) * sin(lon * rad), sin(lat * rad))
bump <- function(lon, lat, clon, clat, width) {
  d <- acos(pmin(1, pmax(-1, unit(lon, lat) %*% drop(unit(clon, clat))))) / (width * rad)
  drop(exp(-d^2))
}
# Large scales only.
smooth_field <- function(lon, lat) {
  p <- unit(lon, lat)
  0.5 * p[, 3] + 0.6 * p[, 1] * p[, 2] - 0.3 * (1.5 * p[, 3]^2 - 0.5)
}
# Large scales plus three bumps 7 to 14 degrees wide (the demo's field).
multiscale_field <- function(lon, lat) {
  smooth_field(lon, lat) + bump(lon, lat, -100, 35, 14) - 0.8 * bump(lon, lat, 40, -20, 10) +
    0.6 * bump(lon, lat, 100, 55, 7)
}
# Over North America: a gradient and two bumps 5 and 8 degrees wide.
regional_field <- function(lon, lat) {
  0.02 * (lat - 40) + bump(lon, lat, -95, 38, 8) - 0.7 * bump(lon, lat, -115, 45, 5)
}

sphere_sample <- function(n, seed) {
  set.seed(seed)
  cbind(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) / rad)
}
global_grid <- as.matrix(expand.grid(lon = seq(-179, 179, 2), lat = seq(-89, 89, 2)))
area_rms <- function(err, lat) sqrt(sum(cos(lat * rad) * err^2) / sum(cos(lat * rad)))

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- tryCatch(expr, error = function(e) { message("  failed: ", conditionMessage(e)); NULL })
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# One method on one case: fit, predict at the scoring points, RMS error.
run <- function(method, x, y, at, truth, weight, settings) {
  r <- timed(switch(method,
    sphkern = {
      fit <- do.call(sphkern_fit, c(list(x, y), settings$sphkern))
      predict(fit, at)
    },
    fastTps = {
      fit <- fastTps(x, y, lon.lat = TRUE, aRange = settings$aRange)
      drop(predict(fit, at))
    },
    spatialProcess = if (settings$chordal) {
      # On the whole sphere a Matern of great-circle distance is not
      # positive definite (the likelihood search fails); of the chordal
      # distance it is: the process on the points' 3-d places, in miles.
      fit <- spatialProcess(3963.34 * unit(x[, 1], x[, 2]), y,
                            cov.args = list(Covariance = "Matern", smoothness = 1))
      drop(predict(fit, 3963.34 * unit(at[, 1], at[, 2])))
    } else {
      fit <- spatialProcess(x, y, cov.args = list(Covariance = "Matern", smoothness = 1,
                                                  Distance = "rdist.earth"))
      drop(predict(fit, at))
    }))
  if (is.null(r$value)) return(c(rms = NA, seconds = r$seconds))
  err <- r$value - truth
  c(rms = sqrt(sum(weight * err^2) / sum(weight)), seconds = r$seconds)
}

rows <- list()
add_case <- function(name, x, y, at, truth, weight, settings, methods, note = "") {
  for (m in methods) {
    message(sprintf("%s: %s ...", name, m))
    got <- run(m, x, y, at, truth, weight, settings)
    rows[[length(rows) + 1]] <<- data.frame(case = name, n = nrow(x), method = m,
                                            rms = got[["rms"]], seconds = got[["seconds"]], note = note)
  }
}
all_methods <- c("sphkern", "fastTps", "spatialProcess")

# Global synthetic fields, noise 0.05.
sizes <- if (quick) 2000 else c(2000, 8000)
for (field in c("smooth", "multiscale")) {
  f <- if (field == "smooth") smooth_field else multiscale_field
  for (n in sizes) {
    x <- sphere_sample(n, 100 + n)
    y <- f(x[, 1], x[, 2]) + rnorm(n, sd = 0.05)
    settings <- list(sphkern = list(levels = if (n > 4000) 4 else 3, nodes = 40), aRange = 1500,
                     chordal = TRUE)
    methods <- if (n > 4000) c("sphkern", "fastTps") else all_methods
    add_case(sprintf("%s field, sphere", field), x, y, global_grid,
             f(global_grid[, 1], global_grid[, 2]), cos(global_grid[, 2] * rad), settings, methods)
  }
}

# North American stations, a seeded regional field as truth, noise 0.05.
data(NorthAmericanRainfall, package = "fields")
nar <- NorthAmericanRainfall
xs <- cbind(lon = nar$longitude, lat = nar$latitude)
set.seed(7)
ys <- regional_field(xs[, 1], xs[, 2]) + rnorm(nrow(xs), sd = 0.05)
near <- xs[sample(nrow(xs), 2000, replace = TRUE), ] + runif(4000, -0.5, 0.5)
regional <- list(sphkern = list(levels = 6, nodes = 40), aRange = 300, chordal = FALSE)
add_case("regional field, NorthAmericanRainfall stations", xs, ys, near,
         regional_field(near[, 1], near[, 2]), rep(1, nrow(near)), regional, all_methods)

# The stations' real precipitation, log10, 20% held out.
set.seed(8)
hold <- sample(nrow(xs), round(0.2 * nrow(xs)))
yp <- log10(nar$precip)
add_case("log10 precipitation, 20% of stations held out", xs[-hold, ], yp[-hold], xs[hold, ], yp[hold],
         rep(1, length(hold)), regional, all_methods, note = "error includes station noise")

table <- do.call(rbind, rows)
cat("\n| case | n | method | RMS error | time (s) |\n|---|---|---|---|---|\n")
for (k in seq_len(nrow(table))) {
  t <- table[k, ]
  cat(sprintf("| %s | %d | %s | %s | %.2f |\n", t$case, t$n, t$method,
              if (is.na(t$rms)) "failed" else formatC(t$rms, digits = 3, format = "g"), t$seconds))
}
cat(sprintf("\nR %s, fields %s, BLAS %s, OPENBLAS_NUM_THREADS=%s\n", getRversion(), packageVersion("fields"),
            basename(extSoftVersion()[["BLAS"]]), Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))
