#!/usr/bin/env python3
"""The fitting demo as a user's own data meets it, on small files.

  * reading: strict numbers (line and text of the offending field), the
    header, columns by name or position, extra columns reported, missing-value
    codes, other separators, options that do nothing with --data;
  * warnings on suspicious data (stderr, and the fit still runs);
  * the fit against a dense computation done here with numpy from the
    demo's own centers.csv: the mean removed and added back, the ridge weight
    at the minimum of generalised cross-validation, the coefficients and
    fitted values, with and without the energy penalty; and data offset by
    280 (kelvin for Celsius) fitted exactly as well.

usage: check_demo_inputs.py DEMO WORKDIR
"""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

# Small matrices: one OpenBLAS thread each, for numpy here and for the demo,
# rather than a thread per core in every test ctest runs side by side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402  (after the thread setting)

DEMO = WORKDIR = None
# At most 60 centers: fast, and dense-checkable; the fixed resolution where
# the resolution is not what a test is about.
SMALL = ["--resolution", "fixed", "--levels", "2", "--nodes", "12"]


def run(args, name):
    """Runs the demo with its outputs in WORKDIR/name; returns (status, stdout, stderr)."""
    out = os.path.join(WORKDIR, name)
    shutil.rmtree(out, ignore_errors=True)
    p = subprocess.run([DEMO, "--out", out] + args, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def write(name, text):
    path = os.path.join(WORKDIR, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def scattered(n, seed=3, lat_range=(-90, 90), lon_range=(-180, 180)):
    """n seeded points spread over a lat/lon box (uniform in area) with a smooth field plus noise."""
    rng = np.random.default_rng(seed)
    zlo, zhi = np.sin(np.radians(lat_range))
    lat = np.degrees(np.arcsin(rng.uniform(zlo, zhi, n)))
    lon = rng.uniform(*lon_range, n)
    la, lo = np.radians(lat), np.radians(lon)
    value = np.sin(la) + 0.5 * np.cos(la) * np.cos(lo) + 0.3 * np.cos(2 * la) * np.sin(2 * lo)
    return lat, lon, value + 0.05 * rng.standard_normal(n)


def csv_of(lat, lon, value, header="lat,lon,value"):
    lines = [header] if header else []
    lines += ["%.17g,%.17g,%.17g" % t for t in zip(lat, lon, value)]
    return "\n".join(lines) + "\n"


def printed(pattern, text):
    m = re.search(pattern, text)
    if not m:
        raise AssertionError("no match for %r in the output:\n%s" % (pattern, text))
    return m.group(1)


# ------------------------------------------------------------------ reading

class Reading(unittest.TestCase):
    def test_bad_files_are_errors_naming_the_line_and_text(self):
        good = "10,20,1.5\n11,21,2.5\n"
        cases = [
            # name, file text, extra arguments, stderr pattern
            ("trailing letters", "10,20,5abc\n", [], r":1: value \"5abc\" is not a decimal number"),
            ("hexadecimal", "lat,lon,value\n" + good + "10,20,0x10\n", [], r":4: value \"0x10\""),
            ("NaN", good + "12,22,NaN\n", [], r":3: value \"NaN\""),
            ("infinity", good + "inf,22,1\n", [], r":3: latitude \"inf\""),
            ("overflow", good + "12,22,1e999\n", [], r":3: value \"1e999\""),
            ("empty field", good + "12,,1\n", [], r":3: longitude \"\" is not a decimal number"),
            ("second header", good + "lat,lon,value\n", [], r":3: latitude \"lat\""),
            ("ragged", good + "12,22\n", [], r":3: 2 fields, but the first line has 3"),
            ("semicolons", "10;20;1,5\n", [], r"semicolons; the demo reads comma-separated"),
            ("tabs", "10\t20\t1.5\n", [], r"tabs; the demo reads comma-separated"),
            ("spaces", "10 20 1.5\n", [], r"spaces; the demo reads comma-separated"),
            ("latitude past 90", good + "90.5,0,1\n", [], r":3: latitude 90.5 outside \[-90, 90\]"),
            ("four columns", "10,20,1,2\n", [], r"4 columns .*--columns"),
            ("two unnamed", "station,lat,lon,t1,t2\na,10,20,1,2\n", [], r"5 columns \(station, lat, lon, t1, t2\)"),
            ("unknown name", good, ["--columns", "lat,lon,temp"], r"no column named \"lat\".*no header"),
            ("position out of range", good, ["--columns", "1,2,4"], r"value column 4 is not a column"),
            ("only missing", "10,20,-9999\n", ["--missing", "-9999"], r"no observations \(1 rows dropped"),
            ("header only", "lat,lon,value\n", [], r"no observations"),
            ("zero weight", "10,20,1,1\n11,21,2,0\n", ["--columns", "1,2,3,4"], r":2: weight 0 is not positive"),
            ("five columns asked", good, ["--columns", "1,2,3,1,2"], r"--columns wants latitude, longitude, value"),
        ]
        for name, text, args, pattern in cases:
            with self.subTest(name):
                path = write("bad.csv", text)
                status, out, err = run(["--data", path] + args, "bad")
                self.assertEqual(status, 1, err)
                self.assertRegex(err, pattern)
                self.assertFalse(os.path.exists(os.path.join(WORKDIR, "bad")), "wrote outputs before failing")

    def test_bad_options_are_refused(self):
        path = write("plain.csv", csv_of(*scattered(50)))
        cases = [
            (["--data", path, "--obs", "100"], r"--obs applies to the built-in data set only"),
            (["--data", path, "--max-error", "0.1"], r"--max-error applies to the built-in data set only"),
            (["--data", path, "--seed", "2"], r"--seed applies to the built-in data set only"),
            (["--levels", "2.7"], r"--levels expects an integer from 1 to 8, got \"2.7\""),
            (["--nodes", "0x10"], r"--nodes expects an integer"),
            (["--lambda", "-1"], r"--lambda expects a number in \[0,"),
            (["--lambda", "auto"], r"--lambda expects a number"),
            (["--columns", "1,2,3"], r"--columns applies to --data files only"),
            (["--resolution", "auto"], r"--resolution expects fixed or data, got \"auto\""),
            (["--resolution", "fixed", "--time-budget", "5"], r"--time-budget applies to the level choice of --resolution data"),
            (["--levels", "2", "--time-budget", "5"], r"--time-budget applies"),
        ]
        for args, pattern in cases:
            with self.subTest(" ".join(args[-2:])):
                status, _, err = run(args, "refused")
                self.assertEqual(status, 2, err)
                self.assertRegex(err, pattern)

    def test_columns_by_name_or_position_give_the_same_fit(self):
        lat, lon, value = scattered(300)
        lines = ["station,lon,lat,temp"] + ["s%d,%.17g,%.17g,%.17g" % (k, lon[k], lat[k], value[k])
                                            for k in range(len(lat))]
        path = write("stations.csv", "\n".join(lines) + "\n")
        rms = []
        for columns in ("lat,lon,temp", "3,2,4", "LAT,Lon,Temp"):
            with self.subTest(columns):
                status, out, err = run(["--data", path, "--columns", columns] + SMALL, "columns")
                self.assertEqual(status, 0, err)
                self.assertRegex(out, r"300 observations; latitude (\"lat\" )?\(column 3\), longitude "
                                      r"(\"lon\" )?\(column 2\), value (\"temp\" )?\(column 4\)")
                self.assertRegex(out, r"not used: (\"station\" )?\(column 1\)")
                rms.append(printed(r"residual rms at the observations: (\S+)", out))
        self.assertEqual(len(set(rms)), 1, rms)
        # Named lat, lon and value in any order: taken by name, the rest reported.
        text = "value,extra,lon,lat\n" + "".join("%.17g,7,%.17g,%.17g\n" % (value[k], lon[k], lat[k])
                                                 for k in range(len(lat)))
        status, out, err = run(["--data", write("named.csv", text)] + SMALL, "named")
        self.assertEqual(status, 0, err)
        self.assertIn("not used: \"extra\" (column 2)", out)
        self.assertEqual(printed(r"residual rms at the observations: (\S+)", out), rms[0])

    def test_missing_values_are_dropped_and_counted(self):
        lat, lon, value = scattered(200)
        text = csv_of(lat, lon, value)
        holes = "10,20,-9999\n-9999,30,1\n5,6,-9999.0\n"
        for code, extra in (("-9999", holes), ("NA", "10,20,NA\nNA,30,1\n"), ("", "10,,1\n")):
            with self.subTest(code):
                status, out, err = run(["--data", write("holes.csv", text + extra), "--missing", code] + SMALL,
                                       "holes")
                self.assertEqual(status, 0, err)
                self.assertRegex(out, r"dropped %d row\(s\) with the missing-value code \"%s\""
                                 % (extra.count("\n"), code))
                self.assertIn("200 observations", out)

    def test_comments_blank_lines_and_longitudes_to_wrap(self):
        text = "# station data\nlat,lon,value\n\n10,200,1\n11,-190.5,2\n12,20,3\n" + csv_of(*scattered(80), header=None)
        status, out, err = run(["--data", write("wrap.csv", text), "--levels", "1"], "wrap")
        self.assertEqual(status, 0, err)
        self.assertIn("skipped 1 comment line(s)", out)
        self.assertIn("wrapped 2 longitude(s)", out)
        with open(os.path.join(WORKDIR, "wrap", "observations.csv")) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows[0], "lat_deg,lon_deg,value,fitted,residual")
        self.assertEqual([float(v) for v in rows[1].split(",")[:2]], [10.0, -160.0])
        self.assertEqual([float(v) for v in rows[2].split(",")[:2]], [11.0, 169.5])


# ------------------------------------------------------------------ warnings

class Warnings(unittest.TestCase):
    def test_suspicious_data_warn_and_still_fit(self):
        lat, lon, value = scattered(400)
        spiky = value.copy()
        spiky[[17, 90]] = 500.0
        cases = [
            ("radians", csv_of(np.radians(lat), np.radians(lon), value), SMALL,
             r".*within [\d.]+ degrees of one point; every latitude and longitude is within the range of radians"),
            ("outliers", csv_of(lat, lon, spiky), SMALL,
             r"2 value\(s\) lie more than 10 robust standard deviations from the median .* \(line 19\)"),
            ("fewer than centers", csv_of(lat[:100], lon[:100], value[:100]), ["--resolution", "fixed", "--levels", "3"],
             r"100 observations, fewer than the 840 centers the levels ask for"),
            ("all centers", csv_of(lat[:30], lon[:30], value[:30]),
             ["--resolution", "fixed", "--levels", "3", "--nodes", "200"],
             r"every observation became a center"),
            # The node sets follow the data (the default): the small cap is
            # said without blaming global node sets.
            ("small cap, resolution from the data", csv_of(*scattered(400, 5, (40, 42), (10, 12))),
             [], r"all 400 observations lie within [\d.]+ degrees of one point\n"),
        ]
        for name, text, args, pattern in cases:
            with self.subTest(name):
                status, out, err = run(["--data", write("odd.csv", text)] + args, "odd")
                self.assertEqual(status, 0, err)
                self.assertRegex(err, r"warning: " + pattern)
                self.assertIn("summary", out)
        # Ordinary data: no warning at all; and with the resolution from the
        # data, fewer observations than the global node sets' nodes is not
        # suspicious.
        for name, args in (("plain", SMALL), ("few, resolution from the data", ["--levels", "3"])):
            with self.subTest(name):
                n = 400 if name == "plain" else 100
                status, out, err = run(["--data", write("plain.csv", csv_of(lat[:n], lon[:n], value[:n]))] + args,
                                       "plain")
                self.assertEqual((status, err), (0, ""))


# ------------------------------------------------------------------ the fit

PI32 = float(np.float32(3.141593))    # the library's pi and sqrt(2): single
SQRT2_32 = float(np.float32(1.414214))  # precision values widened to double


def read_csv(path):
    with open(path) as f:
        names = f.readline().strip().split(",")
        rows = np.array([[float(v) for v in line.split(",")] for line in f])
    return {n: rows[:, k] for k, n in enumerate(names)}


def cosines(lat1, lon1, lat2, lon2):
    """Cosines of the angles between the points of list 1 (rows) and list 2 (columns), degrees in."""
    a1, o1, a2, o2 = (np.radians(v)[:, None] for v in (lat1, lon1, lat2, lon2))
    return np.sin(a1) * np.sin(a2.T) + np.cos(a1) * np.cos(a2.T) * np.cos(o1 - o2.T)


def dense_system(out_dir):
    """X, y, K from the demo's own outputs, computed independently here."""
    obs = read_csv(os.path.join(out_dir, "observations.csv"))
    cen = read_csv(os.path.join(out_dir, "centers.csv"))
    t = cosines(obs["lat_deg"], obs["lon_deg"], cen["lat_deg"], cen["lon_deg"])
    h = cen["h"][None, :]
    x = (1 - h) ** 3 / (1 - 2 * h * t + h * h) ** 1.5
    g, r = cen["h"][:, None], cen["h"][None, :]
    p = g * r
    tc = np.clip(cosines(cen["lat_deg"], cen["lon_deg"], cen["lat_deg"], cen["lon_deg"]), -1, 1)
    k = (4 * PI32 * SQRT2_32 * (1 + p) * (1 - p) * (1 - g) ** 2 * (1 - r) ** 2
         / ((1 + g) * (1 + r) * (1 - 2 * p * tc + p * p) ** 1.5))
    return obs, cen, x, k


def dense_gcv(x, y, penalty):
    q = len(y)
    a = np.linalg.solve(x.T @ x + penalty, x.T)
    hat = x @ a
    resid = y - hat @ y
    edf = np.trace(hat)
    return q * (resid @ resid) / (q - edf) ** 2


class Fit(unittest.TestCase):
    def check_against_dense(self, extra, gram, weighted=False):
        lat, lon, value = scattered(400, seed=5)
        value = value + 3.0
        if weighted:
            w = np.random.default_rng(11).uniform(0.2, 3.0, len(lat))
            text = "lat,lon,value,w\n" + "".join("%.17g,%.17g,%.17g,%.17g\n" % t for t in zip(lat, lon, value, w))
            extra = extra + ["--columns", "lat,lon,value,w"]
        else:
            w = np.ones(len(lat))
            text = csv_of(lat, lon, value)
        status, out, err = run(["--data", write("dense.csv", text)] + SMALL + extra, "dense")
        self.assertEqual(status, 0, err)
        lam = float(printed(r"lambda (\S+) \(", out))
        mean = float(printed(r"mean (\S+) removed", out))
        obs, cen, x, k = dense_system(os.path.join(WORKDIR, "dense"))
        ybar = (w * obs["value"]).sum() / w.sum()
        self.assertAlmostEqual(mean, ybar, delta=1e-5 * abs(mean))
        # The weighted problem is the plain one on rows scaled by sqrt(w).
        root = np.sqrt(w)
        xw, y = x * root[:, None], (obs["value"] - ybar) * root
        p = x.shape[1]
        penalty = lambda l: l * l * np.eye(p) + gram * k
        # The coefficients and fitted values of the printed lambda.
        c = np.linalg.solve(xw.T @ xw + penalty(lam), xw.T @ y)
        scale = np.abs(c).max()
        np.testing.assert_allclose(cen["coefficient"], c, rtol=0, atol=1e-5 * scale)
        np.testing.assert_allclose(obs["fitted"], x @ c + ybar, rtol=0, atol=1e-6 * scale)
        np.testing.assert_allclose(obs["residual"], obs["value"] - obs["fitted"], rtol=0, atol=1e-12)
        # lambda at the minimum of GCV: no better value nearby, nor on a
        # wide grid from the dense computation.
        best = dense_gcv(xw, y, penalty(lam))
        for f in (1.02, 1 / 1.02):
            self.assertLessEqual(best, dense_gcv(xw, y, penalty(lam * f)) * (1 + 1e-9))
        s_max = math.sqrt(np.linalg.eigvalsh(xw.T @ xw + gram * k).max())
        grid = min(dense_gcv(xw, y, penalty(s_max * 10 ** (t / 10))) for t in range(-60, 1))
        self.assertLessEqual(best, grid * (1 + 1e-9))
        self.assertIn("chosen by GCV", out)
        # The 61-point curve the choice started from, as gcv.csv keeps it.
        curve = read_csv(os.path.join(WORKDIR, "dense", "gcv.csv"))
        self.assertEqual(len(curve["lambda"]), 61)
        np.testing.assert_allclose(curve["lambda"][[0, 60]], [s_max * 1e-6, s_max], rtol=1e-9)
        for l, g in list(zip(curve["lambda"], curve["gcv"]))[::10]:
            self.assertAlmostEqual(g, dense_gcv(xw, y, penalty(l)), delta=1e-6 * g)

    def test_ridge_fit_matches_a_dense_computation(self):
        self.check_against_dense([], 0.0)

    def test_energy_penalty_fit_matches_a_dense_computation(self):
        self.check_against_dense(["--gram", "0.5"], 0.5)

    def test_weighted_fit_matches_a_dense_computation(self):
        self.check_against_dense(["--gram", "0.5"], 0.5, weighted=True)

    def test_given_lambda_is_used_as_it_is(self):
        path = write("given.csv", csv_of(*scattered(300)))
        status, out, err = run(["--data", path, "--lambda", "0.3"] + SMALL, "given")
        self.assertEqual(status, 0, err)
        self.assertIn("lambda 0.3 (given", out)

    def test_kelvin_offset_fits_as_well_as_celsius(self):
        lat, lon, value = scattered(800, seed=9)
        value = 10 * value + 15        # degrees Celsius, about 5 to 25
        runs = {}
        for name, offset in (("celsius", 0.0), ("kelvin", 273.15)):
            status, out, err = run(["--data", write(name + ".csv", csv_of(lat, lon, value + offset))] + SMALL,
                                   name)
            self.assertEqual(status, 0, err)
            runs[name] = (out, read_csv(os.path.join(WORKDIR, name, "observations.csv")))
        (out_c, obs_c), (out_k, obs_k) = runs["celsius"], runs["kelvin"]
        for pattern in (r"residual rms at the observations: (\S+)", r"edf (\S+)\n"):
            self.assertEqual(printed(pattern, out_c), printed(pattern, out_k))
        self.assertAlmostEqual(float(printed(r"lambda (\S+) \(", out_c)),
                               float(printed(r"lambda (\S+) \(", out_k)), delta=1e-6)
        np.testing.assert_allclose(obs_k["fitted"] - 273.15, obs_c["fitted"], rtol=0, atol=1e-9)


class Resolution(unittest.TestCase):
    def test_neighbour_search_walk_marks_as_the_calls_on_every_observation(self):
        # With support 0 the walk's calls on each node's and keeper's
        # neighbours alone must give the centers of one call on every
        # observation and node, bit for bit, in order; the support rule
        # then places fewer.
        path = write("walk.csv", csv_of(*scattered(3000, 11, (-30, 60), (-100, 100))))
        centers = {}
        for name, args in (("full", ["--resolution", "fixed"]), ("walk", ["--support", "0"]), ("support", [])):
            status, _, err = run(["--data", path, "--levels", "4"] + args, name)
            self.assertEqual(status, 0, err)
            with open(os.path.join(WORKDIR, name, "centers.csv")) as f:
                centers[name] = [tuple(line.split(",")[:3]) for line in f.readlines()[1:]]
        self.assertEqual(centers["walk"], centers["full"])
        self.assertLess(len(centers["support"]), len(centers["full"]))

    def test_level_choice_reports_what_stopped_it(self):
        # A budget of no time at all still scores one level and says that
        # the budget, not GCV, stopped the choice; with time to spare GCV
        # stops it, one level count past the chosen one.
        path = write("regional.csv", csv_of(*scattered(600, 9, (20, 45), (-20, 30))))
        for budget, stopped in (("0", "time"), ("1000", "gcv")):
            with self.subTest(budget=budget):
                status, out, err = run(["--data", path, "--resolution", "data", "--time-budget", budget], "choice")
                self.assertEqual(status, 0, err)
                levels = read_csv(os.path.join(WORKDIR, "choice", "levels.csv"))
                with open(os.path.join(WORKDIR, "choice", "resolution.csv")) as f:
                    mine = dict(line.strip().split(",") for line in f.readlines()[1:])
                self.assertEqual(mine["stopped"], stopped)
                chosen = int(levels["levels"][levels["chosen"] == 1][0])
                self.assertEqual(int(mine["levels"]), chosen)
                if stopped == "time":
                    self.assertEqual(list(levels["levels"]), [1])
                    self.assertIn("stopped by the time budget, not by GCV", out)
                else:
                    self.assertEqual(levels["levels"][-1], chosen + 1)
                    self.assertGreaterEqual(levels["gcv"][-1], (1 - 0.005) * levels["gcv"][-2])
                    self.assertTrue(np.all(np.diff(levels["gcv"][:-1]) < 0))

    def test_a_network_across_the_date_line_is_mapped_on_its_region(self):
        # The map's longitudes are the shortest arc holding the data: a
        # network from 165E to 155W gets the window the same network gets
        # 150 degrees west of it (and not the globe), its columns taken
        # round the grid.
        lat, lon, value = scattered(600, 5, (-45, -10), (165, 205))
        sizes = {}
        for name, shift, more in (("pacific", 0.0, []), ("shifted", -150.0, []),
                                  ("globe", 0.0, ["--resolution", "fixed"])):
            wrapped = (lon + shift + 180.0) % 360.0 - 180.0
            path = write(name + ".csv", csv_of(lat, wrapped, value))
            status, _, err = run(["--data", path, "--levels", "2"] + more, name)
            self.assertEqual(status, 0, err)
            with open(os.path.join(WORKDIR, name, "field.png"), "rb") as f:
                head = f.read(24)
            sizes[name] = struct.unpack(">II", head[16:24])
        self.assertEqual(sizes["pacific"], sizes["shifted"])
        self.assertNotEqual(sizes["pacific"], sizes["globe"])


if __name__ == "__main__":
    DEMO, WORKDIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
