#!/usr/bin/env bash
# Builds and runs every test.  One command, no manual step before it.
# It ends on the counts of the tests that ran: every CTest test, with the
# Python package's pytest tests counted one by one in place of the CTest
# test that runs them, and each time-bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Steps that ran to success; any failure stops the script (set -e) first.
steps=0
passed=0 failed=0 skipped=0
log_dir="$(mktemp -d)"
trap 'rm -rf "$log_dir"' EXIT

# Adds the counts of a finished CTest run, from its closing lines:
#   "100% tests passed, 0 tests failed out of 118" and the skipped tests
# listed under "The following tests did not run:".  A pytest run inside it
# (python.pytest) is replaced by pytest's own counts, and its summary line
# is shown.
count_ctest() {
  local log="$1" build="$2" line total fail skip py_line py_passed py_failed py_skipped
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
  [ -n "$line" ] || { echo "test-all: no CTest summary in $log" >&2; exit 1; }
  total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
  fail="$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")"
  skip="$(grep -cE '^[[:space:]]+[0-9]+ - .*\((Skipped|Disabled|Not Run)\)$' "$log" || true)"
  passed=$((passed + total - fail - skip))
  failed=$((failed + fail))
  skipped=$((skipped + skip))
  py_line="$(grep -E '^(=+ )?[0-9]+ (passed|failed).* in [0-9.]+s' \
             "$build/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 1 || true)"
  if [ -n "$py_line" ] && grep -qE '^[[:space:]]*[0-9]+/[0-9]+ Test +#[0-9]+: python\.pytest .*Passed' "$log"; then
    echo "pytest (python.pytest): ${py_line}"
    py_passed="$(grep -oE '[0-9]+ passed' <<<"$py_line" | grep -oE '[0-9]+' || echo 0)"
    py_failed="$(grep -oE '[0-9]+ failed' <<<"$py_line" | grep -oE '[0-9]+' || echo 0)"
    py_skipped="$(grep -oE '[0-9]+ skipped' <<<"$py_line" | grep -oE '[0-9]+' || echo 0)"
    passed=$((passed - 1 + py_passed))
    failed=$((failed + py_failed))
    skipped=$((skipped + py_skipped))
  fi
}

# A preset's configure, build and CTest run, its output shown and counted.
workflow() {
  local preset="$1" log="$log_dir/$1.log"
  echo "== ${preset} build =="
  cmake --workflow --preset "${preset}" 2>&1 | tee "$log"
  count_ctest "$log" "build/${preset}"
  steps=$((steps + 1))
}

# Every C++ file keeps the layout of .clang-format (examples/ excepted).
echo "== layout (clang-format) =="
git ls-files 'src/*' 'include/*' 'tests/*.c' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' \
  'fuzz/*.cpp' 'fuzz/*.h' | grep -E '\.(c|cpp|h)$' | xargs clang-format --dry-run --Werror
echo "clang-format: every file in its layout"
steps=$((steps + 1))

# The library and its C++ tests, in the default build, with the user
# flags -O3 -march=native, with the fast power off (every pow(x, 1.5) by the
# platform pow) and with the fast cosine off (every longitude-difference
# cosine by the platform cos), which must all give the same bits.  Each
# build's CTest run includes the Python package's pytest tests against its
# library.
for preset in default native nofastpow nofastcos; do
  workflow "${preset}"
done

# -- R package --
# R CMD INSTALL from the carried library sources (objects byte for byte the
# default build's) and a fit; the pkg-config route against the default
# build installed into a temporary prefix (the same fit bit for bit, the
# testthat tests); R CMD build and R CMD check --no-manual of the tarball
# (its testthat tests and examples): 0 errors, 0 warnings.  About 35 seconds.
echo "== R package =="
bash r/check.sh build/default | tee "$log_dir/r.log"
# testthat's closing tally, "[ FAIL 0 | WARN 0 | SKIP 0 | PASS 160 ]".
r_tally="$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$log_dir/r.log" | tail -n 1)"
[ -n "$r_tally" ] || { echo "test-all: no testthat tally in the R package's check" >&2; exit 1; }
passed=$((passed + $(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$r_tally")))
skipped=$((skipped + $(sed -E 's/.*SKIP ([0-9]+).*/\1/' <<<"$r_tally")))
steps=$((steps + 1))

# -- documentation --
# The site of docs/ (Sphinx, the Python API from the docstrings) built with
# every warning an error, into the temporary folder; the pages' code blocks
# run in the CTest test readme.snippets of the default build.
echo "== documentation (Sphinx, warnings as errors) =="
if /usr/bin/python3 -c 'import sphinx, myst_parser, numpydoc, sphinx_copybutton' 2>/dev/null; then
  /usr/bin/python3 -m sphinx -E -W --keep-going -q -b html docs "$log_dir/docs-html"
  echo "sphinx: the documentation built with no warning"
  steps=$((steps + 1))
else
  echo "sphinx: skipped: Debian's python3-sphinx, python3-myst-parser, python3-numpydoc or python3-sphinx-copybutton is missing"
  skipped=$((skipped + 1))
fi

# -- sanitizers and fuzzing --
# The stack use of each routine, from the default build's compiler report
# (its test keeps every function and every call chain under 64 KiB).
build/default/tests/sphkern_internal_tests --gtest_filter='StackUsage.*' |
  sed -n '/^stack use/,/^\[/p' | grep -v '^\[' || true
# AddressSanitizer with UndefinedBehaviorSanitizer over the whole suite,
# ThreadSanitizer over the concurrent calls of every routine.
for preset in asan tsan; do
  workflow "${preset}"
done
# The fuzz targets (clang, libFuzzer): ctest replays the seed corpora, then
# each target runs for a bounded time against the literal references.
workflow fuzz
scripts/run-fuzzers.sh 25 | tee "$log_dir/fuzzers.log"
passed=$((passed + $(grep -c '^fuzz: .*no difference$' "$log_dir/fuzzers.log")))

# -- benchmarks (smoke run) --
# The benchmarks build and run; speed itself is measured with
# bench/ratios.py, not here.  Small sizes only, a few milliseconds each.
echo "== benchmarks (smoke run) =="
build/default/bench/sphkern_bench --benchmark_filter='/(8|8/8|4/3|12/9/40)$' \
  --benchmark_min_time=0.01
build/default/bench/sphkern_internal_bench --benchmark_filter='^BM_(pow|cos)' --benchmark_min_time=0.01
steps=$((steps + 1))

echo "test-all: ${steps} steps"
echo "test-all: ${passed} passed, ${failed} failed, ${skipped} skipped"
