# The Python package lives in python/; its build (the package, the library
# built with this folder's CMakeLists.txt, the metadata) is described once,
# in python/setup.py, run here as if pip had been pointed at python/.
import os
import runpy

runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "python", "setup.py"),
               run_name="__main__")
