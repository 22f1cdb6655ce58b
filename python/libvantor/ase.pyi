import os
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np
from ase.calculators.calculator import Calculator
from numpy.typing import NDArray

from .pes import AtomSurfacePES, MoleculeSurfacePES

class VantorCalculator(Calculator):
    implemented_properties: list[str]
    pes: Union[MoleculeSurfacePES, AtomSurfacePES]
    indices: Tuple[int, ...]
    origin: NDArray[np.float64]
    def __init__(
        self,
        pes: Union[MoleculeSurfacePES, AtomSurfacePES],
        *,
        indices: Union[int, Sequence[int]],
        origin: Sequence[float],
        outside: str = ...,
        **kwargs: Any,
    ) -> None: ...
    @classmethod
    def from_dataset(
        cls,
        path: Union[str, "os.PathLike[str]"],
        *,
        indices: Union[int, Sequence[int]],
        origin: Sequence[float],
        outside: str = ...,
        **options: Any,
    ) -> "VantorCalculator": ...
    def calculate(
        self,
        atoms: Optional[Any] = ...,
        properties: Sequence[str] = ...,
        system_changes: Sequence[str] = ...,
    ) -> None: ...
