# The routines against R's own plain evaluation of the library's documented
# order: R evaluates each operation separately in IEEE double and calls the
# C library's sin, cos and pow (for x^1.5) in this process, so the bits must
# agree; and against the closed forms with an independent cosine.

PI_S <- 3.1415929794311523     # the single-precision 3.141593, widened
SQRT2_S <- 1.414214015007019   # the single-precision 1.414214, widened

lat <- c(0.31, -0.92, 1.52, -0.05, 0.77, -1.2)
lon <- c(1.1, -2.6, 0.4, 3.9, -0.35, 2.2)
h <- c(0, 0.35, 0.65)

# sin(lat_b) sin(lat_a) + (cos(lat_b) cos(lat_a)) cos(lon_a - lon_b)
plain_cosine <- function(lat_a, lon_a, lat_b, lon_b) {
  s <- sin(lat_b) * sin(lat_a)
  c <- (cos(lat_b) * cos(lat_a)) * cos(lon_a - lon_b)
  s + c
}
vector_cosine <- function(lat_a, lon_a, lat_b, lon_b) {
  cos(lat_a) * cos(lon_a) * cos(lat_b) * cos(lon_b) +
    cos(lat_a) * sin(lon_a) * cos(lat_b) * sin(lon_b) + sin(lat_a) * sin(lat_b)
}
# ((a a) a) / pow(base, 1.5), a = 1 - h, base = (1 - (h + h) t) + h h
plain_kernel <- function(h, t) {
  a <- 1 - h
  base <- (1 - (h + h) * t) + h * h
  ((a * a) * a) / base^1.5
}
level_kernel <- function(h, t) (1 - h)^3 / (1 - 2 * h * t + h^2)^1.5
near <- function(got, want, rel = 1e-13) all(abs(got - want) <= rel * pmax(1, abs(want)))

test_that("design_matrix is R's plain evaluation bit for bit, and the ridge block is lambda I", {
  ci <- 1:3; oj <- 3:6
  lev <- c(2L, 3L, 1L)
  x <- design_matrix(lat[ci], lon[ci], lat[oj], lon[oj], lev, h)
  ca <- outer(ci, oj, function(i, j) plain_cosine(lat[i], lon[i], lat[j], lon[j]))
  expect_identical(unname(t(x)), plain_kernel(h[lev], ca))
  cv <- outer(ci, oj, function(i, j) vector_cosine(lat[i], lon[i], lat[j], lon[j]))
  expect_true(near(unname(t(x)), level_kernel(h[lev], cv)))
  expect_identical(dimnames(x), list(paste0("obs", 1:4), paste0("center", 1:3)))

  # Levels given as whole doubles give the same matrix.
  expect_identical(design_matrix(lat[ci], lon[ci], lat[oj], lon[oj], c(2, 3, 1), h), x)
  xr <- design_matrix(lat[ci], lon[ci], lat[oj], lon[oj], lev, h, ridge = 0.5)
  expect_identical(xr[1:4, ], x)
  expect_identical(unname(xr[5:7, ]), diag(0.5, 3))
})

test_that("covariance is symmetric, matches its closed form, upper holds the upper triangle", {
  levc <- c(2L, 3L, 1L, 3L, 2L, 2L)
  k <- covariance(lat, lon, levc, h)
  n <- length(lat)
  tc <- outer(1:n, 1:n, function(i, j) vector_cosine(lat[i], lon[i], lat[j], lon[j]))
  g <- outer(1:n, 1:n, function(i, j) h[levc[j]]); r <- t(g)
  P <- g * r
  want <- 4 * PI_S * SQRT2_S * (1 + P) * (1 - P) * (1 - g)^2 * (1 - r)^2 /
    ((1 + g) * (1 + r) * (1 - 2 * P * tc + P^2)^1.5)
  expect_identical(k$matrix, t(k$matrix))
  expect_true(near(unname(k$matrix), want))
  upper <- row(k$matrix) <= col(k$matrix)
  expect_identical(k$upper[upper], k$matrix[upper])
  expect_true(all(k$upper[!upper] == 0))
})

test_that("band_sums is R's plain evaluation bit for bit, band by band", {
  glat <- c(-1.0, 0.2, 1.3); glon <- c(-3.0, -1.0, 0.5, 2.5)
  hb <- c(0, 0.35, 0.65, 0.5)
  levb <- c(1L, 2L, 3L, 2L, 4L)
  coef <- c(1.5, -2.0, 0.75, 3.0, -1.25)
  wt <- c(1L, 2L, 0L, 3L, 5L)
  plain <- function(llo, lhi) {
    f <- w <- matrix(0, 4, 3)
    for (i in 1:4) for (j in 1:3) {
      a <- 0; b <- 0
      for (k in seq_along(coef)) {
        if (levb[k] > llo && levb[k] <= lhi) {
          phi <- plain_kernel(hb[levb[k]], plain_cosine(glat[j], glon[i], lat[k], lon[k]))
          a <- a + coef[k] * phi
          b <- b + as.double(wt[k]) * phi
        } else {
          a <- a + 0; b <- b + 0
        }
      }
      f[i, j] <- a; w[i, j] <- b
    }
    list(f, w)
  }
  for (band in list(c(0L, 4L), c(1L, 3L), c(3L, 4L), c(2L, 2L))) {
    s <- band_sums(glat, glon, lat[1:5], lon[1:5], coef, levb, hb, weights = wt,
                   llo = band[1], lhi = band[2])
    want <- plain(band[1], band[2])
    expect_identical(unname(s$field), want[[1]], label = paste("field, band", toString(band)))
    expect_identical(unname(s$weight_sum), want[[2]], label = paste("weights, band", toString(band)))
  }
  expect_identical(dim(s$field), c(4L, 3L))
})

test_that("marking takes the nearest (unmarked) point, clearing releases one code only", {
  pts <- cbind(c(10.0, 10.3, -40.0, 60.0, 10.0, 0.0), c(20.0, 20.2, 100.0, -150.0, -170.0, 0.0))
  bnd <- cbind(c(10.1, 10.05), c(20.05, 20.02))
  start <- c(0L, 0L, 7L, 0L, -4L, 0L)
  m <- mark_nearest(pts, bnd, pi / 180, 7, marks = start, exclusive = TRUE, report_nearest = TRUE)
  expect_identical(m$marks, c(7L, 7L, 7L, 0L, -4L, 0L))
  expect_identical(unname(m$nearest), c(1L, 2L))
  expect_true(all(m$distance > 0 & m$distance < pi / 180))
  # Without exclusive both boundary points take point 1.
  expect_identical(mark_nearest(pts, bnd, pi / 180, 7)$marks, c(7L, 0L, 0L, 0L, 0L, 0L))
  # The same marks whether reported one by one or not.
  expect_identical(mark_nearest(pts, bnd, pi / 180, 7, marks = start, exclusive = TRUE)$marks, m$marks)
  # Nothing within reach: NA.
  far <- mark_nearest(pts, rbind(c(-80, 0)), 0.01, 1, report_nearest = TRUE)
  expect_true(is.na(far$nearest) && is.na(far$distance) && all(far$marks == 0L))
  expect_identical(start, c(0L, 0L, 7L, 0L, -4L, 0L))   # the caller's marks are untouched

  cl <- clear_marks(pts, rbind(c(10, 20)), 0.5 * pi / 180, 7, m$marks)
  expect_identical(cl$marks, c(0L, 0L, 7L, 0L, -4L, 0L))
  expect_identical(cl$cleared, c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
})

test_that("empty inputs give empty results", {
  x <- design_matrix(numeric(0), numeric(0), c(0.1, 0.2), c(0, 1), integer(0), h)
  expect_identical(dim(x), c(2L, 0L))
  expect_identical(dim(covariance(numeric(0), numeric(0), integer(0), h)$matrix), c(0L, 0L))
  s <- band_sums(c(0, 1), c(0, 1, 2), numeric(0), numeric(0), numeric(0), integer(0), h)
  expect_true(all(s$field == 0))
  expect_identical(mark_nearest(matrix(0, 0, 2), cbind(1, 1), 0.1, 1)$marks, integer(0))
})

test_that("double and integer inputs reach the routines without a copy", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling (tracemem)")
  lat <- runif(40); lon <- runif(40); h <- c(0.5, 0.7); lev <- rep(1:2, 20)
  pts <- cbind(lat * 50, lon * 50)
  tracemem(lat); tracemem(lon); tracemem(h); tracemem(lev); tracemem(pts)
  copies <- capture.output({
    design_matrix(lat, lon, lat, lon, lev, h, ridge = 0.1)
    covariance(lat, lon, lev, h)
    band_sums(lat, lon, lat, lon, lat, lev, h)
    mark_nearest(pts, pts[1:3, ], 0.01, 1)
  })
  untracemem(lat); untracemem(lon); untracemem(h); untracemem(lev); untracemem(pts)
  expect_identical(grep("tracemem", copies, value = TRUE), character(0))
})
