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
