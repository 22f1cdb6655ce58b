"""An ASE calculator on a libvantor PES (needs the optional extra: ``pip install libvantor[ase]``).

``VantorCalculator(pes, indices=(0, 1), origin=(0.0, 0.0, 0.0))`` gives the energy and
forces of the atoms ``indices`` of an ``ase.Atoms`` object (two for a molecule-surface
PES, one for an atom-surface PES) from the PES; ``origin`` is the point of the ASE
frame, in angstrom, where the surface frame of the PES starts: above it lies the top
site of a surface atom, and heights are measured from it along z.  The x axis of the
ASE frame must run along the first surface lattice vector.  Every other atom gets no
energy and a zero force.  The stress is zero: the surface is fixed.

A geometry outside the data of the PES raises ``libvantor.OutsideDataError`` by
default, naming the coordinate that left the data (``outside="zero"`` or ``"nan"``
choose otherwise): a zero energy with zero forces there would send a molecule
through the surface without a word.

``VantorCalculator.from_dataset(path, indices=..., origin=...)`` opens the dataset
itself.  The calculator pickles (by dataset path and options), and so does
``functools.partial(VantorCalculator.from_dataset, path, indices=..., origin=...)``:
a factory for ASE's ``PySocketIOClient``, which unpickles it in another process.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, Union

import numpy as np
from numpy.typing import NDArray

try:
    from ase.calculators.calculator import Calculator, PropertyNotImplementedError, all_changes
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError("libvantor.ase needs ASE: pip install 'libvantor[ase]'") from exc

from ._outside import explain_outside
from .pes import AtomSurfacePES, MoleculeSurfacePES, OutsideDataError

__all__ = ["VantorCalculator"]


# What ASE's compare_atoms looks at besides positions, numbers, cell and pbc.
_OTHER_CHANGES = tuple(name for name in all_changes if name not in ("positions", "numbers", "cell", "pbc"))

_Indices = Union[int, Sequence[int]]
_SurfacePES = Union[MoleculeSurfacePES, AtomSurfacePES]


def _normalised_indices(indices: _Indices) -> Tuple[int, ...]:
    if isinstance(indices, (int, np.integer)):
        indices = (int(indices),)
    return tuple(int(i) for i in indices)


class VantorCalculator(Calculator):
    """ASE calculator on a ``MoleculeSurfacePES`` or ``AtomSurfacePES``.

    Parameters
    ----------
    pes : MoleculeSurfacePES or AtomSurfacePES
        The PES object.  Its length and energy units do not matter: the calculator
        evaluates it in angstrom and eV, as ASE expects.
    indices : int or sequence of int
        The atoms of the ``Atoms`` object that the PES describes: ``(i, j)`` for a
        molecule (atom A, atom B), ``(i,)`` or ``i`` for an atom.
    origin : sequence of float
        Where the surface origin of the PES lies in the ASE frame, in angstrom.
    outside : {"raise", "zero", "nan"}, optional
        What a geometry outside the data gives: "raise" (the default:
        ``libvantor.OutsideDataError`` naming the coordinate that left the data),
        "zero" or "nan".  The PES object's own option does not matter here.
    **kwargs
        Passed to ASE's ``Calculator``.

    Raises
    ------
    TypeError
        For a ``pes`` that is not a libvantor PES object.
    ValueError
        For the wrong number of indices, a repeated atom or an origin that is not three
        numbers.
    libvantor.OutsideDataError
        From a calculation, with ``outside="raise"``, for a geometry outside the data.

    Examples
    --------
    >>> import os, tempfile
    >>> import ase
    >>> from libvantor import MoleculeSurfacePES, examples
    >>> from libvantor.ase import VantorCalculator
    >>> folder = tempfile.mkdtemp()
    >>> _ = examples.write_molecule_dataset(os.path.join(folder, "h2"), "C3v")
    >>> atoms = ase.Atoms("H2", positions=[[0.0, 0.0, 3.0], [0.74, 0.0, 3.0]])
    >>> atoms.calc = VantorCalculator(MoleculeSurfacePES(os.path.join(folder, "h2")),
    ...                               indices=(0, 1), origin=(0.0, 0.0, 0.0))
    >>> f"{atoms.get_potential_energy():.6f}"
    '-4.657969'
    >>> atoms.get_forces().round(6).tolist()
    [[-0.039854, 0.0, -0.031829], [0.047846, -0.003368, -0.041616]]
    >>> atoms.positions[:, 2] = 0.5
    >>> atoms.get_potential_energy()
    Traceback (most recent call last):
    ...
    libvantor.pes.OutsideDataError: atoms 0 and 1 left the data of the molecule-surface PES h2: ...
    """

    implemented_properties: List[str] = ["energy", "free_energy", "forces", "stress"]

    def __init__(
        self,
        pes: _SurfacePES,
        *,
        indices: _Indices,
        origin: Sequence[float],
        outside: str = "raise",
        **kwargs: Any,
    ) -> None:
        if not isinstance(pes, (MoleculeSurfacePES, AtomSurfacePES)):
            raise TypeError(f"pes must be a MoleculeSurfacePES or AtomSurfacePES, not {type(pes).__name__}")
        chosen = _normalised_indices(indices)
        wanted = 2 if isinstance(pes, MoleculeSurfacePES) else 1
        if len(chosen) != wanted:
            raise ValueError(
                f"a {'molecule' if wanted == 2 else 'atom'}-surface PES describes {wanted} atom(s), "
                f"got indices {chosen}"
            )
        if len(set(chosen)) != len(chosen):
            raise ValueError(f"the indices {chosen} repeat an atom")
        surface_origin = np.asarray(origin, dtype=float)
        if surface_origin.shape != (3,):
            raise ValueError(f"origin must be three numbers (x, y, z in angstrom), got shape {surface_origin.shape}")
        self._seen: Optional[Tuple[Any, ...]] = None  # the state of the atoms of the results
        Calculator.__init__(self, **kwargs)
        self.pes: _SurfacePES = pes.with_options(length="angstrom", energy="eV", threads=1, outside=outside)
        self.indices: Tuple[int, ...] = chosen
        self.origin: NDArray[np.float64] = surface_origin
        self._kwargs = dict(kwargs)

    @classmethod
    def from_dataset(
        cls,
        path: Union[str, "os.PathLike[str]"],
        *,
        indices: _Indices,
        origin: Sequence[float],
        outside: str = "raise",
        **options: Any,
    ) -> "VantorCalculator":
        """A calculator on the dataset folder ``path``.

        Two ``indices`` open the molecule-surface PES of the dataset, one index its
        atom-surface PES.  ``options`` go to the PES (``threads``; ``length`` and
        ``energy`` are accepted and do not matter).  ``functools.partial`` of this
        method with its arguments is a picklable calculator factory.

        Parameters
        ----------
        path : str or os.PathLike
            The dataset folder.
        indices : int or sequence of int
            The atoms the PES describes (two: a molecule, one: an atom).
        origin : sequence of float
            The surface origin in the ASE frame (angstrom).
        outside : {"raise", "zero", "nan"}, optional
            What a geometry outside the data gives.
        **options
            Options of the PES (``threads``).

        Returns
        -------
        VantorCalculator
            The calculator.

        Raises
        ------
        libvantor.error
            For a dataset that cannot be read.

        Examples
        --------
        >>> import functools, os, pickle, tempfile
        >>> import ase
        >>> from libvantor import examples
        >>> from libvantor.ase import VantorCalculator
        >>> folder = tempfile.mkdtemp()
        >>> _ = examples.write_atom_dataset(os.path.join(folder, "h"), "C4v")
        >>> factory = functools.partial(VantorCalculator.from_dataset, os.path.join(folder, "h"),
        ...                             indices=0, origin=(0.0, 0.0, 0.0))
        >>> atoms = ase.Atoms("H", positions=[[0.5, 0.5, 2.0]])
        >>> atoms.calc = pickle.loads(pickle.dumps(factory))()
        >>> f"{atoms.get_potential_energy():.6f}"
        '-0.173392'
        """
        count = len(_normalised_indices(indices))
        pes_class: Type[_SurfacePES] = MoleculeSurfacePES if count == 2 else AtomSurfacePES
        return cls(pes_class(path, **options), indices=indices, origin=origin, outside=outside)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # By dataset path and options; the PES object pickles the same way.
        state = (self.pes, self.indices, tuple(float(v) for v in self.origin), self.pes.outside, self._kwargs)
        return (_restore, (type(self),) + state)

    @staticmethod
    def _state(atoms: Any) -> Tuple[Any, ...]:
        """Everything ASE's state comparison looks at, as bytes: any change of a bit of the
        positions, numbers, cell, pbc, initial charges or magnetic moments (or of the
        number of atoms) changes it."""
        arrays = atoms.arrays
        return (arrays["positions"].shape, arrays["positions"].tobytes(), arrays["numbers"].tobytes(),
                atoms.cell.array.tobytes(), atoms.pbc.tobytes()) + tuple(
            None if arrays.get(name) is None else arrays[name].tobytes() for name in _OTHER_CHANGES)

    def get_property(self, name: str, atoms: Optional[Any] = None, allow_calculation: bool = True) -> Any:
        """A property of ``atoms`` (ASE's protocol), from the results while the atoms are
        unchanged.

        The same as ASE's ``Calculator.get_property``, with the comparison of the atoms
        with those of the results made on their bytes (a few microseconds instead of
        ASE's tens): a change of any bit of the positions, numbers, cell, pbc, initial
        charges or magnetic moments, or of the number of atoms, gives a new calculation.

        Parameters
        ----------
        name : str
            One of ``implemented_properties``.
        atoms : ase.Atoms, optional
            The atoms (default: those of the last calculation).
        allow_calculation : bool, optional
            False: None instead of a calculation.

        Returns
        -------
        float or ndarray
            The property (an array is a copy).
        """
        if atoms is None or name not in self.implemented_properties or self.ignored_changes \
                or type(self).check_state is not Calculator.check_state:
            return Calculator.get_property(self, name, atoms, allow_calculation)
        state = self._state(atoms)
        changes: Sequence[str] = ()
        if self.atoms is None or state != self._seen:
            self.atoms = None
            self.results = {}
            self._seen = None
            changes = tuple(all_changes)
        if name not in self.results:
            if not allow_calculation:
                return None
            self.calculate(atoms, [name], changes)
        if name not in self.results:
            raise PropertyNotImplementedError(f"{name} not present in this calculation")
        result = self.results[name]
        return result.copy() if isinstance(result, np.ndarray) else result

    def reset(self) -> None:
        """Forgets the results and the atoms they belong to (ASE's protocol)."""
        Calculator.reset(self)
        self._seen = None

    def calculate(
        self,
        atoms: Optional[Any] = None,
        properties: Sequence[str] = ("energy",),
        system_changes: Sequence[str] = tuple(all_changes),
    ) -> None:
        """Compute energy, free energy, forces and stress of ``atoms`` (ASE's protocol).

        Parameters
        ----------
        atoms : ase.Atoms, optional
            The atoms (default: those of the last calculation).
        properties : sequence of str, optional
            The properties asked for; all four are computed.
        system_changes : sequence of str, optional
            What changed since the last calculation.

        Raises
        ------
        IndexError
            When the atoms object has no atom of one of the indices.
        libvantor.OutsideDataError
            With ``outside="raise"``, for a geometry outside the data.
        """
        if atoms is not None:  # what Calculator.calculate does, and the state of these atoms
            self._seen = self._state(atoms)
            self.atoms = atoms.copy()
        positions = self.atoms.arrays["positions"]  # type: ignore[union-attr]  # set just above or by ASE
        if max(self.indices) >= len(positions) or min(self.indices) < -len(positions):
            raise IndexError(f"the atoms object has {len(positions)} atoms; indices are {self.indices}")
        xyz = positions[list(self.indices)] - self.origin
        if len(self.indices) == 1:
            xyz = xyz[0]
        try:
            energy, gradient = self.pes.evaluate(xyz)
        except OutsideDataError:
            raise OutsideDataError(explain_outside(self.pes, xyz, self.indices)) from None
        forces = np.zeros_like(positions)
        forces[list(self.indices)] = -np.asarray(gradient).reshape(len(self.indices), 3)
        self.results["energy"] = float(energy)
        self.results["free_energy"] = float(energy)
        self.results["forces"] = forces
        self.results["stress"] = np.zeros(6)


def _restore(cls: Type[VantorCalculator], pes: _SurfacePES, indices: Tuple[int, ...], origin: Tuple[float, ...],
             outside: str, kwargs: Dict[str, Any]) -> VantorCalculator:
    return cls(pes, indices=indices, origin=origin, outside=outside, **kwargs)
