"""Example datasets for examples and tests, and damaged ones for error tests.

:func:`example_dataset` writes an example dataset into a new temporary folder, the
one-line set-up of the examples in the documentation::

    from libvantor import MoleculeSurfacePES, testing

    pes = MoleculeSurfacePES(testing.example_dataset("molecule").path)

The other helpers break one file of a dataset folder written by :mod:`libvantor.examples`
(or any dataset folder), so that a test can check that the library's refusal names
that file and that line::

    from libvantor import examples, testing

    ds = examples.write_dataset(tmp_path / "c3v", "C3v", "atom")
    path = testing.corrupt(ds, "Atom/intrep.dat", 6, "1.0 not-a-number")

:func:`corrupt` replaces (or appends) one line, :func:`truncate` cuts a file short,
:func:`delete` removes it and :func:`write_broken_dataset` writes a dataset and breaks
one of its files in one call.  The module needs only NumPy.
"""

from __future__ import annotations

import os
import tempfile
from typing import Any, Literal, Optional, Tuple, Union

from .examples import ExampleDataset, _target, _write, read_lines, write_dataset, write_reactive_dataset

__all__ = ["example_dataset", "corrupt", "truncate", "delete", "write_broken_dataset"]

#: A dataset folder, or the :class:`~libvantor.examples.ExampleDataset` written there.
_Dataset = Union[str, "os.PathLike[str]", ExampleDataset]


def example_dataset(kind: Literal["molecule", "atom", "reactive"] = "molecule", symmetry: str = "C3v",
                    **kwargs: Any) -> ExampleDataset:
    """An example dataset in a new temporary folder (``h2`` in it for a molecule, ``h`` for an atom).

    Parameters
    ----------
    kind : {"molecule", "atom", "reactive"}, optional
        What :func:`libvantor.examples.write_dataset` writes, or (``"reactive"``)
        :func:`libvantor.examples.write_reactive_dataset`.
    symmetry : {"C3v", "C4v", "C6v"}, optional
        The surface symmetry.
    **kwargs
        Passed to the writer.

    Returns
    -------
    ExampleDataset
        What was written.  The folder stays (the caller's, like any of
        :func:`tempfile.mkdtemp`).

    Examples
    --------
    >>> from libvantor import AtomSurfacePES, testing
    >>> dataset = testing.example_dataset("atom", "C4v")
    >>> AtomSurfacePES(dataset.path).symmetry, dataset.kind
    ('C4v', 'atom')
    """
    path = os.path.join(tempfile.mkdtemp(), "h" if kind == "atom" else "h2")
    if kind == "reactive":
        return write_reactive_dataset(path, symmetry, **kwargs)
    return write_dataset(path, symmetry, kind, **kwargs)


def corrupt(path: _Dataset, file: str, line: int, text: str) -> str:
    """Replace one line of a file of a dataset.

    Parameters
    ----------
    path
        The dataset folder, or an :class:`~libvantor.examples.ExampleDataset`.
    file
        The file inside the folder, e.g. ``"Atom/intrep.dat"``.
    line
        The 1-based number of the line replaced; one past the last line appends a line.
    text
        The new line, without its line end.

    Returns
    -------
    str
        The full path of the file.

    Raises
    ------
    IndexError
        ``line`` is neither a line of the file nor the one after its last.
    """
    target = _target(path, file)
    lines = read_lines(path, file)
    if not 1 <= line <= len(lines) + 1:
        raise IndexError(f"{file} has {len(lines)} lines; cannot replace line {line}")
    if line == len(lines) + 1:
        lines.append(text)
    else:
        lines[line - 1] = text
    _write(target, lines)
    return target


def truncate(path: _Dataset, file: str, keep: int) -> str:
    """Keep only the first lines of a file of a dataset.

    Parameters
    ----------
    path
        The dataset folder, or an :class:`~libvantor.examples.ExampleDataset`.
    file
        The file inside the folder.
    keep
        How many lines stay (0 or less: none).

    Returns
    -------
    str
        The full path of the file.
    """
    target = _target(path, file)
    lines = read_lines(path, file)[: max(0, int(keep))]
    with open(target, "w", encoding="ascii", newline="\n") as fh:
        fh.write("".join(s + "\n" for s in lines))
    return target


def delete(path: _Dataset, file: str) -> str:
    """Remove a file from a dataset.

    Parameters
    ----------
    path, file
        The dataset and the file inside it, as for :func:`corrupt`.

    Returns
    -------
    str
        The full path of the file removed.
    """
    target = _target(path, file)
    os.remove(target)
    return target


def write_broken_dataset(
    path: Union[str, "os.PathLike[str]"],
    symmetry: str = "C3v",
    kind: str = "atom",
    *,
    file: str,
    line: Optional[int] = None,
    text: str = "",
    keep: Optional[int] = None,
    remove: bool = False,
    **kwargs: Any,
) -> Tuple[ExampleDataset, str]:
    """Write a valid dataset, then break one of its files.

    Parameters
    ----------
    path, symmetry, kind, **kwargs
        What :func:`libvantor.examples.write_dataset` writes.
    file
        The file to break, inside the folder.
    line, text
        Replace the 1-based line ``line`` with ``text`` (:func:`corrupt`).
    keep
        Keep only the first ``keep`` lines (:func:`truncate`).
    remove
        Delete the file (:func:`delete`).

    Returns
    -------
    (ExampleDataset, str)
        The dataset and the full path of the broken file, so that a test can check
        that the error message names the file and the line.

    Raises
    ------
    ValueError
        Not exactly one of ``line``, ``keep`` and ``remove=True`` is given.
    """
    if sum((line is not None, keep is not None, bool(remove))) != 1:
        raise ValueError("give exactly one of line=, keep= or remove=True")
    ds = write_dataset(path, symmetry, kind, **kwargs)
    if line is not None:
        target = corrupt(ds, file, line, text)
    elif keep is not None:
        target = truncate(ds, file, keep)
    else:
        target = delete(ds, file)
    return ds, target
