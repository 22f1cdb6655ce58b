"""Checkpoints of sticking ensembles: every finished chunk recorded as it arrives, so
that a run that was interrupted or killed can be resumed with the chunks that are
missing.

The file is append-only.  Its first line names the format; then come records, one a
line::

    <payload length, 8 hex digits> <CRC-32 of the payload, 8 hex digits> <payload: JSON>

The first record is the header: the dataset (its path and a checksum of the data files
the PES was set up from), the library version and every option that decides the
trajectories; each further record is one finished chunk (its energy index, first
trajectory, count and results).  A record is written whole with one ``write`` and
``fsync``'ed before the run goes on; the header is written to a temporary file in the
same folder and renamed into place.  A record cut short at the end (a killed run) is
dropped when the file is read and cut off before the next record is appended; a damaged
record before the end is refused.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import zlib
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ._facts import VERSION
from ._files import replace_file

MAGIC = b"libvantor sticking checkpoint 1\n"
#: The longest record read back (bytes): a chunk's results with its rows stay far below.
RECORD_LIMIT = 1 << 30


class CheckpointError(ValueError):
    """A checkpoint that cannot be read or does not belong to the run resumed."""


# ---- what a record holds: plain JSON, arrays and integer keys marked ------------------------


def _encode(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        data = np.ascontiguousarray(value)
        return {"$array": [data.dtype.str, list(data.shape), base64.b64encode(data.tobytes()).decode("ascii")]}
    if isinstance(value, dict):
        if value and all(isinstance(k, (int, np.integer)) for k in value):
            return {"$int_keys": [[int(k), _encode(v)] for k, v in value.items()]}
        if value and all(isinstance(k, tuple) for k in value):  # (v', J') and (m, n) channel keys
            return {"$tuple_keys": [[[int(x) for x in k], _encode(v)] for k, v in value.items()]}
        return {str(k): _encode(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return float(value)
    if isinstance(value, np.bool_):
        return bool(value)
    return value


def _decode(value: Any) -> Any:
    if isinstance(value, dict):
        if "$array" in value and len(value) == 1:
            dtype, shape, data = value["$array"]
            return np.frombuffer(base64.b64decode(data), dtype=np.dtype(dtype)).reshape(shape).copy()
        if "$int_keys" in value and len(value) == 1:
            return {int(k): _decode(v) for k, v in value["$int_keys"]}
        if "$tuple_keys" in value and len(value) == 1:
            return {tuple(k): _decode(v) for k, v in value["$tuple_keys"]}
        return {k: _decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode(v) for v in value]
    return value


def _record(payload: Dict[str, Any]) -> bytes:
    body = json.dumps(_encode(payload), separators=(",", ":")).encode("utf-8")
    return b"%08x %08x " % (len(body), zlib.crc32(body)) + body + b"\n"


def _records(path: str, data: bytes) -> Iterator[Tuple[int, Dict[str, Any]]]:
    """(offset after the record, payload) of every whole record; stops at a record cut
    short at the end, refuses a damaged one before the end."""
    at = len(MAGIC)
    number = 0
    while at < len(data):
        number += 1
        damaged = CheckpointError(f"{path}: record {number} (byte {at}) is damaged: its length or checksum does "
                                  f"not match; the file was changed after it was written")
        head = data[at:at + 18]
        if len(head) < 18:  # cut short by the end of the file: a killed run
            return
        try:
            if head[8:9] != b" " or head[17:18] != b" ":
                raise ValueError
            length, crc = int(head[:8], 16), int(head[9:17], 16)
        except ValueError:
            raise damaged from None
        end = at + 18 + length + 1
        if length > RECORD_LIMIT:
            raise damaged
        if end > len(data):
            return
        body = data[at + 18:end - 1]
        try:
            if data[end - 1:end] != b"\n" or zlib.crc32(body) != crc:
                raise ValueError
            payload = json.loads(body.decode("utf-8"))
        except ValueError:
            if end == len(data):
                return
            raise damaged from None
        yield end, _decode(payload)
        at = end


# ---- the header: what the run was ----------------------------------------------------------


def dataset_identity(pes: Any) -> Dict[str, str]:
    """The dataset of a PES as a checkpoint records it: its folder and a checksum (SHA-256)
    of the data files the PES was set up from, with its symmetry and lattice constant."""
    symmetry, lattice, digests = pes._fingerprint
    checksum = hashlib.sha256(repr((symmetry, lattice)).encode("utf-8") + digests).hexdigest()
    return {"path": pes.path, "checksum": checksum}


def header(pes: Any, options: Dict[str, Any]) -> Dict[str, Any]:
    """The header record of a run on ``pes`` with ``options`` (plain JSON values)."""
    return {"kind": "header", "dataset": dataset_identity(pes), "library_version": VERSION,
            "options": json.loads(json.dumps(_encode(options)))}


def _differences(path: str, was: Dict[str, Any], now: Dict[str, Any]) -> List[str]:
    found = []
    if was.get("dataset", {}).get("path") != now["dataset"]["path"]:
        found.append(f"the dataset is {now['dataset']['path']}, the checkpoint's is "
                     f"{was.get('dataset', {}).get('path')}")
    elif was.get("dataset", {}).get("checksum") != now["dataset"]["checksum"]:
        found.append(f"the data files of {now['dataset']['path']} changed since the checkpoint was written "
                     f"(checksum {now['dataset']['checksum'][:12]}..., was "
                     f"{str(was.get('dataset', {}).get('checksum'))[:12]}...)")
    if was.get("library_version") != now["library_version"]:
        found.append(f"the library is version {now['library_version']}, the checkpoint's "
                     f"{was.get('library_version')}")
    old, new = was.get("options", {}), now["options"]
    for name in list(new) + [n for n in old if n not in new]:
        if old.get(name, "(not given)") != new.get(name, "(not given)"):
            found.append(f"{name} is {_shown(new.get(name, '(not given)'))}, the checkpoint's "
                         f"{_shown(old.get(name, '(not given)'))}")
    return found


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


# ---- the file ---------------------------------------------------------------------------------


class Checkpoint:
    """An open checkpoint: :meth:`add` appends one finished chunk, durably.

    Made by :func:`create` (a new file) or :func:`resume` (an existing one, with the
    chunks it holds in ``chunks``).
    """

    def __init__(self, path: str, chunks: List[Dict[str, Any]], keep: int) -> None:
        self.path = path
        self.chunks = chunks
        self._fd: Optional[int] = os.open(path, os.O_WRONLY | getattr(os, "O_BINARY", 0))
        os.ftruncate(self._fd, keep)  # a record cut short by a killed run goes
        os.lseek(self._fd, keep, os.SEEK_SET)
        self._end = keep

    def add(self, out: Dict[str, Any]) -> None:
        """Appends a finished chunk's results and syncs them to the disk.  A write that
        fails (or is interrupted) part way is cut off again, never left torn."""
        if self._fd is None:
            raise ValueError(f"the checkpoint {self.path} is closed")
        data = _record(dict(out, kind="chunk"))
        try:
            view = memoryview(data)
            while view:
                written = os.write(self._fd, view)
                view = view[written:]
            os.fsync(self._fd)
        except BaseException:
            try:
                os.ftruncate(self._fd, self._end)
                os.lseek(self._fd, self._end, os.SEEK_SET)
            except OSError:
                pass
            raise
        self._end += len(data)

    def close(self) -> None:
        """Closes the file (what was added stays)."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def create(path: str, head: Dict[str, Any]) -> Checkpoint:
    """A new checkpoint at ``path`` holding the header ``head``; an existing file is refused."""
    path = os.fspath(path)
    if os.path.lexists(path):
        raise FileExistsError(f"the checkpoint {path} exists: resume it, or remove it to start again")
    first = MAGIC + _record(head)

    def write(name: str) -> None:
        with open(name, "wb") as fh:
            fh.write(first)

    replace_file(path, write)  # synced to the disk, then renamed into place
    _sync_folder(os.path.dirname(os.path.abspath(path)))
    return Checkpoint(path, [], len(first))


def read(path: str) -> Tuple[Dict[str, Any], List[Dict[str, Any]], int]:
    """(header, chunk records, length of the whole records) of the checkpoint at ``path``."""
    path = os.fspath(path)
    with open(path, "rb") as fh:
        data = fh.read()
    if not data.startswith(MAGIC):
        raise CheckpointError(f"{path}: line 1: not a libvantor sticking checkpoint (expected "
                              f"{MAGIC.decode().strip()!r})")
    head: Optional[Dict[str, Any]] = None
    chunks: List[Dict[str, Any]] = []
    keep = len(MAGIC)
    for end, payload in _records(path, data):
        if head is None:
            if payload.get("kind") != "header":
                raise CheckpointError(f"{path}: the first record is not the header")
            head = payload
        elif payload.get("kind") == "chunk":
            chunks.append(payload)
        else:
            raise CheckpointError(f"{path}: a record of an unknown kind {payload.get('kind')!r} (byte {keep})")
        keep = end
    if head is None:
        raise CheckpointError(f"{path}: the header record is missing or cut short")
    return head, chunks, keep


def resume(path: str, head: Dict[str, Any]) -> Checkpoint:
    """The checkpoint at ``path`` opened to go on with the run whose header is ``head``:
    refused, naming what differs, when it was written for another dataset, library
    version or options."""
    was, chunks, keep = read(path)
    differences = _differences(path, was, head)
    if differences:
        raise CheckpointError(f"{path} was written for another run: " + "; ".join(differences))
    for out in chunks:
        out.pop("kind", None)
    return Checkpoint(path, chunks, keep)
