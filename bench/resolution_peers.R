# Ten-fold cross-validation of R peers on one data set, for
# bench/resolution.py: reads a CSV of lat, lon, y, fold and writes, for
# each method, the CV RMS and the seconds of all ten fits.
# Rscript resolution_peers.R data.csv out.csv [methods]
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
methods <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("Tps", "spatialProcess", "gam_sos")
suppressPackageStartupMessages({ library(fields); library(mgcv) })
fit_predict <- function(method, train, test) {
  x <- cbind(train$lon, train$lat); x0 <- cbind(test$lon, test$lat)
  if (method == "Tps") {
    f <- Tps(x, train$y, lon.lat = TRUE)
    as.numeric(predict(f, x0))
  } else if (method == "spatialProcess") {
    f <- spatialProcess(x, train$y, Distance = "rdist.earth")
    as.numeric(predict(f, x0))
  } else if (method == "gam_sos") {
    f <- gam(y ~ s(lat, lon, bs = "sos"), data = train)
    as.numeric(predict(f, newdata = test))
  } else stop("unknown method ", method)
}
out <- data.frame(method = character(), rms = numeric(), seconds = numeric(), note = character())
for (m in methods) {
  err <- rep(NA_real_, nrow(d)); t0 <- proc.time()[["elapsed"]]
  ok <- TRUE; note <- ""
  for (k in sort(unique(d$fold))) {
    test <- d[d$fold == k, ]; train <- d[d$fold != k, ]
    p <- tryCatch(fit_predict(m, train, test), error = function(e) {
      note <<- paste0("fold ", k, ": ", conditionMessage(e)); message(m, ": ", note); NULL })
    if (is.null(p)) { ok <- FALSE; break }
    err[d$fold == k] <- p - test$y
  }
  secs <- proc.time()[["elapsed"]] - t0
  out <- rbind(out, data.frame(method = m, rms = if (ok) sqrt(mean(err^2)) else NA, seconds = secs,
                               note = gsub("[\r\n|]+", " ", note)))
}
write.csv(out, args[2], row.names = FALSE)
