#' Methods for sphkern fits
#'
#' `print` gives a short description, `summary` the fit's level table and
#' statistics, `coef` the coefficients (one per center, in the order of
#' `fit$centers`), `fitted` and `residuals` the values at the observations.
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
#' @name sphkern_fit-methods
NULL

lambda_text <- function(x) {
  paste0(format(x$lambda, digits = 4), if (x$lambda_by_gcv) " (chosen by GCV)" else " (given)")
}

#' @rdname sphkern_fit-methods
#' @export
print.sphkern_fit <- function(x, ...) {
  cat("sphkern fit: ", length(x$y), " observations, ", length(x$coef), " centers on ",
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
                 residuals = stats::quantile(object$residuals)),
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
fitted.sphkern_fit <- function(object, ...) object$fitted.values

#' @rdname sphkern_fit-methods
#' @export
residuals.sphkern_fit <- function(object, ...) object$residuals

#' Map of a sphkern fit
#'
#' The fitted field (or a band of levels) on a longitude/latitude grid, in
#' [graphics::image()] colours with a colour legend, coastlines from the
#' `maps` package when it is installed, and optionally the observations and
#' the centers as dots.
#'
#' @param x A `sphkern_fit`.
#' @param step Grid step in degrees.
#' @param band As in [predict.sphkern_fit()].
#' @param observations Draw the observation places.
#' @param centers Draw the centers.
#' @param col Colours of the field.
#' @param zlim Range of the colours (default: the field's range).
#' @param coastlines Draw coastlines (needs the `maps` package).
#' @param main Title.
#' @param legend_title Title of the colour legend.
#' @param ... Passed to [graphics::image()].
#' @return The grid of [sphkern_grid()], invisibly.
#' @examples
#' set.seed(5)
#' lat <- asin(runif(500, -1, 1)) * 180 / pi; lon <- runif(500, -180, 180)
#' fit <- sphkern_fit(cbind(lon, lat), sin(lat * pi / 60), levels = 2, nodes = 20)
#' plot(fit, step = 2, observations = TRUE)
#' @export
plot.sphkern_fit <- function(x, step = 1, band = NULL, observations = FALSE, centers = FALSE,
                             col = grDevices::hcl.colors(64, "Blue-Red 3"), zlim = NULL,
                             coastlines = TRUE, main = NULL, legend_title = "value", ...) {
  g <- sphkern_grid(x, step = step, band = band)
  if (is.null(zlim)) zlim <- range(g$z)
  if (zlim[1] == zlim[2]) zlim <- zlim + c(-0.5, 0.5)   # a constant field still gets a legend
  if (is.null(main)) {
    main <- if (is.null(band)) sprintf("Fitted field, %d centers on %d level(s)", length(x$coef), nrow(x$levels))
            else if (length(band) == 1) sprintf("Level %d band", as.integer(band))
            else sprintf("Levels %d-%d band", as.integer(band[1]) + 1L, as.integer(band[2]))
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1), widths = c(1, 0.13))
  graphics::par(mar = c(4, 4, 3, 0.5))
  graphics::image(g$x, g$y, g$z, col = col, zlim = zlim, xlab = "longitude", ylab = "latitude",
                  main = main, xlim = c(-180, 180), ylim = c(-90, 90), xaxs = "i", yaxs = "i", ...)
  if (coastlines && requireNamespace("maps", quietly = TRUE))
    maps::map("world", add = TRUE, wrap = c(-180, 180), interior = FALSE, col = "grey15", lwd = 0.6)
  if (observations) graphics::points(x$x[, 1], x$x[, 2], pch = 20, cex = 0.35, col = "grey20")
  if (centers) graphics::points(x$centers$lon, x$centers$lat, pch = 21, cex = 0.6, bg = "white")
  graphics::box()
  graphics::par(mar = c(4, 0.5, 3, 3.5))
  breaks <- seq(zlim[1], zlim[2], length.out = length(col) + 1)
  graphics::image(1, (breaks[-1] + breaks[-length(breaks)]) / 2, matrix(seq_along(col), 1), col = col,
                  axes = FALSE, xlab = "", ylab = "", main = "")
  graphics::axis(4, las = 1)
  graphics::mtext(legend_title, side = 3, line = 0.5, cex = 0.8)
  graphics::box()
  invisible(g)
}
