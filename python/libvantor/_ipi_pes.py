"""The PES of i-PI's Python driver framework (``VantorPES``) and the evaluator it shares with the
socket client: energies and forces of i-PI structures in atomic units, i-PI's cell checked
against the surface lattice."""

from __future__ import annotations

import os
from typing import Any, List, Optional, Sequence, Tuple, Union, cast

import numpy as np

from ._datasetio import has_molecule_data
from ._facts import UNIT_CODES, UNIT_FACTORS
from ._outside import explain_outside
from .pes import AtomSurfacePES, MoleculeSurfacePES, OutsideDataError

LENGTH_CODES = UNIT_CODES["length"]

SurfacePES = Union[MoleculeSurfacePES, AtomSurfacePES]

try:  # i-PI's base class of Python driver PES, when i-PI is installed
    from ipi.pes.dummy import Dummy_driver as _DriverBase
except ImportError:  # pragma: no cover - depends on the installation

    class _DriverBase:  # type: ignore[no-redef]
        """Stand-in for i-PI's Dummy_driver: the call interface only."""

        def __init__(self, verbose: bool = False, *args: Any, **kwargs: Any) -> None:
            self.verbose = verbose

        def __call__(self, cell: Any, pos: Any) -> Any:
            return self.compute(cell, pos)  # type: ignore[attr-defined]


class CellMismatchError(ValueError):
    """i-PI's cell is not a cell of the surface lattice of the PES.

    The message names what is wrong (a vector out of the surface plane, one that is not
    a lattice vector, parallel vectors) and gives the lattice vectors in bohr.

    Examples
    --------
    >>> import numpy as np
    >>> from libvantor import ipi, testing
    >>> driver = ipi.VantorPES(testing.example_dataset("molecule").path)
    >>> driver.compute(7.0 * np.eye(3), np.array([[0.0, 0.0, 5.7], [1.4, 0.0, 5.7]]))
    Traceback (most recent call last):
    ...
    libvantor._ipi_pes.CellMismatchError: i-PI's cell does not fit the C3v surface of the PES h2: cell vector 1 (7, 0) bohr is not a lattice vector of the surface; ...
    """


def driver_path() -> str:
    """The file to give i-PI as a custom PES (``-P`` of ``i-pi-py_driver``, ``<pes_path>``).

    Its own name (not ``ipi.py``): i-PI registers a custom PES module under the stem of
    its file name, and ``ipi`` would hide i-PI's own package.

    Returns
    -------
    str
        The absolute path of the driver file in the installed package.

    Examples
    --------
    >>> import os
    >>> from libvantor import ipi
    >>> os.path.basename(ipi.driver_path()), os.path.isfile(ipi.driver_path())
    ('libvantor_ipi_pes.py', True)
    """
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvantor_ipi_pes.py")


def _open(dataset: str, threads: int) -> SurfacePES:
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
        problem = self._cell_problem(h)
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

    def _cell_problem(self, h: np.ndarray) -> Optional[str]:
        """What keeps the finite cell h (columns, bohr) from being a cell of the lattice, or None."""
        a = self.pes.lattice_constant
        tolerance = 1e-6 * a
        for k in (0, 1):
            vector = h[:, k]
            if abs(vector[2]) > tolerance:
                return f"cell vector {k + 1} leaves the surface plane (z = {vector[2]:.6g} bohr)"
            coefficients = vector[:2] @ self._lattice_inverse
            whole = np.round(coefficients)
            if np.abs(whole @ self._lattice - vector[:2]).max() > tolerance or not whole.any():
                return (f"cell vector {k + 1} ({vector[0]:.6g}, {vector[1]:.6g}) bohr is not a lattice "
                        f"vector of the surface")
        if abs(np.linalg.det(h[:2, :2])) < tolerance * a:
            return "the first two cell vectors are parallel"
        return None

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
            index = cast(int, exc.index) if exc.index is not None else 0  # batches here are one-dimensional
            # In angstrom, the unit people read, though i-PI speaks atomic units.
            angstrom = self.pes.with_options(length="angstrom")
            message = explain_outside(angstrom, shaped[index] * UNIT_FACTORS[LENGTH_CODES["angstrom"]][1],
                                      tuple(range(self.atoms)))
            bead = "" if first_bead is None else f"bead {first_bead + index}, "
            raise OutsideDataError(f"{bead}structure {index} of i-PI's request: {message}", index) from None
        return np.asarray(energy, dtype=float), -np.asarray(gradient, dtype=float).reshape(n, self.atoms, 3)


Structure = Tuple[float, np.ndarray, np.ndarray, str]


class VantorPES(_DriverBase):  # type: ignore[misc]  # i-PI is untyped: its driver base class is Any
    """A libvantor dataset as a PES of i-PI's Python driver framework.

    ``VantorPES(dataset, threads=1)``: ``dataset`` is the dataset folder (its
    molecule-surface PES when it has molecule data, else its atom-surface PES);
    ``threads`` the worker threads of a batched request (0: every processor).
    Command line: ``i-pi-py_driver -m custom -P FILE -o DATASET,threads=4 [...]`` with
    FILE from ``python -m libvantor.ipi --path``.

    Parameters
    ----------
    dataset : str
        The dataset folder.
    threads : int, optional
        Worker threads of a batched request (0: every processor).
    *args, **kwargs
        Passed to i-PI's driver base class.

    Raises
    ------
    ValueError
        Without a dataset.
    libvantor.error
        For a dataset that cannot be read.

    Examples
    --------
    Structures in atomic units, as i-PI sends them; the cell's columns are the cell
    vectors, the first two lattice vectors of the surface:

    >>> import numpy as np
    >>> from libvantor import ipi, testing
    >>> driver = ipi.VantorPES(testing.example_dataset("molecule").path)
    >>> cell = np.diag([1.0, 1.0, 20.0])
    >>> cell[:2, :2] = driver.pes.cell.T
    >>> positions = np.array([[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]]) / 0.529177249
    >>> energy, forces, virial, extras = driver.compute(cell, positions)
    >>> f"{energy:.6f}", forces.shape, bool(virial.any()), extras
    ('-0.171177', (2, 3), False, '')
    >>> len(driver.compute([cell] * 3, [positions] * 3))
    3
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
    def pes(self) -> SurfacePES:
        """The PES object (bohr, hartree)."""
        return self._evaluator.pes

    def compute_structure(self, cell: np.ndarray, pos: np.ndarray) -> Structure:
        """Energy, forces, virial and extras of one structure.

        Parameters
        ----------
        cell : ndarray
            i-PI's cell (columns: the cell vectors, bohr).
        pos : ndarray
            The positions of the atoms of the PES (bohr).

        Returns
        -------
        tuple
            ``(energy, forces, virial, extras)``: hartree, hartree/bohr of the shape of
            ``pos``, a zero 3 x 3 virial and an empty text.

        Raises
        ------
        CellMismatchError
            For a cell that is not a cell of the surface lattice.
        libvantor.OutsideDataError
            For a structure outside the data, naming the coordinate that left it.
        """
        energy, forces = self._evaluator.evaluate([cell], [pos])
        return float(energy[0]), forces[0].reshape(np.shape(pos)), np.zeros((3, 3)), ""

    def compute(self, cell: Union[np.ndarray, List[np.ndarray]],
                pos: Union[np.ndarray, List[np.ndarray]]) -> Union[Structure, List[Structure]]:
        """One structure, or a batched request (lists of cells and positions) in one batch evaluation.

        Parameters
        ----------
        cell : ndarray or list of ndarray
            One cell, or the cells of a batched request.
        pos : ndarray or list of ndarray
            One structure's positions, or a list of them as long as ``cell``.

        Returns
        -------
        tuple or list of tuple
            What :meth:`compute_structure` gives, one per structure of a batch.

        Raises
        ------
        ValueError
            For a batch whose lists differ in length.
        """
        if not isinstance(cell, list):
            return self.compute_structure(cell, pos)  # type: ignore[arg-type]
        if not isinstance(pos, list) or len(cell) != len(pos):
            raise ValueError("a batched request needs lists of cells and positions of one length")
        energy, forces = self._evaluator.evaluate(cell, pos)
        return [(float(energy[i]), forces[i].reshape(np.shape(pos[i])), np.zeros((3, 3)), "")
                for i in range(len(pos))]
