# An R host of libsphkern: it loads the shared library with dyn.load and
# calls the routines through .C, which passes every argument by address as
# the routines expect (doubles as double*, integers as 32-bit int*) and
# returns the arguments, as the routine left them, in a list.
#
# Usage: Rscript host_r.R path/to/libsphkern.so
#
# Two kinds of check.  The angle cosines and the design matrix's kernel
# values are compared bit for bit with R's own plain evaluation of the
# library's documented order: R evaluates each operation separately in IEEE
# double and calls the C library's sin, cos and (for x^1.5) pow in this same
# process, so the bits must agree.  The kernels are also compared, with a
# tolerance, against their closed forms fed by an independent cosine (a dot
# product of unit vectors).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript host_r.R path/to/libsphkern.so")
dyn.load(args[1])

failures <- 0L
check <- function(ok, what) {
  if (!isTRUE(all(ok))) {
    failures <<- failures + 1L
    cat("FAIL", what, "\n")
  }
}
near <- function(got, want, rel) all(abs(got - want) <= rel * pmax(1, abs(want)))

PI_S <- 3.1415929794311523     # the single-precision 3.141593, widened
SQRT2_S <- 1.414214015007019   # the single-precision 1.414214, widened

lat <- c(0.31, -0.92, 1.52, -0.05, 0.77, -1.2)
lon <- c(1.1, -2.6, 0.4, 3.9, -0.35, 2.2)
h <- c(0, 0.35, 0.65)
REL <- 1e-13   # parameters below 0.7 keep the kernels well conditioned

# The library's documented order for the cosine of outer point a and inner
# point b: sin(lat_b) sin(lat_a) + (cos(lat_b) cos(lat_a)) cos(lon_a - lon_b).
plain_cosine <- function(lat_a, lon_a, lat_b, lon_b) {
  s <- sin(lat_b) * sin(lat_a)
  c <- (cos(lat_b) * cos(lat_a)) * cos(lon_a - lon_b)
  s + c
}
# Independent: the dot product of the two unit vectors.
vector_cosine <- function(lat_a, lon_a, lat_b, lon_b) {
  cos(lat_a) * cos(lon_a) * cos(lat_b) * cos(lon_b) +
    cos(lat_a) * sin(lon_a) * cos(lat_b) * sin(lon_b) + sin(lat_a) * sin(lat_b)
}
# The level kernel in the library's order: ((a a) a) / pow(base, 1.5) with
# a = 1 - h and base = (1 - (h + h) t) + h h.
plain_kernel <- function(h, t) {
  a <- 1 - h
  base <- (1 - (h + h) * t) + h * h
  ((a * a) * a) / base^1.5
}
level_kernel <- function(h, t) (1 - h)^3 / (1 - 2 * h * t + h^2)^1.5
covariance <- function(g, r, t) {
  P <- g * r
  4 * PI_S * SQRT2_S * (1 + P) * (1 - P) * (1 - g)^2 * (1 - r)^2 /
    ((1 + g) * (1 + r) * (1 - 2 * P * t + P^2)^1.5)
}

# ls_: 3 centers, 4 observations.  .C returns the work matrices too.
ci <- 1:3; oj <- 3:6
p <- length(ci); q <- length(oj)
lev <- c(2L, 3L, 1L)
r <- .C("ls_", x = double(q * p), kern = double(p * q),
        clat = lat[ci], clon = lon[ci], olat = lat[oj], olon = lon[oj],
        cosw = double(p * q), lev = lev, h = h,
        p = as.integer(p), q = as.integer(q), m = 3L)
x <- matrix(r$x, q, p)
kern <- matrix(r$kern, p, q)
cosw <- matrix(r$cosw, p, q)
ca <- outer(ci, oj, function(i, j) plain_cosine(lat[i], lon[i], lat[j], lon[j]))
cv_ <- outer(ci, oj, function(i, j) vector_cosine(lat[i], lon[i], lat[j], lon[j]))
first <- row(cosw) == 1 & col(cosw) == 1
# Each center's pass resets element (1, 1) of both work matrices.
check(cosw[first] == 0 && kern[first] == 0, "ls_ work (1,1) reset")
check(identical(cosw[!first], ca[!first]), "ls_ cosines bit for bit as R's plain evaluation")
check(identical(t(x)[!first], kern[!first]), "ls_ x is the transpose of kern")
check(identical(t(x), plain_kernel(h[lev], ca)), "ls_ kernel values bit for bit as R's plain evaluation")
check(near(t(x), level_kernel(h[lev], cv_), REL), "ls_ kernel values against the closed form")

# ridge_: the ls_ block, then lambda on the ridge block's diagonal; the
# caller's zeros elsewhere in that block stay.
lambda <- 0.5
rr <- .C("ridge_", x = double((q + p) * p), kern = double(p * q),
         clat = lat[ci], clon = lon[ci], olat = lat[oj], olon = lon[oj],
         cosw = double(p * q), lev = lev, h = h,
         p = as.integer(p), q = as.integer(q), m = 3L, lambda = lambda)
xr <- matrix(rr$x, q + p, p)
check(identical(xr[1:q, ], x), "ridge_ kernel block is ls_'s, bit for bit")
check(identical(xr[q + 1:p, ], diag(lambda, p)), "ridge_ block is lambda times the identity")

# cov_: symmetric covariance of the six points.
n <- length(lat)
levc <- c(2L, 3L, 1L, 3L, 2L, 2L)
rc <- .C("cov_", cv = double(n * n), cvu = rep(-1, n * n), cosw = double(n * n),
         dfac = 0, kern = double(n * n), lat = lat, lon = lon, h = h,
         hrow = 0, hscan = 0, lev = levc, n = as.integer(n), m = 3L)
cv <- matrix(rc$cv, n, n)
cvu <- matrix(rc$cvu, n, n)
tc <- outer(1:n, 1:n, function(i, j) vector_cosine(lat[i], lon[i], lat[j], lon[j]))
want <- covariance(outer(1:n, 1:n, function(i, j) h[levc[j]]),
                   outer(1:n, 1:n, function(i, j) h[levc[i]]), tc)
upper <- row(cv) <= col(cv)
check(identical(cv, t(cv)), "cov_ symmetric exactly")
check(identical(cvu[upper], cv[upper]) && all(cvu[!upper] == -1),
      "cov_ cvu is the upper triangle, the rest untouched")
check(near(cv, want, REL), "cov_ against the closed form")
cc <- outer(1:n, 1:n, function(i, j) plain_cosine(lat[i], lon[i], lat[j], lon[j]))
check(identical(matrix(rc$cosw, n, n)[upper], cc[upper]),
      "cov_ cosines bit for bit as R's plain evaluation")
check(rc$hrow == h[levc[n]] && rc$hscan == h[3], "cov_ hrow and hscan")

# sbf_: field and weight sums over the centers of levels 2..3 on a 4 x 3
# grid.  In the library's order: per grid point (longitudes outermost), the
# centers in turn, each adding its coefficient (and weight) times its basis
# function, or the zero its work entry holds when it is out of band.
glat <- c(-1.0, 0.2, 1.3)
glon <- c(-3.0, -1.0, 0.5, 2.5)
hb <- c(0, 0.35, 0.65, 0.5)
levb <- c(1L, 2L, 3L, 2L, 4L)
coef <- c(1.5, -2.0, 0.75, 3.0, -1.25)
wt <- c(1L, 2L, 0L, 3L, 5L)
nc <- length(coef)
llo <- 1L; lhi <- 3L
rs <- .C("sbf_", fld = double(4 * 3), wsum = double(4 * 3), fldlast = 0,
         cphi = double(nc), wsumlast = 0, phi = double(nc), wphi = double(nc),
         glat = glat, glon = glon, clat = lat[1:nc], clon = lon[1:nc], cosw = double(nc),
         coef = coef, clast = 0, lev = levb, wt = wt, h = hb,
         nlon = 4L, nlat = 3L, nc = nc, lhi = lhi, llo = llo)
in_band <- levb > llo & levb <= lhi
plain_f <- plain_w <- want_f <- want_w <- matrix(0, 4, 3)
for (i in 1:4) for (j in 1:3) {
  f <- 0; w <- 0
  for (k in 1:nc) {
    if (in_band[k]) {
      phi <- plain_kernel(hb[levb[k]], plain_cosine(glat[j], glon[i], lat[k], lon[k]))
      f <- f + coef[k] * phi
      w <- w + as.double(wt[k]) * phi
      b <- level_kernel(hb[levb[k]], vector_cosine(glat[j], glon[i], lat[k], lon[k]))
      want_f[i, j] <- want_f[i, j] + coef[k] * b
      want_w[i, j] <- want_w[i, j] + wt[k] * b
    } else {
      f <- f + 0; w <- w + 0
    }
  }
  plain_f[i, j] <- f; plain_w[i, j] <- w
}
check(identical(rs$fld, as.vector(plain_f)) && identical(rs$wsum, as.vector(plain_w)),
      "sbf_ sums bit for bit as R's plain evaluation")
check(near(rs$fld, as.vector(want_f), REL) && near(rs$wsum, as.vector(want_w), REL),
      "sbf_ sums against the closed form")
check(rs$fldlast == plain_f[4, 3] && rs$wsumlast == plain_w[4, 3] && rs$clast == coef[4],
      "sbf_ values of the last grid point and the last in-band coefficient")

# sedisboun_: point lists in degrees (column 1 latitudes).  Two boundary
# points nearest to data point 1; only unmarked points compete, so the
# second one takes point 2, the next nearest within one degree.
pts <- cbind(c(10.0, 10.3, -40.0, 60.0, 10.0, 0.0),
             c(20.0, 20.2, 100.0, -150.0, -170.0, 0.0))
bnd <- cbind(c(10.1, 10.05), c(20.05, 20.02))
rm_ <- .C("sedisboun_", pts = as.vector(pts), bnd = as.vector(bnd), cosw = double(6),
          dist = double(6), dmin = 0, mark = c(0L, 0L, 7L, 0L, -4L, 0L), bcolat = 0,
          blon = 0, radius = pi / 180, inear = -1L, n = 6L, nb = 2L, code = 7L)
check(identical(rm_$mark, c(7L, 7L, 7L, 0L, -4L, 0L)) && rm_$inear == 2L,
      "sedisboun_ marks the nearest unmarked points")

if (failures > 0L) {
  cat("host_r:", failures, "checks failed\n")
  quit(status = 1)
}
cat("host_r: the routines agree with the independent values\n")
