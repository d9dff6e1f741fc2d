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
# core; never more than the cores, since more cannot run at once.  The C
# glue caps the count again at what OpenMP may and can start (its thread
# limit, and the threads this process can create under its memory and
# process limits): a thread that cannot be created would end the R
# session.  The results are the same bits for any count.
core_count <- function() {
  n <- parallel::detectCores()
  if (is.na(n) || n < 1) 1L else as.integer(n)
}

default_threads <- function() {
  env <- Sys.getenv("SPHKERN_THREADS")
  if (nzchar(env)) {
    t <- int32_scalar("SPHKERN_THREADS", suppressWarnings(as.numeric(env)))
    if (t < 1L) fail("SPHKERN_THREADS = ", t, " must be >= 1")
    return(min(t, core_count()))
  }
  core_count()
}

thread_count <- function(threads) {
  if (is.null(threads)) return(default_threads())
  t <- int32_scalar("threads", threads)
  if (t < 1L) fail("threads = ", t, " must be >= 1")
  min(t, core_count())
}

# Longitudes outside [-180, 180] wrapped into it; those inside left as they are.
wrap_longitude <- function(lon) {
  out <- lon > 180 | lon < -180
  lon[out] <- lon[out] - 360 * floor((lon[out] + 180) / 360)
  lon
}

# Names a coordinate column may have, compared without case.
LON_NAMES <- c("lon", "long", "longitude", "lon_deg", "longitude_deg")
LAT_NAMES <- c("lat", "latitude", "lat_deg", "latitude_deg")

coordinate_role <- function(names) {
  key <- tolower(names)
  ifelse(key %in% LON_NAMES, "lon", ifelse(key %in% LAT_NAMES, "lat", NA_character_))
}

# Places as a two-column double matrix [longitude, latitude], in degrees.
# Columns named lon/longitude and lat/latitude are used by name, in any
# order (and picked out of a wider table); unnamed columns are taken as
# longitude, latitude, the lon.lat = TRUE order of the fields package.
# Names that are not coordinate names, or name one coordinate twice, are
# refused: a latitude read as a longitude would fit without a word.
lon_lat_matrix <- function(name, x) {
  if (is.data.frame(x) && ncol(x) > 2) {
    role <- coordinate_role(names(x))
    if (sum(role == "lon", na.rm = TRUE) == 1 && sum(role == "lat", na.rm = TRUE) == 1)
      x <- x[c(which(role == "lon"), which(role == "lat"))]
  }
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, is_plain_number, logical(1))
    if (!all(numeric_columns))
      fail(name, " column ", which(!numeric_columns)[1], " (\"", names(x)[!numeric_columns][1],
           "\") must be numeric, got ", class(x[[which(!numeric_columns)[1]]])[1])
    # Column by column (as.matrix makes a logical matrix of an empty frame);
    # row names kept only where the frame has its own.
    rows <- if (.row_names_info(x) > 0) rownames(x) else NULL
    x <- matrix(as.double(unlist(x, use.names = FALSE)), nrow(x), ncol(x),
                dimnames = list(rows, names(x)))
  }
  if (!is.matrix(x) || !is_plain_number(x) || ncol(x) < 2)
    fail(name, " must be a two-column numeric matrix of longitude and latitude in degrees, got ",
         describe(x))
  labels <- colnames(x)
  named <- !is.null(labels) && any(nzchar(labels) & !is.na(labels))
  if (!named && ncol(x) != 2)
    fail(name, " must be a two-column numeric matrix of longitude and latitude in degrees, got ",
         describe(x))
  if (named) {
    labels[is.na(labels)] <- ""
    role <- coordinate_role(labels)
    shown <- paste0("\"", labels, "\"", collapse = ", ")
    if (ncol(x) == 2 && (anyNA(role) || role[1] == role[2]))
      fail(name, " has columns named ", shown, ": name them lon (or longitude) and lat (or ",
           "latitude), in any order, or pass the two columns unnamed in the order longitude, latitude")
    if (sum(role == "lon", na.rm = TRUE) != 1 || sum(role == "lat", na.rm = TRUE) != 1)
      fail(name, " has columns ", shown, ": it needs exactly one column named lon (or longitude) and ",
           "one named lat (or latitude)")
    x <- x[, c(which(role == "lon"), which(role == "lat")), drop = FALSE]
    colnames(x) <- c("lon", "lat")
  }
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
# `shift` starts the table that many levels finer: level l takes the kernel
# parameter and node count of level l + shift (the node counts only, when h
# is given).
plan_levels <- function(levels, h, nodes, thin, shift = 0L) {
  if (is.null(h)) {
    L <- int32_scalar("levels", levels)
    if (L < 1L || L > 12L) fail("levels = ", L, " must lie in 1..12")
    h <- 1 - 2^-(seq_len(L) + shift)  # 0.5, 0.75, 0.875, ...: exact in binary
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
    count <- floor(pmin(1e8, nodes * 4^(l + shift - 1)))   # as the demo: an int times a double power of 4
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
# observation index.  `active`: NULL (every node claims) or per level the
# nodes that may claim (claiming_nodes(), the support rule).
choose_centers <- function(lon, lat, plan, active = NULL) {
  pts <- cbind(lat, lon)
  dimnames(pts) <- NULL
  got <- .Call(C_sk_choose_centers, pts, plan$nodes, plan$reach, plan$min_sep, active)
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

# The GCV score of a ridge fit from R_aug alone, lambda chosen by GCV (the
# search of solve_reduced()) or given: from the singular values of R and
# U'z, without the singular vectors (the level choice scores each count
# this way; the chosen count is then solved by solve_reduced()).
score_reduced <- function(R, z, rho, q, lambda) {
  sv <- .Call(C_sk_singular_projected, R, z)
  s2 <- sv[[1]]^2
  uz2 <- sv[[2]]^2
  at <- function(l) {
    d <- s2 + l^2
    list(edf = sum(s2 / d), rss = sum((l^2 / d)^2 * uz2) + rho^2)
  }
  score <- function(l) {
    a <- at(l)
    q * a$rss / (q - a$edf)^2
  }
  lam <- if (identical(lambda, "gcv")) gcv_search(score, max(sv[[1]], 0), q)$lambda else lambda
  a <- at(lam)
  list(lambda = lam, edf = a$edf, rss = a$rss)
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
  if (is.null(curve)) {
    # A given lambda must leave the system regular, numerically: the rule of
    # a numerical rank, singular values of [R; lambda I] (the roots of the
    # eigenvalues of R'R + energy K + lambda^2 I) at most p eps times the
    # largest counted as zero.  Repeated centers give equal columns, whose
    # tiny singular value is rounding, not information.
    reg <- sqrt((if (energy == 0) s2 else m) + lam^2)
    rank <- sum(reg > max(reg) * p * .Machine$double.eps)
    if (rank < p)
      fail("lambda = ", show_number(lam), " leaves the system singular: ",
           if (energy == 0) "R'R" else "R'R + energy K", if (lam > 0) " + lambda^2 I", " has numerical rank ",
           rank, " < ", p, " centers (repeated centers give equal columns); give lambda > 0 or ",
           "lambda = \"gcv\"")
  }
  a <- at(lam)
  list(lambda = lam, by_gcv = is.null(curve) == FALSE, curve = curve, coef = coef_at(lam),
       edf = a$edf, rss = a$rss, gcv = score(lam), factor = factor_at(lam))
}

# The ridge by level of the resolution from the data (docs/pipeline.md, "The
# ridge by level"): the penalty lambda^2 sum_j 4^(l_j - 1) c_j^2, so each
# level's coefficients have half the prior standard deviation of the level
# before's.  With c = D^-1 c', D = diag(2^(l - 1)) (powers of two: exact),
# it is the plain ridge of R D^-1 (and D^-1 K D^-1), whose coefficients and
# posterior factor are divided by d again.
level_scales <- function(level) 2^(as.integer(level) - 1L)

by_level <- function(R, level) sweep(R, 2L, level_scales(level), "/")

solve_by_level <- function(R, z, rho, q, lambda, energy, K, level) {
  d <- level_scales(level)
  s <- solve_reduced(by_level(R, level), z, rho, q, lambda, energy,
                     if (is.null(K)) NULL else K / outer(d, d))
  s$coef <- s$coef / d
  s$factor <- sweep(s$factor, 2L, d, "/")
  s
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
#'    earlier center of the same level are released.  By default
#'    (`resolution = "data"`) only nodes the observations surround may
#'    claim, and the number of levels is chosen by GCV.
#' 2. On the anomaly `y - ybar` (`ybar` the weighted mean), the coefficients
#'    minimise `sum w (y - ybar - X c)^2 + lambda^2 |c|^2 + energy c'Kc`,
#'    `K` the kernel covariance of the centers ([covariance()]), so
#'    `c'Kc` is `sqrt(2)` times the integral of the fitted field's square.
#' 3. `lambda = "gcv"` chooses the ridge weight by exact generalised
#'    cross-validation over `s_max 10^t`, `t = -6, -5.9, ..., 0`, refined by
#'    golden section (the curve is kept as `gcv_curve`).
#' 4. Standard errors come from the posterior covariance of the
#'    coefficients, `sigma^2 (X'WX + lambda^2 I + energy K)^-1`, with
#'    `sigma^2 = RSS / (q - edf)` ([vcov()][sphkern_fit-methods]).
#'
#' Two ways to call it: `sphkern_fit(x, y, ...)` with the places as a
#' matrix, or the formula interface `sphkern_fit(temp ~ s(lon, lat), data =
#' stations, weights = w, subset = lat > 0, na.action = na.exclude)`, the
#' response on the left and the two coordinate variables in `s()` on the
#' right; `weights` and `subset` are evaluated in `data` as in [stats::lm()],
#' and `na.action` (default `getOption("na.action")`) decides what becomes
#' of rows with `NA` (with [stats::na.exclude()] `fitted()` and
#' `residuals()` are padded with `NA` to the data's rows).
#'
#' Coordinates are taken by name: columns (or `s()` variables) named `lon`,
#' `long`, `longitude` and `lat`, `latitude` (any case, also with a `_deg`
#' suffix) are used in any order; unnamed columns are longitude, latitude;
#' other names are refused, so a latitude is never read as a longitude.
#'
#' Memory: before allocating, the fit estimates what it needs (about
#' `8 (20 p^2 + 3 threads 256 p + 30 q)` bytes for `p` centers and `q`
#' observations, and `16` bytes per node of the largest level's lattice)
#' and refuses, naming the size and a setting that fits, when that exceeds
#' what this process can get: the smallest of the kernel's `MemAvailable`,
#' the room under an address-space limit (`ulimit -v`) and
#' `options(sphkern.memory_limit =)` in bytes.  The design threads each
#' hold three `256 x p` blocks, so the memory grows with `threads`.
#'
#' @param x Observation places: a two-column matrix (or data frame) of
#'   longitude and latitude in degrees (see the Details for the names), the
#'   `lon.lat = TRUE` convention of the fields package.  Latitudes must lie
#'   in \[-90, 90\]; longitudes are wrapped into \[-180, 180\].  Or a
#'   formula `value ~ s(lon, lat)` (with `data`).
#' @param y Observed values, one per row of `x` (with a formula: unused; a
#'   data frame given here is taken as `data`).
#' @param levels Number of resolution levels (ignored when `h` is given).
#'   Default: chosen by GCV (`resolution = "data"`, the default); 3 with
#'   `resolution = "fixed"`.  Given, it fixes the count, the nodes still
#'   placed by the resolution asked for.
#' @param h Optional explicit level table: the kernel parameter of each
#'   level, in \[0, 1).
#' @param nodes Node count of level 1, each further level having four times
#'   as many; or one count per level.
#' @param thin Minimum separation of a level's centers, in node spacings.
#' @param lambda The ridge weight (a number `>= 0`, used as given), or
#'   `"gcv"` to choose it by generalised cross-validation.  A given
#'   `lambda` that leaves the system numerically singular (for example
#'   `lambda = 0` with two explicit centers at one place) is refused.
#'   Alias: `lam` (the Python name).
#' @param energy Weight `G >= 0` of the energy penalty `G c'Kc` (also in
#'   the scores of the level choice).  Alias: `G` (the Python name;
#'   `--gram` on the command lines).
#' @param weights Optional positive observation weights (with a formula: a
#'   variable of `data`).
#' @param centers Optional explicit centers: a three-column matrix of
#'   longitude, latitude (degrees) and level (`1..length(h)`), used instead
#'   of choosing them.
#' @param na.rm Drop observations with a non-finite place, value or weight
#'   instead of stopping.  Alias: `dropna` (the Python name).
#' @param threads Threads for the design rows of the fit and of its
#'   predictions (default: the environment variable `SPHKERN_THREADS`, else
#'   every core).  Capped at the number of cores and at what OpenMP can
#'   start in this process.  Each thread computes whole rows, so the
#'   results are the same bits for any count; the linear algebra runs on
#'   the BLAS's own threads.
#' @param data,subset,na.action For the formula interface, as in
#'   [stats::lm()].
#' @param name,units The name and units of the values, for maps and
#'   printing (default name: the response of the formula, or `y`'s
#'   expression; units: none).
#' @param resolution `"data"` (default): the resolution from the data,
#'   the same choices as the Python fit and the C++ demo make on the same
#'   data: nodes claim only where the observations surround them
#'   (`support`), and, unless `levels` (or `h` or `centers`) is given,
#'   levels are added while GCV improves by more than 0.5 %, within
#'   `time_budget` and `memory_budget`; each candidate count is scored
#'   from the leading block of one reduced triangle (QR is nested in its
#'   columns), and with `energy > 0` with the leading block of the energy
#'   matrix `K` of the round's centers too.  The choice is kept as
#'   `level_choice` (`levels`, the counts `tried`, their `gcv` and
#'   `centers`, and why it `stopped`: `"gcv"`, `"time"`, `"memory"`,
#'   `"levels"` or `"centers"`).  `"fixed"`: every level's nodes cover the
#'   whole sphere and the level count is `levels` (3), the same for any
#'   data (the results of earlier versions' default, bit for bit).
#' @param support A node of level `l` may claim only when three or more
#'   observations lie within the level's spacing of it, spread across
#'   their narrowest direction by at least `support` spacings (the smaller
#'   standard deviation of their offsets in the node's tangent plane; a
#'   disc filled evenly gives 0.5, a ground track about its width).
#'   Default 0.2 with `resolution = "data"`, 0 (every node claims)
#'   otherwise.
#' @param time_budget Seconds the level choice may plan for (default 60;
#'   `NULL` or `Inf` for no limit): the next count is not tried when the
#'   work of its reduction and of those before it, at a fixed rate (about a
#'   15-core machine's), would pass it.  Counted in work, not by the clock,
#'   so the count chosen is the same on any machine, thread count and load.
#' @param memory_budget Bytes the level choice may plan to use (default a
#'   quarter of the memory available when the fit starts).
#' @param coverage The coverage radius in degrees: predictions farther
#'   than this from every observation are extrapolation (a warning, or
#'   `NA` with `extrapolate = FALSE` in [predict()][predict.sphkern_fit] and
#'   [sphkern_grid()]).  Default four typical data spacings,
#'   `4 sqrt(4 pi f / q)` radians for `q` observations covering the
#'   fraction `f` of the sphere (the share of the cells of a Fibonacci
#'   lattice that hold observations).
#' @param warn Warn about data that will give a poor or misleading fit
#'   without being wrong (in the words of the C++ demo and the Python fit):
#'   all observations within 5 degrees of one point (radians given as
#'   degrees?), values more than 10 robust standard deviations from the
#'   median, more than a tenth of the observations repeating another's
#'   place, and (fixed resolution) fewer observations than the nodes of
#'   all levels.
#' @param shift With `resolution = "data"`: start the level table this
#'   many levels finer (level `l` takes the kernel parameter and node count
#'   of level `l + shift`), or `"auto"` for `round(log4(1 / f))`, so that
#'   the covered fraction `f` gets about `nodes` nodes at level 1.  Default
#'   0: measured on regional data the coarse levels carry the broad trend,
#'   and the level choice reaches the fine levels anyway.
#' @param ... Only the aliases `lam`, `G` and `dropna`; anything else is
#'   refused.
#' @return An object of class `sphkern_fit`: a list with `coef`, `centers`
#'   (a data frame of `lon`, `lat`, `level`, `h`, `coef` and the observation
#'   each center sits on), `levels` (the level plan and the centers per
#'   level), `ybar`, `lambda`, `lambda_by_gcv`, `gcv_curve`, `edf`, `rss`,
#'   `rms` (`sqrt(rss / q)`), `sigma`, `fitted.values`, `residuals` and the
#'   data.  Methods: [print()], [summary()], [predict()][predict.sphkern_fit],
#'   [coef()], [vcov()], [fitted()], [residuals()], [nobs()],
#'   [df.residual()], [logLik()] (see [sphkern_fit-methods]),
#'   [plot()][plot.sphkern_fit], and [sphkern_grid()].
#' @examples
#' set.seed(1)
#' n <- 800
#' stations <- data.frame(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
#' truth <- function(lon, lat) sin(lat * pi / 180) + cos(lat * pi / 180) * cos(lon * pi / 90)
#' stations$temp <- truth(stations$lon, stations$lat) + rnorm(n, sd = 0.05)
#' fit <- sphkern_fit(temp ~ s(lon, lat), data = stations, levels = 2, nodes = 30,
#'                    units = "K")
#' fit
#' summary(fit)
#' predict(fit, newdata = data.frame(lon = c(0, 90), lat = c(10, -20)), se.fit = TRUE)
#' # The same fit from a matrix of places (columns by name, or lon, lat unnamed).
#' same <- sphkern_fit(cbind(lon = stations$lon, lat = stations$lat), stations$temp,
#'                     levels = 2, nodes = 30)
#' all.equal(coef(fit), coef(same))
#' # A regional network: the levels chosen by GCV (the default), NA beyond
#' # the data's coverage.
#' net <- data.frame(lon = runif(600, -110, -80), lat = runif(600, 30, 45))
#' net$y <- sin(net$lon * pi / 15) + cos(net$lat * pi / 10) + rnorm(600, sd = 0.05)
#' reg <- sphkern_fit(y ~ s(lon, lat), data = net)
#' reg$level_choice[c("levels", "tried", "gcv", "stopped")]
#' predict(reg, data.frame(lon = c(-95, 0), lat = c(38, 0)), extrapolate = FALSE)
#' @export
sphkern_fit <- function(x, y, levels = NULL, h = NULL, nodes = 40, thin = 0.35, lambda = "gcv",
                        energy = 0, weights = NULL, centers = NULL, na.rm = FALSE, threads = NULL,
                        data = NULL, subset, na.action, name = NULL, units = NULL,
                        resolution = "data", support = NULL, time_budget = 60,
                        memory_budget = NULL, coverage = NULL, warn = TRUE, shift = 0, ...) {
  call <- match.call()
  extra <- list(...)
  aliases <- c(lam = "lambda", G = "energy", dropna = "na.rm")
  unknown <- setdiff(names(extra), names(aliases))
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra))) || length(unknown)))
    fail("unknown argument(s) ", if (length(unknown)) paste(unknown, collapse = ", ") else
         "given without a name", " (sphkern_fit takes the aliases lam, G and dropna besides its own)")
  given <- c(lambda = !missing(lambda), energy = !missing(energy), na.rm = !missing(na.rm))
  for (alias in names(extra)) {
    own <- aliases[[alias]]
    if (given[[own]]) fail("give ", own, " or its alias ", alias, ", not both")
    assign(own, extra[[alias]])
  }
  na_action <- NULL
  coordinates <- NULL
  rows <- NULL     # with a formula, the data's row of each model-frame row
  if (inherits(x, "formula")) {
    if (!missing(y)) {
      if (!is.data.frame(y) || !is.null(data))
        fail("with a formula give the data as data = (y is the formula's response)")
      data <- y
      call$data <- call$y
      call$y <- NULL
    }
    frame <- formula_frame(call, x, data, parent.frame())
    if (is.null(name)) name <- frame$response
    weights <- frame$weights
    y <- frame$y
    na_action <- frame$na.action
    coordinates <- frame$coordinates
    rows <- frame$rows
    x <- frame$x
  } else {
    if (missing(y)) fail("y (the observed values) is missing; or give a formula value ~ s(lon, lat)")
    if (!is.null(data) || !missing(subset) || !missing(na.action))
      fail("data, subset and na.action go with a formula: sphkern_fit(value ~ s(lon, lat), data = ...)")
    if (is.null(name)) {
      expr <- substitute(y)
      name <- if (is.name(expr)) as.character(expr) else "value"
    }
  }
  name <- text_value("name", name)
  if (!is.null(units)) units <- text_value("units", units)
  data_row <- function(k) if (is.null(rows)) k else rows[k]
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
           "(first in row ", data_row(bad[1]), "); pass na.rm = TRUE to drop them")
    x <- x[-bad, , drop = FALSE]; y <- y[-bad]; w <- w[-bad]
  }
  nonpositive <- which(w <= 0)
  if (length(nonpositive))
    fail("weights must be > 0, got ", show_number(w[nonpositive[1]]), " in row ",
         data_row(kept_row(nonpositive[1], bad)))
  lon <- wrap_longitude(x[, 1])
  lat <- x[, 2]
  names(lon) <- names(lat) <- NULL
  outside <- which(lat < -90 | lat > 90)
  if (length(outside))
    fail(if (is.null(rows)) "x" else "data", " row ", data_row(kept_row(outside[1], bad)), ": latitude ", show_number(lat[outside[1]]),
         " lies outside [-90, 90]", if (length(outside) > 1) paste0(" (", length(outside), " rows do)") else "")
  q <- length(y)
  if (q < 2) fail("a fit needs at least 2 observations, got ", q)

  resolution <- text_value("resolution", resolution)
  if (!resolution %in% c("fixed", "data"))
    fail("resolution = \"", resolution, "\" must be \"fixed\" or \"data\"")
  by_data <- resolution == "data"
  support <- if (is.null(support)) (if (by_data) 0.2 else 0) else finite_real("support", support)
  if (support < 0) fail("support = ", show_number(support), " must be >= 0")
  budget <- function(name, value) {
    if (is.null(value)) return(NULL)
    v <- suppressWarnings(as.double(value))
    if (!is_plain_number(value) || length(value) != 1 || is.na(v) || !(v > 0))
      fail(name, " must be a positive number (or NULL for none), got ", describe(value))
    if (is.finite(v)) v else NULL
  }
  time_budget <- budget("time_budget", time_budget)
  memory_budget <- budget("memory_budget", memory_budget)
  if (!is.null(coverage)) {
    coverage <- finite_real("coverage", coverage)
    if (coverage <= 0) fail("coverage = ", show_number(coverage), " must be a positive number of degrees")
  }
  warn <- flag("warn", warn)
  choose_count <- by_data && is.null(levels) && is.null(h) && is.null(centers)
  # The covered area is measured when the resolution follows it (a fixed
  # fit's coverage measures it when a prediction first asks).
  fraction <- if (by_data) covered_fraction(lat, lon) else NULL
  if (identical(shift, "auto")) {
    shift <- if (by_data && is.null(centers)) level_shift(fraction) else 0L
  } else {
    shift <- int32_scalar("shift", shift)
    if (shift < 0L || shift > 11L) fail("shift = ", shift, " must lie in 0..11 (or be \"auto\")")
    if (!by_data && shift != 0L) fail("shift = is for resolution = \"data\"")
  }
  plan <- plan_levels(if (is.null(levels)) 3 else levels, h, nodes, thin, shift)
  if (!identical(lambda, "gcv")) {
    lambda <- finite_real("lambda", lambda)
    if (lambda < 0) fail("lambda = ", show_number(lambda), " must be >= 0 (or \"gcv\")")
  }
  energy <- finite_real("energy", energy)
  if (energy < 0) fail("energy = ", show_number(energy), " must be >= 0")
  if (warn)
    for (m in data_warnings(lat, lon, y, sum(plan$nodes), global_nodes = !by_data,
                            row_of = function(k) data_row(kept_row(k, bad))))
      warning(m, call. = FALSE)
  ybar <- sum(w * y) / sum(w)
  olat <- lat * RADIANS_PER_DEGREE
  olon <- lon * RADIANS_PER_DEGREE
  obs_xyz <- if (support > 0) unit_vectors(lat, lon) else NULL
  lattice_room <- function(plan) {
    # Each level's lattice is a 2 x count list of doubles, and two work
    # vectors of the observations (with the support rule, the nodes' unit
    # vectors and their support too).
    widest <- max(plan$nodes)
    per_node <- if (support > 0) 7 else 2
    room_for(sprintf("the node lattice of %d nodes (level %d)", widest, which.max(plan$nodes)),
             8 * (per_node * widest + 4 * q),
             function(room) sprintf("nodes = %d or fewer fits",
                                    max(1, floor((room / 8 - 4 * q) / per_node / 4^(nrow(plan) - 1)))))
  }
  chosen_fit <- NULL
  if (choose_count) {
    if (length(nodes) != 1)
      fail("resolution = \"data\" chooses the levels: give nodes as one count (or give levels = as well)")
    active <- list()
    centers_of <- function(L, plan_only = FALSE) {
      pl <- plan_levels(L, NULL, nodes, thin, shift)
      if (plan_only) return(pl)
      lattice_room(pl)
      if (support > 0)
        while (length(active) < L) {
          k <- length(active) + 1L
          active[[k]] <<- claiming_nodes(obs_xyz, pl[k, , drop = FALSE], support)[[1]]
        }
      chosen <- choose_centers(lon, lat, pl, if (support > 0) active[seq_len(L)])
      chosen
    }
    reduce <- function(ctr, pl)
      .Call(C_sk_reduce, ctr$lat * RADIANS_PER_DEGREE, ctr$lon * RADIANS_PER_DEGREE, olat, olon,
            ctr$level, pl$h, sqrt(w), y - ybar, reduce_block(nrow(ctr)), threads)
    # With the energy penalty each count is scored by the full solve, its
    # energy matrix the leading block of K of the round's centers (K's
    # entries depend only on the two centers and their levels' h).
    solve <- if (energy > 0)
      function(R, z, rho, K, level) solve_by_level(R, z, rho, q, lambda, energy, K, level)
    else function(R, z, rho, K, level) score_reduced(by_level(R, level), z, rho, q, lambda)
    energy_of <- if (energy > 0) function(ctr, pl)
      .Call(C_sk_covariance, ctr$lat * RADIANS_PER_DEGREE, ctr$lon * RADIANS_PER_DEGREE, ctr$level, pl$h)[[1]]
    chosen_fit <- choose_levels(12L - shift, centers_of, reduce, solve, q, threads, fraction,
                                time_budget, memory_budget, energy_of)
    ctr <- chosen_fit$centers
    plan <- chosen_fit$plan
  } else if (is.null(centers)) {
    lattice_room(plan)
    chosen <- choose_centers(lon, lat, plan,
                             if (support > 0) claiming_nodes(obs_xyz, plan, support))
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
  if (p + 1 > 46340) fail(p, " centers are too many for one reduced system (at most 46339)")
  # (The level choice has reduced its count already, each round checked
  # before it ran: its triangle is held now, and checking the reduction again
  # on every thread would refuse work that is done.)
  if (is.null(chosen_fit))
    room_for(sprintf("a fit of %d centers to %d observations on %d thread(s)", p, q, threads),
             fit_bytes(p, q, threads),
             function(room) {
               most <- p
               while (most > 1 && fit_bytes(most, q, 1) > room) most <- floor(most * 0.9)
               if (fit_bytes(p, q, 1) <= room) "threads = 1 fits"
               else sprintf("about %d centers or fewer fit (fewer nodes or levels)", most)
             })
  ctr$h <- plan$h[ctr$level]
  clat <- ctr$lat * RADIANS_PER_DEGREE
  clon <- ctr$lon * RADIANS_PER_DEGREE

  if (is.null(chosen_fit)) {
    raug <- .Call(C_sk_reduce, clat, clon, olat, olon, ctr$level, plan$h, sqrt(w), y - ybar, reduce_block(p), threads)
    R <- raug[seq_len(p), seq_len(p), drop = FALSE]
    z <- raug[seq_len(p), p + 1]
    rho <- raug[p + 1, p + 1]
    K <- if (energy > 0) .Call(C_sk_covariance, clat, clon, ctr$level, plan$h)[[1]] else NULL
    s <- if (by_data) solve_by_level(R, z, rho, q, lambda, energy, K, ctr$level)
         else solve_reduced(R, z, rho, q, lambda, energy, K)
  } else {
    # The chosen count's fit: the leading block of the triangle it was scored on.
    sys <- chosen_fit$system
    s <- solve_by_level(sys$R, sys$z, sys$rho, q, lambda, energy, chosen_fit$energy_matrix, ctr$level)
  }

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
    n_dropped = length(bad), center_rad = list(lat = clat, lon = clon), threads = threads,
    name = name, units = units, na.action = na_action, coordinates = coordinates),
    class = "sphkern_fit")
  if (by_data || support > 0) {
    fit$resolution <- resolution
    fit$support <- support
    fit$shift <- shift
    fit$level_choice <- chosen_fit$choice
  }
  fit$coverage <- make_coverage(lat, lon, coverage, fraction)
  fit$fitted.values <- predict_points(fit, olon, olat, band = NULL, se = FALSE)
  fit$residuals <- y - fit$fitted.values
  fit
}

# Bytes a fit of p centers to q observations allocates at its peak: the
# reduced triangle, the QR stack of the carried triangle and one block
# (block = max(1024, 4 (p + 1)) rows), the decomposition of R (its copy,
# U, V and LAPACK's work) or of R'R + G K (with K's four n x n arrays), the
# posterior factor; three 256 x p blocks per design thread; and some
# copies of the observations.
fit_bytes <- function(p, q, threads) {
  p <- as.double(p)
  8 * (20 * (p + 1)^2 + 3 * threads * 256 * p + 30 * as.double(q))
}

# The data's row of each model-frame row (after subset and na.action): the
# frame keeps the data's row names.
frame_rows <- function(frame, data) {
  if (is.null(data)) {
    rows <- suppressWarnings(as.integer(rownames(frame)))
    return(if (anyNA(rows)) seq_len(nrow(frame)) else rows)
  }
  rows <- match(rownames(frame), rownames(data))
  if (anyNA(rows)) seq_len(nrow(frame)) else rows
}

# A row of the caller's table from a row of the rows kept after dropping `bad`.
kept_row <- function(k, bad) if (length(bad)) seq_len(k + length(bad))[-bad][k] else k

text_value <- function(name, value) {
  if (!is.character(value) || length(value) != 1 || is.na(value))
    fail(name, " must be a single string, got ", describe(value))
  value
}

# The formula interface: `value ~ s(a, b)` to a model frame with
# model.frame's handling of data, subset, weights and na.action (the call's
# own arguments, evaluated as lm evaluates them).
formula_frame <- function(call, formula, data, env) {
  if (length(formula) != 3)
    fail("the formula needs a response: value ~ s(lon, lat)")
  rhs <- formula[[3]]
  if (!is.call(rhs) || !identical(rhs[[1]], as.name("s")) || length(rhs) != 3 ||
      !all(vapply(as.list(rhs)[-1], is.name, logical(1))))
    fail("the formula's right-hand side must be s(lon, lat), the two coordinate variables by ",
         "name, got ", paste(deparse(rhs), collapse = " "))
  coords <- vapply(as.list(rhs)[-1], as.character, character(1))
  plain <- formula
  plain[[3]] <- call("+", rhs[[2]], rhs[[3]])
  mf <- call[c(1L, match(c("data", "subset", "weights", "na.action"), names(call), 0L))]
  mf$formula <- plain
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- eval(mf, env)
  places <- cbind(frame[[coords[1]]], frame[[coords[2]]])
  colnames(places) <- coords
  list(x = places, y = stats::model.response(frame, "any"), weights = stats::model.weights(frame),
       response = paste(deparse(formula[[2]]), collapse = " "), na.action = attr(frame, "na.action"),
       coordinates = coords, rows = frame_rows(frame, data))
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
  if (n > 0) for (start in seq(1, n, by = PREDICT_BLOCK)) {
    rows <- start:min(n, start + PREDICT_BLOCK - 1L)
    X <- .Call(C_sk_design, fit$center_rad$lat, fit$center_rad$lon, lat_rad[rows], lon_rad[rows],
               fit$centers$level, fit$levels$h, NULL)
    err[rows] <- fit$sigma * sqrt(rowSums(tcrossprod(X[, keep, drop = FALSE], Bk)^2))
  }
  cbind(fit = value, se = err)
}

# Bytes of standard errors at n points: per point the places, radians,
# values and errors (about 12 doubles), and one block of design rows, its
# product with the factor and their copies.
se_bytes <- function(fit, n) {
  p <- length(fit$coef)
  8 * (12 * as.double(n) + 4 * as.double(min(n, PREDICT_BLOCK)) * p)
}

#' Predictions of a sphkern fit
#'
#' The fitted field at any places, the whole fit or a band of levels, with
#' standard errors on request, as [stats::predict.lm()] gives them.
#'
#' @param object A `sphkern_fit`.
#' @param newdata The places: a data frame (or matrix) with columns named
#'   `lon`/`longitude` and `lat`/`latitude` (in any order; for a fit from a
#'   formula, the variables of its `s()` are found by those names too), or
#'   two unnamed columns longitude, latitude; degrees.  `NULL` for the
#'   observation places.
#' @param band `NULL` for the whole fit (the mean `ybar` included); one
#'   level `l` for that level's contribution; or `c(llo, lhi)` for the
#'   contribution of the levels `llo < level <= lhi` (as in [band_sums()]
#'   and the other hosts: `c(1, 3)` is levels 2 and 3).  Band
#'   contributions leave out the mean.
#' @param se.fit Also return the standard error of the fitted field at each
#'   place, `sqrt(k' Sigma k)` with `k` the design row there and `Sigma` the
#'   coefficients' posterior covariance ([vcov()][sphkern_fit-methods]):
#'   the error of the field, not of a new observation (add `sigma^2 / w`
#'   for that).
#' @param extrapolate `TRUE` (default): predict everywhere, with a
#'   warning when some places lie farther than the fit's coverage radius
#'   from every observation (the `coverage` of [sphkern_fit()]); `FALSE`:
#'   `NA` there.  Not applied at the observations themselves
#'   (`newdata = NULL`).
#' @param na.action What to do with rows of `newdata` whose longitude or
#'   latitude is `NA` (or `NaN`), as in [stats::predict.lm()]:
#'   [stats::na.pass()] (default) and [stats::na.exclude()] give `NA` there
#'   (and an `NA` standard error), keeping the rows' number and order;
#'   [stats::na.omit()] leaves those rows out; [stats::na.fail()] refuses
#'   them, naming the rows.  The other rows' values are the same whichever
#'   is chosen.  Infinite places are an error whatever `na.action` says.
#' @param se Deprecated: `se = TRUE` returns the two-column matrix `fit`,
#'   `se` of earlier versions, with a deprecation warning; use `se.fit`.
#' @param ... Unused.
#' @return A numeric vector (named by the rows of `newdata` when it has row
#'   names); with `se.fit = TRUE` a list with `fit` and `se.fit`, like
#'   [stats::predict.lm()].
#' @examples
#' set.seed(2)
#' d <- data.frame(lon = runif(400, -180, 180), lat = asin(runif(400, -1, 1)) * 180 / pi)
#' d$y <- sin(d$lat * pi / 180)
#' fit <- sphkern_fit(y ~ s(lon, lat), data = d, levels = 2, nodes = 20)
#' predict(fit, newdata = data.frame(lon = c(0, 45), lat = c(30, -60)), se.fit = TRUE)
#' predict(fit, data.frame(lat = 30, lon = 0), band = 2)
#' # An unknown place gives NA in its row (na.action = na.pass):
#' predict(fit, data.frame(lon = c(0, NA, 45), lat = c(30, 10, -60)))
#' @export
predict.sphkern_fit <- function(object, newdata = NULL, band = NULL, se.fit = FALSE, se = NULL,
                                extrapolate = TRUE, na.action = stats::na.pass, ...) {
  se.fit <- flag("se.fit", se.fit)
  extrapolate <- flag("extrapolate", extrapolate)
  as_matrix <- FALSE
  if (!is.null(se)) {
    as_matrix <- flag("se", se)
    if (as_matrix && se.fit) fail("give se.fit = TRUE (se = TRUE is its deprecated older form), not both")
    if (as_matrix) {
      warning("predict(se = TRUE) is deprecated: use se.fit = TRUE, which returns ",
              "list(fit =, se.fit =) as predict.lm does", call. = FALSE)
    }
  }
  want_se <- se.fit || as_matrix
  if (is.null(newdata)) {
    pts <- object$x
    rows <- seq_len(nrow(pts))
  } else {
    pts <- newdata_places(object, newdata)
    missing <- is.na(pts[, 1]) | is.na(pts[, 2])
    bad <- which(!missing & (!is.finite(pts[, 1]) | !is.finite(pts[, 2])))
    if (length(bad)) fail("newdata has ", length(bad), " non-finite place(s) (first in row ", bad[1],
                          ": ", show_number(pts[bad[1], 1]), ", ", show_number(pts[bad[1], 2]),
                          "); a place must be finite, or NA for an NA prediction")
    check_latitudes("newdata", pts[, 2])
    rows <- na_rows(na.action, pts, missing)
  }
  # The rows answered (all of newdata's, or those na.action keeps), and
  # among them the places predicted at: NA places give NA, as predict.lm's
  # na.pass does.
  at <- rows[!is.na(pts[rows, 1]) & !is.na(pts[rows, 2])]
  if (want_se) room_for(sprintf("standard errors at %d places", length(at)), se_bytes(object, length(at)))
  part <- predict_points(object, wrap_longitude(pts[at, 1]) * RADIANS_PER_DEGREE,
                         pts[at, 2] * RADIANS_PER_DEGREE, band, want_se)
  if (!is.null(newdata)) {
    # Places beyond the coverage radius: a warning, or NA.
    far <- beyond_coverage(object, distance_to_data(object, wrap_longitude(pts[at, 1]), pts[at, 2]),
                           extrapolate)
    if (!extrapolate) {
      if (is.matrix(part)) part[far, ] <- NA else part[far] <- NA
    }
  }
  where <- match(at, rows)
  if (is.matrix(part)) {
    out <- matrix(NA_real_, length(rows), 2L, dimnames = list(NULL, colnames(part)))
    out[where, ] <- part
  } else {
    out <- rep(NA_real_, length(rows))
    out[where] <- part
  }
  labels <- rownames(pts)[rows]
  if (as_matrix) {
    if (!is.null(labels)) rownames(out) <- labels
    return(out)
  }
  value <- if (want_se) out[, "fit"] else out
  names(value) <- labels
  if (!se.fit) return(value)
  err <- out[, "se"]
  names(err) <- labels
  list(fit = value, se.fit = err)
}

# The rows of newdata that predict answers, by R's na.action convention:
# na.pass (the default) and na.exclude every row (NA where the place is NA;
# na.exclude pads as napredict does), na.omit those whose place is known,
# na.fail none when a place is NA, with an error naming the rows.  Another
# function is applied to the places' data frame and its "na.action"
# attribute read, as for na.omit.
na_rows <- function(na.action, pts, missing) {
  all_rows <- seq_len(nrow(pts))
  if (!any(missing)) return(all_rows)
  act <- if (is.character(na.action) && length(na.action) == 1) {
    tryCatch(get(na.action, mode = "function", envir = parent.frame(2)),
             error = function(e) fail("na.action = \"", na.action, "\" is not a function"))
  } else na.action
  if (!is.function(act)) fail("na.action must be a function such as na.pass or na.omit, got ", describe(na.action))
  bad <- which(missing)
  if (identical(act, stats::na.fail))
    fail("newdata has ", length(bad), " NA place(s), in row", if (length(bad) > 1) "s", " ",
         paste(utils::head(bad, 10), collapse = ", "), if (length(bad) > 10) ", ...",
         " (na.action = na.fail; na.pass, the default, gives NA there and na.omit leaves them out)")
  kept <- act(data.frame(lon = pts[, 1], lat = pts[, 2]))
  dropped <- attr(kept, "na.action")
  if (is.null(dropped) || inherits(dropped, "exclude")) return(all_rows)
  setdiff(all_rows, as.integer(dropped))
}

# The places of newdata: for a fit from a formula, its s() variables when
# newdata has them; otherwise by the coordinate names (or unnamed lon, lat).
newdata_places <- function(fit, newdata) {
  coords <- fit$coordinates
  if (!is.null(coords) && (is.data.frame(newdata) || is.matrix(newdata)) &&
      all(coords %in% colnames(newdata)) && !all(tolower(coords) %in% c("lon", "lat"))) {
    places <- if (is.data.frame(newdata)) newdata[coords] else newdata[, coords, drop = FALSE]
    return(lon_lat_matrix("newdata", places))
  }
  lon_lat_matrix("newdata", newdata)
}

# Grid axes in degrees, as every host builds them at a step: latitudes
# -90, -90 + step, ... up to 90 and longitudes -180, -180 + step, ... short
# of 180 (which is -180 again), each point -180 + step k, one product and
# one sum.  The counts come first, so a step too fine for memory is refused
# before any axis exists.
grid_axes <- function(step, lon, lat, bytes_per_point, what) {
  if (is.null(lon) != is.null(lat))
    fail("give both lon and lat (grid axes in degrees), or neither (a grid at step)")
  if (is.null(lon)) {
    step <- finite_real("step", step)
    if (step <= 0 || step > 90) fail("step = ", show_number(step), " must lie in (0, 90]")
    nlat <- floor(180 / step + 1e-9) + 1
    nlon <- floor(360 / step - 1e-9) + 1
    if (-180 + step * (nlon - 1) >= 180) nlon <- nlon - 1   # 180 is -180 again
    room_for(sprintf("%s at step = %s (%.0f x %.0f points)", what, show_number(step), nlon, nlat),
             bytes_per_point * nlon * nlat,
             function(room) {
               fine <- 1.05 * sqrt(bytes_per_point * 360 * 180 / max(room, 1))
               unit <- 10^(floor(log10(fine)) - 1)
               sprintf("step = %s or coarser fits", format(ceiling(fine / unit) * unit))
             })
    lat <- -90 + step * seq.int(0, length.out = nlat)
    lon <- -180 + step * seq.int(0, length.out = nlon)
    lat[lat > 90] <- 90   # the last latitude, should rounding carry it past the pole
  } else {
    lon <- real_vector("lon", lon)
    lat <- real_vector("lat", lat)
    room_for(sprintf("%s on a grid of %d x %d points", what, length(lon), length(lat)),
             bytes_per_point * as.double(length(lon)) * length(lat))
  }
  check_latitudes("lat", lat)
  list(lon = lon, lat = lat)
}

#' The fitted field on a longitude/latitude grid
#'
#' Evaluates a fit, or a band of its levels, on a regular grid with the
#' library's grid routine (`sbf_`), or its standard error.
#'
#' The grid at `step` has the longitudes `-180 + step k` short of 180 and
#' the latitudes `-90 + step k` up to 90, the same numbers as the Python
#' `FittedModel.grid(step)` and the command line's `--step`.  A grid that
#' would not fit in memory is refused before anything is allocated, naming
#' the step that fits.
#'
#' @param fit A `sphkern_fit`.
#' @param step Grid step in degrees (used when `lon` and `lat` are not given).
#' @param lon,lat Grid longitudes and latitudes in degrees (both or neither).
#' @param band As in [predict.sphkern_fit()].
#' @param se.fit `TRUE` for the standard error of the field instead of the
#'   field (see [predict.sphkern_fit()]).
#' @param extrapolate As in [predict.sphkern_fit()]: `FALSE` gives `NA` in
#'   the cells beyond the coverage radius.
#' @return A list with `x` (longitudes), `y` (latitudes), `z` (the field,
#'   `length(x) x length(y)`), ready for [graphics::image()] or
#'   [graphics::contour()], and `distance` (degrees from each grid point to
#'   the nearest observation, the same shape).
#' @examples
#' set.seed(3)
#' lat <- asin(runif(300, -1, 1)) * 180 / pi; lon <- runif(300, -180, 180)
#' fit <- sphkern_fit(cbind(lon, lat), cos(lon * pi / 180), levels = 1, nodes = 30)
#' g <- sphkern_grid(fit, step = 5)
#' range(g$x)   # -180 175
#' image(g)
#' @export
sphkern_grid <- function(fit, step = 1, lon = NULL, lat = NULL, band = NULL, se.fit = FALSE,
                         extrapolate = TRUE) {
  if (!inherits(fit, "sphkern_fit")) fail("fit must be a sphkern_fit, got ", describe(fit))
  se.fit <- flag("se.fit", se.fit)
  extrapolate <- flag("extrapolate", extrapolate)
  lohi <- band_levels(fit, band)
  # Per grid point: the two grids of the routine and the field's copy; or,
  # for standard errors, the places of every point and their errors.
  # Per point also its distance to the data, a mask and the field's copy
  # with NA (the distances' work is done a band of latitudes at a time).
  axes <- grid_axes(step, lon, lat, if (se.fit) 8 * 19 else 8 * 6,
                    if (se.fit) "the standard-error grid" else "the grid")
  lon <- axes$lon
  lat <- axes$lat
  dist <- matrix(0, length(lon), length(lat))
  band_rows <- max(1L, as.integer(floor(65536 / max(1, length(lon)))))
  wrapped <- wrap_longitude(lon)
  if (length(lat) > 0) for (first in seq(1L, length(lat), by = band_rows)) {
    rows <- first:min(length(lat), first + band_rows - 1L)
    dist[, rows] <- distance_to_data(fit, rep(wrapped, times = length(rows)),
                                     rep(lat[rows], each = length(lon)))
  }
  far <- beyond_coverage(fit, dist, extrapolate)
  if (se.fit) {
    at <- expand.grid(lon = lon, lat = lat)
    s <- predict_points(fit, at$lon * RADIANS_PER_DEGREE, at$lat * RADIANS_PER_DEGREE, band, TRUE)[, "se"]
    s <- matrix(s, length(lon), length(lat))
  } else {
    s <- .Call(C_sk_band_sums, lat * RADIANS_PER_DEGREE, lon * RADIANS_PER_DEGREE,
               fit$center_rad$lat, fit$center_rad$lon, unname(fit$coef), fit$centers$level,
               rep.int(1L, length(fit$coef)), fit$levels$h, lohi[1], lohi[2])[[1]]
    if (is.null(band)) s <- s + fit$ybar
  }
  if (!extrapolate) s[far] <- NA
  list(x = lon, y = lat, z = s, distance = dist)
}
