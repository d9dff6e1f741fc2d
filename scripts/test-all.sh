#!/usr/bin/env bash
# Builds and runs every test.  One command, no manual step before it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Steps that ran to success; any failure stops the script (set -e) first.
steps=0

# The library and its C++ tests, in the default build, with the user
# flags -O3 -march=native, and with the fast power off (every pow(x, 1.5)
# by the platform pow), which must all give the same bits.
for preset in default native nofastpow; do
  echo "== ${preset} build =="
  cmake --workflow --preset "${preset}"
  steps=$((steps + 1))
done

# -- python package --
# The package's pytest tests, against the default build's library.
echo "== python package =="
PYTHONDONTWRITEBYTECODE=1 SPHKERN_LIBRARY="$PWD/build/default/libsphkern.so" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
steps=$((steps + 1))

# -- R package --
# The library installed from the default build into a temporary prefix,
# the R package built and checked against it (R CMD check --no-manual, its
# testthat tests and examples) in a temporary R library: 0 errors, 0
# warnings.  About 15 seconds.
echo "== R package =="
bash r/check.sh build/default
steps=$((steps + 1))

# -- sanitizers and fuzzing --
# The stack use of each routine, from the default build's compiler report
# (its test keeps every function and every call chain under 64 KiB).
build/default/tests/sphkern_internal_tests --gtest_filter='StackUsage.*' |
  sed -n '/^stack use/,/^\[/p' | grep -v '^\[' || true
# AddressSanitizer with UndefinedBehaviorSanitizer over the whole suite,
# ThreadSanitizer over the concurrent calls of every routine.
for preset in asan tsan; do
  echo "== ${preset} build =="
  cmake --workflow --preset "${preset}"
  steps=$((steps + 1))
done
# The fuzz targets (clang, libFuzzer): ctest replays the seed corpora, then
# each target runs for a bounded time against the literal references.
echo "== fuzz build =="
cmake --workflow --preset fuzz
scripts/run-fuzzers.sh 25
steps=$((steps + 1))

# -- benchmarks (smoke run) --
# The benchmarks build and run; speed itself is measured with
# bench/ratios.py, not here.  Small sizes only, a few milliseconds each.
echo "== benchmarks (smoke run) =="
build/default/bench/sphkern_bench --benchmark_filter='/(8|8/8|4/3|12/9/40)$' \
  --benchmark_min_time=0.01
build/default/bench/sphkern_internal_bench --benchmark_filter='^BM_pow' --benchmark_min_time=0.01
steps=$((steps + 1))

echo "test-all: ${steps} passed, 0 failed"
