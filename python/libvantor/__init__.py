"""libvantor: potential energy surfaces above crystal surfaces."""

from ._libvantor import __doc__, __version__, _libvantor_error, vantor_python_wrapper  # noqa: F401

error = _libvantor_error
