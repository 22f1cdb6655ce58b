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
        **kwargs: Any,
    ) -> None: ...
    def calculate(
        self,
        atoms: Optional[Any] = ...,
        properties: Sequence[str] = ...,
        system_changes: Sequence[str] = ...,
    ) -> None: ...
