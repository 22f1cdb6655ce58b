"""Outputs that never cost the user a file, and inputs that are text.

``build`` writes a dataset folder and ``export`` a file; both write under a
temporary name beside the output and rename it into place only once the new
output is complete, so an interruption (Ctrl-C, a kill, a full disk, a refusal
by the library's setup) leaves whatever was there before as it was.  A folder
is replaced only when it holds a dataset, and never when it is the working
folder, one of its ancestors or a folder that holds an input.

The text inputs (CSV tables, extended XYZ, pair-potential tables) must be UTF-8;
:func:`text_problem` says once, with file and line, when one is not, instead of
letting a UTF-16 file read as a table of rows without numbers.

Messages name the keyword of the Python call (``overwrite=True``); the command
line shows its own option in its place.
"""

from __future__ import annotations

import codecs
import os
import secrets
import shutil
import stat
import tempfile
from typing import Callable, Iterable, List, Optional

__all__ = ["check_output_folder", "swap_in_folder", "check_output_file", "replace_file", "text_problem"]

#: Bytes read at a time while a text input is checked.
_CHUNK = 1 << 20
_NEWLINE = b"\n"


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


_WIDE_BOMS = ((codecs.BOM_UTF32_LE, "UTF-32"), (codecs.BOM_UTF32_BE, "UTF-32"),
              (codecs.BOM_UTF16_LE, "UTF-16"), (codecs.BOM_UTF16_BE, "UTF-16"))


def text_problem(path: str) -> Optional[str]:
    """Why the text input ``path`` cannot be read as UTF-8 (a UTF-8 byte-order mark is fine), naming
    the file and the line; None when it can.  Reads the file in chunks of 1 MiB."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    line = 1
    expected = "the file must be UTF-8 or ASCII text (save it as UTF-8)"
    with open(path, "rb") as fh:
        chunk = fh.read(_CHUNK)
        for bom, name in _WIDE_BOMS:
            if chunk.startswith(bom):
                return f"{path}: {name} text (a {name} byte-order mark at its start); {expected}"
        while True:
            pending = len(decoder.getstate()[0])
            bad: List[int] = []
            try:
                decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as exc:
                bad.append(max(0, exc.start - pending))
            nul = chunk.find(b"\0")
            if nul >= 0:
                bad.append(nul)
            if bad:
                at = min(bad)
                where = f"{path}, line {line + chunk.count(_NEWLINE, 0, at)}"
                if at >= len(chunk):
                    return f"{where}: the file ends inside a multi-byte character; {expected}"
                if chunk[at] == 0:
                    return f"{where}: a NUL byte (UTF-16 text or a binary file); {expected}"
                return f"{where}: byte 0x{chunk[at]:02x} is not UTF-8 text; {expected}"
            if not chunk:
                return None
            line += chunk.count(_NEWLINE)
            chunk = fh.read(_CHUNK)
