from typing import Any, Callable, Dict, Tuple, Union
import os

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: bytes

class _libvantor_error(Exception): ...

class _Wrapper:
    def initialize(self) -> None: ...
    def setup_vantor_potential(self, dataset: Any) -> None: ...
    def calculate_vantor_potential(self, r: ArrayLike) -> Tuple[float, NDArray[np.float64]]: ...
    def destroy_vantor_potential(self) -> None: ...
    def get_potential_info(self) -> Tuple[float, float, float]: ...

vantor_python_wrapper: _Wrapper

# The core's unit, symmetry and trajectory-outcome tables (read through libvantor._facts).
_facts: Dict[str, Any]

# The two PES types share their methods (written once here for the checker;
# at run time each type defines its own).
class _Surface:
    def __init__(self, path: Union[str, bytes, "os.PathLike[str]"]) -> None: ...
    def evaluate(
        self, xyz: ArrayLike, length: int, energy: int, outside: int, threads: int, with_status: bool = ...
    ) -> Tuple[Any, ...]: ...
    def describe(self, length: int) -> Dict[str, Any]: ...
    # The compiled evaluate(xyz) of a PES object; every other call goes to full.
    def bind(self, length: int, energy: int, outside: int, threads: int, full: Callable[..., Any]) -> Callable[..., Any]: ...

class _MoleculeSurface(_Surface): ...
class _AtomSurface(_Surface): ...

def _thread_count(threads: int) -> int: ...
def _available_processors() -> int: ...
def _locate_dataset(name: Union[str, bytes, "os.PathLike[str]"]) -> str: ...

# Velocity Verlet over a batch (n, 2, 3); every setting is a keyword and needed.
def _integrate_trajectories(
    record: _MoleculeSurface,
    xyz: ArrayLike,
    velocity: ArrayLike,
    *,
    mass_a: float,
    mass_b: float,
    dt: float,
    max_time: float,
    r_dissociation: float,
    z_scatter: float,
    max_energy_error: float,
    threads: int,
) -> Tuple[
    NDArray[np.float64], NDArray[np.float64], NDArray[np.intc], NDArray[np.float64], NDArray[np.intc],
    NDArray[np.float64], NDArray[np.float64],
]: ...
def _dynamics_constants() -> Dict[str, float]: ...

_unusable_lateral_cells: float
_STATUS_NOT_REACHED: int
_STATUS_INSIDE: int
_STATUS_OUTSIDE: int
_STATUS_UNUSABLE: int

def __getattr__(name: str) -> Any: ...
