#!/usr/bin/env bash
# Builds and runs every test.  One command, no manual step before it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The library and its C++ tests, in the default build and with the user
# flags -O3 -march=native, which must give the same bits.
for preset in default native; do
  echo "== ${preset} build =="
  cmake --workflow --preset "${preset}"
done

# -- python package --

# -- sanitizers and fuzzing --

# -- benchmarks (smoke run) --
