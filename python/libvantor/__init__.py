"""libvantor: potential energy surfaces above crystal surfaces."""

from ._libvantor import __doc__, _libvantor_error, vantor_python_wrapper  # noqa: F401
from ._libvantor import __version__ as __version__  # (the form that re-exports it)

error = _libvantor_error

from .pes import (  # noqa: E402,F401
    ENERGY_UNITS,
    LENGTH_UNITS,
    OUTSIDE_POLICIES,
    STATUS_INSIDE,
    STATUS_NOT_REACHED,
    STATUS_OUTSIDE,
    STATUS_UNUSABLE,
    AtomSurfacePES,
    MoleculeSurfacePES,
    OutsideDataError,
    available_threads,
)

#: The public names (for type checkers: what ``from libvantor import ...`` may take).
__all__ = [
    "ENERGY_UNITS",
    "LENGTH_UNITS",
    "OUTSIDE_POLICIES",
    "STATUS_INSIDE",
    "STATUS_NOT_REACHED",
    "STATUS_OUTSIDE",
    "STATUS_UNUSABLE",
    "AtomSurfacePES",
    "MoleculeSurfacePES",
    "OutsideDataError",
    "available_threads",
    "error",
    "vantor_python_wrapper",
]
