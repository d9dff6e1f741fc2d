#!/usr/bin/env bash
# The R package's check, as CI runs it, in three parts, each into its own
# temporary R library:
#  (a) R CMD INSTALL of r/sphkern in the checkout from a clean state, with no
#      sphkern visible to pkg-config: configure takes the carried sources,
#      whose objects must be byte for byte those of the CMake build's library
#      target, with none of the library's symbols exported by the package;
#      then a fit on the shared fixture.
#  (c) the pkg-config route: the library installed from the CMake build into
#      a temporary prefix, the package installed against it, the same fit
#      bit for bit and the testthat tests against that install; and
#      configure's error when the sources are absent and pkg-config finds
#      nothing.
#  (b) R CMD build, then R CMD check --no-manual of the tarball (which must
#      carry the library's files, not links), the testthat tests included.
# Fails on any check ERROR or WARNING; prints the NOTEs.  Leaves nothing
# behind in the checkout.
# Usage: bash r/check.sh [BUILD_DIR]   (default build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
build=${1:-build/default}
pkg=r/sphkern
tmp=$(mktemp -d)
trap '(cd "$checkout/$pkg" && ./cleanup); rm -rf "$tmp"' EXIT
fail() { echo "r/check.sh: $*" >&2; exit 1; }
objects="$build/CMakeFiles/sphkern_objects.dir"
[ -d "$objects/src" ] || fail "no library objects in $objects: build $build first"

mkdir -p "$tmp/rlib" "$tmp/none"
export R_LIBS="$tmp/rlib"
export SPHKERN_FIXTURES="$checkout/tests/fixtures"
export _R_CHECK_FORCE_SUGGESTS_=false
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 SPHKERN_THREADS=2
export MAKEFLAGS="${MAKEFLAGS:--j4}"
# No sphkern.pc anywhere pkg-config looks, system folders included.
export PKG_CONFIG_PATH="$tmp/none" PKG_CONFIG_LIBDIR="$tmp/none"
before=$(git status --porcelain --ignored -- "$pkg")

# R CMD INSTALL of the package in the checkout into a new library DIR, from
# a clean state; the log is kept as DIR.log.
install_into() {
  local lib="$1"; shift
  mkdir -p "$lib"
  R CMD INSTALL --preclean --library="$lib" "$@" "$pkg" >"$lib.log" 2>&1 ||
    { cat "$lib.log" >&2; fail "R CMD INSTALL $* failed"; }
  grep -m1 '^configure: route' "$lib.log"
}
# The fit of the shared fixture, saved as FILE with the library LIB.
fit_into() {
  R_LIBS="$1" Rscript -e '
    d <- utils::read.csv(file.path(Sys.getenv("SPHKERN_FIXTURES"), "fit_small.csv"))
    fit <- sphkern::sphkern_fit(cbind(d$lon_deg, d$lat_deg), d$value, levels = 3,
                                nodes = 12, thin = 0.35, lambda = 0.1)
    saveRDS(list(coef = coef(fit), centers = fit$centers), commandArgs(TRUE))' "$2"
}

# -- (a) the carried sources, in the checkout ---------------------------------
start=$SECONDS
install_into "$tmp/lib-sources"
grep -q '^configure: route sources' "$tmp/lib-sources.log" || fail "configure did not take the sources"
count=0
while IFS= read -r cmake_object; do
  # CMake's src/geometry/cosine.cpp.o is the package's sphkern-geometry-cosine.o.
  rel=${cmake_object#"$objects/src/"}
  ours="$pkg/src/sphkern-$(echo "${rel%.cpp.o}" | tr / -).o"
  cmp -s "$cmake_object" "$ours" || fail "$ours differs from the CMake build's $cmake_object"
  count=$((count + 1))
done < <(find "$objects/src" -name '*.cpp.o' | sort)
ours=$(ls "$pkg"/src/sphkern-*.o | wc -l)
[ "$count" -gt 0 ] && [ "$count" -eq "$ours" ] ||
  fail "$count library objects in the CMake build, $ours in the package"
so="$tmp/lib-sources/sphkern/libs/sphkern.so"
if nm -D --defined-only "$so" | grep -E ' (cov|disboun|ls|ridge|sbf|sedisboun|seselc)_$'; then
  fail "the package's $so exports the library's routines"
fi
fit_into "$tmp/lib-sources" "$tmp/fit-sources.rds"
echo "r/check.sh: (a) installed from the carried sources in $((SECONDS - start)) s; its $count library objects are the CMake build's, byte for byte"

# -- (c) the pkg-config route -----------------------------------------------------
start=$SECONDS
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
# A copy of the package without the carried sources falls back to
# pkg-config, which finds nothing here: configure stops and says what to do.
cp -R "$pkg" "$tmp/nosources"
rm -rf "$tmp/nosources/src/libsphkern"
if R CMD INSTALL --library="$tmp/rlib" "$tmp/nosources" >"$tmp/missing.log" 2>&1; then
  fail "the install without sources and without sphkern.pc did not fail"
fi
grep -q "cmake --install build/default --prefix PREFIX" "$tmp/missing.log" &&
  grep -q "carries no library sources" "$tmp/missing.log" ||
  { cat "$tmp/missing.log" >&2; fail "configure's error does not say what to install"; }
echo "r/check.sh: without sources and sphkern.pc configure stops with: $(grep -m1 'configure: error' "$tmp/missing.log")"
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" install_into "$tmp/lib-pc" --configure-args=--with-sphkern=pkg-config
readelf -d "$tmp/lib-pc/sphkern/libs/sphkern.so" | grep -q 'NEEDED.*libsphkern\.so\.0' ||
  fail "the pkg-config install does not link libsphkern.so.0"
fit_into "$tmp/lib-pc" "$tmp/fit-pc.rds"
Rscript -e 'a <- readRDS(commandArgs(TRUE)[1]); b <- readRDS(commandArgs(TRUE)[2])
  if (!identical(a, b)) stop("the fits of the two routes differ")' "$tmp/fit-sources.rds" "$tmp/fit-pc.rds"
# The tests, from a copy so that nothing they write lands in the checkout.
cp -R "$pkg/tests/testthat" "$tmp/testthat"
R_LIBS="$tmp/lib-pc" Rscript -e 'testthat::test_dir(commandArgs(TRUE), package = "sphkern",
    load_package = "installed", reporter = "summary", stop_on_failure = TRUE)' "$tmp/testthat" \
  >"$tmp/tests-pc.log" 2>&1 || { cat "$tmp/tests-pc.log" >&2; fail "the testthat tests failed against the pkg-config install"; }
(cd "$pkg" && ./cleanup)
echo "r/check.sh: (c) the pkg-config route in $((SECONDS - start)) s: the same fit bit for bit, the testthat tests pass"

# -- (b) R CMD build, then R CMD check of the tarball -------------------------
start=$SECONDS
(cd "$tmp" && R CMD build --no-build-vignettes "$checkout/$pkg" >"$tmp/build.log" 2>&1) ||
  { cat "$tmp/build.log" >&2; fail "R CMD build failed"; }
tarball=$(ls "$tmp"/sphkern_*.tar.gz)
tar -tvzf "$tarball" >"$tmp/tarball.list"
grep -q ' sphkern/src/libsphkern/src/frame/entries\.cpp$' "$tmp/tarball.list" ||
  fail "the tarball does not carry the library's sources"
if grep '^l' "$tmp/tarball.list"; then fail "the tarball carries links"; fi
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
  fail "R CMD check failed"
fi
grep -q '^configure: route sources' "$tmp/sphkern.Rcheck/00install.out" ||
  fail "R CMD check did not install from the tarball's sources"
echo "r/check.sh: (b) R CMD build and R CMD check of the tarball in $((SECONDS - start)) s"

(cd "$pkg" && ./cleanup)
after=$(git status --porcelain --ignored -- "$pkg")
[ "$before" = "$after" ] || fail "the check left files in $pkg: $(diff <(echo "$before") <(echo "$after") || true)"
echo "r/check.sh: R CMD check passed"
