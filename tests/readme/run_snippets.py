#!/usr/bin/env python3
"""Runs the code blocks of README.md and of the pages in docs/ as a reader
would, so they cannot drift.

What runs is decided by each fenced block's language tag:

    c, cpp, fortran  compiled against the installed library and run; or, when
                     the block is saved under a file name (below), only saved,
                     for a later sh block that compiles it as the page says
    python           run with /usr/bin/python3
    r                run with Rscript; skipped, with the reason printed, when R
                     or a package the block loads with library() is missing
    sh, bash         run only when marked runnable (below): most shell lines in
                     the pages build, install or benchmark for the reader
    anything else    (text, cmake, none) never run

An HTML comment on the line just before a block's opening fence marks it:

    <!-- snippet: file=host.c -->  save the block as host.c in the work folder
    <!-- snippet: run -->          run this sh or bash block
    <!-- snippet: skip REASON -->  never run this block; the reason is printed

Every block runs in one work folder, page after page in the order given and
each page's blocks in its order, with the build tree installed into a fresh
prefix there: PKG_CONFIG_PATH points at its pkg-config file, PYTHONPATH at
its Python package, SPHKERN_PREFIX at the prefix, R_LIBS at an R library
holding the checkout's R package (installed by R CMD INSTALL with that
environment, as a reader installs it, when R is there and a page has an r
block), and TMPDIR at a folder of its own.  Nothing puts the library on the
loader path: a program a block builds must find it the way the page tells
the reader to.

usage: run_snippets.py --pages README.md docs/*.md --build BUILD_DIR --work DIR
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

FENCE = re.compile(r"^(\s*)```\s*([A-Za-z0-9_+-]*)\s*$")
MARK = re.compile(r"^\s*<!--\s*snippet:\s*(.*?)\s*-->\s*$")
TIMEOUT = 300  # seconds per block


def blocks(path):
    """(line of the opening fence, language, marker text, code) of every fenced block."""
    lines = open(path, encoding="utf-8").read().splitlines()
    k = 0
    while k < len(lines):
        m = FENCE.match(lines[k])
        if not m:
            k += 1
            continue
        indent, language, start = m.group(1), m.group(2).lower(), k
        mark = MARK.match(lines[k - 1]) if k > 0 else None
        body = []
        k += 1
        while k < len(lines) and not re.match(r"^\s*```\s*$", lines[k]):
            body.append(lines[k][len(indent):] if lines[k].startswith(indent) else lines[k])
            k += 1
        k += 1
        yield start + 1, language, mark.group(1) if mark else "", "\n".join(body) + "\n"


class Runner:
    def __init__(self, work, env):
        self.work, self.env = work, env
        self.ran = self.skipped = self.failed = 0

    def shell(self, command):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=self.work, env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def report(self, where, outcome, detail=""):
        print("%-24s %-8s %s" % (where, outcome, detail), flush=True)

    def result(self, where, what, p):
        if p.returncode == 0:
            self.ran += 1
            self.report(where, "ok", what)
            if p.stdout.strip():
                print("    | " + "\n    | ".join(p.stdout.strip().splitlines()[:12]))
        else:
            self.failed += 1
            self.report(where, "FAILED", "%s (exit status %d)" % (what, p.returncode))
            print("    " + "\n    ".join((p.stdout + p.stderr).strip().splitlines()[-30:]))

    def skip(self, where, why):
        self.skipped += 1
        self.report(where, "skipped", why)

    def compiled(self, where, language, code):
        source = {"c": "snippet.c", "cpp": "snippet.cpp", "fortran": "snippet.f90"}[language]
        with open(os.path.join(self.work, source), "w") as f:
            f.write(code)
        compiler = {"c": "cc", "cpp": "c++", "fortran": "gfortran"}[language]
        if shutil.which(compiler) is None:
            return self.skip(where, "no %s compiler (%s)" % (language, compiler))
        flags = "--cflags --libs" if language != "fortran" else "--libs"
        self.result(where, "%s program" % language,
                    self.shell("%s %s $(pkg-config %s sphkern) -Wl,-rpath,$(pkg-config --variable=libdir sphkern)"
                               " -o snippet && ./snippet" % (compiler, source, flags)))

    def python(self, where, code):
        with open(os.path.join(self.work, "snippet.py"), "w") as f:
            f.write(code)
        p = self.shell("/usr/bin/python3 snippet.py")
        missing = re.search(r"ModuleNotFoundError: No module named '([^']+)'", p.stderr)
        if p.returncode != 0 and missing and not missing.group(1).startswith("sphkern"):
            return self.skip(where, "Python module %s is not installed" % missing.group(1))
        self.result(where, "python", p)

    def r(self, where, code):
        if shutil.which("Rscript") is None:
            return self.skip(where, "R is not installed (Rscript)")
        for package in re.findall(r"\b(?:library|require)\(\s*[\"']?([A-Za-z0-9.]+)", code):
            probe = self.shell("Rscript -e 'quit(status = !requireNamespace(\"%s\", quietly = TRUE))'" % package)
            if probe.returncode != 0:
                return self.skip(where, "R package %s is not installed" % package)
        with open(os.path.join(self.work, "snippet.R"), "w") as f:
            f.write(code)
        self.result(where, "R", self.shell("Rscript --vanilla snippet.R"))

    def block(self, where, language, mark, code):
        if mark.startswith("skip"):
            return self.skip(where, mark[4:].strip() or "marked skip")
        saved = re.match(r"file=(\S+)", mark)
        if saved:
            with open(os.path.join(self.work, saved.group(1)), "w") as f:
                f.write(code)
            self.ran += 1
            return self.report(where, "saved", saved.group(1))
        if language in ("c", "cpp", "fortran"):
            return self.compiled(where, language, code)
        if language == "python":
            return self.python(where, code)
        if language == "r":
            return self.r(where, code)
        if language in ("sh", "bash") and mark == "run":
            return self.result(where, "shell", self.shell(code))


def install(build, work):
    """The build tree installed into a fresh prefix; the environment the blocks see."""
    prefix = os.path.join(work, "prefix")
    p = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("run_snippets: cmake --install %s failed:\n%s%s" % (build, p.stdout, p.stderr))
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "SPHKERN_LIBRARY")}
    env["SPHKERN_PREFIX"] = prefix
    env["PKG_CONFIG_PATH"] = ":".join(glob.glob(os.path.join(prefix, "lib*", "**", "pkgconfig"), recursive=True))
    env["PYTHONPATH"] = ":".join(glob.glob(os.path.join(prefix, "lib*", "python3*", "dist-packages")))
    env.setdefault("OPENBLAS_NUM_THREADS", "2")
    # What a block writes to the temporary folder (tempfile, R's tempdir())
    # stays in the work folder too.
    env["TMPDIR"] = os.path.join(work, "tmp")
    os.makedirs(env["TMPDIR"])
    return env


CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def install_r_package(checkout, work, env):
    """The checkout's R package installed, against the fresh prefix, into an
    R library of the work folder (from a copy: R CMD INSTALL builds in the
    folder it is given).  Without R, or when the install fails, the R blocks
    are skipped and say why."""
    source = os.path.join(checkout, "r", "sphkern")
    if shutil.which("R") is None or not os.path.isdir(source):
        return
    copy, library = os.path.join(work, "r-source", "sphkern"), os.path.join(work, "rlib")
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("*.o", "*.so", "Makevars"))
    os.makedirs(library)
    p = subprocess.run(["R", "CMD", "INSTALL", "--no-docs", "--library=" + library, copy], env=env,
                       capture_output=True, text=True, timeout=TIMEOUT)
    if p.returncode != 0:
        print("run_snippets: the R package did not install, so its blocks will be skipped:\n    "
              + "\n    ".join((p.stdout + p.stderr).strip().splitlines()[-10:]))
        return
    env["R_LIBS"] = library


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pages", "--readme", nargs="+", required=True, metavar="PAGE")
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = install(os.path.abspath(args.build), work)
    pages = [(page, list(blocks(page))) for page in args.pages]
    if any(language == "r" for _, found in pages for _, language, _, _ in found):
        install_r_package(CHECKOUT, work, env)
    runner = Runner(work, env)
    for page, found in pages:
        name = os.path.relpath(os.path.abspath(page), CHECKOUT)
        if name.startswith(".."):
            name = os.path.basename(page)
        for line, language, mark, code in found:
            runner.block("%s:%d" % (name, line), language, mark, code)
    print("run_snippets: %d ran, %d skipped, %d failed" % (runner.ran, runner.skipped, runner.failed))
    if runner.ran == 0:
        print("run_snippets: no block ran: are %s the pages, with their fences intact?" % " ".join(args.pages))
        return 1
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
