# The shared fixture of resolution="data" (tests/fixtures/README.md): the
# Python fit must still make the choices it recorded, which the R package
# and the C++ demo are tested against.
import importlib.util
from pathlib import Path

import numpy as np
import pytest

import sphkern

pytestmark = pytest.mark.pipeline

FIXTURES = Path(__file__).resolve().parents[2] / "tests" / "fixtures"


def _expected():
    rows = [line.rstrip("\n").split(",") for line in
            (FIXTURES / "resolution_expected.csv").read_text().splitlines()[1:]]
    out = {}
    for kind, level, lat, lon, value in rows:
        out.setdefault(kind, []).append((level, lat, lon, value))
    return out


def test_python_fit_reproduces_the_resolution_fixture():
    spec = importlib.util.spec_from_file_location("make_fixture",
                                                  FIXTURES / "make_resolution_fixture.py")
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    data = np.loadtxt(FIXTURES / "resolution_data.csv", delimiter=",", skiprows=1)
    # The generator still makes the committed data, bit for bit.
    for a, b in zip(maker.make_data(), data.T):
        np.testing.assert_array_equal(a, b)
    e = _expected()
    m = sphkern.fit(data[:, 0], data[:, 1], data[:, 2], **maker.OPTIONS)
    ch = m.level_choice
    assert ch.levels == int(e["levels"][0][3]) and ch.stopped == e["stopped"][0][3]
    assert list(ch.tried) == [int(r[0]) for r in e["gcv"]]
    assert list(ch.centers) == [int(r[3]) for r in e["candidate_centers"]]
    np.testing.assert_allclose(ch.gcv, [float(r[3]) for r in e["gcv"]], rtol=1e-9)
    # The centers bit for bit, in order.
    want = np.array([[float(r[1]), float(r[2]), int(r[0])] for r in e["center"]])
    cs = m._centers
    np.testing.assert_array_equal(np.c_[cs.lat_deg, cs.lon_deg, cs.level], want)
    assert m.lam == pytest.approx(float(e["lam"][0][3]), rel=1e-9)
    assert m.coverage.fraction == float(e["covered_fraction"][0][3])
    assert m.coverage.radius_deg == pytest.approx(float(e["coverage_radius_deg"][0][3]), rel=1e-14)
    for _, lat, lon, d in e["distance_deg"]:
        assert float(m.distance(float(lat), float(lon))) == pytest.approx(float(d), rel=1e-12)
