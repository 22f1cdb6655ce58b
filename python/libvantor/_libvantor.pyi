# The compiled extension module: every name it exports (checked by python -m mypy.stubtest).
# Functions of the C API without a keyword list take their arguments by position only.
import os
from typing import Any, Callable, Dict, List, Tuple, Union, final, type_check_only

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Array = NDArray[np.float64]

__version__: bytes

# libvantor.error: the one error type of the library at the Python boundary.
class _libvantor_error(Exception): ...

# The legacy object vantor_python_wrapper (its type is libvantor.vantor_python_wrapper_container).
@type_check_only
class _Wrapper:
    def initialize(self) -> None: ...
    def setup_vantor_potential(self, dataset: Any) -> None: ...
    def calculate_vantor_potential(self, r: ArrayLike) -> Tuple[float, _Array]: ...
    def destroy_vantor_potential(self) -> None: ...
    def get_potential_info(self) -> Tuple[float, float, float]: ...

vantor_python_wrapper: _Wrapper

# The core's unit, symmetry and trajectory-outcome tables and the registry (read through libvantor._facts).
_facts: Dict[str, Any]

# The two PES types share their methods (written once here for the checker;
# at run time each type defines its own).
@type_check_only
class _Surface:
    def __init__(self, path: _Path) -> None: ...
    # (energy, gradient, first_outside, outside_count[, status])
    def evaluate(
        self, xyz: ArrayLike, length: int, energy: int, outside: int, threads: int, with_status: bool = ..., /
    ) -> Tuple[Any, ...]: ...
    def describe(self, length: int, /) -> Dict[str, Any]: ...
    # The compiled evaluate(xyz) of a PES object; every other call goes to full.
    def bind(
        self, length: int, energy: int, outside: int, threads: int, full: Callable[..., Any], /
    ) -> Callable[..., Any]: ...

@final
class _MoleculeSurface(_Surface): ...

@final
class _AtomSurface(_Surface): ...

def _thread_count(threads: int, /) -> int: ...
def _available_processors() -> int: ...
def _locate_dataset(name: _Path, /) -> str: ...

# Velocity Verlet over a batch (n, 2, 3): (xyz, velocity, outcome, time, bounces, energy_start,
# energy_error); every setting is a keyword and needed.  With record_slot (one int per trajectory,
# -1 or its slot) the frames of the recorded trajectories follow: (frame_xyz, frame_velocity,
# frame_energy, frame_count) of shapes (slots, record_frames, 2, 3) twice, (slots, record_frames), (slots,).
_TrajectoryArrays = Tuple[
    NDArray[np.float64], NDArray[np.float64], NDArray[np.intc], NDArray[np.float64], NDArray[np.intc],
    NDArray[np.float64], NDArray[np.float64],
]
_Frames = Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.intc]]
def _integrate_trajectories(
    record: _MoleculeSurface,
    xyz: ArrayLike,
    velocity: ArrayLike,
    record_slot: ArrayLike | None = None,
    record_every: int = 1,
    record_frames: int = 0,
    /,
    *,
    mass_a: float,
    mass_b: float,
    dt: float,
    max_time: float,
    r_dissociation: float,
    z_scatter: float,
    max_energy_error: float,
    threads: int,
    bath: Union[Dict[str, Any], None] = ...,
) -> Union[_TrajectoryArrays, Tuple[
    NDArray[np.float64], NDArray[np.float64], NDArray[np.intc], NDArray[np.float64], NDArray[np.intc],
    NDArray[np.float64], NDArray[np.float64], _Frames,
]]: ...
def _dynamics_constants() -> Dict[str, float]: ...

# Electronic friction: the model of a density grid and an eta(r_s) table (a capsule), and
# (eta u/fs, density electrons/angstrom^3) at points (m, 3), NaN below the grid.
def _friction_model(cell: ArrayLike, z: ArrayLike, density: ArrayLike, rs: ArrayLike, eta: ArrayLike, /) -> Any: ...
def _friction_eta(model: Any, points: ArrayLike, /) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...

_unusable_lateral_cells: float
_STATUS_NOT_REACHED: int
_STATUS_INSIDE: int
_STATUS_OUTSIDE: int
_STATUS_UNUSABLE: int

# Datasets: the data files as written, and every problem of a dataset's files.
def _read_dataset_files(folder: str, molecule: bool, /) -> Dict[str, Any]: ...
def _check_dataset(folder: str, molecule: bool, /) -> List[str]: ...


# Splines (the library's own, for tests against other implementations).
def _spline1d_compute(
    x: ArrayLike, y: ArrayLike, code1: int = ..., value1: float = ..., coden: int = ..., valuen: float = ...
) -> _Array: ...
def _spline1d_evaluate(
    x: ArrayLike, y: ArrayLike, y2: ArrayLike, t: ArrayLike, splint: bool = ...
) -> Tuple[_Array, _Array]: ...
def _spline2d_compute(x: ArrayLike, y: ArrayLike, f: ArrayLike) -> Tuple[_Array, _Array, _Array]: ...
def _spline2d_evaluate(
    x: ArrayLike, y: ArrayLike, f: ArrayLike, fxx: ArrayLike, fyy: ArrayLike, fxxyy: ArrayLike, x0: ArrayLike,
    y0: ArrayLike
) -> Tuple[_Array, NDArray[np.int32]]: ...
def _spline2d_value(
    x: ArrayLike, y: ArrayLike, f: ArrayLike, fxx: ArrayLike, fyy: ArrayLike, fxxyy: ArrayLike, x0: ArrayLike,
    y0: ArrayLike
) -> _Array: ...
def _spline3d_periodic(
    x: ArrayLike, y: ArrayLike, z: ArrayLike, f: ArrayLike, dfdzfirst: ArrayLike, dfdzlast: ArrayLike,
    x0: ArrayLike, y0: ArrayLike, z0: ArrayLike
) -> _Array: ...
