"""PES objects: any number of independent potential energy surfaces per process.

``MoleculeSurfacePES`` evaluates a diatomic molecule above a surface, ``AtomSurfacePES``
one atom.  Geometries are plain Cartesian positions, x, y, z per atom, with x along the
first surface lattice vector and z the height above the topmost surface layer:

* molecule: shape ``(2, 3)`` for one geometry or ``(..., 2, 3)`` for a batch;
* atom: shape ``(3,)`` or ``(..., 3)``.

``evaluate`` returns ``(energy, gradient)``: the energy has the leading shape (a float for
one geometry), the gradient (derivatives of the energy, not forces) the shape of the input.
Batches run in C++ with the interpreter lock released, over ``threads`` worker threads.

``threads`` means the same everywhere in libvantor: 0 is one worker per processor this
process may run on (:func:`available_threads`), n >= 1 at most n workers but never more
than those processors, a negative count is refused.  A batch takes as many of them as
its work is worth: a helper thread joins only for every 12 molecules or 40 atoms, and a
batch too short to pay for waking a sleeping worker (fewer than 256 molecules or 1024
atoms) shares only with the workers still polling after earlier work, or runs on the
calling thread alone.  The workers are started once and kept for the process.

A geometry outside the data, or one that cannot be evaluated at all (a coordinate that
is NaN or infinite, a lateral coordinate more than 1e12 lattice constants from the
origin, or two atoms of a molecule at one position), follows the ``outside`` policy:
``"zero"`` gives energy 0 and a zero gradient, ``"nan"`` NaN, ``"raise"`` raises
:class:`OutsideDataError` naming the first such geometry and what is wrong with it.
``evaluate(..., return_status=True)`` also returns each geometry's fate
(:data:`STATUS_INSIDE`, :data:`STATUS_OUTSIDE`, :data:`STATUS_UNUSABLE`).  A geometry
within 1e-12 of a grid's span beyond its first or last knot (the rounding of a unit
conversion) counts as on that knot.

The dataset folder is opened as named (blanks included) or, for a relative name that
holds no dataset and is not a file, found in the legacy search path: ``$PESDATA``, ``.``,
``$HOME/Kelvon``, ``$HOME/.Kelvon``, ``$HOME/PESDATA``, ``$HOME/.PESDATA``.  Objects pickle
by path, options and a fingerprint of the dataset (symmetry, lattice constant, a digest
of each file read); loading refuses another dataset at the path, naming what changed.
``evaluate`` holds what it needs, as a bound method does: kept on its own it works after
the object is gone.

Sines, cosines and bond angles come from the library's own inline functions (within one
unit in the last place) on phases of coordinates reduced to the cell, where the legacy
routine calls the C library's: results agree with the legacy routine to 1e-13 of the
scale of the values (the largest magnitude among the energies, or gradients, compared),
more near an upright bond, whose polar angle the legacy acos(dz/r) resolves only to about
1e-16/sin(theta).  Single calls, batches, every thread count, the trajectories and the C
interface give the same bits.

Examples
--------
>>> import os, tempfile
>>> from libvantor import MoleculeSurfacePES, examples
>>> dataset = examples.write_molecule_dataset(os.path.join(tempfile.mkdtemp(), "h2"), "C3v")
>>> pes = MoleculeSurfacePES(dataset.path)
>>> energy, gradient = pes.evaluate([[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]])
>>> f"{energy:.6f}", gradient.shape
('-4.657969', (2, 3))
>>> energies, gradients = pes.evaluate([[[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]]] * 4, threads=2)
>>> energies.shape, gradients.shape
((4,), (4, 2, 3))
"""

from __future__ import annotations

import hashlib
import math
import os
from typing import Any, Dict, List, Literal, Optional, Tuple, Type, TypeVar, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _libvantor
from ._facts import INTERNAL_UNITS, LATTICE_VECTORS, SKEWING_ANGLES, SYMMETRY_NAMES, UNIT_CODES, find_unit, unit_name

__all__ = [
    "AtomSurfacePES",
    "MoleculeSurfacePES",
    "OutsideDataError",
    "LENGTH_UNITS",
    "ENERGY_UNITS",
    "OUTSIDE_POLICIES",
    "STATUS_INSIDE",
    "STATUS_OUTSIDE",
    "STATUS_UNUSABLE",
    "STATUS_NOT_REACHED",
    "available_threads",
]

error = _libvantor._libvantor_error

#: Length unit names and their unit codes ({"bohr": 0, "angstrom": 1}, from the core's unit table).
LENGTH_UNITS: Dict[str, int] = dict(UNIT_CODES["length"])
#: Energy unit names and their unit codes ({"hartree": 2, "eV": 3, "kcal/mol": 4, "kJ/mol": 5, "J": 6}).
ENERGY_UNITS: Dict[str, int] = dict(UNIT_CODES["energy"])
#: What a geometry outside the data of the PES gives.
OUTSIDE_POLICIES: Dict[str, int] = {"zero": 0, "nan": 1, "raise": 2}

# Fates of a geometry in ``evaluate(..., return_status=True)``.
#: Fate of a geometry in ``evaluate(..., return_status=True)``: computed inside the data (0).
STATUS_INSIDE: int = _libvantor._STATUS_INSIDE
#: Fate of a geometry: outside the data (1); it got the ``outside`` policy's values.
STATUS_OUTSIDE: int = _libvantor._STATUS_OUTSIDE
#: Fate of a geometry: unusable (2), e.g. a NaN coordinate or two atoms at one position
#: (see the module documentation).
STATUS_UNUSABLE: int = _libvantor._STATUS_UNUSABLE
#: Fate of a geometry: not evaluated (-1), an earlier geometry stopped the batch with
#: ``outside="raise"``.
STATUS_NOT_REACHED: int = _libvantor._STATUS_NOT_REACHED


class OutsideDataError(error, ValueError):
    """A geometry lies outside the data of the PES (raised with ``outside="raise"``).

    Also raised, with ``outside="raise"``, for a geometry that cannot be evaluated at
    all (see the module documentation); the message says which and why.

    Parameters
    ----------
    message : str
        What is wrong, naming the geometry.
    index : int, tuple of int or None, optional
        The index of the first such geometry in the batch (a tuple for a batch of more
        than one dimension, ``None`` for a single geometry); kept as ``index``.

    Examples
    --------
    >>> from libvantor import MoleculeSurfacePES, OutsideDataError, testing
    >>> pes = MoleculeSurfacePES(testing.example_dataset("molecule").path, outside="raise")
    >>> batch = [[[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]], [[0.0, 0.0, 0.5], [0.74, 0.0, 0.5]]]
    >>> try:
    ...     pes.evaluate(batch)
    ... except OutsideDataError as exc:
    ...     print(exc, exc.index)
    geometry 1 of the batch lies outside the data of the molecule-surface PES h2 1
    """

    def __init__(self, message: str, index: Any = None) -> None:
        super().__init__(message)
        self.index: Union[int, Tuple[int, ...], None] = index

    def __reduce__(self) -> Tuple[Any, Tuple[str, Any]]:
        return (self.__class__, (str(self), self.index))


def _unit_code(kind: str, name: str) -> int:
    """The code of the ``kind`` ("length", "energy") unit named ``name``, in any case."""
    if not isinstance(name, str):
        raise TypeError(f"{kind} must be a unit name (str), not {type(name).__name__}")
    code = find_unit(kind, name)
    if code is None:
        raise ValueError(f"unknown {kind} unit {name!r}; choose one of {', '.join(map(repr, UNIT_CODES[kind]))}")
    return code


def _canonical(table: Dict[str, int], code: int) -> str:
    return next(key for key, value in table.items() if value == code)


def _unit_shown(kind: str, code: int) -> str:
    """The table's name of a ``kind`` unit code; the number itself when it is none."""
    return unit_name(code) if code in UNIT_CODES[kind].values() else str(code)


def _policy_code(outside: str) -> int:
    choices = ", ".join(map(repr, OUTSIDE_POLICIES))
    if not isinstance(outside, str):
        raise TypeError(f"outside must be a policy name (str): one of {choices}, not {type(outside).__name__}")
    if outside not in OUTSIDE_POLICIES:
        raise ValueError(f"outside must be one of {choices}, not {outside!r}")
    return OUTSIDE_POLICIES[outside]


def _flag(name: str, value: Any) -> bool:
    """A yes/no argument: True or False (NumPy's too), nothing taken for its truth."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {type(value).__name__}")


def available_threads() -> int:
    """The number of processors this process may run on (its CPU affinity), read once.

    It is what ``threads=0`` gives and the most workers any ``threads=`` gives.

    Returns
    -------
    int
        The processor count, at least 1.

    Examples
    --------
    >>> from libvantor import available_threads
    >>> available_threads() >= 1
    True
    """
    return _libvantor._available_processors()


def _thread_count(threads: Any) -> int:
    """The worker count of a ``threads=`` value (see the module documentation)."""
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    return _libvantor._thread_count(min(int(threads), 2**31 - 1))


_Self = TypeVar("_Self", bound="_SurfacePES")
#: The energy of evaluate: a float for one geometry, an array of the leading shape for a batch.
_Energy = Union[float, NDArray[np.float64]]
_PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class _SurfacePES:
    """What the atom and the molecule PES objects share."""

    _core_type: Any = None
    _geometry_shape: Tuple[int, ...] = ()
    _kind = ""

    def __init__(
        self,
        path: _PathName,
        *,
        length: str = "angstrom",
        energy: str = "eV",
        outside: str = "zero",
        threads: int = 1,
    ) -> None:
        self._core: Any = None
        self._length = _unit_code("length", length)
        self._energy = _unit_code("energy", energy)
        self._outside = _policy_code(outside)
        self._threads_option = threads
        self._threads = _thread_count(threads)
        fspath = os.fspath(path)
        if isinstance(fspath, bytes):
            fspath = os.fsdecode(fspath)
        if not fspath:
            raise ValueError("the dataset path is empty")
        # The folder as named (blanks included) or, for a relative name that holds
        # no dataset, the first folder of the standard search path that does.
        folder = _libvantor._locate_dataset(fspath)
        self._path = os.path.abspath(folder)
        self._core = self._core_type(folder)
        self._describe_cache: Optional[Dict[str, Any]] = None
        self._fingerprint = _fingerprint(self._core, self._path)
        self._bind_evaluate()

    # ---- options -------------------------------------------------------------------

    @property
    def path(self) -> str:
        """The absolute path of the dataset folder."""
        return self._path

    @property
    def length(self) -> str:
        """The length unit of geometries, lattice constant, cell and ranges."""
        return unit_name(self._length)

    @property
    def energy(self) -> str:
        """The energy unit of results (gradients are in energy per length)."""
        return unit_name(self._energy)

    @property
    def outside(self) -> str:
        """What a geometry outside the data gives: "zero", "nan" or "raise"."""
        return _canonical(OUTSIDE_POLICIES, self._outside)

    @property
    def threads(self) -> int:
        """The number of worker threads of a batch evaluation (what ``threads=`` gave:
        never more than :func:`available_threads`)."""
        return self._threads

    def _options(self) -> Dict[str, Any]:
        return {"length": self.length, "energy": self.energy, "outside": self.outside, "threads": self._threads_option}

    def with_options(self: _Self, **options: Any) -> _Self:
        """A new object on the same (read-only) record with some options changed.

        Nothing is read again.

        Parameters
        ----------
        **options
            Any of ``length``, ``energy``, ``outside`` and ``threads`` (see the class).

        Returns
        -------
        MoleculeSurfacePES or AtomSurfacePES
            An object of the same class; this one is unchanged.

        Raises
        ------
        TypeError
            For an unknown option.
        ValueError
            For an unknown unit or policy, or when this object is closed.

        Examples
        --------
        >>> from libvantor import MoleculeSurfacePES, testing
        >>> pes = MoleculeSurfacePES(testing.example_dataset("molecule").path)
        >>> atomic = pes.with_options(length="bohr", energy="hartree")
        >>> atomic.length, atomic.energy, atomic.lattice_constant
        ('bohr', 'hartree', 5.25)
        """
        unknown = set(options) - {"length", "energy", "outside", "threads"}
        if unknown:
            raise TypeError(f"unknown option(s): {', '.join(sorted(unknown))}")
        merged = {**self._options(), **options}
        other = self.__class__.__new__(self.__class__)
        other._length = _unit_code("length", merged["length"])
        other._energy = _unit_code("energy", merged["energy"])
        other._outside = _policy_code(merged["outside"])
        other._threads_option = merged["threads"]
        other._threads = _thread_count(merged["threads"])
        other._path = self._path
        other._core = self._require_core()
        other._describe_cache = None
        other._fingerprint = self._fingerprint
        other._bind_evaluate()
        return other

    def _bind_evaluate(self) -> None:
        # evaluate(xyz, ...) in one compiled call: the options and the full evaluation
        # bound to the core's entry point, which takes the plain keywords itself and
        # gives every other call (other kinds of values, the raise policy's error) to
        # the full evaluation.  Neither refers to this
        # object: a saved evaluate works on after the object is gone, and the
        # object is freed by reference counting alone.
        self._evaluation = _Evaluation(self)
        self.evaluate = self._core.bind(  # type: ignore[method-assign]
            self._length, self._energy, self._outside, self._threads, self._evaluation.run)

    # ---- lifecycle -----------------------------------------------------------------

    def close(self) -> None:
        """Release this object's hold on the record; further use raises ValueError.

        The record's memory is freed once no copy of this object shares it and no
        evaluation that runs in another thread still uses it.  A ``with`` block
        closes the object at its end.

        Examples
        --------
        >>> from libvantor import AtomSurfacePES, testing
        >>> with AtomSurfacePES(testing.example_dataset("atom", "C4v").path) as pes:
        ...     pes.closed
        False
        >>> pes.closed
        True
        >>> pes.evaluate([0.5, 0.5, 2.0])
        Traceback (most recent call last):
        ...
        ValueError: the atom-surface PES of ... is closed
        """
        self._core = None
        self._describe_cache = None
        evaluation = self.__dict__.get("_evaluation")
        if evaluation is not None:
            evaluation.core = None  # a saved evaluate of this object is closed too
        bound = self.__dict__.pop("evaluate", None)
        if bound is not None:
            bound._release()

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._core is None

    def __enter__(self: _Self) -> _Self:
        self._require_core()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _require_core(self) -> Any:
        core = self._core
        if core is None:
            raise ValueError(f"the {self._kind} PES of {self._path} is closed")
        return core

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # Pickles by dataset path, options and the fingerprint of the dataset;
        # loading sets the dataset up again and refuses another dataset at the path.
        self._require_core()
        return (_reopen, (self.__class__, self._path, self._options(), self._fingerprint))

    def __copy__(self: _Self) -> _Self:
        return self.with_options()

    def __deepcopy__(self: _Self, memo: Dict[int, Any]) -> _Self:
        # The record is never changed after setup, so sharing it is a faithful copy.
        return self.with_options()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self.symmetry
        return (
            f"{self.__class__.__name__}({self._path!r}, length={self.length!r}, energy={self.energy!r}, "
            f"outside={self.outside!r}, threads={self._threads!r}) <{state}>"
        )

    # ---- description ---------------------------------------------------------------

    def _describe(self) -> Dict[str, Any]:
        core = self._require_core()
        if self._describe_cache is None:
            self._describe_cache = core.describe(self._length)
        return self._describe_cache

    @property
    def symmetry(self) -> str:
        """The surface symmetry: "C3v", "C4v" or "C6v"."""
        return SYMMETRY_NAMES[self._describe()["symmetry"]]

    @property
    def lattice_constant(self) -> float:
        """The surface lattice constant a, in the length unit."""
        return float(self._describe()["lattice_constant"])

    @property
    def cell(self) -> np.ndarray:
        """The two surface lattice vectors (rows), in the length unit.

        They are a(1, 0) and a(0, 1) for C4v, a(1, 0) and a(1/2, sqrt(3)/2) for C3v and
        C6v.

        Examples
        --------
        >>> from libvantor import AtomSurfacePES, testing
        >>> pes = AtomSurfacePES(testing.example_dataset("atom").path, length="bohr")
        >>> pes.cell.round(6).tolist()
        [[5.25, 0.0], [2.625, 4.546633]]
        """
        return np.array(LATTICE_VECTORS[self.symmetry], dtype=np.float64) * self.lattice_constant  # the registry's vectors

    @property
    def skewing_angle(self) -> float:
        """The angle between the two lattice vectors in degrees (90 or 60)."""
        return SKEWING_ANGLES[self.symmetry]

    @property
    def name(self) -> str:
        """The name of the dataset: the last component of its folder."""
        return os.path.basename(os.path.normpath(self._path))

    @property
    def info(self) -> Tuple[str, ...]:
        """The description lines of the dataset's info file (trailing blanks removed)."""
        lines = list(self._describe()["info"])
        while lines and not lines[-1].strip():
            lines.pop()
        return tuple(lines)

    @property
    def data_units(self) -> Tuple[str, str]:
        """The length and energy units in which the dataset's files are written."""
        length, energy = self._describe()["data_units"]
        return _unit_shown("length", length), _unit_shown("energy", energy)

    @property
    def z_range(self) -> Tuple[float, float]:
        """The heights covered by the data, in the length unit."""
        return tuple(self._describe()["z_range"])

    @property
    def cuts(self) -> Tuple[Dict[str, Any], ...]:
        """The dataset's cuts (site, orientation, file name, grid size and range)."""
        return tuple(dict(cut) for cut in self._describe()["cuts"])

    # ---- evaluation ----------------------------------------------------------------

    @overload
    def evaluate(
        self,
        xyz: ArrayLike,
        *,
        threads: Optional[int] = ...,
        outside: Optional[str] = ...,
        return_status: Literal[False] = ...,
    ) -> Tuple[_Energy, NDArray[np.float64]]: ...

    @overload
    def evaluate(
        self,
        xyz: ArrayLike,
        *,
        threads: Optional[int] = ...,
        outside: Optional[str] = ...,
        return_status: Literal[True],
    ) -> Tuple[_Energy, NDArray[np.float64], Union[int, NDArray[np.int8]]]: ...

    def evaluate(
        self,
        xyz: ArrayLike,
        *,
        threads: Optional[int] = None,
        outside: Optional[str] = None,
        return_status: bool = False,
    ) -> Tuple[Any, ...]:
        """Energy and gradient of one geometry or a batch.

        Parameters
        ----------
        xyz : array_like
            Positions, x, y, z per atom in the length unit: shape ``(2, 3)`` or
            ``(..., 2, 3)`` for a molecule, ``(3,)`` or ``(..., 3)`` for an atom.  Real
            numbers only (booleans and text are refused).
        threads : int, optional
            Worker threads of this call instead of the object's (0: one per processor).
        outside : {"zero", "nan", "raise"}, optional
            What a geometry outside the data gives in this call instead of the object's
            policy.
        return_status : bool, optional
            Also return the fate of each geometry (default False).

        Returns
        -------
        energy : float or ndarray
            A float for one geometry, an array of the leading shape for a batch, in the
            energy unit.
        gradient : ndarray
            Derivatives of the energy (not forces), of the shape of ``xyz``, in energy
            per length.
        status : int or ndarray of int8
            Only with ``return_status=True``: the fate of each geometry (an int for one
            geometry, an array of the leading shape for a batch; see
            :data:`STATUS_INSIDE`).

        Raises
        ------
        OutsideDataError
            With ``outside="raise"``, for the first geometry outside the data or unusable.
        TypeError
            For booleans or text in ``xyz``, or a ``threads`` that is not an int.
        ValueError
            For a ``xyz`` of the wrong shape, an unknown policy, a negative thread count
            or a closed object.

        Examples
        --------
        >>> from libvantor import MoleculeSurfacePES, testing
        >>> pes = MoleculeSurfacePES(testing.example_dataset("molecule").path)
        >>> energy, gradient = pes.evaluate([[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]])
        >>> round(energy, 6), gradient.round(6).tolist()
        (-4.657969, [[0.039854, -0.0, 0.031829], [-0.047846, 0.003368, 0.041616]])
        >>> below = [[0.0, 0.0, 0.5], [0.74, 0.0, 0.5]]
        >>> pes.evaluate(below, return_status=True)[::2]
        (0.0, 1)
        """
        self._require_core()
        return self._evaluation.run(xyz, threads=threads, outside=outside, return_status=return_status)

    def __call__(self, xyz: ArrayLike) -> Tuple[_Energy, NDArray[np.float64]]:
        """The same as ``evaluate(xyz)``.

        Parameters
        ----------
        xyz : array_like
            One geometry or a batch (see :meth:`evaluate`).

        Returns
        -------
        tuple
            ``(energy, gradient)``.
        """
        return self.evaluate(xyz)


class _Evaluation:
    """What the evaluation of one PES object needs: its record object, its option codes,
    its kind and its path.  The object's bound evaluate holds this, not the object."""

    __slots__ = ("core", "length", "energy", "outside", "threads", "kind", "geometry_shape", "path")

    def __init__(self, pes: _SurfacePES) -> None:
        self.core = pes._core
        self.length, self.energy, self.outside, self.threads = pes._length, pes._energy, pes._outside, pes._threads
        self.kind, self.geometry_shape, self.path = pes._kind, pes._geometry_shape, pes._path

    def run(self, xyz: ArrayLike, *, threads: Optional[int] = None, outside: Optional[str] = None,
            return_status: bool = False) -> Tuple[Any, ...]:
        """The full evaluate (see the method of the PES classes)."""
        core = self.core
        if core is None:
            raise ValueError(f"the {self.kind} PES of {self.path} is closed")
        count = self.threads if threads is None else _thread_count(threads)
        policy = self.outside if outside is None else _policy_code(outside)
        if return_status is not False and _flag("return_status", return_status):
            energy, gradient, first, _, status = core.evaluate(xyz, self.length, self.energy, policy, count, True)
        else:
            energy, gradient, first, _ = core.evaluate(xyz, self.length, self.energy, policy, count)
        if first >= 0:
            raise self._outside_error(xyz, np.shape(energy), first)
        return (energy, gradient, status) if return_status else (energy, gradient)

    def _outside_error(self, xyz: Any, shape: Tuple[int, ...], first: int) -> OutsideDataError:
        # Geometries are counted from 0 (their index in the batch), as everywhere in libvantor.
        if len(shape) == 0:
            index: Any = None
            which = "the geometry"
        else:
            index = first if len(shape) == 1 else tuple(int(k) for k in np.unravel_index(first, shape))
            which = f"geometry {index} of the batch"
        geometry = np.asarray(xyz, dtype=float).reshape((-1,) + self.geometry_shape)[first]
        _, _, _, _, status = self.core.evaluate(geometry, self.length, self.energy, 0, 1, True)
        if status == STATUS_UNUSABLE:
            return OutsideDataError(f"{which} cannot be evaluated: {self._unusable_reason(geometry)}", index)
        name = os.path.basename(os.path.normpath(self.path))
        return OutsideDataError(f"{which} lies outside the data of the {self.kind} PES {name}", index)

    def _unusable_reason(self, geometry: np.ndarray) -> str:
        """What makes a geometry unusable, naming the coordinate (in the words of the
        batch kernels' checks, which decided)."""
        atoms = geometry.reshape(-1, 3).tolist()  # Python floats: no NumPy overflow warnings
        unit = unit_name(self.length)
        lattice_constant = self.core.describe(self.length)["lattice_constant"]

        def name(atom: int, axis: int) -> str:  # x, y, z of an atom; xA ... zB of a molecule
            return "xyz"[axis] + ("AB"[atom] if len(atoms) > 1 else "")

        for atom, position in enumerate(atoms):
            for axis, value in enumerate(position):
                if not math.isfinite(value):
                    return f"{name(atom, axis)} is {value}"
        limit = _libvantor._unusable_lateral_cells * lattice_constant
        for atom, position in enumerate(atoms):
            for axis in (0, 1):
                if abs(position[axis]) > limit:
                    return (
                        f"{name(atom, axis)} is {position[axis]:g} {unit}, more than "
                        f"{_libvantor._unusable_lateral_cells:g} lattice constants from the origin "
                        "(too far to fold into the surface cell)"
                    )
        # The library's length factor, from the lattice constant in bohr and in the unit.
        to_bohr = self.core.describe(INTERNAL_UNITS[0])["lattice_constant"] / lattice_constant
        for atom, position in enumerate(atoms):
            for axis, value in enumerate(position):
                if not math.isfinite(value * to_bohr):
                    return f"{name(atom, axis)} is {value:g} {unit}, too large to convert to bohr"
        if len(atoms) == 2:
            if atoms[0] == atoms[1] or math.dist(atoms[0], atoms[1]) * to_bohr == 0.0:
                return "its two atoms are at one position (the bond has no length)"
            return "the distance of its two atoms is too large to compute"
        return "a coordinate cannot be used"


# ---- the fingerprint of a dataset: what a pickled object must find again -------------------

#: Bytes of the digest of each data file in a fingerprint.
_DIGEST_SIZE = 8
#: The digest of a file that is absent (the optional info file).
_ABSENT = bytes(_DIGEST_SIZE)


def _file_digest(path: str) -> bytes:
    try:
        handle = open(path, "rb")
    except FileNotFoundError:
        return _ABSENT
    digest = hashlib.blake2b(digest_size=_DIGEST_SIZE)
    with handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.digest()


def _fingerprint(core: Any, path: str) -> Tuple[str, float, bytes]:
    """(symmetry, lattice constant in bohr, a digest of each data file in the order the
    setup reads them) of the dataset that core was set up from: what ``pickle`` keeps
    to recognise the dataset again."""
    facts = core.describe(INTERNAL_UNITS[0])
    digests = b"".join(_file_digest(os.path.join(path, name)) for name in _data_files(facts))
    return SYMMETRY_NAMES[facts["symmetry"]], facts["lattice_constant"], digests


def _data_files(facts: Dict[str, Any]) -> List[str]:
    return list(dict.fromkeys(facts["files"]))  # each once (two cuts may share a file)


def _changes(was: Tuple[Any, ...], now: Tuple[Any, ...], files: List[str]) -> List[str]:
    """What differs between two fingerprints, in words; files: the data files of now."""
    changes = []
    if now[0] != was[0]:
        changes.append(f"its symmetry is {now[0]}, was {was[0]}")
    if now[1] != was[1]:
        changes.append(f"its lattice constant is {now[1]!r} bohr, was {was[1]!r}")
    if len(now[2]) != len(was[2]):
        changes.append(f"it has {len(now[2]) // _DIGEST_SIZE} data files, had {len(was[2]) // _DIGEST_SIZE}")
        return changes
    edited = []
    for k, name in enumerate(files):
        old, new = (fingerprint[2][k * _DIGEST_SIZE:(k + 1) * _DIGEST_SIZE] for fingerprint in (was, now))
        if old != new:
            edited.append(f"{name} {'was added' if old == _ABSENT else 'was removed' if new == _ABSENT else 'changed'}")
    shown = 3 if len(edited) > 4 else 4
    changes += edited[:shown] + ([f"and {len(edited) - shown} more files changed"] if len(edited) > shown else [])
    return changes


def _reopen(cls: Type[_Self], path: str, options: Dict[str, Any],
            fingerprint: Optional[Tuple[Any, ...]] = None) -> _Self:
    # fingerprint: None in pickles of versions that kept none.
    pes = cls(path, **options)
    if fingerprint is not None:
        changes = _changes(tuple(fingerprint), pes._fingerprint, _data_files(pes._require_core().describe(0)))
        if changes:
            pes.close()
            raise error(f"cannot unpickle the {cls.__name__} of {path}: the dataset there is not the one it was "
                        f"pickled with ({'; '.join(changes)})")
    return pes


class MoleculeSurfacePES(_SurfacePES):
    """The PES of a diatomic molecule above a crystal surface, read from a dataset folder.

    ``MoleculeSurfacePES(path, *, length="angstrom", energy="eV", outside="zero", threads=1)``

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The dataset folder (or, for a relative name, one found in the legacy search
        path; see the module documentation).
    length : {"angstrom", "bohr"}, optional
        The length unit of geometries, lattice constant, cell and ranges.
    energy : {"eV", "hartree", "kcal/mol", "kJ/mol", "J"}, optional
        The energy unit of results.  Unit names are taken in any letter case.
    outside : {"zero", "nan", "raise"}, optional
        What a geometry outside the data gives.
    threads : int, optional
        The number of worker threads of a batch (0: one per processor; see the module
        documentation).

    Raises
    ------
    libvantor.error
        For a dataset that cannot be read, naming the file, the line and what was
        expected.
    ValueError
        For an empty path, an unknown unit or policy, or a negative thread count.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, examples
    >>> dataset = examples.write_molecule_dataset(os.path.join(tempfile.mkdtemp(), "h2"), "C3v")
    >>> pes = MoleculeSurfacePES(dataset.path)
    >>> pes.symmetry, pes.name, pes.data_units
    ('C3v', 'h2', ('angstrom', 'eV'))
    >>> {key: tuple(round(v, 6) for v in span) for key, span in pes.ranges.items()}
    {'r': (0.423342, 1.587532), 'z': (1.217108, 8.466836), 'switch': (3.439652, 3.968829)}
    >>> round(pes.evaluate([[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]])[0], 6)
    -4.657969
    """

    _core_type = _libvantor._MoleculeSurface
    _geometry_shape = (2, 3)
    _kind = "molecule-surface"

    @property
    def r_range(self) -> Tuple[float, float]:
        """The bond lengths covered by every cut, in the length unit."""
        return tuple(self._describe()["r_range"])

    @property
    def switch_range(self) -> Tuple[float, float]:
        """The heights over which the surface PES blends into the gas-phase form."""
        return tuple(self._describe()["switch_range"])

    @property
    def ranges(self) -> Dict[str, Tuple[float, float]]:
        """The data ranges: ``r``, ``z`` and ``switch``, in the length unit."""
        return {"r": self.r_range, "z": self.z_range, "switch": self.switch_range}


class AtomSurfacePES(_SurfacePES):
    """The PES of one atom above a crystal surface, read from a dataset folder.

    ``AtomSurfacePES(path, *, length="angstrom", energy="eV", outside="zero", threads=1)``
    with the options of ``MoleculeSurfacePES``.  A height outside the data of the first
    cut (C3v, C6v) or below the lowest height (C4v) counts as outside the data.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The dataset folder.
    length, energy, outside, threads
        As for :class:`MoleculeSurfacePES`.

    Raises
    ------
    libvantor.error
        For a dataset that cannot be read.
    ValueError
        For an empty path, an unknown unit or policy, or a negative thread count.

    Examples
    --------
    >>> from libvantor import AtomSurfacePES, testing
    >>> pes = AtomSurfacePES(testing.example_dataset("atom", "C4v").path)
    >>> energy, gradient = pes.evaluate([0.5, 0.5, 2.0])
    >>> f"{energy:.6f}", gradient.round(6).tolist()
    ('-0.173392', [-0.049421, -0.049421, 0.334023])
    >>> pes.ranges["z"][1]
    inf
    """

    _core_type = _libvantor._AtomSurface
    _geometry_shape = (3,)
    _kind = "atom-surface"

    @property
    def ranges(self) -> Dict[str, Tuple[float, float]]:
        """The data ranges: ``z``, in the length unit (C4v has no upper limit)."""
        return {"z": self.z_range}
