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
  (``libvantor serve --ipi unix:NAME DATASET``, or ``--ipi INPUT.xml``: the address of
  that i-PI input); i-PI itself is not needed for it.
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
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from ._cli_ipi_input import MAX_BEADS, MAX_EI, MAX_SEED, MAX_STEPS, MAX_TEMPERATURE
from ._cli_serve import MAX_BATCH, MAX_INIT_TEXT, MAX_READ_TIMEOUT, READ_TIMEOUT
from ._facts import UNIT_CODES, UNIT_FACTORS
from ._outside import explain_outside
from ._datasetio import has_molecule_data
from .pes import AtomSurfacePES, MoleculeSurfacePES, OutsideDataError

__all__ = ["VantorPES", "CellMismatchError", "ServeError", "serve", "write_input", "default_address",
           "input_address", "wait_for_socket", "driver_path"]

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


_GOOD_CELLS_KEPT = 16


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
        if not np.isfinite(h).all():
            raise CellMismatchError(f"i-PI's cell is not finite: its vectors (columns, bohr) are "
                                    f"{np.array2string(h, separator=', ')}")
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
        # A few cells in memory (a run has one, or one per system); a server that sends a
        # new supercell every time cannot grow the list.
        if len(self._good_cells) >= _GOOD_CELLS_KEPT:
            del self._good_cells[0]
        self._good_cells.append(h.copy())

    def evaluate(self, cells: Sequence[np.ndarray], positions: Sequence[np.ndarray],
                 first_bead: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
        """Energies (hartree) and forces (hartree/bohr, shape (n, atoms, 3)) of n structures.

        ``first_bead``: the replica index i-PI sent with the request (the bead of its
        first structure; i-PI batches consecutive beads of a ring polymer), so that a
        structure outside the data is named by its bead too.
        """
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
            bead = "" if first_bead is None else f"bead {first_bead + index}, "
            raise OutsideDataError(f"{bead}structure {index} of i-PI's request: {message}", index) from None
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
    """Reads whole messages: a header waits for the server, the rest of the message must
    follow within ``timeout`` seconds of its first byte."""

    def __init__(self, sock: socket.socket, timeout: float = READ_TIMEOUT) -> None:
        self.sock = sock
        self.timeout = timeout
        self.deadline = math.inf
        self.kind = b""

    def read(self, count: int, data: Optional[bytearray] = None) -> bytes:
        """count bytes; data (when given) collects them as they come."""
        data = bytearray() if data is None else data
        end = len(data) + count
        while len(data) < end:
            left = self.deadline - time.monotonic()
            part = b""
            try:
                if left <= 0:
                    raise socket.timeout
                self.sock.settimeout(None if math.isinf(left) else left)
                part = self.sock.recv(min(end - len(data), 1 << 20))
            except socket.timeout:
                kind = bytes(self.kind or data).decode(errors="replace").strip()
                raise ServeError(f"i-PI sent no more of its {kind} message for {self.timeout:g} s "
                                 f"(the read timeout): the server stalls") from None
            if not part:
                raise ServeError("i-PI closed the connection")
            data += part
        return bytes(data[end - count:])

    def header(self) -> bytes:
        self.deadline = math.inf  # the next message may take the server as long as it needs
        self.kind = b""
        data = bytearray(self.read(1))
        self.deadline = time.monotonic() + self.timeout
        self.read(_HEADER - 1, data)
        self.kind = bytes(data)
        return self.kind

    def int32(self) -> int:
        return struct.unpack("<i", self.read(4))[0]

    def doubles(self, count: int) -> np.ndarray:
        return np.frombuffer(self.read(8 * count), dtype="<f8").astype(float)

    def send(self, *parts: bytes) -> None:
        self.sock.settimeout(self.timeout)  # a server that reads none of the reply must not hang the client
        try:
            self.sock.sendall(b"".join(parts))
        except socket.timeout:
            raise ServeError(f"i-PI read none of the reply for {self.timeout:g} s (the read timeout): "
                             f"the server stalls") from None


def _connect(address: str, sockets_prefix: str, wait: float,
             on_wait: Optional[Callable[[str, float], None]] = None) -> socket.socket:
    """Connects where the address says: unix:NAME (a unix socket sockets_prefix + NAME) or HOST:PORT.

    While the server is not there yet it retries for ``wait`` seconds, and calls
    ``on_wait(where, wait)`` once, at the first failed attempt.
    """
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
    told = False
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.connect(target)
        except OSError as exc:
            sock.close()
            if time.monotonic() >= deadline:
                raise ServeError(f"cannot connect to {shown}: {exc.strerror or exc}") from None
            if not told and on_wait is not None:
                on_wait(shown, wait)
            told = True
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
    if not 1 <= size <= MAX_BATCH:
        raise ServeError(f"i-PI sent the batch size {size}; this client takes 1 to {MAX_BATCH} structures "
                         f"per request")
    return size


def serve(address: str, dataset: str, threads: int = 1, *, sockets_prefix: str = "/tmp/ipi_",
          wait: float = 30.0, read_timeout: float = READ_TIMEOUT,
          on_wait: Optional[Callable[[str, float], None]] = None) -> Tuple[int, int]:
    """Evaluates the requests of an i-PI server until it says EXIT.

    Returns the numbers of structures and of requests (a batched request holds
    several structures).

    ``address``: ``unix:NAME`` (i-PI's unix socket ``sockets_prefix + NAME``; a NAME
    starting with ``/`` is the socket's full path), ``HOST:PORT``, or an i-PI input file
    (the address of its ``<ffsocket>``, see :func:`input_address`).  Connecting is
    retried for ``wait`` seconds (i-PI may still be starting); ``on_wait(where, wait)``
    is called once when the first attempt fails.  A message must arrive whole within
    ``read_timeout`` seconds of its first byte; a server may announce at most
    ``MAX_BATCH`` structures per request, and must send the atoms of the PES (checked
    as soon as the count arrives).  Raises ``ServeError`` (a lost connection, a
    protocol fault, a stalled message), ``OutsideDataError`` (naming the bead: i-PI
    sends its replica index with every request) or ``CellMismatchError``; the socket is
    closed in every case, so that i-PI sees the client go (and stops, with
    ``exit_on_disconnect``).
    """
    if not 0 < read_timeout <= MAX_READ_TIMEOUT:
        raise ValueError(f"read_timeout must be a positive number of seconds up to {MAX_READ_TIMEOUT:g}, "
                         f"not {read_timeout!r}")
    if os.path.isfile(address):
        address, sockets_prefix = input_address(address)
    evaluator = _Evaluator(dataset, threads)
    sock = _connect(address, sockets_prefix, wait, on_wait)
    link = _Connection(sock, read_timeout)
    initialised = False
    have_data = False
    batch = 1
    replica = 0
    results: Tuple[np.ndarray, np.ndarray] = (np.zeros(0), np.zeros(0))
    done = requests = 0

    def check_atoms(natoms: int) -> None:
        # Before a single position is read: a wrong count must not size the reads.
        if natoms != evaluator.atoms:
            raise ServeError(
                f"the {evaluator.pes._kind} PES describes {evaluator.atoms} atom(s), but i-PI sent "
                f"{natoms}: give the forcefield an <activelist> of the atoms it describes")

    try:
        while True:
            header = link.header()
            if header == _message("STATUS"):
                # NEEDINIT after every result: i-PI then sends the replica index (the
                # bead) of each request, which names a bead that leaves the data.
                link.send(_message("NEEDINIT" if not initialised else "HAVEDATA" if have_data else "READY"))
            elif header == _message("INIT"):
                replica = link.int32()
                length = link.int32()
                if not 0 <= length <= MAX_INIT_TEXT:
                    raise ServeError(f"i-PI sent an INIT string of {length} bytes; this client takes 0 to "
                                     f"{MAX_INIT_TEXT}")
                text = link.read(length).decode("utf-8", errors="replace")
                batch = _batch_size(text)
                initialised = True
            elif header == _message("POSDATA"):
                if not initialised:
                    raise ServeError("i-PI sent positions before INIT")
                if batch > 1:  # one atom count, batch (h, ih) pairs, then batch position blocks
                    natoms = link.int32()
                    check_atoms(natoms)
                    cellbuf = link.doubles(18 * batch).reshape(batch, 18)
                    cells = [row[:9].reshape(3, 3) for row in cellbuf]
                    positions = link.doubles(batch * 3 * natoms).reshape(batch, natoms, 3)
                else:
                    cells = [link.doubles(9).reshape(3, 3)]
                    link.doubles(9)  # the inverse cell
                    natoms = link.int32()
                    check_atoms(natoms)
                    positions = link.doubles(3 * natoms).reshape(1, natoms, 3)
                results = evaluator.evaluate(cells, list(positions), first_bead=replica)
                have_data = True
            elif header == _message("GETFORCE"):
                if not have_data:
                    raise ServeError("i-PI asked for forces before sending positions")
                energy, forces = results
                count = len(energy)
                nat = struct.pack("<i", evaluator.atoms)
                virial = np.zeros((count, 3, 3))
                extras = struct.pack("<i", 0) * count  # no extra strings
                # One layout for both: the energies, the atom count, the forces, the
                # virials, then one length-prefixed extra string per structure.
                link.send(_message("FORCEREADY"), energy.astype("<f8").tobytes(), nat,
                          forces.astype("<f8").tobytes(), virial.astype("<f8").tobytes(), extras)
                done += count
                requests += 1
                have_data = False
                initialised = False
            elif header == _message("EXIT"):
                return done, requests
            else:
                raise ServeError(f"i-PI sent the unknown message {header!r}")
    finally:
        _close_gracefully(sock)


def input_address(path: str) -> Tuple[str, str]:
    """The address of the ``<ffsocket>`` of the i-PI input file ``path`` and i-PI's prefix
    of unix sockets: (``unix:NAME`` or ``HOST:PORT``, prefix)."""
    import xml.etree.ElementTree as ET

    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as exc:
        raise ServeError(f"{path}: not an i-PI input ({exc})") from None
    found = root.findall(".//ffsocket")
    if len(found) != 1:
        raise ServeError(f"{path}: the i-PI input has {len(found)} <ffsocket> forcefields; "
                         f"give the address (unix:NAME or HOST:PORT) instead")
    (ff,) = found
    prefix = root.get("sockets_prefix", "/tmp/ipi_")
    name = (ff.findtext("address") or "localhost").strip()
    mode = ff.get("mode", "inet").strip()
    if mode == "unix":
        return f"unix:{name}", prefix
    if mode == "inet":
        return f"{name}:{(ff.findtext('port') or '65535').strip()}", prefix
    raise ServeError(f"{path}: the <ffsocket> mode {mode!r} is neither unix nor inet")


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
    force: bool = False,
) -> Tuple[str, str]:
    """Writes ``directory/input.xml`` and ``directory/init.xyz``: a molecule (or an atom) above the surface.

    The molecule starts flat at its bond length of least energy, centred above the
    lattice point (0.3, 0.2) of the cell at the top of the switch region (an atom at
    four fifths of the height range of its data), moving towards the surface with the
    kinetic energy ``ei`` (eV) for ``nve`` (the beads of a ring polymer also with
    thermal velocities of its internal modes at ``temperature``, drawn with ``seed``);
    ``nvt`` starts from thermal velocities with a PILE-L thermostat.  ``beads`` > 1 is a ring-polymer (PIMD) run whose beads
    are evaluated in batches of ``batch_size`` (default: all beads).  i-PI talks to
    the client over the unix socket ``address`` (default: :func:`default_address`, a
    name of its own for every input; :func:`input_address` reads it back).  The bounds:
    ``beads`` and ``batch_size`` up to ``MAX_BEADS``, ``steps`` up to ``MAX_STEPS``,
    ``ei`` up to ``MAX_EI`` eV, ``temperature`` up to ``MAX_TEMPERATURE`` K, ``seed``
    from 0 to ``MAX_SEED``.  An existing input is overwritten only with ``force``; each
    file is written under a temporary name and renamed.  Returns the two paths.
    """
    if ensemble not in ("nve", "nvt"):
        raise ValueError(f"ensemble must be 'nve' or 'nvt', not {ensemble!r}")
    batch = beads if batch_size is None else batch_size
    for name, value, low, high in (("beads", beads, 1, MAX_BEADS), ("steps", steps, 1, MAX_STEPS),
                                   ("the batch size", batch, 1, MAX_BEADS), ("seed", seed, 0, MAX_SEED)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
            raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    for name, value, high in (("temperature", temperature, MAX_TEMPERATURE), ("ei", ei, MAX_EI),
                              ("dt", dt, math.inf)):
        if not (isinstance(value, (int, float)) and math.isfinite(value) and 0.0 <= value <= high):
            raise ValueError(f"{name} must be a finite number from 0 to {high:g}, not {value!r}")
    if dt == 0.0:
        raise ValueError("dt must be positive")
    if ensemble == "nvt" and temperature == 0.0:
        raise ValueError("an nvt run needs a positive temperature")
    if beads > 1 and temperature == 0.0:
        raise ValueError("a ring polymer (beads > 1) needs a positive temperature")
    if not (isinstance(element, str) and element.isascii() and element.isalpha() and len(element) <= 3):
        raise ValueError(f"the element must be a chemical symbol such as H or D, not {element!r}")

    path = os.path.abspath(os.fspath(dataset))
    kind = MoleculeSurfacePES if has_molecule_data(path) else AtomSurfacePES
    name = address if address is not None else default_address(path)
    _check_address(name)
    xml_path = os.path.join(directory, "input.xml")
    xyz_path = os.path.join(directory, "init.xyz")
    if not force:
        for target in (xml_path, xyz_path):
            if os.path.lexists(target):
                raise FileExistsError(f"{target} exists already (force=True, --force, overwrites it)")
    pes = kind(path)  # angstrom, eV

    from ipi.utils.units import Constants, Elements, unit_to_internal  # i-PI's masses and units

    if element not in Elements.mass_list or not Elements.mass(element) > 0:
        raise ValueError(f"i-PI knows no mass for the element {element!r}: give a chemical symbol "
                         f"such as H, D or He (as i-PI spells it)")
    mass = Elements.mass(element)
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
    angle = pes.skewing_angle
    lines = [f"{count}\n",
             f"# CELL(abcABC): {float(pes.lattice_constant)!r} {float(pes.lattice_constant)!r} {float(c)!r} 90.0 90.0 "
             f"{float(angle)!r} positions{{angstrom}} cell{{angstrom}}\n"]
    lines += [f"{element} {float(x)!r} {float(y)!r} {float(z)!r}\n" for x, y, z in positions]

    if ensemble == "nve":
        # The centroid of every atom moves down with the speed of the incidence
        # energy (a.u.).  A ring polymer also gets the thermal velocities of its
        # internal modes (each bead at beads * T, less their mean, so the centroid
        # keeps exactly the incidence speed).  All beads go in one velocity set:
        # i-PI multiplies a set given for one bead (bead='k') by sqrt(beads), as for
        # a contracted ring polymer, which gave the ring polymer beads times the
        # energy (1.6 eV of incidence instead of 0.2 with 8 beads, 2400 K instead of
        # 300 K inside), and the molecule ran through the bottom of the data.
        speed = math.sqrt(2.0 * unit_to_internal("energy", "electronvolt", ei) / (count * mass))
        v = np.zeros((beads, count, 3))
        v[..., 2] = -speed
        if beads > 1:
            kt = Constants.kb * unit_to_internal("temperature", "kelvin", temperature)
            spread = np.random.default_rng(seed).normal(0.0, math.sqrt(beads * kt / mass), v.shape)
            v += spread - spread.mean(axis=0)
        velocities = (f"      <velocities mode='manual' units='atomic_unit'> "
                      f"[ {', '.join(repr(float(c)) for c in v.ravel())} ] </velocities>")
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
    comment_name = name.replace("--", "- -")
    xml = f"""<simulation verbosity='low'>
  <!-- written by libvantor ipi-input for the dataset {comment_path} -->
  <!-- run i-pi input.xml in this folder, and beside it the client libvantor serve, its i-PI address
       this file or unix:{comment_name} -->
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
    _write_file(xyz_path, "".join(lines))
    _write_file(xml_path, xml)
    return xml_path, xyz_path


def _write_file(path: str, text: str) -> None:
    """Writes path whole or not at all: a temporary name in its folder, then a rename."""
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8") as out:
            out.write(text)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def default_address(dataset: str) -> str:
    """A unix-socket name of its own: the user, the dataset's folder name and a random part.

    Two runs of one machine (two users, or one user twice) never meet at one socket;
    the name stays short enough for a socket path (i-PI's prefix + name).
    """
    import getpass
    import re
    import secrets

    def plain(text: str, size: int) -> str:
        return re.sub(r"[^A-Za-z0-9._-]+", "_", text)[:size].strip("_") or "x"

    try:
        user = getpass.getuser()
    except (KeyError, OSError):  # no name for the uid
        user = f"uid{os.getuid()}"
    folder = os.path.basename(os.path.normpath(os.path.abspath(os.fspath(dataset))))
    return f"vantor-{plain(user, 16)}-{plain(folder, 24)}-{secrets.token_hex(4)}"


# A unix socket's path holds at most 107 bytes; i-PI's default prefix /tmp/ipi_ takes 9.
_MAX_ADDRESS = 90


def _check_address(name: str) -> None:
    import re

    if not re.fullmatch(r"[A-Za-z0-9._-]{1,%d}" % _MAX_ADDRESS, name or ""):
        raise ValueError(f"the socket address must be a plain name of 1 to {_MAX_ADDRESS} letters, digits, "
                         f"'.', '_' or '-', not {name!r}")


def _listening(path: str) -> bool:
    """Whether a unix socket listens at path (Linux lists them in /proc/net/unix; elsewhere: it exists)."""
    import stat

    try:
        if not stat.S_ISSOCK(os.stat(path).st_mode):
            return False
    except OSError:
        return False
    try:
        with open("/proc/net/unix", encoding="utf-8", errors="replace") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return True
    # Columns: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 marks a listening socket.
    return any(len(row.split()) >= 8 and row.split(None, 7)[7] == path and int(row.split()[3], 16) & 0x10000
               for row in rows)


def wait_for_socket(input_file: str, wait: float = 30.0) -> str:
    """Waits up to ``wait`` seconds until i-PI listens at the unix socket of its input file;
    returns the socket's name (the ``-a`` of ``i-pi-py_driver -u``, which does not retry)."""
    address, prefix = input_address(input_file)
    if not address.startswith("unix:"):
        raise ServeError(f"{input_file}: the i-PI input listens at {address}, not at a unix socket")
    name = address[len("unix:"):]
    path = name if name.startswith("/") else prefix + name
    deadline = time.monotonic() + max(0.0, wait)
    while not _listening(path):
        if time.monotonic() >= deadline:
            raise ServeError(f"no i-PI listens at the unix socket {path} after {wait:g} s")
        time.sleep(0.05)
    return name


_USAGE = """usage: python -m libvantor.ipi --path
       python -m libvantor.ipi --socket INPUT.xml [--wait SECONDS]
  --path    prints the file to pass to i-PI as a custom PES (i-pi-py_driver -m custom -P FILE)
  --socket  waits until the i-PI of INPUT.xml listens at its unix socket (at most SECONDS, default 30)
            and prints the socket's name (i-pi-py_driver -u -a NAME)
"""


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python -m libvantor.ipi --path`` / ``--socket INPUT [--wait S]``."""
    args = list(sys.argv[1:] if argv is None else argv)
    if args == ["--path"]:
        print(driver_path())
        return 0
    if len(args) in (2, 4) and args[0] == "--socket" and (len(args) == 2 or args[2] == "--wait"):
        try:
            wait = float(args[3]) if len(args) == 4 else 30.0
        except ValueError:
            wait = math.nan
        if not 0 <= wait <= 86400:
            sys.stderr.write(f"libvantor.ipi: --wait takes 0 to 86400 seconds, not {args[3]!r}\n")
            return 2
        try:
            print(wait_for_socket(args[1], wait))
        except ServeError as exc:
            sys.stderr.write(f"libvantor.ipi: {exc}\n")
            return 1
        return 0
    sys.stderr.write(_USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main())
