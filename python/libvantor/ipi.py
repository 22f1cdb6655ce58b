"""libvantor with i-PI (PyPI package ``ipi``, 3.x; the optional extra ``pip install libvantor[ipi]``).

Three ways in:

* ``VantorPES``: a PES of i-PI's Python driver framework.  i-PI loads it as a custom PES
  from the file that ``python -m libvantor.ipi --path`` prints::

      i-pi-py_driver -u -a NAME -m custom -P "$(python -m libvantor.ipi --path)" -o DATASET[,threads=N]

  or, inside i-PI, ``<ffdirect><pes>custom</pes><pes_path>FILE</pes_path>
  <parameters>{dataset: DATASET}</parameters></ffdirect>``.  A batched request of i-PI
  (``<batch_size>`` of the forcefield, e.g. all beads of a ring polymer) is one batch
  evaluation of the library.
* ``serve``: a standalone client of i-PI's socket protocol, batched messages included
  (``libvantor serve --ipi unix:NAME DATASET``, or ``--ipi INPUT.xml``: the address of
  that i-PI input); i-PI itself is not needed for it.
* ``write_input``: a ready i-PI input of a molecule above the surface
  (``libvantor ipi-input DATASET -o DIR``).

The i-PI system holds exactly the atoms of the PES: atoms A and B of a molecule (one
atom for an atom-surface PES), in atomic units as i-PI sends them, x along the first
surface lattice vector and z the height above the topmost surface layer.  i-PI's cell
must be a cell of the surface lattice: its first two vectors lattice vectors of the
PES, in the surface plane.  The virial is zero (the surface is fixed).  A geometry
outside the data ends the evaluation with ``libvantor.OutsideDataError`` naming the
coordinate that left the data.

Examples
--------
An i-PI input for a dataset, and the address that ``serve`` (or i-PI's driver) connects to:

>>> import os, tempfile
>>> from libvantor import examples, ipi
>>> folder = tempfile.mkdtemp()
>>> _ = examples.write_molecule_dataset(os.path.join(folder, "h2"), "C3v")
>>> xml, xyz = ipi.write_input(os.path.join(folder, "h2"), os.path.join(folder, "run"), address="h2-doc")
>>> ipi.input_address(xml)
('unix:h2-doc', '/tmp/ipi_')
>>> ipi.serve(xml, os.path.join(folder, "h2"))  # doctest: +SKIP
"""

from __future__ import annotations

import math
import sys
from typing import Optional, Sequence

from ._ipi_client import (  # noqa: F401
    MAX_BATCH,
    MAX_INIT_TEXT,
    MAX_READ_TIMEOUT,
    READ_TIMEOUT,
    ServeError,
    input_address,
    serve,
    wait_for_socket,
)
from ._ipi_input import MAX_BEADS, MAX_EI, MAX_SEED, MAX_STEPS, MAX_TEMPERATURE, default_address, write_input  # noqa: F401
from ._ipi_pes import LENGTH_CODES, CellMismatchError, VantorPES, driver_path  # noqa: F401

__all__ = ["VantorPES", "CellMismatchError", "ServeError", "serve", "write_input", "default_address",
           "input_address", "wait_for_socket", "driver_path"]

# Read by i-PI's loader of custom PES files.
__DRIVER_NAME__ = "libvantor"
__DRIVER_CLASS__ = "VantorPES"


_USAGE = """usage: python -m libvantor.ipi --path
       python -m libvantor.ipi --socket INPUT.xml [--wait SECONDS]
  --path    prints the file to pass to i-PI as a custom PES (i-pi-py_driver -m custom -P FILE)
  --socket  waits until the i-PI of INPUT.xml listens at its unix socket (at most SECONDS, default 30)
            and prints the socket's name (i-pi-py_driver -u -a NAME)
"""


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python -m libvantor.ipi --path`` / ``--socket INPUT [--wait S]``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments (default: those of the command line).

    Returns
    -------
    int
        The exit status: 0 done, 1 no i-PI listening in time, 2 a usage error.

    Examples
    --------
    >>> from libvantor import ipi
    >>> ipi.main(["--path"])  # doctest: +ELLIPSIS
    /.../libvantor/libvantor_ipi_pes.py
    0
    """
    args = list(sys.argv[1:] if argv is None else argv)
    if args == ["--path"]:
        print(driver_path())
        return 0
    if len(args) in (2, 4) and args[0] == "--socket" and (len(args) == 2 or args[2] == "--wait"):
        try:
            wait = float(args[3]) if len(args) == 4 else 30.0
        except ValueError:
            wait = math.nan
        if not 0 <= wait <= 86400:
            sys.stderr.write(f"libvantor.ipi: --wait takes 0 to 86400 seconds, not {args[3]!r}\n")
            return 2
        try:
            print(wait_for_socket(args[1], wait))
        except ServeError as exc:
            sys.stderr.write(f"libvantor.ipi: {exc}\n")
            return 1
        return 0
    sys.stderr.write(_USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main())
