"""The options of a build: from a TOML file, from the metadata an export writes, and as keywords.
"""

from __future__ import annotations

from typing import Any, Dict

from ._build_common import _floats


def read_config(path) -> Dict[str, Any]:
    """The options of a small TOML file (the keyword names of :func:`build`)."""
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


def _metadata_options(meta: Dict[str, Any]) -> Dict[str, Any]:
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
