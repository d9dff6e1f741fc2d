# Argument checks and conversions.  The library's routines check nothing,
# so everything is checked here, before anything is allocated or written;
# each message names the argument and shows its offending value.
#
# Conversions change the storage mode only when it is not already the one
# the routine takes, so a double vector or matrix reaches the C glue as it
# is, without a copy.  Indices in messages are R's, 1-based.

INT32_MAX <- 2147483647

fail <- function(...) stop(paste0(...), call. = FALSE)

describe <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.matrix(value)) return(sprintf("a %s matrix of %d x %d", typeof(value), nrow(value), ncol(value)))
  if (length(value) != 1) return(sprintf("a %s vector of length %d", class(value)[1], length(value)))
  if (is.factor(value)) return(sprintf("a factor (level \"%s\")", as.character(value)))
  if (is.character(value)) return(sprintf("the string \"%s\"", value))
  if (is.logical(value)) return(sprintf("the logical %s", format(value)))
  if (is.list(value)) return("a list of length 1")
  format(value)
}

show_number <- function(v) {
  if (is.finite(v) && v == trunc(v) && abs(v) < 1e15) return(sprintf("%.0f", v))
  # The shortest of 15 to 17 digits that reads back as the same double.
  if (!is.finite(v)) return(format(v))
  for (d in 15:16) {
    text <- format(v, digits = d)
    if (identical(as.numeric(text), v)) return(text)
  }
  format(v, digits = 17)
}

# -- scalars ----------------------------------------------------------------

is_plain_number <- function(value) is.numeric(value) && !is.factor(value) && !is.object(value)

finite_real <- function(name, value) {
  if (!is_plain_number(value) || length(value) != 1)
    fail(name, " must be a single number, got ", describe(value))
  v <- as.double(value)
  if (!is.finite(v)) fail(name, " = ", show_number(v), " must be finite")
  v
}

int32_scalar <- function(name, value) {
  if (!is_plain_number(value) || length(value) != 1)
    fail(name, " must be a single integer, got ", describe(value))
  if (is.integer(value)) {
    if (is.na(value)) fail(name, " = NA must be an integer")
    return(value)
  }
  if (!is.finite(value) || value != trunc(value))
    fail(name, " = ", show_number(value), " must be an integer")
  if (abs(value) > INT32_MAX) fail(name, " = ", show_number(value), " does not fit a 32-bit signed integer")
  as.integer(value)
}

# -- vectors ----------------------------------------------------------------

# A numeric vector (a 1-d array or a plain vector) of doubles, finite by
# default.  Returns the same object when it already holds doubles.
real_vector <- function(name, value, finite = TRUE) {
  if (!is_plain_number(value) || (!is.null(dim(value)) && length(dim(value)) != 1))
    fail(name, " must be a numeric vector, got ", describe(value))
  if (length(value) > INT32_MAX)
    fail(name, " has ", length(value), " elements, more than the largest 32-bit count")
  if (!is.double(value)) storage.mode(value) <- "double"
  if (finite) {
    bad <- which(!is.finite(value))
    if (length(bad)) fail(name, " must be finite, got ", show_number(value[bad[1]]), " at index ", bad[1])
  }
  value
}

# Integers as 32-bit: doubles must be whole numbers within int32 (refused,
# never truncated or wrapped); NA is refused.
int32_vector <- function(name, value) {
  if (!is_plain_number(value) || (!is.null(dim(value)) && length(dim(value)) != 1))
    fail(name, " must be an integer vector, got ", describe(value))
  if (is.integer(value)) {
    bad <- which(is.na(value))
    if (length(bad)) fail(name, " must hold integers, got NA at index ", bad[1])
    return(value)
  }
  bad <- which(!is.finite(value) | value != trunc(value))
  if (length(bad)) fail(name, " must hold integers, got ", show_number(value[bad[1]]), " at index ", bad[1])
  bad <- which(abs(value) > INT32_MAX)
  if (length(bad))
    fail(name, "[", bad[1], "] = ", show_number(value[bad[1]]), " does not fit a 32-bit signed integer")
  storage.mode(value) <- "integer"
  value
}

same_length <- function(...) {
  vectors <- list(...)
  lengths <- vapply(vectors, length, numeric(1))
  if (length(unique(lengths)) > 1) {
    listing <- paste(sprintf("%s has %d", names(vectors), lengths), collapse = ", ")
    fail(paste(names(vectors), collapse = ", "), " must have the same length: ", listing)
  }
  lengths[1]
}

# An n x 2 point list in degrees, column 1 latitudes, column 2 longitudes.
point_list <- function(name, value) {
  if (is.data.frame(value)) value <- as.matrix(value)
  if (!is.matrix(value) || !is_plain_number(value) || ncol(value) != 2)
    fail(name, " must be a numeric matrix of two columns [latitude, longitude in degrees], got ",
         describe(value))
  if (nrow(value) > INT32_MAX) fail(name, " has more rows than the largest 32-bit count")
  if (!is.double(value)) storage.mode(value) <- "double"
  bad <- which(!is.finite(value), arr.ind = TRUE)
  if (length(bad))
    fail(name, " must be finite, got ", show_number(value[bad[1, 1], bad[1, 2]]),
         " at [", bad[1, 1], ", ", bad[1, 2], "]")
  value
}

levels_in_table <- function(name, levels, m) {
  bad <- which(levels < 1L | levels > m)
  if (length(bad))
    fail(name, "[", bad[1], "] = ", levels[bad[1]], " lies outside the level table 1..", m,
         " (length(h) = ", m, ")")
}

radius_value <- function(value) {
  r <- finite_real("radius", value)
  if (r < 0) fail("radius = ", show_number(r), " must be >= 0")
  r
}

mark_code <- function(value) {
  code <- int32_scalar("code", value)
  if (code == 0L) fail("code = 0 is the unmarked value; give a non-zero code")
  code
}

flag <- function(name, value) {
  if (!is.logical(value) || length(value) != 1 || is.na(value))
    fail(name, " must be TRUE or FALSE, got ", describe(value))
  value
}

# -- coordinates in radians and point lists in degrees ----------------------
# The same ranges as the Python layer: latitudes within the poles, and
# longitudes within one turn either way of 0 (wide enough for both the
# [-pi, pi] and the [0, 2 pi] conventions, narrow enough to catch degrees
# passed as radians).  Indices are R's, 1-based.

within <- function(name, values, low, high, unit, hint = "") {
  bad <- which(values < low | values > high)
  if (length(bad))
    fail(name, "[", bad[1], "] = ", show_number(values[bad[1]]), " lies outside [",
         sprintf("%.17g", low), ", ", sprintf("%.17g", high), "] ", unit, hint)
}

radian_coordinates <- function(lat_name, lat, lon_name, lon, degrees) {
  if (degrees) {
    within(lat_name, lat, -90, 90, "degrees")
    within(lon_name, lon, -360, 360, "degrees")
  } else {
    within(lat_name, lat, -pi / 2, pi / 2, "radians", " (latitudes in degrees? pass degrees = TRUE)")
    within(lon_name, lon, -2 * pi, 2 * pi, "radians", " (longitudes in degrees? pass degrees = TRUE)")
  }
}

# degrees to radians: one multiplication by the double nearest pi / 180.
to_radians <- function(values, degrees) if (degrees) values * (pi / 180) else values

# A point list's latitudes (column 1) in [-90, 90] and longitudes (column 2)
# in [-360, 360], degrees.
point_list_ranges <- function(name, points) {
  for (column in 1:2) {
    bound <- c(90, 360)[column]
    bad <- which(points[, column] < -bound | points[, column] > bound)
    if (length(bad))
      fail(name, "[", bad[1], ", ", column, "] = ", show_number(points[bad[1], column]),
           " lies outside [-", bound, ", ", bound, "]: a ", c("latitude", "longitude")[column],
           " in degrees")
  }
}

# Kernel parameters in [0, 1): the kernel (1 - g)^3 / (1 - 2 g t + g^2)^(3/2)
# is identically 0 at g = 1 (with a NaN covariance diagonal) and changes
# sign beyond it.
level_table <- function(name, h) {
  bad <- which(!(h >= 0 & h < 1))
  if (length(bad))
    fail(name, "[", bad[1], "] = ", show_number(h[bad[1]]), " lies outside [0, 1): a level's kernel ",
         "parameter g must satisfy 0 <= g < 1")
}

# -- memory ------------------------------------------------------------------
# Every call that allocates in proportion to a user's numbers (a grid step,
# node counts, centers, products of lengths, threads) estimates what it will
# allocate and compares it with what this process can still get: the
# kernel's MemAvailable, the room left under an address-space limit
# (RLIMIT_AS, as /proc/self/limits shows it) and the option
# sphkern.memory_limit (bytes), whichever is least.

proc_lines <- function(path) {
  if (!file.exists(path)) return(character(0))
  tryCatch(readLines(path, warn = FALSE), error = function(e) character(0))
}

proc_kib <- function(lines, key) {
  line <- grep(paste0("^", key, ":"), lines, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub(paste0("^", key, ":\\s*([0-9]+).*"), "\\1", line[1])) * 1024
}

available_memory <- function() {
  room <- Inf
  avail <- proc_kib(proc_lines("/proc/meminfo"), "MemAvailable")
  if (!is.na(avail)) room <- avail
  limits <- grep("^Max address space", proc_lines("/proc/self/limits"), value = TRUE)
  if (length(limits)) {
    soft <- strsplit(trimws(sub("^Max address space", "", limits[1])), "\\s+")[[1]][1]
    if (!identical(soft, "unlimited")) {
      used <- proc_kib(proc_lines("/proc/self/status"), "VmSize")
      room <- min(room, as.numeric(soft) - if (is.na(used)) 0 else used)
    }
  }
  cap <- getOption("sphkern.memory_limit")
  if (!is.null(cap)) {
    cap <- finite_real("options(sphkern.memory_limit)", cap)
    room <- min(room, cap)
  }
  max(room, 0)
}

bytes_text <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
  k <- if (bytes < 1024) 1 else min(length(units), floor(log(bytes, 1024)) + 1)
  if (k == 1) return(sprintf("%.0f bytes", bytes))
  sprintf("%.1f %s", bytes / 1024^(k - 1), units[k])
}

# Refuse `what` when it needs more than `bytes`; `fits` says what setting would.
room_for <- function(what, bytes, fits = NULL) {
  room <- available_memory()
  if (bytes > room)
    fail(what, " needs about ", bytes_text(bytes), ", more than the ", bytes_text(room),
         " this process can allocate (MemAvailable, the address-space limit and ",
         "options(sphkern.memory_limit))", if (!is.null(fits)) paste0("; ", fits(room)) else "")
  invisible(room)
}
