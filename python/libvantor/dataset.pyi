import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Literal, Mapping, Optional, Sequence, Union

from numpy.typing import ArrayLike

__all__ = ["build", "export", "read_config", "read_files", "check_files", "c4v_top_warnings", "DatasetBuildError",
           "DatasetWarning", "BuildResult", "LENGTH_UNITS", "ENERGY_UNITS", "C4V_TOP_TOLERANCE_EV"]

_Path = Union[str, "os.PathLike[str]"]
_Progress = Callable[[int, int], None]

LENGTH_UNITS: Dict[str, int]
ENERGY_UNITS: Dict[str, int]
C4V_TOP_TOLERANCE_EV: float

class DatasetWarning(UserWarning): ...

def c4v_top_warnings(symmetry: str, cuts: Sequence[Any], energy_code: int) -> List[str]: ...

class DatasetBuildError(ValueError):
    problems: List[str]
    def __init__(self, problems: Sequence[str]) -> None: ...

@dataclass
class BuildResult:
    path: str
    kind: str
    symmetry: str
    structures: int
    files: List[str] = ...

def read_config(path: _Path) -> Dict[str, Any]: ...
def build(
    source: _Path,
    output: _Path,
    *,
    symmetry: Optional[Literal["C3v", "C4v", "C6v"]] = ...,
    lattice_constant: Optional[float] = ...,
    layer_spacings: Optional[Union[str, Sequence[float]]] = ...,
    numlayers: Optional[int] = ...,
    origin: Union[Sequence[float], Literal["auto"]] = ...,
    adsorbate: Optional[Union[str, Sequence[int]]] = ...,
    length: Optional[Union[str, int]] = ...,
    energy: Optional[Union[str, int]] = ...,
    pair_potential: Optional[Union[_Path, ArrayLike]] = ...,
    pair_slopes: Optional[Sequence[float]] = ...,
    switch: Optional[Sequence[float]] = ...,
    far_height: Optional[float] = ...,
    smooth: Optional[bool] = ...,
    tolerance: float = ...,
    angle_tolerance: float = ...,
    energy_tolerance: float = ...,
    info: Optional[Sequence[str]] = ...,
    format: Optional[str] = ...,
    config: Optional[Union[_Path, Mapping[str, Any]]] = ...,
    overwrite: bool = ...,
    verify: bool = ...,
    progress: Optional[_Progress] = ...,
) -> BuildResult: ...
def export(
    dataset: _Path,
    output: _Path,
    *,
    format: Optional[Literal["extxyz", "db"]] = ...,
    kind: Literal["auto", "molecule", "atom"] = ...,
    symbol: str = ...,
    overwrite: bool = ...,
    progress: Optional[_Progress] = ...,
) -> int: ...
def read_files(path: _Path, kind: Literal["auto", "molecule", "atom"] = ...) -> Dict[str, Any]: ...
def check_files(path: _Path, kind: Literal["auto", "molecule", "atom"] = ...) -> List[str]: ...
