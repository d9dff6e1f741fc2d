# The multi-resolution kernel fit: the pipeline every host of the library
# runs (the C++ demo, the Python fit, this package), step by step:
#   observations -> levels -> centers (sedisboun_, seselc_) -> the reduced
#   triangle R_aug of the weighted design (ls_ over blocks, QR merges) ->
#   ridge weight (given, or by exact GCV) -> coefficients and their
#   posterior covariance -> predictions and maps (ls_ rows, sbf_ grids).

RADIANS_PER_DEGREE <- pi / 180   # the double nearest pi / 180, as in every host
# Observations per QR merge: at least 1024 and four times the columns, so
# that refactorising the carried triangle costs at most a quarter more
# than one QR of the whole design.  It depends on p alone (never on
# threads or timing), so the same data always give the same bits.
reduce_block <- function(p) as.integer(max(1024, 4 * (p + 1)))
PREDICT_BLOCK <- 2048L           # points per design block of the standard errors

# Threads of the glue's design passes: SPHKERN_THREADS when set, else every
# core.  The results are the same bits for any count.
default_threads <- function() {
  env <- Sys.getenv("SPHKERN_THREADS")
  if (nzchar(env)) return(int32_scalar("SPHKERN_THREADS", suppressWarnings(as.numeric(env))))
  n <- parallel::detectCores()
  if (is.na(n)) 1L else as.integer(n)
}

thread_count <- function(threads) {
  if (is.null(threads)) return(default_threads())
  t <- int32_scalar("threads", threads)
  if (t < 1L) fail("threads = ", t, " must be >= 1")
  t
}

# Longitudes outside [-180, 180] wrapped into it; those inside left as they are.
wrap_longitude <- function(lon) {
  out <- lon > 180 | lon < -180
  lon[out] <- lon[out] - 360 * floor((lon[out] + 180) / 360)
  lon
}

lon_lat_matrix <- function(name, x) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !is_plain_number(x) || ncol(x) != 2)
    fail(name, " must be a two-column numeric matrix of longitude and latitude in degrees, got ",
         describe(x))
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_latitudes <- function(name, lat) {
  bad <- which(lat < -90 | lat > 90)
  if (length(bad))
    fail(name, " row ", bad[1], ": latitude ", show_number(lat[bad[1]]), " lies outside [-90, 90]",
         if (length(bad) > 1) paste0(" (", length(bad), " rows do)") else "")
}

# The level table and each level's node set, spacing, reach and separation.
plan_levels <- function(levels, h, nodes, thin) {
  if (is.null(h)) {
    L <- int32_scalar("levels", levels)
    if (L < 1L || L > 12L) fail("levels = ", L, " must lie in 1..12")
    h <- 1 - 2^-seq_len(L)           # 0.5, 0.75, 0.875, ...: exact in binary
  } else {
    h <- real_vector("h", h)
    if (length(h) == 0) fail("h must hold at least one level parameter")
    bad <- which(h < 0 | h >= 1)
    if (length(bad)) fail("h[", bad[1], "] = ", show_number(h[bad[1]]), " must lie in [0, 1)")
    L <- length(h)
  }
  l <- seq_len(L)
  if (length(nodes) == 1) {
    nodes <- int32_scalar("nodes", nodes)
    if (nodes < 1L) fail("nodes = ", nodes, " must be >= 1")
    count <- floor(pmin(1e8, nodes * 4^(l - 1)))   # as the demo: an int times a double power of 4
  } else {
    count <- int32_vector("nodes", nodes)
    if (length(count) != L || any(count < 1L))
      fail("nodes = c(", paste(count, collapse = ", "), ") must give one count >= 1 per level (", L,
           " levels)")
  }
  thin <- finite_real("thin", thin)
  if (thin < 0) fail("thin = ", show_number(thin), " must be >= 0")
  spacing <- sqrt(4 * pi / count)    # (4 pi) / n, then the root, as the demo rounds it
  data.frame(level = l, h = h, nodes = as.integer(count), spacing = spacing,
             reach = 0.75 * spacing, min_sep = thin * spacing)
}

explicit_centers <- function(centers, L) {
  if (is.data.frame(centers)) centers <- as.matrix(centers)
  if (!is.matrix(centers) || !is_plain_number(centers) || ncol(centers) != 3 || nrow(centers) < 1)
    fail("centers must be a numeric matrix of three columns (longitude, latitude in degrees, level), got ",
         describe(centers))
  bad <- which(!is.finite(centers), arr.ind = TRUE)
  if (length(bad)) fail("centers must be finite, got ", show_number(centers[bad[1, 1], bad[1, 2]]),
                        " at [", bad[1, 1], ", ", bad[1, 2], "]")
  check_latitudes("centers", centers[, 2])
  lev <- int32_vector("centers[, 3] (levels)", centers[, 3])
  levels_in_table("centers[, 3] (levels)", lev, L)
  data.frame(lon = wrap_longitude(as.double(centers[, 1])), lat = as.double(centers[, 2]),
             level = lev, obs = NA_integer_)
}

# Centers among the observations, level by level, in the C glue (the nodes
# are computed there with libm's asin and fmod).  Ordered by level, then by
# observation index.
choose_centers <- function(lon, lat, plan) {
  pts <- cbind(lat, lon)
  dimnames(pts) <- NULL
  got <- .Call(C_sk_choose_centers, pts, plan$nodes, plan$reach, plan$min_sep)
  marks <- got[[1]]
  plan$claimed <- got[[2]]
  plan$centers <- vapply(plan$level, function(l) sum(marks == l), integer(1))
  plan$released <- plan$claimed - plan$centers
  which_obs <- unlist(lapply(plan$level, function(l) which(marks == l)))
  list(centers = data.frame(lon = lon[which_obs], lat = lat[which_obs],
                            level = marks[which_obs], obs = which_obs),
       plan = plan)
}

# -- the solve ---------------------------------------------------------------

# GCV(lambda) = q RSS / (q - edf)^2, searched over s_max 10^t, t = -6, -5.9,
# ..., 0, then refined by golden section on log10(lambda) between the best
# point's neighbours to a width of 1e-6; never worse than the best grid point.
gcv_search <- function(score, s_max, q) {
  top <- if (s_max > 0) s_max else 1
  t <- (-60:0) / 10
  grid <- top * 10^t
  curve <- vapply(grid, score, numeric(1))
  k <- which.min(curve)
  a <- log10(top) + t[max(k - 1L, 1L)]
  b <- log10(top) + t[min(k + 1L, length(t))]
  f <- function(u) score(10^u)
  g <- (sqrt(5) - 1) / 2
  c1 <- b - g * (b - a); d1 <- a + g * (b - a)
  fc <- f(c1); fd <- f(d1)
  while (b - a > 1e-6) {
    if (fc <= fd) {
      b <- d1; d1 <- c1; fd <- fc; c1 <- b - g * (b - a); fc <- f(c1)
    } else {
      a <- c1; c1 <- d1; fc <- fd; d1 <- a + g * (b - a); fd <- f(d1)
    }
  }
  u <- (a + b) / 2
  lambda <- if (f(u) > curve[k]) grid[k] else 10^u
  list(lambda = lambda, curve = data.frame(lambda = grid, gcv = curve))
}

# From R_aug: coefficients, edf, RSS and the factor B of the coefficients'
# posterior covariance, Sigma = sigma^2 B'B.
solve_reduced <- function(R, z, rho, q, lambda, energy, K) {
  p <- ncol(R)
  if (energy == 0) {
    # R = U S V': edf = sum s^2 / (s^2 + l^2), RSS = sum (l^2 / (s^2 + l^2))^2 (U'z)^2 + rho^2.
    sv <- svd(R)
    s2 <- sv$d^2
    uz <- drop(crossprod(sv$u, z))
    at <- function(l) {
      d <- s2 + l^2
      list(edf = sum(s2 / d), rss = sum((l^2 / d)^2 * uz^2) + rho^2)
    }
    s_max <- max(sv$d)
    coef_at <- function(l) drop(sv$v %*% (sv$d / (s2 + l^2) * uz))
    factor_at <- function(l) (1 / sqrt(s2 + l^2)) * t(sv$v)
  } else {
    # R'R + G K = Q diag(m) Q': c = Q (m + l^2)^-1 Q'R'z, edf = sum (Q'R'RQ)_ii / (m_i + l^2).
    e <- eigen(crossprod(R) + energy * K, symmetric = TRUE)
    m <- pmax(e$values, 0)
    Q <- e$vectors
    qrz <- drop(crossprod(Q, crossprod(R, z)))
    dq <- colSums((R %*% Q)^2)
    coef_at <- function(l) drop(Q %*% (qrz / (m + l^2)))
    at <- function(l) {
      cf <- coef_at(l)
      list(edf = sum(dq / (m + l^2)), rss = sum((z - R %*% cf)^2) + rho^2)
    }
    s_max <- sqrt(max(m))
    factor_at <- function(l) (1 / sqrt(m + l^2)) * t(Q)
  }
  score <- function(l) {
    a <- at(l)
    q * a$rss / (q - a$edf)^2
  }
  if (identical(lambda, "gcv")) {
    search <- gcv_search(score, s_max, q)
    lam <- search$lambda
    curve <- search$curve
  } else {
    lam <- lambda
    curve <- NULL
  }
  a <- at(lam)
  list(lambda = lam, by_gcv = is.null(curve) == FALSE, curve = curve, coef = coef_at(lam),
       edf = a$edf, rss = a$rss, gcv = score(lam), factor = factor_at(lam))
}

#' Fit a multi-resolution kernel model to scattered data on the sphere
#'
#' Fits observations at longitude/latitude places with a sum of kernel basis
#' functions at centers chosen among the observations, level by level (each
#' level four times denser and narrower than the one before), by penalised
#' least squares.  The pipeline and its options are those of the library's
#' other hosts, so the same data and options give the same centers, bit for
#' bit, as the C++ demo and the Python fit:
#'
#' 1. Level `l` has kernel parameter `h[l]` (default `1 - 2^-l`) and a
#'    Fibonacci lattice of `nodes * 4^(l - 1)` nodes with spacing
#'    `s = sqrt(4 pi / count)`.  Each node claims its nearest unclaimed
#'    observation within `0.75 s`; claims closer than `thin * s` to an
#'    earlier center of the same level are released.
#' 2. On the anomaly `y - ybar` (`ybar` the weighted mean), the coefficients
#'    minimise `sum w (y - ybar - X c)^2 + lambda^2 |c|^2 + energy c'Kc`,
#'    `K` the kernel covariance of the centers ([covariance()]), so
#'    `c'Kc` is `sqrt(2)` times the integral of the fitted field's square.
#' 3. `lambda = "gcv"` chooses the ridge weight by exact generalised
#'    cross-validation over `s_max 10^t`, `t = -6, -5.9, ..., 0`, refined by
#'    golden section (the curve is kept as `gcv_curve`).
#' 4. Standard errors come from the posterior covariance of the
#'    coefficients, `sigma^2 (X'WX + lambda^2 I + energy K)^-1`, with
#'    `sigma^2 = RSS / (q - edf)`.
#'
#' @param x Observation places: a two-column matrix (or data frame) of
#'   longitude and latitude in degrees, the `lon.lat = TRUE` convention of
#'   the fields package.  Latitudes must lie in \[-90, 90\]; longitudes are
#'   wrapped into \[-180, 180\].
#' @param y Observed values, one per row of `x`.
#' @param levels Number of resolution levels (ignored when `h` is given).
#' @param h Optional explicit level table: the kernel parameter of each
#'   level, in \[0, 1).
#' @param nodes Node count of level 1, each further level having four times
#'   as many; or one count per level.
#' @param thin Minimum separation of a level's centers, in node spacings.
#' @param lambda The ridge weight (a number `>= 0`, used as given), or
#'   `"gcv"` to choose it by generalised cross-validation.
#' @param energy Weight `G >= 0` of the energy penalty `G c'Kc`.
#' @param weights Optional positive observation weights.
#' @param centers Optional explicit centers: a three-column matrix of
#'   longitude, latitude (degrees) and level (`1..length(h)`), used instead
#'   of choosing them.
#' @param na.rm Drop observations with a non-finite place, value or weight
#'   instead of stopping.
#' @param threads Threads for the design rows of the fit and of its
#'   predictions (default: the environment variable `SPHKERN_THREADS`, else
#'   every core).  Each thread computes whole rows, so the results are the
#'   same bits for any count; the linear algebra runs on the BLAS's own
#'   threads.
#' @return An object of class `sphkern_fit`: a list with `coef`, `centers`
#'   (a data frame of `lon`, `lat`, `level`, `h`, `coef` and the observation
#'   each center sits on), `levels` (the level plan and the centers per
#'   level), `ybar`, `lambda`, `lambda_by_gcv`, `gcv_curve`, `edf`, `rss`,
#'   `rms` (`sqrt(rss / q)`), `sigma`, `fitted.values`, `residuals` and the
#'   data.  Methods: [print()], [summary()], [predict()][predict.sphkern_fit],
#'   [coef()], [fitted()], [residuals()], [plot()][plot.sphkern_fit], and
#'   [sphkern_grid()].
#' @examples
#' set.seed(1)
#' n <- 800
#' lat <- asin(runif(n, -1, 1)) * 180 / pi
#' lon <- runif(n, -180, 180)
#' truth <- function(lon, lat) sin(lat * pi / 180) + cos(lat * pi / 180) * cos(lon * pi / 90)
#' y <- truth(lon, lat) + rnorm(n, sd = 0.05)
#' fit <- sphkern_fit(cbind(lon, lat), y, levels = 2, nodes = 30)
#' fit
#' summary(fit)
#' predict(fit, cbind(c(0, 90), c(10, -20)), se = TRUE)
#' plot(fit, observations = TRUE)
#' @export
sphkern_fit <- function(x, y, levels = 3, h = NULL, nodes = 40, thin = 0.35, lambda = "gcv",
                        energy = 0, weights = NULL, centers = NULL, na.rm = FALSE, threads = NULL) {
  call <- match.call()
  threads <- thread_count(threads)
  x <- lon_lat_matrix("x", x)
  if (!is_plain_number(y) || (!is.null(dim(y)) && length(dim(y)) != 1 && ncol(y) != 1))
    fail("y must be a numeric vector, got ", describe(y))
  y <- as.double(y)
  if (length(y) != nrow(x)) fail("x has ", nrow(x), " rows but y has ", length(y), " values")
  if (is.null(weights)) {
    w <- rep(1, length(y))
  } else {
    w <- real_vector("weights", weights, finite = FALSE)
    if (length(w) != length(y)) fail("weights has length ", length(w), " but y has ", length(y))
  }
  na.rm <- flag("na.rm", na.rm)
  bad <- which(!is.finite(x[, 1]) | !is.finite(x[, 2]) | !is.finite(y) | !is.finite(w))
  if (length(bad)) {
    if (!na.rm)
      fail(length(bad), " observation(s) have a non-finite longitude, latitude, value or weight ",
           "(first in row ", bad[1], "); pass na.rm = TRUE to drop them")
    x <- x[-bad, , drop = FALSE]; y <- y[-bad]; w <- w[-bad]
  }
  nonpositive <- which(w <= 0)
  if (length(nonpositive))
    fail("weights must be > 0, got ", show_number(w[nonpositive[1]]), " in row ", nonpositive[1])
  lon <- wrap_longitude(x[, 1])
  lat <- x[, 2]
  names(lon) <- names(lat) <- NULL
  check_latitudes("x", lat)
  q <- length(y)
  if (q < 2) fail("a fit needs at least 2 observations, got ", q)

  plan <- plan_levels(levels, h, nodes, thin)
  if (!identical(lambda, "gcv")) {
    lambda <- finite_real("lambda", lambda)
    if (lambda < 0) fail("lambda = ", show_number(lambda), " must be >= 0 (or \"gcv\")")
  }
  energy <- finite_real("energy", energy)
  if (energy < 0) fail("energy = ", show_number(energy), " must be >= 0")

  if (is.null(centers)) {
    chosen <- choose_centers(lon, lat, plan)
    ctr <- chosen$centers
    plan <- chosen$plan
    if (nrow(ctr) == 0)
      fail("no node found an observation within reach (", q, " observations); nothing to fit")
  } else {
    ctr <- explicit_centers(centers, nrow(plan))
    plan$claimed <- NA_integer_
    plan$centers <- vapply(plan$level, function(l) sum(ctr$level == l), integer(1))
    plan$released <- NA_integer_
  }
  p <- nrow(ctr)
  if (q <= p)
    fail("too few observations: ", q, " observations for ", p, " centers (the fit needs more ",
         "observations than centers; ask for fewer levels or nodes)")
  if (p + 1 > 46340) fail(p, " centers are too many for one reduced system")
  ctr$h <- plan$h[ctr$level]
  clat <- ctr$lat * RADIANS_PER_DEGREE
  clon <- ctr$lon * RADIANS_PER_DEGREE
  olat <- lat * RADIANS_PER_DEGREE
  olon <- lon * RADIANS_PER_DEGREE

  ybar <- sum(w * y) / sum(w)
  raug <- .Call(C_sk_reduce, clat, clon, olat, olon, ctr$level, plan$h, sqrt(w), y - ybar, reduce_block(p), threads)
  R <- raug[seq_len(p), seq_len(p), drop = FALSE]
  z <- raug[seq_len(p), p + 1]
  rho <- raug[p + 1, p + 1]
  K <- if (energy > 0) .Call(C_sk_covariance, clat, clon, ctr$level, plan$h)[[1]] else NULL
  s <- solve_reduced(R, z, rho, q, lambda, energy, K)

  coef <- s$coef
  names(coef) <- index_names("center", p)
  ctr$coef <- unname(coef)
  ctr <- ctr[, c("lon", "lat", "level", "h", "coef", "obs")]
  rownames(ctr) <- names(coef)
  sigma2 <- s$rss / (q - s$edf)
  fit <- structure(list(
    call = call, coef = coef, centers = ctr, levels = plan, ybar = ybar,
    lambda = s$lambda, lambda_by_gcv = s$by_gcv, gcv_curve = s$curve, gcv = s$gcv,
    energy = energy, edf = s$edf, rss = s$rss, rms = sqrt(s$rss / q), sigma = sqrt(sigma2),
    se_factor = s$factor, x = cbind(lon = lon, lat = lat), y = y, weights = w,
    n_dropped = length(bad), center_rad = list(lat = clat, lon = clon), threads = threads),
    class = "sphkern_fit")
  fit$fitted.values <- predict_points(fit, olon, olat, band = NULL, se = FALSE)
  fit$residuals <- y - fit$fitted.values
  fit
}

# -- predictions ----------------------------------------------------------------

# The band llo < level <= lhi: NULL for every level, one level l alone, or
# c(llo, lhi) as the grid routine takes it.
band_levels <- function(fit, band) {
  L <- nrow(fit$levels)
  if (is.null(band)) return(c(0L, L))
  b <- int32_vector("band", band)
  if (length(b) == 1) b <- c(b - 1L, b)
  if (length(b) != 2 || b[1] < 0L || b[1] > b[2] || b[2] > L)
    fail("band = ", if (length(band) == 1) band else paste0("c(", paste(band, collapse = ", "), ")"),
         " must be one level in 1..", L, " or c(llo, lhi) with 0 <= llo <= lhi <= ", L,
         " (the levels llo < level <= lhi)")
  b
}

# Values (and standard errors) at points given in radians, over the design
# rows of blocks of points.
predict_points <- function(fit, lon_rad, lat_rad, band, se) {
  lohi <- band_levels(fit, band)
  keep <- fit$centers$level > lohi[1] & fit$centers$level <= lohi[2]
  coef <- ifelse(keep, unname(fit$coef), 0)
  value <- .Call(C_sk_predict, fit$center_rad$lat, fit$center_rad$lon, lat_rad, lon_rad,
                 fit$centers$level, fit$levels$h, coef, fit$threads)
  if (is.null(band)) value <- value + fit$ybar
  if (!se) return(value)
  # sqrt(k' Sigma k) = sigma |B k|, over blocks of design rows.
  Bk <- fit$se_factor[, keep, drop = FALSE]
  n <- length(lon_rad)
  err <- numeric(n)
  for (start in seq(1, n, by = PREDICT_BLOCK)) {
    rows <- start:min(n, start + PREDICT_BLOCK - 1L)
    X <- .Call(C_sk_design, fit$center_rad$lat, fit$center_rad$lon, lat_rad[rows], lon_rad[rows],
               fit$centers$level, fit$levels$h, NULL)
    err[rows] <- fit$sigma * sqrt(rowSums(tcrossprod(X[, keep, drop = FALSE], Bk)^2))
  }
  cbind(fit = value, se = err)
}

#' Predictions of a sphkern fit
#'
#' The fitted field at any places, the whole fit or a band of levels, with
#' standard errors on request.
#'
#' @param object A `sphkern_fit`.
#' @param newdata A two-column matrix of longitude and latitude in degrees;
#'   `NULL` for the observation places.
#' @param band `NULL` for the whole fit (the mean `ybar` included); one
#'   level `l` for that level's contribution; or `c(llo, lhi)` for the
#'   contribution of the levels `llo < level <= lhi` (as in [band_sums()]
#'   and the other hosts: `c(1, 3)` is levels 2 and 3).  Band
#'   contributions leave out the mean.
#' @param se Also return the standard error of the fitted field at each
#'   place, `sqrt(k' Sigma k)` with `k` the design row there and `Sigma` the
#'   coefficients' posterior covariance: the error of the field, not of a
#'   new observation (add `sigma^2 / w` for that).
#' @param ... Unused.
#' @return A numeric vector; with `se = TRUE` a two-column matrix with
#'   columns `fit` and `se`.
#' @examples
#' set.seed(2)
#' lat <- asin(runif(400, -1, 1)) * 180 / pi; lon <- runif(400, -180, 180)
#' fit <- sphkern_fit(cbind(lon, lat), sin(lat * pi / 180), levels = 2, nodes = 20)
#' predict(fit, cbind(lon = c(0, 45), lat = c(30, -60)), se = TRUE)
#' predict(fit, cbind(0, 30), band = 2)
#' @export
predict.sphkern_fit <- function(object, newdata = NULL, band = NULL, se = FALSE, ...) {
  se <- flag("se", se)
  if (is.null(newdata)) {
    pts <- object$x
  } else {
    pts <- lon_lat_matrix("newdata", newdata)
    bad <- which(!is.finite(pts[, 1]) | !is.finite(pts[, 2]))
    if (length(bad)) fail("newdata has ", length(bad), " non-finite place(s) (first in row ", bad[1], ")")
    check_latitudes("newdata", pts[, 2])
  }
  out <- predict_points(object, wrap_longitude(pts[, 1]) * RADIANS_PER_DEGREE,
                        pts[, 2] * RADIANS_PER_DEGREE, band, se)
  labels <- rownames(pts)
  if (!is.null(labels)) {
    if (se) rownames(out) <- labels else names(out) <- labels
  }
  out
}

#' The fitted field on a longitude/latitude grid
#'
#' Evaluates a fit, or a band of its levels, on a regular grid with the
#' library's grid routine (`sbf_`).
#'
#' @param fit A `sphkern_fit`.
#' @param step Grid step in degrees (used when `lon` or `lat` is missing).
#' @param lon,lat Grid longitudes and latitudes in degrees.
#' @param band As in [predict.sphkern_fit()].
#' @return A list with `x` (longitudes), `y` (latitudes) and `z` (the field,
#'   `length(x) x length(y)`), ready for [graphics::image()] or
#'   [graphics::contour()].
#' @examples
#' set.seed(3)
#' lat <- asin(runif(300, -1, 1)) * 180 / pi; lon <- runif(300, -180, 180)
#' fit <- sphkern_fit(cbind(lon, lat), cos(lon * pi / 180), levels = 1, nodes = 30)
#' g <- sphkern_grid(fit, step = 5)
#' image(g)
#' @export
sphkern_grid <- function(fit, step = 1, lon = NULL, lat = NULL, band = NULL) {
  if (!inherits(fit, "sphkern_fit")) fail("fit must be a sphkern_fit, got ", describe(fit))
  if (is.null(lon) || is.null(lat)) {
    step <- finite_real("step", step)
    if (step <= 0 || step > 90) fail("step = ", show_number(step), " must lie in (0, 90]")
  }
  if (is.null(lon)) lon <- seq(-180, 180, by = step)
  if (is.null(lat)) lat <- seq(-90, 90, by = step)
  lon <- real_vector("lon", lon)
  lat <- real_vector("lat", lat)
  check_latitudes("lat", lat)
  lohi <- band_levels(fit, band)
  s <- .Call(C_sk_band_sums, lat * RADIANS_PER_DEGREE, lon * RADIANS_PER_DEGREE,
             fit$center_rad$lat, fit$center_rad$lon, unname(fit$coef), fit$centers$level,
             rep.int(1L, length(fit$coef)), fit$levels$h, lohi[1], lohi[2])[[1]]
  if (is.null(band)) s <- s + fit$ybar
  list(x = lon, y = lat, z = s)
}
