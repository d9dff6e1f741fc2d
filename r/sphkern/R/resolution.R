# The resolution from the data (resolution = "data"): where the levels'
# nodes may claim, how many levels the data support, how far the fitted
# field reaches, and the warnings about data that fit poorly without being
# wrong.  The rules and their constants are the pipeline's (every host makes
# the same choices on the same data); docs/pipeline.md, "Resolution from the
# data", gives their reasoning.

CELL_OBSERVATIONS <- 8       # fewest observations per occupied cell of the area lattice
GCV_GAIN <- 0.005            # a level is kept when it lowers GCV by more than this share
DEFAULT_TIME_BUDGET <- 60    # seconds a level choice may take
DEFAULT_MEMORY_SHARE <- 0.25 # share of the available memory it may plan to use
COVERAGE_SPACINGS <- 4       # the coverage radius in typical data spacings
NODES_PER_OBSERVATION <- 16  # finest level: at most this many nodes per observation in the area
FIRST_ROUND_SHARE <- 0.1     # share of the time budget the first round may take
# The rate (reduction_work a second) the first round is sized with: a
# figure near one core's (1-3e10 here), fixed, never measured.  Which counts the
# first round scores from one triangle decides the bits of every score (a
# prefix's triangle is the leading block of a larger reduction, equal to its
# own reduction only to rounding), so its size depends on the data and the
# budgets alone, not on the thread count, the machine or its load.
FIRST_ROUND_RATE <- 1e10
# The rate (reduction_work a second) the time budget is counted at: about
# what the whole fit reaches on a 15-core machine.  A count is tried when
# the work of every round so far and of its own, at this rate, fits in the
# budget: a rule of the data and the budget given, not of the clock, so the
# count chosen is the same on any machine, thread count and load.
BUDGET_RATE <- 1e11
FAR_VALUES <- 10             # robust standard deviations from the median called far
DUPLICATE_SHARE <- 0.1       # share of repeated places reported
SEARCH_SLACK <- 1e-5         # radians added to a search radius (the routines measure through float pi)

# (n x 3) unit vectors of places in degrees.
unit_vectors <- function(lat, lon) {
  la <- lat * RADIANS_PER_DEGREE
  lo <- lon * RADIANS_PER_DEGREE
  cl <- cos(la)
  cbind(cl * cos(lo), cl * sin(lo), sin(la))
}

# The chord of an angle on the unit sphere, with the search slack.
search_chord <- function(angle) 2 * sin(min(pi, angle + SEARCH_SLACK) / 2)

# The fraction of the sphere the observations occupy: the share of the
# Voronoi cells of a Fibonacci lattice (each observation in the cell of its
# nearest node) that hold one or more.  The lattice starts at 40 cells and
# is made four times finer while the occupied cells hold 4 CELL_OBSERVATIONS
# or more on average, so the last one has cells small beside the region yet
# full inside it.
covered_fraction <- function(lat, lon) {
  q <- length(lat)
  if (q == 0) return(0)
  obs <- unit_vectors(lat, lon)
  # A lattice of m cells has at most m occupied, so every m <= q / 32 is
  # made finer whatever the data: start at the first one that may not be.
  m <- 40
  while (q / m >= 4 * CELL_OBSERVATIONS && m < 4^9) m <- m * 4
  repeat {
    cells <- .Call(C_sk_fibonacci, as.integer(m))
    where <- .Call(C_sk_nearest, unit_vectors(cells[, 1], cells[, 2]), obs)[[1]]
    occupied <- length(unique(where))
    if (q / occupied < 4 * CELL_OBSERVATIONS || m >= 4^9) return(occupied / m)
    m <- m * 4
  }
}

# Levels to start finer for data covering `fraction` of the sphere:
# round(log4(1 / fraction)) (ties to even), so that level 1's lattice puts
# between nodes / 2 and 2 nodes nodes in the covered area; 0 for data
# covering more than about half the sphere.
level_shift <- function(fraction, most = 8L) {
  if (!(fraction > 0)) return(0L)
  as.integer(min(most, max(0, round(log(1 / fraction, 4)))))
}

# Per level, which nodes may claim: NULL (every node, support = 0) or the
# nodes with three or more observations within the level's spacing, spread
# across their narrowest direction by at least support spacings (the
# smaller standard deviation of their offsets in the node's tangent plane).
claiming_nodes <- function(obs_xyz, plan, support) {
  if (support <= 0) return(NULL)
  lapply(seq_len(nrow(plan)), function(l) {
    nodes <- .Call(C_sk_fibonacci, as.integer(plan$nodes[l]))
    s <- .Call(C_sk_node_support, obs_xyz, unit_vectors(nodes[, 1], nodes[, 2]),
               search_chord(plan$spacing[l]))
    s[[1]] >= 3L & s[[2]] >= support * plan$spacing[l]
  })
}

# The GCV score of a count tried.
gcv_score <- function(q, edf, rss) q * rss / (q - edf)^2

# The fit of the first p columns of a reduced triangle: QR is nested in its
# columns, so the triangle of [X_1 | y] is the leading block, with the
# residual of what the dropped columns fitted added back to rho.
prefix_system <- function(raug, p) {
  full <- ncol(raug)
  tail_z <- if (p + 1 <= full - 1) raug[(p + 1):(full - 1), full] else numeric(0)
  list(R = raug[seq_len(p), seq_len(p), drop = FALSE], z = raug[seq_len(p), full],
       rho = sqrt(sum(tail_z^2) + raug[full, full]^2))
}

# Leaves of the Python pipeline's reduction of q observations and p
# centers: its blocks of 2048 rows, taken in leaves of 4 (p + 1) rows or
# more.
pipeline_leaves <- function(q, p) {
  ceiling(max(1, ceiling(q / 2048)) / max(1, ceiling(4 * (as.double(p) + 1) / 2048)))
}

# Floating-point work of the design and reduction of q observations and p
# centers, the measure the time budget counts (the Python pipeline's, so
# that the hosts stop at the same count): a merge per leaf after the first.
reduction_work <- function(q, p) {
  leaves <- pipeline_leaves(q, p)
  p <- as.double(p)
  60 * q * p + 2 * q * p^2 + (leaves - 1) * (2 / 3) * p^3 + 8 * p^3
}

# Bytes the Python pipeline's fit of q observations and p centers holds at
# its peak on one thread, the measure every host's level choice checks
# against its memory budget (so that the hosts stop at the same count): the
# observations' arrays (14 doubles each) and the larger of the reduction's
# (the (p+1)^2 triangles its schedule holds and one block of 2048 rows of
# 4p + 1 doubles) and the solve's (3 (p+1)^2, 7 with the energy penalty, and
# 256 (p+1)).  (This package's own fit needs less, fit_bytes(), which a fit
# without the level choice checks before it allocates.)
choice_bytes <- function(q, p, energy = FALSE) {
  n <- as.double(p) + 1
  leaves <- pipeline_leaves(q, p)
  # Triangles held on one thread: the leaf being made, the running one, a
  # merge's output and one partial per pairwise layer of a round of leaves.
  per_round <- max(2, min(64, floor(2^31 / (8 * n^2))))
  held <- 3 + ceiling(log2(per_round))
  reduction <- n^2 * min(leaves + 1, held) + min(q, 2048) * (4 * as.double(p) + 1)
  solve <- (if (energy) 7 else 3) * n^2 + 256 * n
  8 * (14 * as.double(q) + max(reduction, solve))
}

# Add levels while GCV improves (docs/pipeline.md, "Levels chosen by GCV").
# `centers_of(L)` gives list(centers, plan) of L levels, `reduce(ctr, plan)`
# the reduced triangle, `solve(R, z, rho, K, level)` the solution (K the
# energy matrix of the count's centers, or NULL; level their levels).  With the energy penalty,
# `energy_of(ctr, plan)` gives K of a round's centers: those of a level
# prefix are its first pk (ordered by level), so their K is the leading
# pk x pk block.  Returns the choice and the chosen count's centers, plan,
# system, energy matrix and solution.
choose_levels <- function(most, centers_of, reduce, solve, q, threads, fraction,
                          time_budget, memory_budget, energy_of = NULL) {
  if (is.null(memory_budget)) {
    avail <- available_memory()
    memory_budget <- if (is.finite(avail)) DEFAULT_MEMORY_SHARE * avail else NULL
  }
  start <- proc.time()[["elapsed"]]
  elapsed <- function() proc.time()[["elapsed"]] - start
  planned <- 0   # the reduction_work of the rounds so far
  # The first round's most work: a tenth of the time budget (at most the
  # default's, also without one) at the fixed rate.
  first_work <- FIRST_ROUND_SHARE * FIRST_ROUND_RATE *
    (if (is.null(time_budget)) DEFAULT_TIME_BUDGET else min(time_budget, DEFAULT_TIME_BUDGET))
  tried <- integer(0); scores <- numeric(0); counts <- integer(0)
  best <- NULL
  over <- function(ch, first = FALSE) {
    p <- nrow(ch$centers)
    if (p >= q) return("centers")
    # The estimate on one thread, as the Python fit takes it: the count chosen
    # depends on the data and the budgets, not on the thread count.
    if (!is.null(memory_budget) && choice_bytes(q, p, !is.null(energy_of)) > memory_budget)
      return("memory")
    if (first) {
      if (reduction_work(q, p) > first_work) return("time")
    } else if (!is.null(time_budget) && planned + reduction_work(q, p) > time_budget * BUDGET_RATE) {
      return("time")
    }
    NULL
  }
  # No level finer than the data.
  plan_most <- centers_of(most, plan_only = TRUE)
  most <- max(1L, sum(plan_most$nodes * fraction <= NODES_PER_OBSERVATION * q))
  L <- 1L
  ch <- centers_of(1L)
  while (L < most) {
    ch2 <- centers_of(L + 1L)
    if (!is.null(over(ch2, first = TRUE)) ||
        nrow(ch2$centers) < (1 + GCV_GAIN) * nrow(ch$centers)) break
    L <- L + 1L
    ch <- ch2
  }
  stopped <- "levels"
  first_round <- TRUE
  repeat {
    if (!first_round) {
      if (L > most) { stopped <- "levels"; break }
      ch <- centers_of(L)
      if (nrow(ch$centers) == nrow(best$centers)) { stopped <- "centers"; break }
      why <- over(ch)
      if (!is.null(why)) { stopped <- why; break }
    } else if (nrow(ch$centers) == 0 || nrow(ch$centers) >= q) {
      fail(nrow(ch$centers), " centers at level 1 for ", q, " observations: nothing to choose ",
           "from (give levels = and nodes =)")
    }
    raug <- reduce(ch$centers, ch$plan)
    planned <- planned + reduction_work(q, nrow(ch$centers))
    K <- if (is.null(energy_of)) NULL else energy_of(ch$centers, ch$plan)
    improved <- TRUE
    for (k in (if (first_round) 1L else L):L) {
      pk <- sum(ch$centers$level <= k)
      if (pk == 0) next   # no center yet (regional data at the coarse levels)
      sys <- prefix_system(raug, pk)
      Kk <- if (is.null(K)) NULL else K[seq_len(pk), seq_len(pk), drop = FALSE]
      sol <- solve(sys$R, sys$z, sys$rho, Kk, ch$centers$level[seq_len(pk)])
      score <- gcv_score(q, sol$edf, sol$rss)
      tried <- c(tried, k); scores <- c(scores, score); counts <- c(counts, pk)
      if (length(scores) > 1 && !(score < (1 - GCV_GAIN) * scores[length(scores) - 1])) {
        improved <- FALSE
        break
      }
      best <- list(levels = k, plan = ch$plan[seq_len(k), , drop = FALSE],
                   centers = ch$centers[seq_len(pk), , drop = FALSE], system = sys,
                   energy_matrix = Kk, solution = sol)
    }
    first_round <- FALSE
    if (!improved) { stopped <- "gcv"; break }
    L <- L + 1L
  }
  best$choice <- list(levels = best$levels, tried = tried, gcv = scores, centers = counts,
                      stopped = stopped, seconds = elapsed())
  best
}

# -- coverage -------------------------------------------------------------------

# The observations' coverage: the radius (degrees) beyond which a place is
# outside the data, by default COVERAGE_SPACINGS typical data spacings
# sqrt(4 pi f / q) (the spacing of q observations spread evenly over the
# covered fraction f).
make_coverage <- function(lat, lon, radius = NULL, fraction = NULL) {
  q <- length(lat)
  if (is.null(fraction)) fraction <- covered_fraction(lat, lon)
  spacing <- sqrt(4 * pi * fraction / max(q, 1)) * (180 / pi)
  if (is.null(radius)) radius <- COVERAGE_SPACINGS * spacing
  list(fraction = fraction, spacing_deg = spacing, radius_deg = min(180, radius))
}

coverage_of <- function(fit) {
  if (!is.null(fit$coverage)) return(fit$coverage)
  make_coverage(fit$x[, "lat"], fit$x[, "lon"])
}

# Degrees of arc from each place to the nearest observation of a fit.
distance_to_data <- function(fit, lon, lat) {
  if (length(lon) == 0) return(numeric(0))
  chord <- .Call(C_sk_nearest, unit_vectors(fit$x[, "lat"], fit$x[, "lon"]),
                 unit_vectors(lat, lon))[[2]]
  2 * asin(pmin(1, chord / 2)) * (180 / pi)
}

# The places beyond the coverage radius; a warning when some are predicted
# there (extrapolated).
beyond_coverage <- function(fit, dist, extrapolate) {
  radius <- coverage_of(fit)$radius_deg
  far <- dist > radius
  if (extrapolate && any(far))
    warning(sprintf(paste0("%d of %d places lie farther than %.3g degrees from every observation ",
                           "(the farthest %.3g degrees): the field there is extrapolated, not data ",
                           "(extrapolate = FALSE gives NA there)"),
                    sum(far), length(far), radius, max(dist)), call. = FALSE)
  far
}

# -- warnings about the data ------------------------------------------------------

# Messages about data that will give a poor or misleading fit without being
# wrong, in the words of the library's other hosts.  `asked_centers` is the
# nodes of all levels, `global_nodes` whether the levels' node sets cover the
# globe whatever the data (the fixed resolution); `row_of` names the
# caller's row of an observation (its row in the data, before rows with NA
# were dropped).
data_warnings <- function(lat, lon, values, asked_centers, global_nodes, row_of = identity) {
  out <- character(0)
  q <- length(lat)
  if (q == 0) return(out)
  u <- unit_vectors(lat, lon)
  mean <- colSums(u)
  norm <- sqrt(sum(mean^2))
  if (norm > 0.5 * q) {
    cap <- max(acos(pmin(1, pmax(-1, drop(u %*% mean) / norm))) * (180 / pi))
    if (cap < 5) {
      radian_sized <- all(abs(lat) <= pi / 2) && all(abs(lon) <= pi)
      tail <- if (radian_sized) {
        "; every latitude and longitude is within the range of radians: were radians given? sphkern_fit reads degrees"
      } else if (global_nodes) {
        "; the levels' node sets cover the globe, so few nodes find an observation"
      } else ""
      out <- c(out, sprintf("all %d observations lie within %.3g degrees of one point%s", q, cap, tail))
    }
  }
  med <- stats::median(values)
  dev <- abs(values - med)
  mad <- stats::median(dev) / 0.6744897501960817
  if (mad > 0) {
    far <- which(dev > FAR_VALUES * mad)
    if (length(far))
      out <- c(out, sprintf(paste0("%d value(s) lie more than 10 robust standard deviations from the ",
                                   "median %.6g; the first is %.6g (row %d): outliers or a ",
                                   "missing-value code?"), length(far), med, values[far[1]], as.integer(row_of(far[1]))))
  }
  o <- order(lat, lon)
  repeats <- if (q > 1) sum(lat[o][-1] == lat[o][-q] & lon[o][-1] == lon[o][-q]) else 0L
  if (repeats > DUPLICATE_SHARE * q)
    out <- c(out, sprintf(paste0("%d of %d observations repeat the place of another (%d distinct ",
                                 "places): a place holds at most one center, and its values are ",
                                 "fitted as their mean"), repeats, q, q - repeats))
  if (global_nodes && q < asked_centers)
    out <- c(out, sprintf(paste0("%d observations, fewer than the %d centers the levels ask for ",
                                 "(the nodes of all levels): the finer levels cannot be filled"),
                          q, as.integer(asked_centers)))
  out
}
