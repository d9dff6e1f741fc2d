#!/usr/bin/env bash
# The R package's check, as CI runs it: the library installed from a build
# into a temporary prefix, the package built and checked against it
# (R CMD build, R CMD check --no-manual, the testthat tests included) with a
# temporary R library, and the configure error when the library is missing.
# Fails on any check ERROR or WARNING; prints the NOTEs.
# Usage: bash r/check.sh [BUILD_DIR]   (default build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
build=${1:-build/default}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mkdir -p "$tmp/rlib"
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
export R_LIBS="$tmp/rlib"
export SPHKERN_FIXTURES="$checkout/tests/fixtures"
export _R_CHECK_FORCE_SUGGESTS_=false
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 SPHKERN_THREADS=2

# Without sphkern.pc on the search path configure stops and names what to
# install (skipped when pkg-config finds a system-wide sphkern anyway).
if PKG_CONFIG_PATH="$tmp/none" pkg-config --exists sphkern 2>/dev/null; then
  echo "r/check.sh: skipping the missing-library test (a system-wide sphkern.pc exists)"
else
  if PKG_CONFIG_PATH="$tmp/none" R CMD INSTALL --library="$tmp/rlib" r/sphkern >"$tmp/missing.log" 2>&1; then
    echo "r/check.sh: the install without sphkern.pc did not fail" >&2
    exit 1
  fi
  grep -q "cmake --install build/default --prefix PREFIX" "$tmp/missing.log" || {
    cat "$tmp/missing.log" >&2
    echo "r/check.sh: configure's error does not say what to install" >&2
    exit 1
  }
  echo "r/check.sh: without sphkern.pc configure stops with: $(grep -m1 'configure: error' "$tmp/missing.log")"
fi

(cd "$tmp" && R CMD build --no-build-vignettes "$checkout/r/sphkern" >/dev/null)
tarball=$(ls "$tmp"/sphkern_*.tar.gz)
status=0
(cd "$tmp" && R CMD check --no-manual "$tarball") >"$tmp/check.out" 2>&1 || status=$?
log="$tmp/sphkern.Rcheck/00check.log"
rout="$tmp/sphkern.Rcheck/tests/testthat.Rout"
[ -f "$rout" ] || rout="$rout.fail"
if [ -f "$rout" ]; then sed -n '/══\|\[ FAIL/,$p' "$rout" | tail -n 30; fi
grep -A8 'NOTE$' "$log" || true
tail -n 4 "$log"
if [ "$status" -ne 0 ] || grep -q '^Status:.*\(ERROR\|WARNING\)' "$log"; then
  cat "$tmp/check.out" >&2
  echo "r/check.sh: R CMD check failed" >&2
  exit 1
fi
echo "r/check.sh: R CMD check passed"
