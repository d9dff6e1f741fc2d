# The tests import the package from this checkout (python/sphkern), not from
# an installed copy; the library comes from SPHKERN_LIBRARY or, without it,
# from the checkout's build tree (see sphkern._loader).
import os
import sys
import zlib

import numpy as np
import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)


def pytest_configure(config):
    # The fitting layers' tests (the fit, its command line, the Dask form)
    # carry this mark.  The builds whose only difference is how the routines
    # compute (native flags, fast paths off) run the rest, which test the
    # routines' bits; the default build runs everything.
    config.addinivalue_line("markers", "pipeline: a test of the fitting layers built on the routines")


@pytest.fixture
def rng(request):
    # One seed per test, derived from the test's name with a stable hash
    # (Python's own string hash changes from process to process), so a
    # failure reproduces run after run.
    seed = zlib.crc32(request.node.name.encode())
    return np.random.default_rng(seed)
