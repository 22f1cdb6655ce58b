"""The libvantor PES as a custom PES file for i-PI's Python driver framework.

Give i-PI this file (``python -m libvantor.ipi --path`` prints its path)::

    i-pi-py_driver -u -a NAME -m custom -P FILE -o DATASET[,threads=N]

The class is ``libvantor.ipi.VantorPES``; this file only names it for i-PI's loader.
"""

from libvantor.ipi import VantorPES  # noqa: F401

__DRIVER_NAME__ = "libvantor"
__DRIVER_CLASS__ = "VantorPES"
