# The documentation site, built by Sphinx from the Markdown pages here
# (MyST) and from the Python package's docstrings (numpydoc style):
#
#   /usr/bin/python3 -m sphinx -W --keep-going -b html docs /tmp/sphkern-docs
#
# scripts/test-all.sh builds it so, warnings as errors, into a temporary
# folder; nothing is ever written into the checkout (not even bytecode).
import importlib
import os
import pkgutil
import sys

sys.dont_write_bytecode = True
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(CHECKOUT, "python"))

import sphkern  # noqa: E402  (after the path above)

project = "sphkern"
author = "the sphkern developers"
copyright = "the sphkern developers"
release = version = sphkern.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_copybutton",
]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Headings up to ### get anchors, so pages link to sections as
# [text](python.md#fitting).
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]

# The API pages: numpydoc's sections, no per-member tables of their own
# (autodoc lists the members), type hints in the signatures only.
numpydoc_show_class_members = False
numpydoc_validation_checks = set()
autodoc_typehints = "signature"
autodoc_member_order = "bysource"
autodoc_mock_imports = []

html_theme = "alabaster"
html_title = "sphkern %s" % release
html_static_path = []
html_theme_options = {"description": "Exact kernel modelling of data on the sphere",
                      "fixed_sidebar": True}
pygments_style = "sphinx"


def public_modules():
    """The package's public modules: sphkern and every submodule whose name
    does not start with an underscore, found in the package itself, so that
    a new module gets its API section without an edit here."""
    names = ["sphkern"]
    for info in pkgutil.iter_modules(sphkern.__path__):
        if not info.name.startswith("_"):
            names.append("sphkern." + info.name)
    return names


def exported(module):
    """The names a module offers: its __all__, and for the package itself
    also every other public name it imports from its own modules (such as
    sphkern.fit), in the order of __all__ and then of the package's code."""
    names = list(getattr(module, "__all__", ()))
    if module is sphkern:
        for name, value in vars(module).items():
            if (not name.startswith("_") and name not in names and callable(value)
                    and getattr(value, "__module__", "").startswith("sphkern")):
                names.append(name)
    # Names the package loads on first use (the estimator and the splitter,
    # which bring scikit-learn) are documented in their own modules' sections.
    lazy = getattr(module, "_LAZY", {}) if module is sphkern else {}
    return [n for n in names if n not in lazy
            and not isinstance(getattr(module, n, None), type(sphkern))]


def api_text():
    """The body of the API page: one section per public module with the
    members it offers, and the fitted model's class (the type sphkern.fit
    returns) wherever the package does not export it."""
    parts = []
    for name in public_modules():
        module = importlib.import_module(name)
        members = exported(module)
        parts += ["", name, "-" * len(name), "", ".. automodule:: %s" % name]
        parts += ["   :members: %s" % ", ".join(members)] if members else ["   :members:"]
        parts += [""]
        if module is sphkern and "FittedModel" not in members:
            parts += ["The fitted model", "~~~~~~~~~~~~~~~~", "",
                      "What :func:`sphkern.fit` returns.", "",
                      ".. autoclass:: sphkern._model.FittedModel", "   :members:", ""]
    return "\n".join(parts)


def add_api(app, docname, source):
    if docname == "api":
        source[0] = source[0].replace("<!-- api: generated -->",
                                      "```{eval-rst}\n%s\n```" % api_text())


def setup(app):
    app.connect("source-read", add_api)
