import os
from typing import Any, Dict, Literal, Optional, Tuple, TypeVar, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._libvantor import _libvantor_error

LENGTH_UNITS: Dict[str, int]
ENERGY_UNITS: Dict[str, int]
OUTSIDE_POLICIES: Dict[str, int]
STATUS_INSIDE: int
STATUS_OUTSIDE: int
STATUS_UNUSABLE: int
STATUS_NOT_REACHED: int

error = _libvantor_error

class OutsideDataError(_libvantor_error, ValueError):
    index: Union[int, Tuple[int, ...], None]
    def __init__(self, message: str, index: Any = ...) -> None: ...

def available_threads() -> int: ...

_Self = TypeVar("_Self", bound="_SurfacePES")
_Energy = Union[float, NDArray[np.float64]]

class _SurfacePES:
    def __init__(
        self,
        path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
        *,
        length: str = ...,
        energy: str = ...,
        outside: str = ...,
        threads: int = ...,
    ) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def length(self) -> str: ...
    @property
    def energy(self) -> str: ...
    @property
    def outside(self) -> str: ...
    @property
    def threads(self) -> int: ...
    def with_options(self: _Self, **options: Any) -> _Self: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self: _Self) -> _Self: ...
    def __exit__(self, *exc_info: Any) -> None: ...
    def __copy__(self: _Self) -> _Self: ...
    def __deepcopy__(self: _Self, memo: dict) -> _Self: ...
    @property
    def symmetry(self) -> str: ...
    @property
    def lattice_constant(self) -> float: ...
    @property
    def cell(self) -> NDArray[np.float64]: ...
    @property
    def skewing_angle(self) -> float: ...
    @property
    def name(self) -> str: ...
    @property
    def info(self) -> Tuple[str, ...]: ...
    @property
    def data_units(self) -> Tuple[str, str]: ...
    @property
    def z_range(self) -> Tuple[float, float]: ...
    @property
    def cuts(self) -> Tuple[Dict[str, Any], ...]: ...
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
    def __call__(self, xyz: ArrayLike) -> Tuple[_Energy, NDArray[np.float64]]: ...

class MoleculeSurfacePES(_SurfacePES):
    @property
    def r_range(self) -> Tuple[float, float]: ...
    @property
    def switch_range(self) -> Tuple[float, float]: ...
    @property
    def ranges(self) -> Dict[str, Tuple[float, float]]: ...

class AtomSurfacePES(_SurfacePES):
    @property
    def ranges(self) -> Dict[str, Tuple[float, float]]: ...
