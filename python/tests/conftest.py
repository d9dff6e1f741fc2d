# The tests import the package from this checkout (python/sphkern), not from
# an installed copy; the library comes from SPHKERN_LIBRARY or, without it,
# from the checkout's build tree (see sphkern._loader).
import os
import sys

import numpy as np
import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)


@pytest.fixture
def rng(request):
    # One seed per test, printed on failure through the test's name.
    seed = abs(hash(request.node.name)) % 2**32
    return np.random.default_rng(seed)
