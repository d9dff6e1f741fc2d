#' Methods for sphkern fits
#'
#' `print` gives a short description, `summary` the fit's level table and
#' statistics, `coef` the coefficients (one per center, in the order of
#' `fit$centers`), `vcov` their posterior covariance
#' `sigma^2 (X'WX + lambda^2 I + energy K)^-1`, `fitted` and `residuals`
#' the values at the observations (padded with `NA` for rows a formula fit
#' dropped with `na.action = na.exclude`), `nobs` the number of
#' observations fitted, `df.residual` `q - edf` (the divisor of `sigma^2`).
#'
#' `logLik` is the Gaussian log-likelihood of the weighted residuals at the
#' maximum-likelihood variance `RSS / q`, with `df = edf + 2` (the kernel
#' part's effective degrees of freedom, the mean and the variance), given
#' the penalty: it is defined for a fixed `lambda` and, as for penalised
#' regression generally, conditional on a `lambda` chosen by GCV; compare
#' fits by it (or [stats::AIC()]) only at equal penalties and data.
#'
#' @param x,object A `sphkern_fit` (or its summary, for `print`).
#' @param ... Unused.
#' @return `summary` returns an object of class `summary.sphkern_fit`; the
#'   others what their generics return.
#' @examples
#' set.seed(4)
#' lat <- asin(runif(300, -1, 1)) * 180 / pi; lon <- runif(300, -180, 180)
#' fit <- sphkern_fit(cbind(lon, lat), sin(lat * pi / 180) + rnorm(300, sd = 0.1),
#'                    levels = 2, nodes = 12)
#' print(fit)
#' summary(fit)
#' head(coef(fit)); head(fitted(fit)); head(residuals(fit))
#' nobs(fit); df.residual(fit); logLik(fit)
#' dim(vcov(fit))
#' @name sphkern_fit-methods
NULL

lambda_text <- function(x) {
  paste0(format(x$lambda, digits = 4), if (x$lambda_by_gcv) " (chosen by GCV)" else " (given)")
}

#' @rdname sphkern_fit-methods
#' @export
print.sphkern_fit <- function(x, ...) {
  cat("sphkern fit of ", field_label(x), ": ", length(x$y), " observations, ", length(x$coef), " centers on ",
      nrow(x$levels), " level(s)\n", sep = "")
  cat("  lambda ", lambda_text(x), ", energy ", format(x$energy), ", edf ", format(x$edf, digits = 4),
      ", residual rms ", format(x$rms, digits = 4), "\n", sep = "")
  invisible(x)
}

#' @rdname sphkern_fit-methods
#' @export
summary.sphkern_fit <- function(object, ...) {
  lv <- object$levels
  table <- data.frame(level = lv$level, h = lv$h, nodes = lv$nodes, claimed = lv$claimed,
                      released = lv$released, centers = lv$centers)
  structure(list(call = object$call, q = length(object$y), dropped = object$n_dropped,
                 levels = table, p = length(object$coef), ybar = object$ybar,
                 lambda = object$lambda, lambda_by_gcv = object$lambda_by_gcv, gcv = object$gcv,
                 energy = object$energy, edf = object$edf, rms = object$rms, sigma = object$sigma,
                 residuals = stats::quantile(object$residuals),
                 level_choice = object$level_choice, resolution = object$resolution,
                 support = object$support, coverage = object$coverage),
            class = "summary.sphkern_fit")
}

#' @rdname sphkern_fit-methods
#' @export
print.summary.sphkern_fit <- function(x, ...) {
  cat("Call:\n")
  print(x$call)
  cat("\nObservations: ", x$q, if (x$dropped > 0) paste0(" (", x$dropped, " dropped as non-finite)"),
      "\nMean (ybar):  ", format(x$ybar, digits = 6), "\n\nLevels:\n", sep = "")
  print(x$levels, row.names = FALSE)
  ch <- x$level_choice
  if (!is.null(ch)) {
    why <- c(gcv = "GCV stopped improving", time = "stopped by the time budget, not by GCV",
             memory = "stopped by the memory budget, not by GCV",
             levels = "the finest level the data's spacing allows",
             centers = "the next level found no new center")[[ch$stopped]]
    cat(sprintf("Levels chosen: %d of those tried (%s; %.1f s)\n", ch$levels, why, ch$seconds))
    print(data.frame(levels = ch$tried, centers = ch$centers, gcv = signif(ch$gcv, 6),
                     chosen = ifelse(ch$tried == ch$levels, "<-", "")), row.names = FALSE)
  }
  if (identical(x$resolution, "data"))
    cat(sprintf("Resolution: from the data, %.3g of the sphere covered, support %g\n",
                x$coverage$fraction, x$support))
  if (!is.null(x$coverage))
    cat(sprintf("Coverage radius: %.3g degrees\n", x$coverage$radius_deg))
  cat("Total centers: ", x$p, "\n\n", sep = "")
  cat("Ridge weight lambda: ", lambda_text(x), "\n", sep = "")
  cat("Energy weight:       ", format(x$energy), "\n", sep = "")
  cat("Effective df:        ", format(x$edf, digits = 5), "\n", sep = "")
  cat("GCV:                 ", format(x$gcv, digits = 5), "\n", sep = "")
  cat("Residual rms:        ", format(x$rms, digits = 5), "\n", sep = "")
  cat("Sigma:               ", format(x$sigma, digits = 5), "\n\n", sep = "")
  cat("Residuals:\n")
  print(x$residuals, digits = 4)
  invisible(x)
}

#' @rdname sphkern_fit-methods
#' @export
coef.sphkern_fit <- function(object, ...) object$coef

#' @rdname sphkern_fit-methods
#' @export
fitted.sphkern_fit <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

#' @rdname sphkern_fit-methods
#' @export
residuals.sphkern_fit <- function(object, ...) stats::naresid(object$na.action, object$residuals)

#' @rdname sphkern_fit-methods
#' @export
vcov.sphkern_fit <- function(object, ...) {
  out <- object$sigma^2 * crossprod(object$se_factor)
  dimnames(out) <- list(names(object$coef), names(object$coef))
  out
}

#' @rdname sphkern_fit-methods
#' @export
nobs.sphkern_fit <- function(object, ...) length(object$y)

#' @rdname sphkern_fit-methods
#' @export
df.residual.sphkern_fit <- function(object, ...) length(object$y) - object$edf

#' @rdname sphkern_fit-methods
#' @export
logLik.sphkern_fit <- function(object, ...) {
  q <- length(object$y)
  value <- -0.5 * q * (log(2 * pi * object$rss / q) + 1) + 0.5 * sum(log(object$weights))
  structure(value, df = object$edf + 2, nobs = q, class = "logLik")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# "temp (K)", or the name alone when the fit has no units (never "(1)").
field_label <- function(fit, prefix = "") {
  paste0(prefix, fit$name %||% "value",
         if (!is.null(fit$units) && !fit$units %in% c("", "1")) paste0(" (", fit$units, ")"))
}

#' Map of a sphkern fit
#'
#' The fitted field (or a band of levels, or its standard error) on a
#' longitude/latitude grid, with a colour bar labelled with the field's
#' name and units, degree tick labels, coastlines from the `maps` package
#' when it is installed, and optionally the observations and the centers.
#'
#' The colours are a diverging scale centred on zero for data that take
#' both signs (a band, an anomaly), and a sequential one otherwise (a
#' temperature in kelvin, a standard error).  The map covers the whole
#' globe, or the observations' region when they cover at most half of the
#' longitudes and latitudes (`region` chooses): the smallest box that holds
#' them (its longitudes the complement of the widest gap between theirs, so
#' a network from 165E to 175W is mapped from 165 to 185, across the date
#' line in one piece) widened by a tenth of its size and by the coverage
#' radius, the rule of the Python maps.  Cells farther than
#' the fit's coverage radius from every observation are left blank and the
#' colour scale is that of the covered cells, so extrapolation never sets
#' the colours (see `coverage` in [sphkern_fit()]).  Observation dots
#' are small and fade as they grow many; centers are outlined symbols, one
#' shape per level, readable on any colour.  The layout fits any device
#' size (a default `png()` too).
#'
#' @param x A `sphkern_fit`.
#' @param step Grid step in degrees (default: 1 for the globe, about a
#'   250th of a region's width).
#' @param band As in [predict.sphkern_fit()].
#' @param se.fit Map the standard error of the field instead of the field.
#' @param observations Draw the observation places.
#' @param centers Draw the centers.
#' @param col Colours of the field (default: see the Details).
#' @param zlim Range of the colours (default: the field's range, symmetric
#'   about zero for a diverging scale).
#' @param region `NULL` (chosen from the observations), `"global"`, or
#'   `c(lon_min, lon_max, lat_min, lat_max)` in degrees; `lon_min > lon_max`
#'   (or `lon_max` past 180) is the box across the date line:
#'   `c(170, -170, -50, -10)` and `c(170, 190, -50, -10)` are one box.
#' @param coastlines Draw coastlines (needs the `maps` package).
#' @param main Title.
#' @param legend_title Label of the colour bar (default: the fit's name and
#'   units, e.g. `"temp (K)"`).
#' @param file `NULL` to draw on the current device; or the path of a
#'   `.png` file to write (relative paths are from the working directory,
#'   where the user finds it), replaced whole: the picture is drawn into a
#'   temporary file in the same folder and renamed onto `file`.
#' @param width,height Size of the `file`'s picture in pixels (at 110 dpi).
#' @param ... Passed to [graphics::image()].
#' @return The grid of [sphkern_grid()], invisibly (with the written
#'   file's full path as attribute `file`).
#' @examples
#' set.seed(5)
#' lat <- asin(runif(500, -1, 1)) * 180 / pi; lon <- runif(500, -180, 180)
#' anomaly <- sin(lat * pi / 60)
#' fit <- sphkern_fit(cbind(lon, lat), anomaly, levels = 2, nodes = 20, units = "K")
#' plot(fit, step = 2, observations = TRUE)
#' plot(fit, step = 2, se.fit = TRUE, centers = TRUE)
#' \donttest{
#' # A picture in the working directory (here a temporary one):
#' old <- setwd(tempdir())
#' plot(fit, file = "anomaly.png")
#' setwd(old)
#' }
#' @export
plot.sphkern_fit <- function(x, step = NULL, band = NULL, se.fit = FALSE, observations = FALSE,
                             centers = FALSE, col = NULL, zlim = NULL, region = NULL,
                             coastlines = TRUE, main = NULL, legend_title = NULL, file = NULL,
                             width = 1000, height = 620, ...) {
  se.fit <- flag("se.fit", se.fit)
  if (!is.null(file)) {
    # Drawn into a temporary file beside the target, then renamed onto it:
    # the target is the whole new picture or what it was before.
    file <- text_value("file", file)
    if (!grepl("\\.png$", file, ignore.case = TRUE)) fail("file = \"", file, "\" must name a .png file")
    folder <- dirname(file)
    if (!dir.exists(folder)) fail("file = \"", file, "\": the folder ", folder, " does not exist")
    if (file.access(folder, 2) != 0) fail("file = \"", file, "\": the folder ", folder, " is not writable")
    partial <- tempfile(".sphkern-map-", tmpdir = folder, fileext = ".png")
    grDevices::png(partial, width = width, height = height, res = 110)
    device <- grDevices::dev.cur()
    on.exit({
      if (device %in% grDevices::dev.list()) grDevices::dev.off(device)
      if (file.exists(partial)) unlink(partial)
    })
    g <- plot.sphkern_fit(x, step = step, band = band, se.fit = se.fit, observations = observations,
                          centers = centers, col = col, zlim = zlim, region = region,
                          coastlines = coastlines, main = main, legend_title = legend_title, ...)
    grDevices::dev.off(device)
    if (!file.rename(partial, file)) fail("file = \"", file, "\": the picture could not be moved into place")
    return(invisible(structure(g, file = normalizePath(file, mustWork = FALSE))))
  }
  box <- map_region(x, region)
  global <- identical(box, c(-180, 180, -90, 90))
  if (is.null(step)) step <- if (global) 1 else max(diff(box[1:2]), diff(box[3:4])) / 250
  step <- finite_real("step", step)
  if (global) {
    g <- sphkern_grid(x, step = step, band = band, se.fit = se.fit, extrapolate = FALSE)
    # The column at +180 repeats -180, so the map has no gap at the date line.
    g$z <- rbind(g$z, g$z[1, , drop = FALSE])
    g$x <- c(g$x, 180)
  } else {
    if (step <= 0) fail("step = ", show_number(step), " must be > 0")
    counts <- floor(c(diff(box[1:2]), diff(box[3:4])) / step + 1e-9) + 1
    room_for(sprintf("the map at step = %s (%.0f x %.0f points)", show_number(step), counts[1], counts[2]),
             8 * 16 * prod(counts))
    g <- sphkern_grid(x, lon = box[1] + step * seq.int(0, length.out = counts[1]),
                      lat = box[3] + step * seq.int(0, length.out = counts[2]), band = band, se.fit = se.fit,
                      extrapolate = FALSE)
  }
  z_range <- range(g$z, finite = TRUE)
  diverging <- !se.fit && z_range[1] < 0 && z_range[2] > 0
  if (is.null(col))
    col <- if (diverging) grDevices::hcl.colors(64, "Blue-Red 3") else grDevices::hcl.colors(64, "viridis")
  if (is.null(zlim)) zlim <- if (diverging) c(-1, 1) * max(abs(z_range)) else z_range
  if (zlim[1] == zlim[2]) zlim <- zlim + c(-0.5, 0.5)   # a constant field still gets a colour bar
  field <- x$name %||% "value"
  if (is.null(legend_title)) legend_title <- field_label(x, if (se.fit) "standard error of " else "")
  if (is.null(main)) {
    what <- if (is.null(band)) field
            else if (length(band) == 1) sprintf("level %d of %s", as.integer(band), field)
            else sprintf("levels %d-%d of %s", as.integer(band[1]) + 1L, as.integer(band[2]), field)
    main <- sprintf("%s%s: %d observations, %d centers on %d level(s)", if (se.fit) "Standard error of " else "",
                    what, length(x$y), length(x$coef), nrow(x$levels))
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # The map above a horizontal colour bar, both of fixed physical sizes
  # worked out from the device: the map as large as the device allows at its
  # shape (a degree of latitude as long as one of longitude at the equator,
  # 1 / cos(latitude) times longer at a region's middle latitude), margins
  # in lines scaled down on small devices so that the map always has room.
  inches <- graphics::par("din")
  scale <- max(0.5, min(1, min(inches) / 6))
  mai <- c(0.45, 0.75, 0.45, 0.2) * scale   # inches: under the map its ticks, left the latitudes
  aspect <- if (global) 1 else 1 / cos(mean(box[3:4]) * pi / 180)
  shape <- diff(box[1:2]) / (diff(box[3:4]) * aspect)
  bar <- (2.2 * scale + 0.6) / 2.54
  room <- c(inches[1] - sum(mai[c(2, 4)]), inches[2] - bar - sum(mai[c(1, 3)]))
  map_height <- min(inches[2] - bar, max(0.1, min(room[2], room[1] / shape)) + sum(mai[c(1, 3)]))
  graphics::layout(matrix(c(0, 1, 2, 0), 4),
                   heights = c(1, graphics::lcm(2.54 * c(map_height, bar) * 0.999), 1))
  graphics::par(mai = mai, mgp = c(2, 0.6, 0) * scale, cex = scale, tcl = -0.3)
  graphics::plot.new()
  pin <- graphics::par("pin")
  pin <- if (pin[1] / pin[2] > shape) c(pin[2] * shape, pin[2]) else c(pin[1], pin[1] / shape)
  slack <- (graphics::par("pin") - pin) / 2     # shared out evenly, the margins kept
  map_mai <- mai + c(slack[2], slack[1], slack[2], slack[1])
  graphics::par(mai = map_mai)
  graphics::plot.window(box[1:2], box[3:4], xaxs = "i", yaxs = "i")
  # Raster drawing where the grid is regular: no seams between the cells.
  regular <- function(v) length(v) < 3 || diff(range(diff(v))) <= 1e-9 * max(1, abs(v))
  graphics::image(g$x, g$y, g$z, col = col, zlim = zlim, add = TRUE,
                  useRaster = regular(g$x) && regular(g$y), ...)
  graphics::title(main = main, cex.main = 0.95, font.main = 1)
  if (coastlines && requireNamespace("maps", quietly = TRUE))
    # The world laid out from the box's west edge eastwards, so that a box
    # across the date line has its shores on both sides of 180.
    maps::map("world", add = TRUE, wrap = if (box[2] > 180) box[1] + c(0, 360) else c(-180, 180),
              interior = FALSE, col = "grey15", lwd = 0.6)
  degree_axes(box)
  # Places as the map draws them, in [west, west + 360): 185 rather than
  # -175 on a box from 165 to 195.
  in_box <- function(lon) box[1] + (lon - box[1]) %% 360
  if (observations) {
    n <- length(x$y)
    # Dots that stay visible for a few hundred points and do not hide the
    # field under tens of thousands.
    alpha <- max(0.2, min(0.8, 800 / n))
    graphics::points(in_box(x$x[, 1]), x$x[, 2], pch = 16, cex = max(0.15, min(0.5, 25 / sqrt(n))),
                     col = grDevices::adjustcolor("black", alpha.f = alpha))
  }
  if (centers) {
    # The band's centers only, for the map of a band.
    lohi <- band_levels(x, band)
    inside <- x$centers$level > lohi[1] & x$centers$level <= lohi[2]
    lv <- x$centers$level[inside]
    shapes <- c(21, 24, 22, 23, 25)
    graphics::points(in_box(x$centers$lon[inside]), x$centers$lat[inside], pch = shapes[(lv - 1) %% 5 + 1],
                     cex = 0.75 * 0.8^(lv - 1), bg = "white", col = "black", lwd = 0.6)
    shown <- sort(unique(lv))
    graphics::legend("bottomleft", legend = sprintf("centers, level %d", shown),
                     pch = shapes[(shown - 1) %% 5 + 1], pt.bg = "white", col = "black",
                     pt.cex = 0.75 * 0.8^(shown - 1), cex = 0.7, bg = grDevices::adjustcolor("white", 0.7),
                     box.col = "grey50", inset = 0.01)
  }
  graphics::box()
  # The colour bar as wide as the map, under it.
  graphics::par(mai = c(0.5 * scale, map_mai[2], 0.06 * scale, map_mai[4]))
  breaks <- seq(zlim[1], zlim[2], length.out = length(col) + 1)
  graphics::image((breaks[-1] + breaks[-length(breaks)]) / 2, 1, matrix(seq_along(col), ncol = 1),
                  col = col, axes = FALSE, xlab = "", ylab = "", main = "", xaxs = "i", yaxs = "i")
  graphics::axis(1, mgp = c(2, 0.4, 0) * scale)
  graphics::mtext(legend_title, side = 1, line = 1.4 * scale, cex = 0.85 * scale)
  graphics::box()
  invisible(g)
}

# The smallest interval of longitudes that holds every place, c(west, east)
# with east up to west + 360: the complement of the widest gap between the
# sorted longitudes (the gap across the date line counted first, so that a
# tie keeps the interval off it).  A network from 165E to 175W spans 165 to
# 185, not -175 to 165.
longitude_span <- function(lon) {
  lon <- sort(wrap_longitude(lon))
  n <- length(lon)
  gaps <- c(lon[1] + 360 - lon[n], diff(lon))
  k <- which.max(gaps)
  if (k == 1) c(lon[1], lon[n]) else c(lon[k], lon[k - 1] + 360)
}

# A box c(west, east, south, north) moved by whole turns so that west lies
# in [-180, 180); a box across the date line keeps east past 180.
box_from_west <- function(box) {
  shift <- 360 * floor((box[1] + 180) / 360)
  box - c(shift, shift, 0, 0)
}

# The map's extent, the same rule as the other hosts' maps: the globe, or
# the observations' box (longitudes by longitude_span(), so across the date
# line where the data are) widened by a tenth of its size and by the
# coverage radius, unless it spans more than half the longitudes or
# latitudes.  A region given with lon_min > lon_max (or lon_max past 180)
# is the box across the date line.
map_region <- function(fit, region) {
  globe <- c(-180, 180, -90, 90)
  if (identical(region, "global")) return(globe)
  if (!is.null(region)) {
    r <- real_vector("region", region)
    if (length(r) == 4 && r[1] > r[2]) r[2] <- r[2] + 360   # across the date line
    if (length(r) != 4 || r[1] >= r[2] || r[2] - r[1] > 360 || r[3] >= r[4] || r[3] < -90 || r[4] > 90)
      fail("region must be \"global\" or c(lon_min, lon_max, lat_min, lat_max) in degrees, ",
           "with lon_min < lon_max (or lon_min > lon_max for the box across the date line, ",
           "at most 360 degrees wide) and -90 <= lat_min < lat_max <= 90, got ",
           paste(format(region), collapse = ", "))
    return(if (identical(r, globe)) globe else box_from_west(r))
  }
  lon <- longitude_span(fit$x[, 1]); lat <- range(fit$x[, 2])
  if (diff(lon) > 180 || diff(lat) > 90) return(globe)
  pad <- 0.1 * c(diff(lon), diff(lat)) + coverage_of(fit)$radius_deg
  ns <- c(max(-90, lat[1] - pad[2]), min(90, lat[2] + pad[2]))
  if (diff(lon) + 2 * pad[1] >= 360) return(c(-180, 180, ns))
  box_from_west(c(lon[1] - pad[1], lon[2] + pad[1], ns))
}

# Longitude and latitude axes labelled 60°W, 30°N (plotmath's degree sign).
degree_axes <- function(box) {
  at_lon <- pretty(box[1:2], n = 6); at_lon <- at_lon[at_lon >= box[1] & at_lon <= box[2]]
  at_lat <- pretty(box[3:4], n = 5); at_lat <- at_lat[at_lat >= box[3] & at_lat <= box[4]]
  graphics::axis(1, at = at_lon, labels = degree_labels(at_lon, "lon"))
  graphics::axis(2, at = at_lat, labels = degree_labels(at_lat, "lat"), las = 1)
}

# Degree labels as plotmath: 30°N, 60°W.  Longitudes past 180 (a box across
# the date line) are named west of it, 170°E, 180°, 170°W, and the date
# line is 180° from either side.
degree_labels <- function(v, axis) {
  if (axis == "lon") v <- (v + 180) %% 360 - 180   # in [-180, 180)
  pos <- if (axis == "lon") "E" else "N"
  neg <- if (axis == "lon") "W" else "S"
  as.expression(lapply(v, function(a) {
    if (axis == "lon" && abs(a + 180) < 1e-9) return(quote(180 * degree))
    hemi <- if (a > 0) pos else if (a < 0) neg else ""
    bquote(.(abs(a)) * degree * .(hemi))
  }))
}
