#!/usr/bin/env bash
# Installs what the tests need beyond the base machine (Debian packages).
# Runs apt-get only for what is missing, and only as root.
set -euo pipefail

needed=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev \
           clang-format \
           git python3-venv python3-setuptools python3-wheel \
           pkg-config gfortran liblapack-dev libopenblas0-pthread libopenblas-pthread-dev libpng-dev \
           python3-numpy python3-pytest python3-scipy python3-xarray python3-netcdf4 \
           python3-zarr python3-matplotlib python3-cartopy python-cartopy-data \
           python3-dask python3-distributed python3-pandas python3-psutil \
           python3-threadpoolctl python3-sklearn \
           python3-sphinx python3-myst-parser python3-numpydoc python3-sphinx-copybutton \
           r-base-core r-base-dev r-cran-testthat r-cran-roxygen2 r-cran-maps r-cran-fields; do
  have "$pkg" || needed+=("$pkg")
done
if [ ${#needed[@]} -eq 0 ]; then exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${needed[*]} (run as root to install them)" >&2
  exit 0
fi
echo "install-deps: installing ${needed[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${needed[@]}" >/dev/null
