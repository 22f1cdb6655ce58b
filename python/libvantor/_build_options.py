"""The options of a build: from a TOML file, from the metadata an export writes, and as keywords.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Dict, Mapping, Optional, Tuple

from ._build_common import ENERGY_UNITS, LENGTH_UNITS, _factor, _floats, _Path, _unit
from ._facts import REQUIRED_LAYERS, SYMMETRIES


def read_config(path: _Path) -> Dict[str, Any]:
    """The options of a small TOML file, for :func:`build`.

    Parameters
    ----------
    path
        The TOML file: its table ``[build]``, or its top level when it has none, holds
        options named as the keywords of :func:`build` (``symmetry``, ``lattice_constant``, ...).

    Returns
    -------
    dict
        The options by name, as the file gives them.

    Raises
    ------
    ValueError
        The file names an option that :func:`build` does not take.
    ImportError
        Python older than 3.11 without the package tomli.
    """
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:  # pragma: no cover - older Python
        try:
            import tomli as tomllib  # type: ignore
        except ImportError:
            raise ImportError("reading a TOML file needs Python 3.11 or the package tomli") from None
    with open(path, "rb") as fh:
        config = tomllib.load(fh)
    options = dict(config.get("build", config))
    unknown = set(options) - set(_OPTION_NAMES)
    if unknown:
        raise ValueError(f"{path}: unknown option(s) {', '.join(sorted(unknown))}")
    return options


_OPTION_NAMES = (
    "symmetry", "lattice_constant", "layer_spacings", "numlayers", "origin", "adsorbate", "length", "energy",
    "pair_potential", "pair_slopes", "switch", "far_height", "smooth", "tolerance", "angle_tolerance",
    "energy_tolerance", "info", "format",
)


def _metadata_options(meta: Mapping[str, Any]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    if "vantor_symmetry" not in meta:
        return out
    out["symmetry"] = str(meta["vantor_symmetry"])
    out["lattice_constant"] = float(meta["vantor_lattice_constant"])
    out["layer_spacings"] = _floats(meta.get("vantor_layer_spacings", ""))
    out["numlayers"] = int(meta.get("vantor_numlayers", len(out["layer_spacings"]) + 1))
    out["length"] = int(meta["vantor_length_unit"])
    out["energy"] = int(meta["vantor_energy_unit"])
    out["smooth"] = str(meta.get("vantor_smooth", "F")).upper().startswith("T")
    if "vantor_switch" in meta:
        out["switch"] = _floats(meta["vantor_switch"])
    if "vantor_displacement" in meta:
        out["displacement"] = _floats(meta["vantor_displacement"])
    info = [str(meta[k]) for k in ("vantor_info_1", "vantor_info_2", "vantor_info_3") if k in meta]
    if info:
        out["info"] = info
    out["origin"] = (0.0, 0.0, 0.0)
    return out


@dataclass(frozen=True)
class _Settings:
    """The resolved options of one build, in the dataset's units."""

    symmetry: str
    a: float  # lattice constant
    spacings: Tuple[float, ...]  # layer spacings, from the top down
    layers: int
    length_code: int  # units of the files written
    energy_code: int
    length_factor: float  # the structures' positions and energies times these are in the dataset's units
    energy_factor: float
    tol: float  # length tolerance
    angle_tol: float  # degrees
    energy_tol: float  # relative
    far_height: Optional[float]
    smooth: bool


def _gather_options(explicit: Dict[str, Any], origin: Any, config: Any) -> Dict[str, Any]:
    """The options of the file ``config`` (a path or a mapping), with the keywords given explicitly on top."""
    given = {k: v for k, v in explicit.items() if v is not None}
    if origin != (0.0, 0.0, 0.0):
        given["origin"] = origin
    options: Dict[str, Any] = {}
    if config is not None:
        options.update(read_config(config) if isinstance(config, (str, os.PathLike)) else dict(config))
    options.update(given)
    return options


def _lattice(merged: Mapping[str, Any]) -> Tuple[str, float]:
    """The symmetry and the lattice constant of the surface."""
    sym = merged.get("symmetry")
    if sym is None:
        raise ValueError(f"the symmetry of the surface is needed (symmetry={', '.join(SYMMETRIES[:-1])} "
                         f"or {SYMMETRIES[-1]})")
    if sym not in SYMMETRIES:
        raise ValueError(f"symmetry must be one of {', '.join(SYMMETRIES)}, not {sym!r}")
    if merged.get("lattice_constant") is None:
        raise ValueError("the lattice constant is needed (lattice_constant=...)")
    a = float(merged["lattice_constant"])
    if not a > 0:
        raise ValueError("the lattice constant must be positive")
    return str(sym), a


def _layers(sym: str, merged: Mapping[str, Any]) -> Tuple[Tuple[float, ...], int]:
    """The layer spacings (from the top down) and the number of layers of the slab."""
    spacings = _floats(merged.get("layer_spacings"))
    need = REQUIRED_LAYERS[sym] - 1
    if len(spacings) < need:
        raise ValueError(f"a {sym} slab needs at least {need} layer spacing(s) (layer_spacings=...)")
    layers = int(merged.get("numlayers") or len(spacings) + 1)
    if layers != len(spacings) + 1:
        raise ValueError(f"{layers} layers need {layers - 1} spacings, not {len(spacings)}")
    return spacings, layers


def _units(source: str, merged: Mapping[str, Any], meta: Mapping[str, Any]) -> Tuple[int, int, float, float]:
    """The length and energy codes of the dataset, and the factors from the structures' units to them.

    The structures of an export are in ASE's units (vantor_structure_units); its vantor_* values and
    options are in the units of the dataset it came from, which the rebuilt dataset keeps."""
    length_code = _unit(LENGTH_UNITS, merged.get("length", "angstrom"), "length")
    energy_code = _unit(ENERGY_UNITS, merged.get("energy", "eV"), "energy")
    length_factor = energy_factor = 1.0
    if meta:
        recorded = _metadata_options(meta)
        names = {"length": {c: n for n, c in LENGTH_UNITS.items()}, "energy": {c: n for n, c in ENERGY_UNITS.items()}}
        for quantity, code in (("length", length_code), ("energy", energy_code)):
            if code != recorded[quantity]:
                raise ValueError(
                    f"{source}: its vantor_* values are in the units of the dataset it was exported from "
                    f"({names['length'][recorded['length']]}, {names['energy'][recorded['energy']]}); "
                    f"the {quantity} unit cannot be {names[quantity][code]}")
        units = meta.get("vantor_structure_units")
        if units is not None:
            words = str(units).split()
            if len(words) != 2:
                raise ValueError(f"{source}: vantor_structure_units {units!r} is not a length and an energy unit")
            length_factor = _factor(_unit(LENGTH_UNITS, words[0], "length"), length_code)
            energy_factor = _factor(_unit(ENERGY_UNITS, words[1], "energy"), energy_code)
    return length_code, energy_code, length_factor, energy_factor


def _settings(source: str, merged: Mapping[str, Any], meta: Mapping[str, Any], tolerance: float,
              angle_tolerance: float, energy_tolerance: float) -> _Settings:
    """The options of a build checked and resolved; raises ValueError for the first one that is wrong."""
    sym, a = _lattice(merged)
    length_code, energy_code, length_factor, energy_factor = _units(source, merged, meta)
    spacings, layers = _layers(sym, merged)
    far_height = merged.get("far_height")
    return _Settings(
        symmetry=sym, a=a, spacings=spacings, layers=layers, length_code=length_code, energy_code=energy_code,
        length_factor=length_factor, energy_factor=energy_factor,
        tol=float(merged.get("tolerance", tolerance)),
        angle_tol=float(merged.get("angle_tolerance", angle_tolerance)),
        energy_tol=float(merged.get("energy_tolerance", energy_tolerance)),
        far_height=None if far_height is None else float(far_height),
        smooth=bool(merged.get("smooth", False)),
    )
