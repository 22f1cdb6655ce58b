"""The surroundings of a trajectory: a surface oscillator coupled to the phonon bath of a
crystal at the surface temperature (the generalized Langevin oscillator) and electronic
friction from the electron density of the bare surface (the local density friction
approximation).  The integration is in C++ (``src/dynamics/Vantor_Bath.h``); this module
checks the settings, reads and writes the optional ``Friction/`` part of a dataset and
makes the friction model the integrator reads.

Conventions.  eta(r_s) tables are friction coefficients of an atom embedded in jellium of
density radius r_s = (3 / (4 pi rho))^(1/3) (bohr), a mass per time in atomic units
(m_e / t_au, i.e. hbar / a0^2, = 0.0226786 u/fs): the force on an atom moving with v is
-eta v, its velocity relaxes with the rate eta / m, and the random force that goes with
it has the variance 2 eta k_B T_e / dt per component.  The surface oscillator of mass M_s
has three angular frequencies; given a Debye temperature T_D they are all
(3/5)^(1/2) w_D with w_D = k_B T_D / hbar (the root-mean-square frequency of a Debye
spectrum, so the oscillator has the lattice's mean force constant), and its Langevin
friction is by default gamma = (pi / 6) w_D (the Debye-model friction of the
generalized Langevin oscillator).

Random numbers.  Trajectory i of the incidence energy k of an ensemble of seed s draws
its oscillator's thermal start (Gaussian, Box-Muller) and the seed of its noise from
Philox4x32-10 keyed by (s, k) at the counter i; the noise of step n is the SplitMix64
sequence of that seed at (n, slot).  The random forces are uniform numbers of the
variance the fluctuation-dissipation theorem asks for (which give the Langevin dynamics
of Gaussian ones, Dunweg and Paul 1991).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _libvantor
from ._dyn_levels import HBAR, atomic_mass

#: Boltzmann's constant in eV/K.
BOLTZMANN: float = 8.617333262e-5

#: Masses (u, standard atomic weights) of common surface elements.
SURFACE_MASSES: Dict[str, float] = {
    "Al": 26.9815385, "Fe": 55.845, "Co": 58.933194, "Ni": 58.6934, "Cu": 63.546, "Ru": 101.07,
    "Rh": 102.90550, "Pd": 106.42, "Ag": 107.8682, "W": 183.84, "Ir": 192.217, "Pt": 195.084,
    "Au": 196.966570,
}
#: Debye temperatures (K) of the same elements (bulk, from low-temperature heat capacities).
DEBYE_TEMPERATURES: Dict[str, float] = {
    "Al": 428.0, "Fe": 470.0, "Co": 445.0, "Ni": 450.0, "Cu": 343.0, "Ru": 600.0, "Rh": 480.0,
    "Pd": 274.0, "Ag": 225.0, "W": 400.0, "Ir": 420.0, "Pt": 240.0, "Au": 165.0,
}

#: The folder of a dataset that holds the friction files, and their names.
FRICTION_FOLDER = "Friction"
DENSITY_FILE = "density.dat"
ETA_FILE = "eta.dat"
#: Bounds of the friction files: points of the density grid in all, rows of the eta table.
DENSITY_POINTS_LIMIT = 2**24
ETA_ROWS_LIMIT = 100_000
_FILE_BYTES_LIMIT = 256 * 2**20
_BOHR = 0.529177249  # angstrom, as the library's unit table


def _element_key(name: str, table: Dict[str, float]) -> Optional[str]:
    for key in table:
        if key.lower() == name.strip().lower():
            return key
    return None


def _real(value: Any, name: str, *, positive: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    x = float(value)
    if not math.isfinite(x) or (x <= 0.0 if positive else x < 0.0):
        raise ValueError(f"{name} must be {'positive' if positive else 'at least 0'} and finite, not {x}")
    return x


@dataclass(frozen=True)
class SurfaceOscillator:
    """A surface oscillator at the surface temperature, coupled to the crystal's phonons.

    The molecule moves on V(r_A - R_s, r_B - R_s) + 1/2 M_s sum_i w_i^2 R_s,i^2 and
    pushes the oscillator's displacement R_s with -(F_A + F_B); Langevin friction
    ``friction`` with its random force at ``temperature`` acts on the oscillator.  Its
    initial displacement and velocity are drawn from the classical thermal distribution
    at ``temperature``, from each trajectory's own random stream.

    Parameters
    ----------
    mass : str or float
        The mass of one surface atom: an element of :data:`SURFACE_MASSES` (any letter
        case) or a number in u.
    temperature : float
        The surface temperature T_s (K, at least 0).
    debye_temperature : float, optional
        T_D (K): the three frequencies are (3/5)^(1/2) k_B T_D / hbar.  By default the
        element's of :data:`DEBYE_TEMPERATURES`.
    frequencies : sequence of 3 floats, optional
        hbar w along x, y and z (meV), instead of a Debye temperature.
    friction : float, optional
        gamma (1/fs); by default (pi / 6) k_B T_D / hbar (it needs a Debye temperature).

    Examples
    --------
    >>> from libvantor import dynamics
    >>> s = dynamics.SurfaceOscillator("Cu", temperature=300.0)
    >>> mass, omega, t, gamma = s.resolved()
    >>> round(mass, 3), [round(w, 5) for w in omega], round(gamma, 5)
    (63.546, [0.03478, 0.03478, 0.03478], 0.02351)
    """

    mass: Union[str, float]
    temperature: float
    debye_temperature: Optional[float] = None
    frequencies: Optional[Sequence[float]] = None
    friction: Optional[float] = None

    def resolved(self) -> Tuple[float, Tuple[float, float, float], float, float]:
        """(mass u, angular frequencies 1/fs, T_s K, gamma 1/fs), checked."""
        element = _element_key(self.mass, SURFACE_MASSES) if isinstance(self.mass, str) else None
        mass = SURFACE_MASSES[element] if element is not None else atomic_mass(self.mass)
        temperature = _real(self.temperature, "the surface temperature")
        debye = self.debye_temperature
        if debye is None and element is not None:
            debye = DEBYE_TEMPERATURES[element]
        omega_d = None if debye is None else BOLTZMANN * _real(debye, "the Debye temperature", positive=True) / HBAR
        if self.frequencies is not None:
            given = [_real(f, "a surface frequency", positive=True) for f in self.frequencies]
            if len(given) != 3:
                raise ValueError(f"three surface frequencies (meV) are needed, not {len(given)}")
            omega = (given[0] * 1e-3 / HBAR, given[1] * 1e-3 / HBAR, given[2] * 1e-3 / HBAR)
        elif omega_d is not None:
            w = math.sqrt(0.6) * omega_d
            omega = (w, w, w)
        else:
            raise ValueError(f"the surface oscillator of mass {self.mass!r} needs a Debye temperature or frequencies")
        if self.friction is not None:
            gamma = _real(self.friction, "the surface friction")
        elif omega_d is not None:
            gamma = math.pi / 6.0 * omega_d
        else:
            raise ValueError("the surface friction needs friction= (1/fs) or a Debye temperature")
        return mass, omega, temperature, gamma


@dataclass
class BathRecord:
    """What the bath did to each trajectory (arrays over the trajectories).

    ``energy_lattice`` is the energy (eV) the molecule gave the lattice (the oscillator
    and, through it, the phonon bath), ``energy_electrons`` the energy it gave the
    electrons (both negative when it gained); ``surface_xyz`` and ``surface_velocity``
    the oscillator's displacement (angstrom) and velocity (angstrom/fs) at the end.
    """

    energy_lattice: np.ndarray
    energy_electrons: np.ndarray
    surface_xyz: np.ndarray
    surface_velocity: np.ndarray


# ---- the Friction/ files --------------------------------------------------------------------


class _Reads:
    """The reads of a plain text file as the dataset files are read: a read starts at the
    next unread line, takes its values separated by blanks, tabs or commas, continues
    onto the following lines when a line runs out, and ignores the rest of its last line."""

    def __init__(self, path: str) -> None:
        self.path = path
        if not os.path.isfile(path):
            raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected the file (it does not exist)")
        if os.path.getsize(path) > _FILE_BYTES_LIMIT:
            raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected at most 256 MiB")
        with open(path, "rb") as fh:
            raw = fh.read()
        if raw.startswith(b"\xef\xbb\xbf"):
            raw = raw[3:]
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected UTF-8 text") from None
        self.lines = text.splitlines()
        self.next = 0

    def fail(self, line: int, what: str) -> None:
        raise _libvantor._libvantor_error(f"Input error in file {self.path}, line {line}: expected {what}")

    def words(self, count: int, what: str) -> Tuple[List[str], int]:
        """``count`` words of the next read and the line of its first."""
        out: List[str] = []
        first = self.next + 1
        while len(out) < count:
            if self.next >= len(self.lines):
                self.fail(len(self.lines) + 1 if not out else len(self.lines), what + " (the file ends before it)")
            out.extend(self.lines[self.next].replace(",", " ").split()[: count - len(out)])
            self.next += 1
        return out, first

    def numbers(self, count: int, what: str, integer: bool = False) -> np.ndarray:
        out = np.empty(count, dtype=np.int64 if integer else float)
        k = 0
        while k < count:
            if self.next >= len(self.lines):
                self.fail(len(self.lines) + 1, f"{what}: {count} values, found {k} (the file ends before them)")
            for word in self.lines[self.next].replace(",", " ").split():
                if k == count:
                    break
                try:
                    value: Any = int(word) if integer else float(word.replace("D", "e").replace("d", "e"))
                except ValueError:
                    self.fail(self.next + 1, f"{what}: value {k + 1} as {'an integer' if integer else 'a number'}, "
                                             f"not {word!r}")
                if not integer and not math.isfinite(value):
                    self.fail(self.next + 1, f"{what}: value {k + 1} as a finite number, not {word!r}")
                out[k] = value
                k += 1
            self.next += 1
        return out


@dataclass
class FrictionData:
    """The ``Friction/`` part of a dataset: the density grid and the eta(r_s) table.

    ``density`` has shape (nz, n2, n1): electrons per cubic angstrom at the lattice
    fractions (i / n1, j / n2) and the heights ``z`` (angstrom above the top layer);
    ``rs`` (bohr) and ``eta`` (atomic units of mass per time) are the table's rows.
    """

    z: np.ndarray
    density: np.ndarray
    rs: np.ndarray
    eta: np.ndarray


def read_friction(folder: str) -> FrictionData:
    """Reads ``FOLDER/Friction/density.dat`` and ``eta.dat`` (docs/dataset-format.md).

    Parameters
    ----------
    folder : str
        The dataset folder.

    Returns
    -------
    FrictionData
        The density grid and the table.

    Raises
    ------
    libvantor.error
        For a file that is missing or malformed, naming the file, the line and what was
        expected.
    """
    path = os.path.join(folder, FRICTION_FOLDER, DENSITY_FILE)
    f = _Reads(path)
    f.next = 1  # the title line
    line = f.next + 1
    n1, n2, nz = (int(v) for v in f.numbers(3, "the grid counts n1 n2 nz", integer=True))
    if n1 < 1 or n2 < 1 or nz < 2 or n1 * n2 * nz > DENSITY_POINTS_LIMIT:
        f.fail(line, f"n1 >= 1, n2 >= 1, nz >= 2 and at most {DENSITY_POINTS_LIMIT:,} points in all, "
                     f"not {n1} {n2} {nz}")
    (unit,), line = f.words(1, "the length unit (angstrom or bohr)")
    scale = {"angstrom": 1.0, "bohr": _BOHR}.get(unit.lower())
    if scale is None:
        f.fail(line, f"the length unit angstrom or bohr, not {unit!r}")
        scale = 1.0
    line = f.next + 1
    z_first, z_last = f.numbers(2, "the heights of the first and last plane")
    if not z_last > z_first:
        f.fail(line, f"the last plane above the first, not {z_first:g} {z_last:g}")
    line = f.next + 1
    values = f.numbers(n1 * n2 * nz, f"the {n1} x {n2} x {nz} densities")
    if (values < 0.0).any():
        k = int(np.flatnonzero(values < 0.0)[0])
        f.fail(line, f"densities of at least 0, not {values[k]:g} (value {k + 1})")
    z = np.linspace(z_first, z_last, nz) * scale
    density = values.reshape(nz, n2, n1) / scale**3

    path = os.path.join(folder, FRICTION_FOLDER, ETA_FILE)
    e = _Reads(path)
    e.next = 1
    line = e.next + 1
    (n,) = (int(v) for v in e.numbers(1, "the number of rows", integer=True))
    if not 2 <= n <= ETA_ROWS_LIMIT:
        e.fail(line, f"between 2 and {ETA_ROWS_LIMIT:,} rows, not {n}")
    rs = np.empty(n)
    eta = np.empty(n)
    for k in range(n):
        line = e.next + 1
        rs[k], eta[k] = e.numbers(2, f"r_s (bohr) and eta (atomic units) of row {k + 1}")
        if not rs[k] > 0.0 or (k and not rs[k] > rs[k - 1]):
            e.fail(line, f"r_s of row {k + 1} positive and above the row before, not {rs[k]:g}")
        if eta[k] < 0.0:
            e.fail(line, f"eta of row {k + 1} at least 0, not {eta[k]:g}")
    return FrictionData(z=z, density=density, rs=rs, eta=eta)


def write_friction(folder: str, data: FrictionData, force: bool = False, note: str = "") -> None:
    """Writes ``FOLDER/Friction/`` from ``data``: each file under a temporary name in the
    folder, then renamed into place; an existing file is replaced only with ``force``.
    Nothing else of the dataset is touched.

    Parameters
    ----------
    folder : str
        The dataset folder (it must exist).
    data : FrictionData
        The density on an evenly spaced grid of heights, and the table.
    force : bool, optional
        Replace friction files that exist.
    note : str, optional
        Where the data came from (one line, in the title of the density file).
    """
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{folder}: no such dataset folder")
    target = os.path.join(folder, FRICTION_FOLDER)
    paths = [os.path.join(target, DENSITY_FILE), os.path.join(target, ETA_FILE)]
    if not force:
        for path in paths:
            if os.path.exists(path):
                raise FileExistsError(f"{path} exists (use --force to replace it)")
    z = np.asarray(data.z, float)
    if len(z) > 2 and not np.allclose(np.diff(z), (z[-1] - z[0]) / (len(z) - 1), rtol=1e-9, atol=1e-12):
        raise ValueError("the heights of the density grid must be evenly spaced")
    nz, n2, n1 = np.shape(data.density)
    title = "# electron density of the bare surface (electrons per angstrom^3) for electronic friction"
    density_text = [title + (f"; {note}" if note else ""),
                    f"{n1} {n2} {nz}    n1 n2 nz: points along a1, a2 (one period) and heights",
                    "angstrom    length unit of the heights and of the density",
                    f"{float(z[0])!r} {float(z[-1])!r}    heights of the first and last plane above the top layer"]
    flat = np.asarray(data.density, float).reshape(-1)
    density_text += [" ".join(repr(float(v)) for v in flat[k:k + 6]) for k in range(0, len(flat), 6)]
    eta_text = ["# friction coefficient eta(r_s) of the atom in jellium: r_s in bohr, eta in atomic units "
                "(m_e / t_au = hbar / a0^2)",
                f"{len(data.rs)}    rows"]
    eta_text += [f"{float(r)!r} {float(e)!r}" for r, e in zip(data.rs, data.eta)]
    os.makedirs(target, exist_ok=True)
    from ._files import replace_file

    for path, lines in zip(paths, (density_text, eta_text)):
        def write(name: str, lines: List[str] = lines) -> None:
            with open(name, "w", encoding="utf-8") as fh:
                fh.write("\n".join(lines) + "\n")

        replace_file(path, write)  # whole or not at all, synced before the rename


def has_friction(folder: str) -> bool:
    """Whether the dataset ``folder`` has the friction files."""
    return all(os.path.isfile(os.path.join(folder, FRICTION_FOLDER, name)) for name in (DENSITY_FILE, ETA_FILE))


_MODELS: Dict[Tuple[str, float, float], Any] = {}


def friction_model(pes: Any) -> Any:
    """The electronic friction model of the dataset of ``pes`` (read once per process and
    file state), for the integrator."""
    folder = os.path.abspath(pes.path)
    if not has_friction(folder):
        raise ValueError(f"{pes.path}: the dataset has no {FRICTION_FOLDER}/ files for electronic friction "
                         f"(add them with libvantor friction)")
    key = (folder, os.path.getmtime(os.path.join(folder, FRICTION_FOLDER, DENSITY_FILE)),
           os.path.getmtime(os.path.join(folder, FRICTION_FOLDER, ETA_FILE)))
    model = _MODELS.get(key)
    if model is None:
        data = read_friction(folder)
        cell = np.asarray(pes.with_options(length="angstrom").cell, float)[:2, :2]
        model = _libvantor._friction_model(cell, data.z, data.density, data.rs, data.eta)
        _MODELS.clear()
        _MODELS[key] = model
    return model


def friction_at(pes: Any, points: Any) -> Tuple[np.ndarray, np.ndarray]:
    """eta (u/fs) and the density (electrons per cubic angstrom) at ``points`` (m, 3) in
    angstrom, NaN below the density grid.

    Parameters
    ----------
    pes : MoleculeSurfacePES
        A PES whose dataset has the friction files.
    points : array_like
        Positions of shape (m, 3), angstrom.

    Returns
    -------
    tuple of ndarray
        eta and the density at each point.
    """
    out = _libvantor._friction_eta(friction_model(pes), np.asarray(points, float).reshape(-1, 3))
    return out[0], out[1]


# ---- the options of a batch -------------------------------------------------------------------


def bath_plan(pes: Any, surface: Optional[SurfaceOscillator], friction: Any,
              electron_temperature: Optional[float]) -> Optional[Dict[str, Any]]:
    """The checked bath of a run as plain values (None: the frozen surface)."""
    if surface is not None and not isinstance(surface, SurfaceOscillator):
        raise TypeError(f"surface must be a SurfaceOscillator or None, not {type(surface).__name__}")
    if not isinstance(friction, (bool, np.bool_)):
        raise TypeError(f"friction must be True or False, not {type(friction).__name__}")
    if surface is None and not friction:
        if electron_temperature is not None:
            raise ValueError("electron_temperature needs friction=True")
        return None
    oscillator = None
    if surface is not None:
        mass, omega, t_s, gamma = surface.resolved()
        oscillator = (mass, omega[0], omega[1], omega[2], t_s, gamma)
    t_e = 0.0
    if friction:
        if electron_temperature is not None:
            t_e = _real(electron_temperature, "the electron temperature")
        elif oscillator is not None:
            t_e = oscillator[4]
        else:
            raise ValueError("friction=True needs electron_temperature= (K) or a surface= to take T_s from")
        friction_model(pes)  # refuses a dataset without the files, here and now
    return {"oscillator": oscillator, "friction": bool(friction), "electron_temperature": t_e}


class _Batch:
    """The ``bath=`` dict of one call of the integrator and the arrays it fills."""

    def __init__(self, pes: Any, plan: Dict[str, Any], n: int, seed: int, energy_index: int,
                 stream: Optional[np.ndarray]) -> None:
        self.surface = np.zeros((n, 2, 3))
        self.lattice = np.zeros(n)
        self.electrons = np.zeros(n)
        self.options = {
            "oscillator": plan["oscillator"],
            "friction": friction_model(pes) if plan["friction"] else None,
            "electron_temperature": plan["electron_temperature"],
            "seed": int(seed), "energy_index": int(energy_index),
            "stream": None if stream is None else np.asarray(stream, np.uint64),
            "surface": self.surface, "energy_lattice": self.lattice, "energy_electrons": self.electrons,
        }

    def record(self) -> BathRecord:
        return BathRecord(self.lattice, self.electrons, self.surface[:, 0].copy(), self.surface[:, 1].copy())


def bath_batch(pes: Any, n: int, surface: Optional[SurfaceOscillator], friction: Any,
               electron_temperature: Optional[float], seed: int, energy_index: int,
               stream: Optional[np.ndarray]) -> Optional[_Batch]:
    """The bath of a batch of ``n`` trajectories, or None for the frozen surface."""
    plan = bath_plan(pes, surface, friction, electron_temperature)
    if plan is None:
        return None
    if stream is not None and len(stream) != n:
        raise ValueError(f"stream must hold one index per trajectory ({n}), not {len(stream)}")
    for value, name in ((seed, "seed"), (energy_index, "energy_index")):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
            raise ValueError(f"{name} must be an int of at least 0, not {value!r}")
    return _Batch(pes, plan, n, seed, energy_index, stream)


def ensemble_bath(pes: Any, surface: Optional[SurfaceOscillator], friction: Any,
                  electron_temperature: Optional[float]) -> Optional[Dict[str, Any]]:
    """The bath of an ensemble, checked, as the keywords its chunks pass on (None: the
    frozen surface); plain values, so that a task pickles small."""
    if bath_plan(pes, surface, friction, electron_temperature) is None:
        return None
    return {"surface": surface, "friction": bool(friction), "electron_temperature": electron_temperature}


def chunk_keywords(task: Dict[str, Any]) -> Dict[str, Any]:
    """The bath keywords of :func:`run_trajectories` for the chunk ``task``: the ensemble's
    bath with the streams of trajectories ``first .. first + count - 1`` of its energy."""
    bath = task.get("bath")
    if bath is None:
        return {}
    first, count = task["first"], task["count"]
    return dict(bath, seed=task["seed"], energy_index=task["energy_index"],
                stream=np.arange(first, first + count, dtype=np.uint64))


# ---- densities from electronic-structure files, and the example's model ---------------------------


def _top_of_slab(z: np.ndarray, c: float) -> Tuple[float, float]:
    """The height of the slab's top atom and the vacuum gap above it (angstrom): the top
    is the atom below the widest gap between the atoms' heights in the period c."""
    h = np.sort(np.mod(z, c))
    gaps = np.diff(np.concatenate([h, [h[0] + c]]))
    k = int(np.argmax(gaps))
    return float(h[k]), float(gaps[k])


def density_from_file(path: str, cell: np.ndarray, below: float = 2.0) -> Tuple[np.ndarray, np.ndarray, str]:
    """The electron density of a Gaussian cube file (electrons per bohr^3) or a VASP CHGCAR
    (read through ASE) on the grid of ``Friction/density.dat``: heights ``z`` above the
    slab's top atom, from ``below`` angstrom under it (or the slab's bottom) to the middle
    of the vacuum, and the lattice fractions measured from the top atom (the dataset's
    origin is a top site).  The file's cell must have the dataset's two lattice vectors
    ``cell`` (angstrom) and its third vector along the normal.

    Returns
    -------
    tuple
        ``z`` (nz,), ``density`` (nz, n2, n1) in electrons per cubic angstrom, and the
        kind of file read.
    """
    try:
        from ase.calculators.vasp import VaspChargeDensity
        from ase.io.cube import read_cube
    except ImportError as exc:  # pragma: no cover - ase is an optional dependency
        raise ValueError("reading a cube file or a CHGCAR needs ASE: pip install 'libvantor[ase]'") from exc
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file")
    is_cube = path.lower().endswith((".cube", ".cub"))
    try:
        if is_cube:
            with open(path) as text:
                cube = read_cube(text)
            atoms, data = cube["atoms"], np.asarray(cube["data"], float) / _BOHR**3
            origin = np.asarray(cube["origin"], float)
            kind = "Gaussian cube file"
        else:
            chg = VaspChargeDensity(path)
            if not chg.chg:
                raise ValueError("no charge density in it")
            atoms, data = chg.atoms[-1], np.asarray(chg.chg[-1], float)
            origin = np.zeros(3)
            kind = "VASP CHGCAR"
    except (ValueError, IndexError, KeyError, OSError, StopIteration) as exc:
        raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected a Gaussian cube file (.cube) or a "
                               f"VASP CHGCAR with a charge density ({type(exc).__name__}: {exc})") from None
    file_cell = np.asarray(atoms.get_cell(), float)
    if data.ndim != 3 or min(data.shape) < 1 or data.shape[2] < 2:
        raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected a 3-D density grid, not {data.shape}")
    if data.size > DENSITY_POINTS_LIMIT:
        raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected at most {DENSITY_POINTS_LIMIT:,} "
                               f"grid points, not {data.size:,}")
    for k, name in ((0, "a1"), (1, "a2")):
        if not np.allclose(file_cell[k, :2], cell[k], atol=1e-3) or abs(file_cell[k, 2]) > 1e-3:
            raise ValueError(f"{path}: the cell vector {name} = ({', '.join(f'{v:.6g}' for v in file_cell[k])}) "
                             f"angstrom of the file is not the dataset's {name} = "
                             f"({cell[k][0]:.6g}, {cell[k][1]:.6g}, 0) angstrom")
    if abs(file_cell[2, 0]) > 1e-3 or abs(file_cell[2, 1]) > 1e-3 or not file_cell[2, 2] > 0.0:
        raise ValueError(f"{path}: the third cell vector ({', '.join(f'{v:.6g}' for v in file_cell[2])}) angstrom "
                         f"of the file is not along the surface normal")
    if len(atoms) == 0:
        raise ValueError(f"{path}: the file holds no atoms: the slab's top is not known")
    n1, n2, n3 = data.shape
    c = float(file_cell[2, 2])
    pos = atoms.get_positions()
    top, gap = _top_of_slab(pos[:, 2], c)
    atom = pos[int(np.argmin(np.abs(np.mod(pos[:, 2] - top + 0.5 * c, c) - 0.5 * c)))]
    # Heights of the planes above the top atom, over one period ending in the middle of the vacuum.
    dz = c / n3
    h = np.mod(origin[2] + np.arange(n3) * dz - top + (c - 0.5 * gap), c) - (c - 0.5 * gap)
    order = np.argsort(h, kind="stable")
    keep = order[h[order] >= -below]
    grid = data[:, :, keep]
    # The lateral origin at the top atom: a periodic (Fourier) shift of the grid by the
    # lattice fractions of the file's origin relative to the atom.
    inv = np.linalg.inv(file_cell[:2, :2].T)
    d = inv @ (atom[:2] - origin[:2])  # the new grid's point i lies at the file's index i + d n
    fx = np.fft.fftfreq(n1)[:, None, None]
    fy = np.fft.fftfreq(n2)[None, :, None]
    phase = np.exp(2j * np.pi * (fx * d[0] * n1 + fy * d[1] * n2))
    shifted = np.fft.ifft2(np.fft.fft2(grid, axes=(0, 1)) * phase, axes=(0, 1)).real
    return h[keep], np.ascontiguousarray(np.maximum(shifted, 0.0).transpose(2, 1, 0)), kind


def read_eta_table(path: str) -> Tuple[np.ndarray, np.ndarray]:
    """A table of eta(r_s): two columns, r_s (bohr, ascending) and eta (atomic units of
    mass per time); ``#`` starts a comment.  Refusals name the file and the line."""
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file")
    rows: List[Tuple[float, float]] = []
    with open(path, encoding="utf-8", errors="replace") as fh:
        for number, line in enumerate(fh, 1):
            words = line.split("#", 1)[0].replace(",", " ").split()
            if not words:
                continue
            try:
                if len(words) != 2:
                    raise ValueError
                r, e = float(words[0]), float(words[1])
            except ValueError:
                raise _libvantor._libvantor_error(f"Input error in file {path}, line {number}: expected two numbers, r_s "
                                       f"(bohr) and eta (atomic units)") from None
            if not (math.isfinite(r) and math.isfinite(e) and r > 0.0 and e >= 0.0) or (rows and r <= rows[-1][0]):
                raise _libvantor._libvantor_error(f"Input error in file {path}, line {number}: expected r_s positive and above "
                                       f"the row before, eta finite and at least 0")
            rows.append((r, e))
            if len(rows) > ETA_ROWS_LIMIT:
                raise _libvantor._libvantor_error(f"Input error in file {path}, line {number}: expected at most "
                                       f"{ETA_ROWS_LIMIT:,} rows")
    if len(rows) < 2:
        raise _libvantor._libvantor_error(f"Input error in file {path}, line 0: expected at least two rows of r_s and eta")
    table = np.array(rows)
    return table[:, 0].copy(), table[:, 1].copy()


def add_friction(dataset: str, density: str, eta: str, force: bool = False) -> FrictionData:
    """Adds the ``Friction/`` files to ``dataset``: the density of a cube file or CHGCAR
    (:func:`density_from_file`) and the table of eta(r_s) of a two-column file
    (:func:`read_eta_table`).  Only ``Friction/`` is written (temporary names, then renamed);
    friction files that exist are replaced only with ``force``.

    Parameters
    ----------
    dataset : str
        The molecule-surface dataset folder.
    density, eta : str
        The density file and the table.
    force : bool, optional
        Replace friction files that exist.

    Returns
    -------
    FrictionData
        What was written.
    """
    from .pes import MoleculeSurfacePES

    pes = MoleculeSurfacePES(dataset)
    if not force and any(os.path.exists(os.path.join(dataset, FRICTION_FOLDER, n)) for n in (DENSITY_FILE, ETA_FILE)):
        raise FileExistsError(f"{os.path.join(dataset, FRICTION_FOLDER)} holds friction files already "
                              f"(use --force to replace them)")
    cell = np.asarray(pes.with_options(length="angstrom").cell, float)[:2, :2]
    rs, table = read_eta_table(eta)
    z, rho, kind = density_from_file(density, cell)
    data = FrictionData(z=z, density=rho, rs=rs, eta=table)
    write_friction(dataset, data, force=force, note=f"from the {kind} {os.path.basename(density)}")
    return data


def model_friction(n: int = 12, heights: Tuple[float, float, int] = (-1.0, 8.0, 91)) -> FrictionData:
    """The example's friction data: a density that decays into the vacuum and is corrugated
    across the cell, rho = 0.08 (1 + 0.15 (cos 2 pi u + cos 2 pi v)) / (1 + exp(1.5 (Z - 1.2)))
    electrons per cubic angstrom (u, v the lattice fractions from a top site, Z in angstrom),
    and the model table eta(r_s) = 0.6 exp(-(r_s - 1.5) / 1.2) atomic units for r_s of 1 to
    12 bohr, of the size of hydrogen's atom-in-jellium coefficients.  The lattice
    fractions make the model fit any cell."""
    z = np.linspace(heights[0], heights[1], heights[2])
    u = np.arange(n) / n
    corrugation = 1.0 + 0.15 * (np.cos(2 * np.pi * u)[None, :] + np.cos(2 * np.pi * u)[:, None])
    profile = 0.08 / (1.0 + np.exp(1.5 * (z - 1.2)))
    density = profile[:, None, None] * corrugation[None, :, :]
    rs = np.arange(1.0, 12.0001, 0.25)
    return FrictionData(z=z, density=density, rs=rs, eta=0.6 * np.exp(-(rs - 1.5) / 1.2))


def describe_bath(bath: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """The bath of an ensemble (:func:`ensemble_bath`) as plain JSON values, for its
    result: ``surface_oscillator`` (mass u, hbar w meV along x, y, z, T_s K, gamma 1/fs,
    or None), ``friction`` and ``electron_temperature`` (K, or None); None for the
    frozen surface."""
    if bath is None:
        return None
    oscillator = None
    t_e = bath["electron_temperature"]
    if bath["surface"] is not None:
        mass, omega, t_s, gamma = bath["surface"].resolved()
        oscillator = {"mass": mass, "frequencies_meV": [w * HBAR * 1e3 for w in omega], "temperature": t_s,
                      "friction": gamma}
        if bath["friction"] and t_e is None:
            t_e = t_s
    return {"surface_oscillator": oscillator, "friction": bool(bath["friction"]),
            "electron_temperature": float(t_e) if bath["friction"] else None}
