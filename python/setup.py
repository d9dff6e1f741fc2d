"""Build of the Python package sphkern, with the shared library inside it.

``pip install --no-build-isolation ./python`` comes here directly, and
``pip install --no-build-isolation .`` at the top of the checkout through the
setup.py there.  The package is every module (and subpackage) of
python/sphkern, found when the package is built, plus ``py.typed``; the
library is built by the project's own CMake (the top-level CMakeLists.txt,
Release, the project's compiler flags, no tests, benchmarks or examples) in a
temporary folder and copied into the package as ``libsphkern.so.0``, the
first place the loader looks (see sphkern/_loader.py).  Nothing is written
into the checkout: setuptools' build and egg-info folders go to a temporary
folder as well.

The build needs, besides setuptools and wheel (Debian's python3-setuptools
and python3-wheel, seen from a venv made with --system-site-packages), CMake
>= 3.25 and C and C++20 compilers from the system (Debian's cmake, and g++,
which brings gcc): ``cmake`` is taken from PATH, or from the setting CMAKE,
and the compilers as CMake finds them (CC, CXX).
"""

import ast
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import find_packages, setup
from setuptools.command.build_py import build_py as _build_py

try:
    from wheel.bdist_wheel import bdist_wheel as _bdist_wheel
except ImportError:  # setuptools alone: said below when a wheel is asked for
    _bdist_wheel = None

PYTHON_DIR = Path(__file__).resolve().parent
SOURCE_ROOT = PYTHON_DIR.parent
PACKAGE_DIR = PYTHON_DIR / "sphkern"
SONAME = "libsphkern.so.0"

# The library as `cmake --preset default` builds it (the compiler flags are
# the project's own, set on its targets), without the parts a package does
# not ship.
CMAKE_CONFIGURE = (
    "-DCMAKE_BUILD_TYPE=Release",
    "-DSPHKERN_BUILD_TESTS=OFF",
    "-DSPHKERN_BUILD_BENCHMARKS=OFF",
    "-DSPHKERN_BUILD_EXAMPLES=OFF",
    "-DSPHKERN_BUILD_FUZZERS=OFF",
)
TOOLCHAIN_HINT = ("building sphkern's library needs CMake >= 3.25 and C and C++20 compilers "
                  "(on Debian: apt-get install cmake g++)")


def _version() -> str:
    """sphkern.__version__, read from the source without importing it (the
    package imports numpy, which the build does not need)."""
    tree = ast.parse((PACKAGE_DIR / "__init__.py").read_text(encoding="utf-8"))
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and getattr(node.targets[0], "id", None) == "__version__"):
            return ast.literal_eval(node.value)
    raise RuntimeError(f"{PACKAGE_DIR / '__init__.py'}: no __version__")


def _scratch() -> str:
    """A temporary folder for this run's intermediate files, removed at exit."""
    folder = tempfile.mkdtemp(prefix="sphkern-setup-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def build_library(target: Path) -> None:
    """Configure and build the library with CMake in a temporary folder and
    copy its SONAME file to ``target``."""
    if not (SOURCE_ROOT / "CMakeLists.txt").is_file() or not (SOURCE_ROOT / "src").is_dir():
        sys.exit(f"sphkern: the library's sources (CMakeLists.txt, src/) are not in {SOURCE_ROOT}: "
                 "install from a checkout of the whole project")
    cmake = os.environ.get("CMAKE") or shutil.which("cmake")
    if not cmake:
        sys.exit(f"sphkern: cmake not found on PATH: {TOOLCHAIN_HINT}")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
    with tempfile.TemporaryDirectory(prefix="sphkern-library-") as build:
        steps = ([cmake, "-S", str(SOURCE_ROOT), "-B", build, *CMAKE_CONFIGURE],
                 [cmake, "--build", build, "--target", "sphkern", "--parallel", jobs])
        for step in steps:
            print(" ".join(step), flush=True)
            try:
                subprocess.run(step, check=True)
            except (OSError, subprocess.CalledProcessError) as failure:
                sys.exit(f"sphkern: {failure}; {TOOLCHAIN_HINT}")
        built = Path(build) / SONAME
        if not built.is_file():
            sys.exit(f"sphkern: the CMake build made no {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)     # the file the SONAME link points at
        target.chmod(0o755)


class build_py(_build_py):
    """The modules, then the library beside them."""

    def run(self):
        super().run()
        if getattr(self, "editable_mode", False):
            # An editable install uses the checkout's modules in place, and
            # with them the checkout's library (SPHKERN_LIBRARY or its build
            # folders): a copy in the source folder would shadow both.
            return
        build_library(Path(self.build_lib) / "sphkern" / SONAME)


commands = {"build_py": build_py}
if _bdist_wheel is not None:
    class bdist_wheel(_bdist_wheel):
        """A wheel for one platform (it carries a compiled library) but any
        Python 3: the library is loaded with ctypes, not as an extension."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return ("py3", "none", super().get_tag()[2])

    commands["bdist_wheel"] = bdist_wheel
elif {"bdist_wheel", "dist_info"} & set(sys.argv[1:]):
    # What setuptools would say is "invalid command 'bdist_wheel'".
    sys.exit("sphkern: building the package needs wheel (Debian's python3-wheel) as well as "
             "setuptools: with --no-build-isolation they come from the environment; make the "
             "venv with --system-site-packages to see Debian's")

# Paths given to setuptools are relative to the folder pip builds in (the
# checkout's top or python/), which is the current folder.
package_root = os.path.relpath(PACKAGE_DIR, os.getcwd())
scratch = _scratch()

setup(
    name="sphkern",
    version=_version(),
    description="Kernel modelling of data on the sphere: numpy layer over libsphkern",
    python_requires=">=3.9",
    packages=find_packages(str(PYTHON_DIR), include=["sphkern", "sphkern.*"]),
    package_dir={"sphkern": package_root},
    package_data={"sphkern": ["py.typed"]},
    zip_safe=False,
    # What the code imports, by part: the fit needs scipy and threadpoolctl;
    # grids as xarray/pandas objects need those two; netCDF files (reading
    # observations, to_netcdf, the command line's fit.nc) xarray's netCDF4
    # backend; maps matplotlib and cartopy (the command line draws them);
    # the distributed fit dask, distributed, zarr and xarray.
    install_requires=["numpy>=1.21", "scipy>=1.6", "threadpoolctl>=2.0"],
    extras_require={
        "grid": ["xarray", "pandas"],
        "io": ["xarray", "pandas", "netCDF4"],
        "plot": ["matplotlib", "cartopy"],
        "dask": ["dask", "distributed", "zarr", "xarray", "pandas"],
        "all": ["xarray", "pandas", "netCDF4", "matplotlib", "cartopy",
                "dask", "distributed", "zarr"],
    },
    entry_points={"console_scripts": ["sphkern = sphkern.__main__:main"]},
    cmdclass=commands,
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
)
