#!/usr/bin/env bash
# Builds and runs every test: the default build, and the build with the
# user flags -O3 -march=native, which must give the same bits.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default native; do
  echo "== ${preset} build =="
  cmake --workflow --preset "${preset}"
done
