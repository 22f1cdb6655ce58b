"""Molecular beams and erf fits: beam averages against direct quadrature of known curves,
populations against their Boltzmann and nuclear-spin weights, the erf fit's errors against
their coverage over synthetic binomial data, and small runs of ``beam``, ``qct --fit`` and
``plot-s0`` from the command line."""

import importlib.util
import json
import math

import numpy as np
import pytest
from test_qct_runs import alive, needs_a_pool, processes_with_parent, wait_for

import libvantor
from libvantor import cli, dynamics

integrate = pytest.importorskip("scipy.integrate")
special = pytest.importorskip("scipy.special")

H = dynamics.MASSES["H"]
M = 2.0 * H  # the molecule, u


def erf_curve(a, e0, w):
    return lambda e: 0.5 * a * (1.0 + special.erf((np.asarray(e) - e0) / w))


# Three states with their own curves and weights.
CURVES = [erf_curve(0.9, 0.6, 0.15), erf_curve(1.0, 0.45, 0.2), erf_curve(0.7, 0.8, 0.1)]
WEIGHTS = np.array([0.5, 0.3, 0.2])


def quad_average(beam, s, kinks=()):
    """<s> over the flux-weighted speed distribution u^3 exp(-((u - u_s)/alpha)^2), by quad
    (split at the speeds of the energies ``kinks``)."""
    us, alpha = beam.stream_velocity, beam.velocity_width
    lo, hi = max(0.0, us - 12 * alpha), us + 12 * alpha

    def f(u):
        return u**3 * math.exp(-(((u - us) / alpha) ** 2))

    def energy(u):
        return 0.5 * dynamics.KINETIC * M * u * u

    opts = dict(limit=400, epsabs=1e-14, epsrel=1e-12)
    points = [u for u in np.sqrt(2.0 * np.asarray(kinks) / (dynamics.KINETIC * M)) if lo < u < hi]
    norm = integrate.quad(f, lo, hi, **opts)[0]
    return integrate.quad(lambda u: f(u) * float(s(energy(u))), lo, hi, points=points or None, **opts)[0] / norm


BEAMS = {
    "narrow": lambda: dynamics.Beam.from_energy(300.0, 0.5, 0.05, mass="H"),
    "broad": lambda: dynamics.Beam.from_energy(1200.0, 0.4, 0.25, mass="H"),
    "effusive": lambda: dynamics.Beam(600.0, 0.0, math.sqrt(2 * dynamics.BOLTZMANN * 600.0 / (dynamics.KINETIC * M))),
}


@pytest.mark.parametrize("name", sorted(BEAMS))
def test_the_beam_average_of_known_curves_agrees_with_quadrature(name):
    beam = BEAMS[name]()
    lo, hi = beam.energy_range("H", 1e-9)
    grid = np.linspace(max(lo, 1e-4), hi, 400)
    curves = np.array([c(grid) for c in CURVES])
    avg = dynamics.beam_average([beam], "H", grid, curves, np.zeros_like(curves), WEIGHTS)
    expected = [quad_average(beam, c) for c in CURVES]
    assert np.max(np.abs(avg.state_sticking[0] - expected)) < 1e-6
    assert abs(avg.sticking[0] - np.dot(WEIGHTS, expected)) < 1e-6
    assert np.allclose(avg.contributions[0], WEIGHTS * avg.state_sticking[0], rtol=0, atol=1e-15)
    assert abs(avg.mean_energies[0] - quad_average(beam, lambda e: e)) < 1e-9 * avg.mean_energies[0]


def test_the_linear_interpolant_is_averaged_exactly():
    beam = BEAMS["broad"]()
    grid = np.linspace(0.05, 1.6, 23)
    values = CURVES[0](grid)
    avg = dynamics.beam_average([beam], "H", grid, [values], [np.zeros(23)], [1.0], interpolation="linear")
    assert abs(avg.sticking[0] - quad_average(beam, lambda e: np.interp(e, grid, values), grid)) < 1e-9


@pytest.mark.parametrize("width", [0.0, 1e-9])
def test_a_beam_of_vanishing_width_gives_s0_at_the_stream_energy(width):
    beam = dynamics.Beam.from_energy(300.0, 0.537, width, mass="H")
    grid = np.linspace(0.1, 1.2, 300)
    curves = np.array([c(grid) for c in CURVES])
    sd = np.full_like(curves, 0.01)
    avg = dynamics.beam_average([beam], "H", grid, curves, sd, WEIGHTS)
    assert abs(avg.mean_energies[0] - 0.537) < 1e-9
    assert abs(avg.sticking[0] - sum(w * c(0.537) for w, c in zip(WEIGHTS, CURVES))) < 1e-6
    # on a grid energy the average is that point, its error that point's error
    on_grid = dynamics.Beam.from_energy(300.0, grid[100], width, mass="H")
    c = dynamics.beam_coefficients(on_grid, "H", grid)
    assert abs(c[100] - 1.0) < 1e-6 and abs(c.sum() - 1.0) < 1e-12


def test_the_propagated_error_matches_the_scatter_of_noisy_curves():
    rng = np.random.default_rng(3)
    beam, grid = BEAMS["broad"](), np.linspace(0.02, 1.5, 16)
    sigma = 0.02 + 0.03 * rng.random(16)
    copies = CURVES[1](grid) + sigma * rng.standard_normal((4000, 16))
    weights = np.zeros(4000)
    weights[0] = 1.0
    avg = dynamics.beam_average([beam], "H", grid, copies, np.broadcast_to(sigma, copies.shape), weights)
    spread = avg.state_sticking[0].std()
    assert abs(spread / avg.state_stderr[0, 0] - 1.0) < 0.05  # 4000 copies: 1.1 % standard error of the spread
    assert avg.stderr[0] == pytest.approx(avg.state_stderr[0, 0])


def test_beams_refuse_bad_arguments():
    with pytest.raises(ValueError, match="both are 0"):
        dynamics.Beam(300.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="nozzle_temperature"):
        dynamics.Beam(-1.0, 0.01, 0.001)
    with pytest.raises(ValueError, match="weights"):
        dynamics.beam_average([BEAMS["narrow"]()], "H", [0.1, 0.2], [[0, 1]], [[0, 0]], [0.5])


# ---- populations -------------------------------------------------------------------------------


def rigid_rotor(b=0.0075, vib=0.52, vmax=2, jmax=30):
    return {(v, J): v * vib + b * J * (J + 1) for v in range(vmax + 1) for J in range(jmax + 1)}


@pytest.mark.parametrize("element, even, odd", [("H", 1, 3), ("D", 2, 1), ("T", 1, 3)])
def test_populations_follow_boltzmann_degeneracy_and_spin_weights(element, even, odd):
    levels = rigid_rotor()
    tr, tv = 700.0, 1500.0
    p = dynamics.boltzmann_populations(levels, rotational_temperature=tr, vibrational_temperature=tv,
                                       spin_weights=dynamics.spin_weights_for(element), threshold=0.0)
    assert p.all_populations.sum() == pytest.approx(1.0, abs=1e-12)
    kb = 8.617333262e-5
    bare = np.array([(2 * J + 1) * math.exp(-levels[(v, 0)] / (kb * tv) - (levels[(v, J)] - levels[(v, 0)]) / (kb * tr))
                     for v, J in p.all_states])
    ratio = p.all_populations / bare
    odd_mask = np.array([J % 2 == 1 for _, J in p.all_states])
    assert np.allclose(ratio[odd_mask] / ratio[~odd_mask].mean(), odd / even, rtol=1e-10)
    assert np.allclose(ratio[~odd_mask], ratio[~odd_mask][0], rtol=1e-10)


def test_normal_spin_ratio_keeps_the_ratio_of_the_weights_and_thresholds_drop_states():
    p = dynamics.boltzmann_populations(rigid_rotor(), rotational_temperature=80.0, vibrational_temperature=300.0,
                                       spin_weights=(1, 3), threshold=1e-3, spin_ratio="normal")
    odd = sum(w for (v, J), w in zip(p.all_states, p.all_populations) if J % 2)
    assert odd == pytest.approx(0.75, abs=1e-12)
    assert p.weights.sum() == pytest.approx(1.0, abs=1e-12) and np.all(p.weights > 0)
    dropped = [w for s, w in zip(p.all_states, p.all_populations) if s not in p.states]
    assert max(dropped) < 1e-3 <= min(w for s, w in zip(p.all_states, p.all_populations) if s in p.states)
    assert p.dropped_fraction == pytest.approx(sum(dropped), abs=1e-15)


@pytest.fixture(scope="module")
def reactive(tmp_path_factory, examples):
    ds = examples.write_reactive_dataset(str(tmp_path_factory.mktemp("beam") / "reactive"))
    return ds, libvantor.MoleculeSurfacePES(ds.path)


@pytest.mark.parametrize("mass", ["H", "D"])
def test_beam_populations_sit_on_the_datasets_own_levels(reactive, mass):
    _, pes = reactive
    beam = dynamics.Beam.from_energy(500.0, 0.4, 0.1, mass=mass)
    p = dynamics.beam_populations(pes, beam, mass=mass, threshold=1e-3)
    assert p.all_populations.sum() == pytest.approx(1.0, abs=1e-12)
    assert p.weights.sum() == pytest.approx(1.0, abs=1e-12)
    assert 0.0 < p.dropped_fraction < 0.01
    even, odd = dynamics.NUCLEAR_SPIN_WEIGHTS[mass]
    kb, e = dynamics.BOLTZMANN, {s: dynamics.diatomic_level(pes, *s, mass=mass).energy for s in p.all_states}
    for (v, J), w in zip(p.all_states, p.all_populations):
        expected = ((odd if J % 2 else even) * (2 * J + 1)
                    * math.exp(-(e[(v, 0)] - e[(0, 0)]) / (kb * 500.0) - (e[(v, J)] - e[(v, 0)]) / (kb * 400.0)))
        assert w / p.all_populations[0] == pytest.approx(expected / even, rel=1e-9)
    with pytest.raises(ValueError, match="spin_weights"):
        dynamics.beam_populations(pes, beam, mass=dynamics.MASSES[mass])


# ---- the erf fit ---------------------------------------------------------------------------------


def test_the_erf_fits_errors_cover_the_truth_as_often_as_they_should():
    rng = np.random.default_rng(11)
    truth = dict(A=0.9, E0=0.6, W=0.2)
    e = np.linspace(0.1, 1.3, 13)
    n = 400
    p = erf_curve(truth["A"], truth["E0"], truth["W"])(e)
    inside = {k: 0 for k in truth}
    chi2 = []
    sets = 200
    for _ in range(sets):
        s = rng.binomial(n, p) / n
        fit = dynamics.fit_sticking(e, s, np.sqrt(s * (1 - s) / n), trajectories=n)
        for k in truth:
            inside[k] += abs(getattr(fit, k) - truth[k]) < getattr(fit, k + "_stderr")
        chi2.append(fit.reduced_chi2)
    # 68.3 % of 200: 136.5, binomial standard deviation 6.6; four of them either way
    for k, count in inside.items():
        assert 110 <= count <= 163, (k, count)
    assert abs(np.mean(chi2) - 1.0) < 0.15


def test_a_fit_with_a_fixed_amplitude_recovers_the_barrier():
    e = np.linspace(0.2, 1.0, 9)
    s = erf_curve(1.0, 0.7, 0.15)(e)
    fit = dynamics.fit_sticking(e, s, np.full(9, 0.01), amplitude=1.0)
    assert (fit.A, fit.A_stderr, fit.amplitude_fixed) == (1.0, 0.0, True)
    assert fit.E0 == pytest.approx(0.7, abs=1e-7) and fit.W == pytest.approx(0.15, abs=1e-7) and fit.dof == 7
    assert fit(0.7) == pytest.approx(0.5)


FLAT = np.linspace(0.1, 1.0, 8)


@pytest.mark.parametrize("energies, sticking, stderr, kwargs, error, message", [
    (FLAT, np.zeros(8), np.zeros(8), dict(trajectories=200), dynamics.FitError, "no rise"),
    (FLAT, np.linspace(0.8, 0.1, 8), np.full(8, 0.02), {}, dynamics.FitError, "no rise"),
    (FLAT[:3], [0.0, 0.5, 1.0], [0.01] * 3, {}, dynamics.FitError, "at least 4 points"),
    (FLAT, [0, 0, 0, 0, 0, 0, 0.01, 0.05], [0.01] * 8, {}, dynamics.FitError, "do not determine|not converge"),
    (FLAT, np.linspace(0, 1, 8), np.zeros(8), {}, ValueError, "give trajectories"),
    (FLAT, np.linspace(0, 1, 8), np.full(7, 0.1), {}, ValueError, "one length"),
])
def test_fits_the_data_do_not_determine_are_errors(energies, sticking, stderr, kwargs, error, message):
    with pytest.raises(error, match=message) as caught:
        dynamics.fit_sticking(energies, sticking, stderr, **kwargs)
    if error is dynamics.FitError:
        assert isinstance(caught.value, libvantor.error) and isinstance(caught.value, ValueError)


def test_efficacies_from_fits_with_propagated_errors():
    e = np.linspace(0.05, 1.5, 25)
    barriers = {(0, 0): 0.8, (1, 0): 0.5, (0, 2): 0.75}
    levels = {(0, 0): -4.5, (1, 0): -4.0, (0, 2): -4.45}
    fits = {s: dynamics.fit_sticking(e, erf_curve(1.0, b, 0.2)(e), np.full(25, 0.01)) for s, b in barriers.items()}
    out = {(x.kind, x.state): x for x in dynamics.efficacy(fits, levels)}
    assert set(out) == {("vibrational", (1, 0)), ("rotational", (0, 2))}
    vib = out[("vibrational", (1, 0))]
    assert vib.reference == (0, 0) and vib.value == pytest.approx(0.6, abs=1e-6)
    assert vib.stderr == pytest.approx(math.hypot(fits[(0, 0)].E0_stderr, fits[(1, 0)].E0_stderr) / 0.5)
    assert out[("rotational", (0, 2))].value == pytest.approx(1.0, abs=1e-5)


# ---- beam sticking from trajectories -------------------------------------------------------------


RUN = dict(mass="H", trajectories=12, seed=5, grid_points=4, threshold=0.05, workers=1, max_time=400.0)


def test_beam_sticking_averages_its_own_curves_and_a_sweep_shares_them(reactive):
    _, pes = reactive
    beams = [dynamics.Beam.from_energy(400.0, e, 0.1, mass="H") for e in (0.4, 0.7)]
    r = dynamics.beam_sticking(pes, beams, **RUN)
    kept = [dynamics.beam_populations(pes, b, mass="H", threshold=0.05).states for b in beams]
    assert r.states == sorted(set(kept[0]) | set(kept[1])) and len(r.states) >= 3 and not r.partial
    assert np.array_equal(r.weights[0] > 0, [s in kept[0] for s in r.states])
    assert np.allclose(r.weights.sum(axis=1), 1.0)
    curves = np.array([r.curves[s].sticking for s in r.states])
    sd = np.array([np.maximum(r.curves[s].stderr, dynamics.binomial_floor(r.curves[s].sticking, 12)) for s in r.states])
    again = dynamics.beam_average(beams, "H", r.energies, curves, sd, r.weights)
    assert np.array_equal(again.sticking, r.sticking) and np.array_equal(again.stderr, r.stderr)
    # a state's curve is its own: the same trajectories as sticking() with the state's seed
    one = r.curves[(0, 1)]
    alone = dynamics.sticking(pes, r.energies, v=0, J=1, trajectories=12, seed=one.seed, workers=1, max_time=400.0)
    assert np.array_equal(alone.counts["dissociated"], one.counts["dissociated"])
    assert json.loads(json.dumps(r.to_json()))["states"] == [list(s) for s in r.states]


def test_ctrl_c_during_a_beam_keeps_the_states_that_finished(reactive):
    _, pes = reactive

    def stop(done, total):
        if done > 2 * 4 * 12:
            raise KeyboardInterrupt

    beam = dynamics.Beam.from_energy(400.0, 0.5, 0.1, mass="H")
    with pytest.raises(dynamics.BeamInterrupted) as caught:
        dynamics.beam_sticking(pes, beam, progress=stop, **RUN)
    result = caught.value.result
    assert result.partial and sorted(result.curves) == [(0, 0), (0, 1)] and np.isnan(result.sticking).all()


# ---- the command line ----------------------------------------------------------------------------


def test_the_beam_command_runs_and_keeps_its_outputs(reactive, tmp_path, capsys):
    ds, _ = reactive
    out, png = tmp_path / "beam.json", tmp_path / "beam.png"
    argv = ["beam", ds.path, "--nozzle-temperature", "400", "--stream-energy", "0.4,0.7", "--width", "0.1",
            "--mass", "H", "--trajectories", "10", "--seed", "2", "--grid-points", "4", "--threshold", "0.05",
            "--workers", "1", "--max-time", "400", "--json", str(out), "-q"]
    plotting = importlib.util.find_spec("matplotlib") is not None
    if plotting:  # the plot needs the [plot] extra
        argv += ["--plot", str(png), "--contributions"]
    assert cli.main(argv) == 0
    text = capsys.readouterr().out
    summary = json.loads(out.read_text())
    assert summary["kind"] == "beam" and summary["stream_energies"] == pytest.approx([0.4, 0.7])
    assert len(summary["sticking"]) == 2 and len(summary["curves"]) == len(summary["states"]) >= 3
    assert "<Ei>/eV" in text and (not plotting or png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n")
    before = out.read_bytes()
    assert cli.main(argv) == 1
    assert "exists (use --force" in capsys.readouterr().err and out.read_bytes() == before


def test_qct_fit_and_plot_s0_overlay_the_curves(reactive, tmp_path, capsys):
    ds, _ = reactive
    files = []
    for J in (0, 2):
        path = tmp_path / f"j{J}.json"
        assert cli.main(["qct", ds.path, "--energies", "0.2:1.4:0.3", "--J", str(J), "--trajectories", "30",
                         "--seed", "1", "--workers", "1", "--max-time", "400", "--json", str(path), "--fit",
                         "-q"]) == 0
        files.append(str(path))
    text = capsys.readouterr().out
    assert text.count("# erf fit S0 = (A/2) [1 + erf((Ei - E0)/W)]: A = ") == 2
    assert "E0" in json.loads(open(files[0]).read())["fit"]
    if importlib.util.find_spec("matplotlib") is None:
        assert cli.main(["plot-s0", *files, "-o", str(tmp_path / "s0.png")]) == 1
        assert "needs matplotlib" in capsys.readouterr().err
        return
    png = tmp_path / "s0.png"
    assert cli.main(["plot-s0", *files, "--label", "J=0", "--label", "J=2", "-o", str(png)]) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    bad = tmp_path / "bad.json"
    bad.write_text('{"energies": [0.1],\n "sticking": [0.0],\n oops}\n')
    assert cli.main(["plot-s0", str(bad), "-o", str(tmp_path / "x.png")]) == 1
    assert f"{bad}, line 3: not JSON" in capsys.readouterr().err


@needs_a_pool
def test_ctrl_c_stops_the_beam_command_and_keeps_whole_states(reactive, tmp_path):
    import signal
    import subprocess
    import sys
    import time

    ds, _ = reactive
    out = tmp_path / "beam.json"
    command = [sys.executable, "-m", "libvantor.cli", "beam", ds.path, "--nozzle-temperature", "400", "--stream-energy",
               "0.5", "--width", "0.1", "--energies", "0.3:1.2:0.002", "--trajectories", "20", "--chunk", "20",
               "--seed", "1", "--max-time", "400", "--workers", "2", "--json", str(out)]
    child = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    workers = []
    try:
        wait_for(lambda: len(processes_with_parent(child.pid)) == 2, "the pool did not start")
        workers = processes_with_parent(child.pid)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)  # the whole run would take minutes
        assert child.returncode == 130 and alive(workers) == []
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    summary = json.loads(out.read_text())
    assert summary["partial"] is True and summary["sticking"] == [None]
    assert all(sum(c["trusted"]) == 20 * 451 for c in summary["curves"])  # only whole states are kept
    assert "marked partial" in err and sorted(p.name for p in tmp_path.iterdir()) == ["beam.json"]
