"""The output folder of a build: checked before the input is read, written beside it and swapped in.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence

from . import _datasetio, _files
from ._build_common import DatasetBuildError


def _input_files(source: str, options: Dict[str, Any], config: Any) -> List[str]:
    """The files a build reads: the source, the pair-potential table and the options file."""
    names = [source]
    for name in (options.get("pair_potential"), config):
        if isinstance(name, (str, os.PathLike)):
            names.append(os.fspath(name))
    return names


#: Input formats that need no ASE; any other must be one that ASE reads.
_OWN_FORMATS = ("csv", "npy", "npz", "db", "json", "extxyz", "xyz")


def _check_before_reading(source: str, output: str, fmt: Optional[str], options: Dict[str, Any], config: Any,
                          overwrite: bool) -> None:
    """What can be refused before the input is read: the format, the output folder and text that is not
    UTF-8 (UTF-16 would otherwise read as a flood of rows without numbers)."""
    if fmt is not None and fmt not in _OWN_FORMATS:
        try:
            from ase.io.formats import ioformats
        except ImportError:
            ioformats = {}
        if fmt not in ioformats:
            raise ValueError(f"unknown input format {fmt!r}: format= takes csv, npy, npz, db, extxyz "
                             "or another format that ASE reads")
    _files.check_output_folder(output, _input_files(source, options, config), overwrite)
    low = source.lower()
    texts = [source] if fmt in ("csv", "extxyz", "xyz") or (
        fmt is None and low.endswith((".csv", ".xyz", ".extxyz"))) else []
    pair = options.get("pair_potential")
    if isinstance(pair, (str, os.PathLike)) and os.path.isfile(pair):
        texts.append(os.fspath(pair))
    problems = [p for p in map(_files.text_problem, texts) if p is not None]
    if problems:
        raise DatasetBuildError(problems)


def _write_checked(output: str, tables: _datasetio.DatasetTables, molecule: bool, overwrite: bool, verify: bool,
                   inputs: Sequence[str] = ()) -> List[str]:
    """Writes into a fresh folder beside ``output``, sets it up, then swaps it into place; the folder
    it replaces is deleted only once the new one is in place."""
    files: List[str] = []

    def write(work: str) -> None:
        files.extend(_datasetio.write_tables(work, tables))
        if verify:
            import libvantor

            cls = libvantor.MoleculeSurfacePES if molecule else libvantor.AtomSurfacePES
            try:
                cls(work).close()
            except libvantor.error as exc:
                raise DatasetBuildError([f"the library refuses the dataset: {str(exc).replace(work, output)}"]) from None
        # once more: the folder may have changed while the input was read
        _files.check_output_folder(output, inputs, overwrite)

    _files.swap_in_folder(output, write)
    return files
