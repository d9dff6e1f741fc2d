"""The former name of :mod:`sphkern.pipeline`, kept for code that imports it.

``sphkern._pipeline`` is the same module object as ``sphkern.pipeline``
(not a copy of its names), so a name set on one is seen through the other.
"""

import sys

from . import pipeline

sys.modules[__name__] = pipeline
