# The checkout's tests/fixtures folder (SPHKERN_FIXTURES when set, else the
# first folder up from here holding `marker`), or "" when there is none.
fixture_dir <- function(marker) {
  env <- Sys.getenv("SPHKERN_FIXTURES")
  if (nzchar(env)) return(env)
  here <- normalizePath(".")
  for (k in 1:6) {
    candidate <- file.path(here, "tests", "fixtures")
    if (file.exists(file.path(candidate, marker))) return(candidate)
    here <- dirname(here)
  }
  ""
}
