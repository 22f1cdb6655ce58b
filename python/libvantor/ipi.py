"""libvantor with i-PI (PyPI package ``ipi``, 3.x; the optional extra ``pip install libvantor[ipi]``).

Three ways in:

* ``VantorPES``: a PES of i-PI's Python driver framework.  i-PI loads it as a custom PES
  from the file that ``python -m libvantor.ipi --path`` prints::

      i-pi-py_driver -u -a NAME -m custom -P "$(python -m libvantor.ipi --path)" -o DATASET[,threads=N]

  or, inside i-PI, ``<ffdirect><pes>custom</pes><pes_path>FILE</pes_path>
  <parameters>{dataset: DATASET}</parameters></ffdirect>``.  A batched request of i-PI
  (``<batch_size>`` of the forcefield, e.g. all beads of a ring polymer) is one batch
  evaluation of the library.
* ``serve``: a standalone client of i-PI's socket protocol, batched messages included
  (``libvantor serve --ipi unix:NAME DATASET``); i-PI itself is not needed for it.
* ``write_input``: a ready i-PI input of a molecule above the surface
  (``libvantor ipi-input DATASET -o DIR``).

The i-PI system holds exactly the atoms of the PES: atoms A and B of a molecule (one
atom for an atom-surface PES), in atomic units as i-PI sends them, x along the first
surface lattice vector and z the height above the topmost surface layer.  i-PI's cell
must be a cell of the surface lattice: its first two vectors lattice vectors of the
PES, in the surface plane.  The virial is zero (the surface is fixed).  A geometry
outside the data ends the evaluation with ``libvantor.OutsideDataError`` naming the
coordinate that left the data.
"""

from __future__ import annotations

import math
import os
import socket
import struct
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from ._facts import UNIT_CODES, UNIT_FACTORS
from ._outside import explain_outside
from ._datasetio import has_molecule_data
from .pes import AtomSurfacePES, MoleculeSurfacePES, OutsideDataError

__all__ = ["VantorPES", "CellMismatchError", "serve", "write_input", "driver_path"]

LENGTH_CODES = UNIT_CODES["length"]

# Read by i-PI's loader of custom PES files.
__DRIVER_NAME__ = "libvantor"
__DRIVER_CLASS__ = "VantorPES"

try:  # i-PI's base class of Python driver PES, when i-PI is installed
    from ipi.pes.dummy import Dummy_driver as _DriverBase
except ImportError:  # pragma: no cover - depends on the installation

    class _DriverBase:  # type: ignore[no-redef]
        """Stand-in for i-PI's Dummy_driver: the call interface only."""

        def __init__(self, verbose: bool = False, *args: Any, **kwargs: Any) -> None:
            self.verbose = verbose

        def __call__(self, cell, pos):
            return self.compute(cell, pos)


class CellMismatchError(ValueError):
    """i-PI's cell is not a cell of the surface lattice of the PES."""


def driver_path() -> str:
    """The file to give i-PI as a custom PES (``-P`` of ``i-pi-py_driver``, ``<pes_path>``).

    Its own name (not ``ipi.py``): i-PI registers a custom PES module under the stem of
    its file name, and ``ipi`` would hide i-PI's own package.
    """
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvantor_ipi_pes.py")


def _open(dataset: str, threads: int):
    """The PES of the dataset in i-PI's atomic units: molecule when it has molecule data."""
    path = os.fspath(dataset)
    kind = MoleculeSurfacePES if has_molecule_data(path) else AtomSurfacePES
    return kind(path, length="bohr", energy="hartree", outside="raise", threads=threads)


class _Evaluator:
    """Energies and forces of i-PI structures from one PES (atomic units)."""

    def __init__(self, dataset: str, threads: int = 1) -> None:
        self.pes = _open(dataset, threads)
        self.atoms = 2 if isinstance(self.pes, MoleculeSurfacePES) else 1
        cell = self.pes.cell  # lattice vectors (rows), bohr
        self._lattice = cell
        self._lattice_inverse = np.linalg.inv(cell)
        self._good_cells: List[np.ndarray] = []

    def check_cell(self, h: np.ndarray) -> None:
        """Refuses an i-PI cell (columns: the cell vectors, bohr) that is not a cell of the lattice."""
        h = np.asarray(h, dtype=float).reshape(3, 3)
        for known in self._good_cells:
            if np.array_equal(known, h):
                return
        a = self.pes.lattice_constant
        tolerance = 1e-6 * a
        problem = None
        for k in (0, 1):
            vector = h[:, k]
            if abs(vector[2]) > tolerance:
                problem = f"cell vector {k + 1} leaves the surface plane (z = {vector[2]:.6g} bohr)"
                break
            coefficients = vector[:2] @ self._lattice_inverse
            whole = np.round(coefficients)
            if np.abs(whole @ self._lattice - vector[:2]).max() > tolerance or not whole.any():
                problem = (f"cell vector {k + 1} ({vector[0]:.6g}, {vector[1]:.6g}) bohr is not a lattice "
                           f"vector of the surface")
                break
        if problem is None and abs(np.linalg.det(h[:2, :2])) < tolerance * a:
            problem = "the first two cell vectors are parallel"
        if problem is not None:
            (a1x, a1y), (a2x, a2y) = self._lattice
            raise CellMismatchError(
                f"i-PI's cell does not fit the {self.pes.symmetry} surface of the PES {self.pes.name}: {problem}; "
                f"the lattice vectors are ({a1x:.10g}, {a1y:.10g}, 0) and ({a2x:.10g}, {a2y:.10g}, 0) bohr "
                f"(a cell of a by a, angle {self.pes.skewing_angle:g} degrees, or a supercell of it)"
            )
        self._good_cells.append(h.copy())

    def evaluate(self, cells: Sequence[np.ndarray], positions: Sequence[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
        """Energies (hartree) and forces (hartree/bohr, shape (n, atoms, 3)) of n structures."""
        for h in cells:
            self.check_cell(h)
        xyz = np.asarray(positions, dtype=float)
        n = len(xyz)
        if xyz.size != n * 3 * self.atoms:
            raise ValueError(
                f"the {self.pes._kind} PES {self.pes.name} describes {self.atoms} atom(s), but i-PI sent "
                f"{xyz.size // max(1, 3 * n)}: give the forcefield an <activelist> of the atoms it describes"
            )
        shaped = xyz.reshape((n, 2, 3) if self.atoms == 2 else (n, 3))
        try:
            energy, gradient = self.pes.evaluate(shaped)
        except OutsideDataError as exc:
            index = exc.index if exc.index is not None else 0
            # In angstrom, the unit people read, though i-PI speaks atomic units.
            angstrom = self.pes.with_options(length="angstrom")
            message = explain_outside(angstrom, shaped[index] * UNIT_FACTORS[LENGTH_CODES["angstrom"]][1],
                                      tuple(range(self.atoms)))
            raise OutsideDataError(f"structure {index} of i-PI's request: {message}", index) from None
        return np.asarray(energy, dtype=float), -np.asarray(gradient, dtype=float).reshape(n, self.atoms, 3)


class VantorPES(_DriverBase):
    """A libvantor dataset as a PES of i-PI's Python driver framework.

    ``VantorPES(dataset, threads=1)``: ``dataset`` is the dataset folder (its
    molecule-surface PES when it has molecule data, else its atom-surface PES);
    ``threads`` the worker threads of a batched request (0: every processor).
    Command line: ``i-pi-py_driver -m custom -P FILE -o DATASET,threads=4 [...]`` with
    FILE from ``python -m libvantor.ipi --path``.
    """

    def __init__(self, dataset: Optional[str] = None, threads: int = 1, *args: Any, **kwargs: Any) -> None:
        if dataset is None:
            raise ValueError("VantorPES needs the dataset folder: -o DATASET (or <parameters>{dataset: ...})")
        self.dataset = str(dataset)
        self.threads = threads
        self._evaluator = _Evaluator(self.dataset, threads)
        super().__init__(*args, **kwargs)

    def check_parameters(self) -> None:
        """Nothing beyond what the constructor checked."""

    @property
    def pes(self):
        """The PES object (bohr, hartree)."""
        return self._evaluator.pes

    def compute_structure(self, cell, pos):
        """Energy, forces, virial and extras of one structure."""
        energy, forces = self._evaluator.evaluate([cell], [pos])
        return float(energy[0]), forces[0].reshape(np.shape(pos)), np.zeros((3, 3)), ""

    def compute(self, cell, pos):
        """One structure, or a batched request (lists of cells and positions) in one batch evaluation."""
        if not isinstance(cell, list):
            return self.compute_structure(cell, pos)
        if not isinstance(pos, list) or len(cell) != len(pos):
            raise ValueError("a batched request needs lists of cells and positions of one length")
        energy, forces = self._evaluator.evaluate(cell, pos)
        return [(float(energy[i]), forces[i].reshape(np.shape(pos[i])), np.zeros((3, 3)), "")
                for i in range(len(pos))]


# ---- the socket client ---------------------------------------------------------------------

_HEADER = 12


def _message(text: str) -> bytes:
    return text.upper().ljust(_HEADER).encode()


class ServeError(Exception):
    """The client stops: a bad address, a lost connection, a geometry outside the data."""


class _Connection:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def read(self, count: int) -> bytes:
        data = bytearray()
        while len(data) < count:
            part = self.sock.recv(count - len(data))
            if not part:
                raise ServeError("i-PI closed the connection")
            data += part
        return bytes(data)

    def header(self) -> bytes:
        return self.read(_HEADER)

    def int32(self) -> int:
        return struct.unpack("<i", self.read(4))[0]

    def doubles(self, count: int) -> np.ndarray:
        return np.frombuffer(self.read(8 * count), dtype="<f8").astype(float)

    def send(self, *parts: bytes) -> None:
        self.sock.sendall(b"".join(parts))


def _connect(address: str, sockets_prefix: str, wait: float) -> socket.socket:
    """Connects where the address says: unix:NAME (a unix socket sockets_prefix + NAME) or HOST:PORT."""
    if address.startswith("unix:"):
        name = address[len("unix:"):]
        if not name:
            raise ServeError("the address unix:NAME needs a name")
        target: Any = name if name.startswith("/") else sockets_prefix + name
        family = socket.AF_UNIX
        shown = f"the unix socket {target}"
    else:
        host, sep, port = address.rpartition(":")
        if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise ServeError(f"the address {address!r} is neither unix:NAME nor HOST:PORT")
        target = (host.strip("[]"), int(port))
        family = socket.AF_INET6 if ":" in target[0] else socket.AF_INET
        shown = f"{host}:{port}"
    deadline = time.monotonic() + max(0.0, wait)
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.connect(target)
        except OSError as exc:
            sock.close()
            if time.monotonic() >= deadline:
                raise ServeError(f"cannot connect to {shown}: {exc.strerror or exc}") from None
            time.sleep(0.05)
            continue
        if family != socket.AF_UNIX:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


def _batch_size(init: str) -> int:
    """The batch size i-PI announces in the INIT string ("..., batch_size:N")."""
    size = 1
    for token in init.split(","):
        key, sep, value = token.partition(":")
        if sep and key.strip() == "batch_size":
            try:
                size = int(value.strip())
            except ValueError:
                raise ServeError(f"i-PI sent the batch size {value.strip()!r}") from None
    if size < 1:
        raise ServeError(f"i-PI sent the batch size {size}")
    return size


def serve(address: str, dataset: str, threads: int = 1, *, sockets_prefix: str = "/tmp/ipi_",
          wait: float = 30.0) -> Tuple[int, int]:
    """Evaluates the requests of an i-PI server until it says EXIT.

    Returns the numbers of structures and of requests (a batched request holds
    several structures).

    ``address``: ``unix:NAME`` (i-PI's unix socket ``sockets_prefix + NAME``; a NAME
    starting with ``/`` is the socket's full path) or ``HOST:PORT``.  Connecting is
    retried for ``wait`` seconds (i-PI may still be starting).  Raises ``ServeError``
    (a lost connection, a protocol fault), ``OutsideDataError`` or
    ``CellMismatchError``; the socket is closed in every case, so that i-PI sees the
    client go (and stops, with ``exit_on_disconnect``).
    """
    evaluator = _Evaluator(dataset, threads)
    sock = _connect(address, sockets_prefix, wait)
    link = _Connection(sock)
    initialised = False
    have_data = False
    batch = 1
    results: Tuple[np.ndarray, np.ndarray] = (np.zeros(0), np.zeros(0))
    natoms = 0
    done = requests = 0
    try:
        while True:
            header = link.header()
            if header == _message("STATUS"):
                link.send(_message("NEEDINIT" if not initialised else "HAVEDATA" if have_data else "READY"))
            elif header == _message("INIT"):
                link.int32()  # the replica index: the PES keeps no state per replica
                text = link.read(link.int32()).decode("utf-8", errors="replace")
                batch = _batch_size(text)
                initialised = True
            elif header == _message("POSDATA"):
                if not initialised:
                    raise ServeError("i-PI sent positions before INIT")
                if batch > 1:  # one atom count, batch (h, ih) pairs, then batch position blocks
                    natoms = link.int32()
                    cellbuf = link.doubles(18 * batch).reshape(batch, 18)
                    cells = [row[:9].reshape(3, 3) for row in cellbuf]
                    positions = link.doubles(batch * 3 * natoms).reshape(batch, natoms, 3)
                else:
                    cells = [link.doubles(9).reshape(3, 3)]
                    link.doubles(9)  # the inverse cell
                    natoms = link.int32()
                    positions = link.doubles(3 * natoms).reshape(1, natoms, 3)
                if natoms != evaluator.atoms:
                    raise ServeError(
                        f"the {evaluator.pes._kind} PES describes {evaluator.atoms} atom(s), but i-PI sent "
                        f"{natoms}: give the forcefield an <activelist> of the atoms it describes")
                results = evaluator.evaluate(cells, list(positions))
                have_data = True
            elif header == _message("GETFORCE"):
                if not have_data:
                    raise ServeError("i-PI asked for forces before sending positions")
                energy, forces = results
                count = len(energy)
                nat = struct.pack("<i", natoms)
                virial = np.zeros((count, 3, 3))
                extras = struct.pack("<i", 0) * count  # no extra strings
                # One layout for both: the energies, the atom count, the forces, the
                # virials, then one length-prefixed extra string per structure.
                link.send(_message("FORCEREADY"), energy.astype("<f8").tobytes(), nat,
                          forces.astype("<f8").tobytes(), virial.astype("<f8").tobytes(), extras)
                done += count
                requests += 1
                have_data = False
            elif header == _message("EXIT"):
                return done, requests
            else:
                raise ServeError(f"i-PI sent the unknown message {header!r}")
    finally:
        _close_gracefully(sock)


def _close_gracefully(sock: socket.socket, linger: float = 10.0) -> None:
    """Closes the connection so that i-PI reads an end of file, never a reset.

    Closing a socket with unread bytes (i-PI sends its next messages ahead) resets the
    connection, which i-PI's reader does not take for a disconnect; so the client says
    it is done writing, reads what is left until i-PI closes its end, then closes.
    """
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(linger)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


# ---- an i-PI input -------------------------------------------------------------------------



def _equilibrium_bond(pes: MoleculeSurfacePES, centre: np.ndarray) -> float:
    """The bond length of least energy of a flat molecule at centre (angstrom), by a scan and a parabola."""
    low, high = pes.r_range
    r = np.linspace(low, high, 2001)[1:-1]
    xyz = np.zeros((len(r), 2, 3))
    xyz[:, 0] = centre - np.outer(0.5 * r, [1.0, 0.0, 0.0])
    xyz[:, 1] = centre + np.outer(0.5 * r, [1.0, 0.0, 0.0])
    energy, _ = pes.evaluate(xyz, outside="nan")
    if np.isnan(energy).all():
        raise ValueError(f"the PES {pes.name} has no data at the starting height {centre[2]:.6g} angstrom")
    k = int(np.nanargmin(energy))
    if 0 < k < len(r) - 1 and not np.isnan(energy[k - 1 : k + 2]).any():
        e0, e1, e2 = energy[k - 1 : k + 2]
        curvature = e0 - 2 * e1 + e2
        if curvature > 0:
            return float(r[k] + 0.5 * (e0 - e2) / curvature * (r[1] - r[0]))
    return float(r[k])


def write_input(
    dataset: str,
    directory: str,
    *,
    address: Optional[str] = None,
    beads: int = 1,
    ensemble: str = "nve",
    temperature: float = 300.0,
    ei: float = 0.1,
    steps: int = 1000,
    dt: float = 0.1,
    batch_size: Optional[int] = None,
    element: str = "H",
    seed: int = 31415,
) -> Tuple[str, str]:
    """Writes ``directory/input.xml`` and ``directory/init.xyz``: a molecule (or an atom) above the surface.

    The molecule starts flat at its bond length of least energy, centred above the
    lattice point (0.3, 0.2) of the cell at the top of the switch region (an atom at
    four fifths of the height range of its data), moving towards the surface with the
    kinetic energy ``ei`` (eV) for ``nve`` (the beads of a ring polymer also with
    thermal velocities of its internal modes at ``temperature``, drawn with ``seed``);
    ``nvt`` starts from thermal velocities with a PILE-L thermostat.  ``beads`` > 1 is a ring-polymer (PIMD) run whose beads
    are evaluated in batches of ``batch_size`` (default: all beads).  i-PI talks to
    the client over the unix socket ``address`` (default: the dataset's folder name).
    Returns the two paths.
    """
    if ensemble not in ("nve", "nvt"):
        raise ValueError(f"ensemble must be 'nve' or 'nvt', not {ensemble!r}")
    for name, value in (("beads", beads), ("steps", steps)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError(f"{name} must be a positive whole number, not {value!r}")
    batch = beads if batch_size is None else batch_size
    if isinstance(batch, bool) or not isinstance(batch, (int, np.integer)) or batch < 1:
        raise ValueError(f"the batch size must be a positive whole number, not {batch!r}")
    for name, value, least in (("temperature", temperature, 0.0), ("ei", ei, 0.0), ("dt", dt, 0.0)):
        if not (isinstance(value, (int, float)) and math.isfinite(value) and value >= least):
            raise ValueError(f"{name} must be a finite number of at least {least:g}, not {value!r}")
    if dt == 0.0:
        raise ValueError("dt must be positive")
    if ensemble == "nvt" and temperature == 0.0:
        raise ValueError("an nvt run needs a positive temperature")
    if beads > 1 and temperature == 0.0:
        raise ValueError("a ring polymer (beads > 1) needs a positive temperature")

    path = os.path.abspath(os.fspath(dataset))
    kind = MoleculeSurfacePES if has_molecule_data(path) else AtomSurfacePES
    pes = kind(path)  # angstrom, eV
    name = address if address is not None else os.path.basename(os.path.normpath(path))
    if not name or "/" in name or any(c.isspace() for c in name):
        raise ValueError(f"the socket address must be a plain name without blanks or '/', not {name!r}")

    from ipi.utils.units import Constants, Elements, unit_to_internal  # i-PI's masses and units

    mass = Elements.mass(element)
    if not mass:
        raise ValueError(f"i-PI knows no mass for the element {element!r}")
    a1, a2 = pes.cell
    lateral = 0.3 * a1 + 0.2 * a2
    if kind is MoleculeSurfacePES:
        height = pes.switch_range[1]
        centre = np.array([lateral[0], lateral[1], height])
        bond = _equilibrium_bond(pes, centre)
        positions = np.array([centre - [0.5 * bond, 0, 0], centre + [0.5 * bond, 0, 0]])
        top = max(height, pes.z_range[1])
    else:
        low, high = pes.z_range
        if not math.isfinite(high):
            high = low + 2.0 * pes.lattice_constant
        height = low + 0.8 * (high - low)
        positions = np.array([[lateral[0], lateral[1], height]])
        top = high
    count = len(positions)
    c = max(30.0, 3.0 * top)  # the third cell vector: vacuum (positions are not wrapped)

    os.makedirs(directory, exist_ok=True)
    xyz_path = os.path.join(directory, "init.xyz")
    angle = pes.skewing_angle
    with open(xyz_path, "w", encoding="ascii") as out:
        out.write(f"{count}\n")
        out.write(f"# CELL(abcABC): {float(pes.lattice_constant)!r} {float(pes.lattice_constant)!r} {float(c)!r} 90.0 90.0 {float(angle)!r} "
                  f"positions{{angstrom}} cell{{angstrom}}\n")
        for x, y, z in positions:
            out.write(f"{element} {float(x)!r} {float(y)!r} {float(z)!r}\n")

    if ensemble == "nve":
        # The centroid of every atom moves down with the speed of the incidence
        # energy (a.u.).  One velocity set per bead: a ring polymer also gets the
        # thermal velocities of its internal modes (each bead at beads * T, less
        # their mean, so the centroid keeps exactly the incidence speed).
        speed = math.sqrt(2.0 * unit_to_internal("energy", "electronvolt", ei) / (count * mass))
        v = np.zeros((beads, count, 3))
        v[..., 2] = -speed
        if beads > 1:
            kt = Constants.kb * unit_to_internal("temperature", "kelvin", temperature)
            spread = np.random.default_rng(seed).normal(0.0, math.sqrt(beads * kt / mass), v.shape)
            v += spread - spread.mean(axis=0)
        velocities = "\n".join(
            f"      <velocities mode='manual' bead='{k}' units='atomic_unit'> "
            f"[ {', '.join(repr(float(c)) for c in v[k].ravel())} ] </velocities>"
            for k in range(beads))
        dynamics = (f"      <dynamics mode='nve'>\n"
                    f"        <timestep units='femtosecond'> {dt!r} </timestep>\n"
                    f"      </dynamics>")
    else:
        velocities = f"      <velocities mode='thermal' units='kelvin'> {temperature!r} </velocities>"
        dynamics = (f"      <dynamics mode='nvt'>\n"
                    f"        <timestep units='femtosecond'> {dt!r} </timestep>\n"
                    f"        <thermostat mode='pile_l'>\n"
                    f"          <tau units='femtosecond'> 100.0 </tau>\n"
                    f"        </thermostat>\n"
                    f"      </dynamics>")
    batch_line = f"    <batch_size> {batch} </batch_size>\n" if batch > 1 else ""
    comment_path = path.replace("--", "- -")  # a comment may not hold "--"
    xml = f"""<simulation verbosity='low'>
  <!-- written by libvantor ipi-input for the dataset {comment_path} -->
  <!-- run i-pi input.xml in this folder, and beside it the client: libvantor serve, ipi address unix:{name} -->
  <output prefix='simulation'>
    <properties stride='1' filename='out'> [ step, time{{femtosecond}}, conserved{{electronvolt}}, temperature{{kelvin}}, kinetic_md{{electronvolt}}, potential{{electronvolt}} ] </properties>
    <trajectory stride='1' filename='pos' format='xyz'> positions{{angstrom}} </trajectory>
    <checkpoint stride='{steps}'/>
  </output>
  <total_steps> {steps} </total_steps>
  <prng>
    <seed> {seed} </seed>
  </prng>
  <!-- pbc false: wrapping atoms into the cell would split the molecule; the PES is periodic itself -->
  <ffsocket name='libvantor' mode='unix' pbc='false'>
    <address> {name} </address>
    <!-- stop when the client stops (for example at a geometry outside the data) instead of waiting -->
    <exit_on_disconnect> true </exit_on_disconnect>
{batch_line}  </ffsocket>
  <system>
    <initialize nbeads='{beads}'>
      <file mode='xyz'> init.xyz </file>
{velocities}
    </initialize>
    <forces>
      <force forcefield='libvantor'/>
    </forces>
    <motion mode='dynamics'>
      <!-- the surface pulls on the molecule: its centre of mass must be free to move -->
      <fixcom> false </fixcom>
{dynamics}
    </motion>
    <ensemble>
      <temperature units='kelvin'> {temperature!r} </temperature>
    </ensemble>
  </system>
</simulation>
"""
    xml_path = os.path.join(directory, "input.xml")
    with open(xml_path, "w", encoding="utf-8") as out:
        out.write(xml)
    return xml_path, xyz_path


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python -m libvantor.ipi --path``: prints the file to give i-PI as a custom PES."""
    args = list(sys.argv[1:] if argv is None else argv)
    if args == ["--path"]:
        print(driver_path())
        return 0
    sys.stderr.write("usage: python -m libvantor.ipi --path\n"
                     "  prints the file to pass to i-PI as a custom PES (i-pi-py_driver -m custom -P FILE)\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
