"""Outputs that never cost the user a file.

``build`` writes a dataset folder and ``export`` a file; both write under a
temporary name beside the output and rename it into place only once the new
output is complete, so an interruption (Ctrl-C, a kill, a full disk, a refusal
by the library's setup) leaves whatever was there before as it was.  A folder
is replaced only when it holds a dataset, and never when it is the working
folder, one of its ancestors or a folder that holds an input.

Messages name the keyword of the Python call (``overwrite=True``); the command
line shows its own option in its place.
"""

from __future__ import annotations

import os
import secrets
import shutil
import stat
import tempfile
from typing import Callable, Iterable, Optional

__all__ = ["check_output_folder", "swap_in_folder", "check_output_file", "replace_file"]


def _inside(path: str, folder: str) -> bool:
    """Whether ``path`` is ``folder`` or lies under it (both real paths)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _working_folder() -> Optional[str]:
    try:
        return os.path.realpath(os.getcwd())
    except OSError:  # the working folder was deleted: nothing of it can be replaced
        return None


def check_output_folder(output: str, inputs: Iterable[str], overwrite: bool) -> None:
    """Refuses a dataset folder ``output`` that must not be replaced, before any input is read.

    ``inputs`` are the files the build reads (source, pair potential, options)."""
    if os.path.islink(output):
        raise ValueError(f"{output}: is a symbolic link; give the folder itself or a new name for the dataset")
    if not os.path.lexists(output):
        return
    if not os.path.isdir(output):
        raise FileExistsError(f"{output}: names a file, not a dataset folder")
    real = os.path.realpath(output)
    cwd = _working_folder()
    if cwd is not None and _inside(cwd, real):
        raise ValueError(f"{output}: is the working folder or one of its ancestors; name a folder of its own "
                         "for the dataset")
    for name in inputs:
        if _inside(os.path.realpath(name), real):
            raise ValueError(f"{output}: holds the input {name}; name another folder for the dataset")
    if not os.listdir(output):
        return
    if not overwrite:
        raise FileExistsError(f"{output}: the folder is not empty (overwrite=True replaces the dataset in it)")
    if not os.path.isfile(os.path.join(output, "VantorData")):
        raise FileExistsError(f"{output}: the folder holds files but no dataset (no VantorData), and only a "
                              "dataset folder is replaced; name a new or empty folder")


def swap_in_folder(output: str, write: Callable[[str], None]) -> None:
    """Calls ``write(folder)`` on a fresh folder beside ``output``, then puts it in the place of ``output``.

    The folder replaced is renamed aside first and deleted only once the new one is in place; when the
    swap fails it is renamed back.  An interruption before the swap leaves ``output`` untouched and no
    temporary folder behind."""
    parent = os.path.dirname(os.path.abspath(output))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".vantor-build-", dir=parent)
    new, old = os.path.join(work, "new"), os.path.join(work, "old")
    swapped = False
    try:
        write(new)
        try:
            if os.path.lexists(output):
                os.rename(output, old)
            os.rename(new, output)
        except BaseException:
            if os.path.isdir(old) and not os.path.lexists(output):
                os.rename(old, output)
            raise
        swapped = True
    finally:
        if swapped or not os.path.lexists(old):  # never delete the old folder unless the new one replaced it
            shutil.rmtree(work, ignore_errors=True)


def check_output_file(output: str, overwrite: bool, inputs_folder: Optional[str] = None) -> None:
    """Refuses a file ``output`` that must not be written: a folder, a symbolic link, an existing file
    without ``overwrite``, or an existing file inside ``inputs_folder`` (the folder being read)."""
    if os.path.islink(output):
        raise ValueError(f"{output}: is a symbolic link; give the file itself or a new name")
    parent = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"{output}: the folder {parent} does not exist")
    if not os.path.lexists(output):
        return
    if os.path.isdir(output):
        raise IsADirectoryError(f"{output}: is a folder; give the name of the file to write")
    if inputs_folder is not None and _inside(os.path.realpath(output), os.path.realpath(inputs_folder)):
        raise ValueError(f"{output}: is a file of the dataset {inputs_folder} being read; write elsewhere")
    if not overwrite:
        raise FileExistsError(f"{output}: the file exists (overwrite=True replaces it)")


def _new_file(parent: str, base: str) -> str:
    """A new empty file with a hidden unique name in ``parent``, with the permissions of a new file."""
    while True:
        name = os.path.join(parent, f".{base}.{secrets.token_hex(4)}.part")
        try:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))  # the umask applies
            return name
        except FileExistsError:
            continue


def replace_file(output: str, write: Callable[[str], None]) -> None:
    """Calls ``write(name)`` on a new file beside ``output`` and renames it to ``output`` once it is
    complete (keeping the permissions of a file replaced); on any failure or interruption the new
    file is removed and ``output`` stays as it was."""
    parent = os.path.dirname(os.path.abspath(output))
    work = _new_file(parent, os.path.basename(output))
    try:
        write(work)
        if os.path.isfile(output):
            os.chmod(work, stat.S_IMODE(os.stat(output).st_mode))
        fd = os.open(work, os.O_RDONLY)
        try:
            os.fsync(fd)  # the content reaches the disk before the name does
        finally:
            os.close(fd)
        os.replace(work, output)
    except BaseException:
        for name in (work, work + "-journal"):  # SQLite's rollback journal of an unfinished write
            try:
                os.remove(name)
            except OSError:
                pass
        raise
