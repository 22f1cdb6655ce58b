"""HDF5 results of sticking ensembles (the optional extra ``hdf5``: h5py).

One file holds a whole ensemble: the summary of :class:`StickingResult` (S0, its
standard error, the counts, the final-state histograms), every option of the run and the
library version as attributes, and one row per trajectory in resizable datasets of the
group ``trajectories``.  The rows are written as the chunks of the ensemble finish, in
blocks of :data:`ROW_BLOCK`, so the memory of the writer does not grow with the
trajectory count; a row says its energy (``energy_index``) and its ``trajectory``
index, since the chunks of an executor finish in any order.

The file is written under a temporary name in the folder of the output,
``.NAME.XXXXXXXX.part``, flushed after every block, and renamed to ``NAME`` at the end:

- a run that ends, or is stopped with Ctrl-C, renames it into place (after Ctrl-C with
  ``partial`` true in its summary, the rows of every chunk that finished kept);
- a run that fails with an error removes it and leaves ``NAME`` as it was;
- a process that is killed leaves ``NAME`` as it was and the ``.part`` file beside it,
  which :func:`read_results` opens up to its last flushed block (``complete`` false).
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ._dyn_integrate import OUTCOMES
from ._facts import VERSION
from ._files import _new_file, check_output_file

#: Rows buffered before they are written: also the rows of one HDF5 chunk.
ROW_BLOCK = 8192

#: The format of the files :class:`ResultsWriter` writes (the root attribute ``format``).
FORMAT = "libvantor-sticking-results"
FORMAT_VERSION = 1

#: The per-trajectory columns: name -> (dtype, shape of one row, what it holds).
COLUMNS: Dict[str, Tuple[str, Tuple[int, ...], str]] = {
    "energy_index": ("i4", (), "index of the incidence energy in summary/energies"),
    "trajectory": ("i8", (), "index of the trajectory at its energy (its random stream)"),
    "outcome": ("i1", (), "outcome code, an index into the attribute outcomes"),
    "time": ("f8", (), "time at the end, fs"),
    "bounces": ("i4", (), "turning points of the centre's height"),
    "energy_start": ("f8", (), "total energy at the start, eV"),
    "energy_error": ("f8", (), "largest deviation of the total energy from its start, eV"),
    "v_final": ("i4", (), "final v of a scattered molecule (-1 otherwise)"),
    "J_final": ("i4", (), "final J of a scattered molecule (-1 otherwise)"),
    "translational_energy": ("f8", (), "final translational energy of a scattered molecule, eV (NaN otherwise)"),
    "polar": ("f8", (), "final polar angle of a scattered molecule, degrees (NaN otherwise)"),
    "azimuth": ("f8", (), "final azimuth of a scattered molecule, degrees (NaN otherwise)"),
    "xyz_start": ("f8", (2, 3), "initial positions of atoms A and B, angstrom"),
    "velocity_start": ("f8", (2, 3), "initial velocities, angstrom/fs"),
    "xyz_final": ("f8", (2, 3), "final positions, angstrom"),
    "velocity_final": ("f8", (2, 3), "final velocities, angstrom/fs"),
    "energy_lattice": ("f8", (), "energy the molecule gave the lattice (surface oscillator and phonons), eV "
                                 "(NaN on a frozen surface)"),
    "energy_electrons": ("f8", (), "energy the molecule gave the electrons (friction), eV (NaN on a frozen surface)"),
}


def _h5py() -> Any:
    try:
        import h5py
    except ImportError as exc:
        raise ImportError("HDF5 results need h5py: pip install 'libvantor[hdf5]'") from exc
    return h5py


def _attribute(value: Any) -> Any:
    """A value HDF5 stores as an attribute: numbers, text, bools; None as the text "None"
    and other values as their JSON text."""
    if value is None:
        return "None"
    if isinstance(value, (bool, np.bool_, int, float, str, np.integer, np.floating)):
        return value
    return json.dumps(value)


class ResultsWriter:
    """Writes the results of an ensemble to an HDF5 file, row block by row block.

    The sink of :func:`sticking` with ``h5=``: :meth:`add` takes the columns of the
    trajectories of one chunk (any subset of :data:`COLUMNS` besides ``energy_index``
    and ``trajectory``; a missing column is filled with its empty value), :meth:`finish`
    writes the summary and puts the file in place, :meth:`abort` removes it.  At most
    ``max(ROW_BLOCK, n)`` rows are held in memory (n the rows of one :meth:`add`).

    Parameters
    ----------
    path : str
        The file to write.
    overwrite : bool, optional
        Replace an existing file (else it is refused before anything is written).
    options : mapping, optional
        The options of the run, stored as attributes of the root group.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from libvantor import dynamics
    >>> path = os.path.join(tempfile.mkdtemp(), "rows.h5")
    >>> writer = dynamics.ResultsWriter(path, options={"seed": 1})
    >>> writer.add(0, 0, {"outcome": np.array([0, 1, 1]), "time": np.array([10.0, 20.0, 30.0])})
    >>> writer.finish_rows()
    >>> with dynamics.read_results(path) as results:
    ...     len(results), results["outcome"].tolist(), results.options["seed"], results.complete
    (3, [0, 1, 1], 1, True)
    """

    def __init__(self, path: str, overwrite: bool = False, options: Optional[Mapping[str, Any]] = None) -> None:
        h5py = _h5py()
        path = os.fspath(path)
        check_output_file(path, overwrite)
        self.path = path
        self._work = _new_file(os.path.dirname(os.path.abspath(path)), os.path.basename(path))
        self._rows = 0
        self._buffer: List[Dict[str, np.ndarray]] = []
        self._buffered = 0
        try:
            self._file = h5py.File(self._work, "w")
            root = self._file.attrs
            root["format"] = FORMAT
            root["format_version"] = FORMAT_VERSION
            root["libvantor_version"] = VERSION
            root["complete"] = False
            root["outcomes"] = json.dumps(list(OUTCOMES))
            for key, value in (options or {}).items():
                root[key] = _attribute(value)
            group = self._file.create_group("trajectories")
            for name, (dtype, shape, doc) in COLUMNS.items():
                ds = group.create_dataset(name, shape=(0,) + shape, maxshape=(None,) + shape, dtype=dtype,
                                          chunks=(ROW_BLOCK,) + shape, compression="gzip", compression_opts=1,
                                          shuffle=True)
                ds.attrs["description"] = doc
            self._file.flush()
        except BaseException:
            self.abort()
            raise

    def add(self, energy_index: int, first: int, columns: Mapping[str, np.ndarray]) -> None:
        """Takes the rows of trajectories ``first .. first + n - 1`` of energy ``energy_index``."""
        n = len(next(iter(columns.values())))
        block: Dict[str, np.ndarray] = {
            "energy_index": np.full(n, energy_index, dtype=np.int32),
            "trajectory": np.arange(first, first + n, dtype=np.int64),
        }
        for name, (dtype, shape, _) in COLUMNS.items():
            if name in block:
                continue
            if name in columns:
                block[name] = np.asarray(columns[name]).astype(dtype, copy=False).reshape((n,) + shape)
            else:
                block[name] = np.full((n,) + shape, -1 if dtype[0] == "i" else np.nan, dtype=dtype)
        self._buffer.append(block)
        self._buffered += n
        if self._buffered >= ROW_BLOCK:
            self._write()

    def _write(self) -> None:
        if not self._buffered:
            return
        group = self._file["trajectories"]
        end = self._rows + self._buffered
        for name in COLUMNS:
            ds = group[name]
            ds.resize(end, axis=0)
            ds[self._rows:end] = np.concatenate([block[name] for block in self._buffer])
        self._rows = end
        self._buffer.clear()
        self._buffered = 0
        self._file.attrs["rows"] = end
        self._file.flush()

    def finish(self, result: Any) -> None:
        """Writes the rows still buffered and the summary of ``result`` (a
        :class:`StickingResult`), then renames the file into place."""
        try:
            summary = result.to_json()
            group = self._file.require_group("summary")
            group.attrs["json"] = json.dumps(summary)
            for name in ("energies", "sticking", "stderr", "max_energy_errors", "trusted", "energy_failures"):
                group.create_dataset(name, data=np.asarray(getattr(result, name)))
            counts = group.create_group("counts")
            for name in OUTCOMES:
                counts.create_dataset(name, data=np.asarray(result.counts[name], dtype=np.int64))
            group.create_dataset("unfinished_energies", data=np.asarray(result.unfinished, dtype=float))
            for key, value in summary.items():
                if not isinstance(value, (list, dict)):
                    self._file.attrs[key] = _attribute(value)
        except BaseException:
            self.abort()
            raise
        self.finish_rows()

    def finish_rows(self) -> None:
        """Writes the rows still buffered and renames the file into place (no summary)."""
        try:
            self._write()
            self._file.attrs["complete"] = True
            self._file.close()
            fd = os.open(self._work, os.O_RDONLY)
            try:
                os.fsync(fd)  # the content reaches the disk before the name does
            finally:
                os.close(fd)
            os.replace(self._work, self.path)
        except BaseException:
            self.abort()
            raise

    def abort(self) -> None:
        """Closes and removes the temporary file; the output stays as it was."""
        try:
            file = getattr(self, "_file", None)
            if file is not None:
                file.close()
        finally:
            try:
                os.remove(self._work)
            except OSError:
                pass


def finish_sinks(sinks: Sequence[Any], result: Any) -> None:
    """Finishes the sinks of an ensemble with its result; when one fails, the rest are aborted."""
    for k, sink in enumerate(sinks):
        try:
            sink.finish(result)
        except BaseException:
            for rest in sinks[k + 1:]:
                rest.abort()
            raise


def _describe_bath(bath: Any) -> Any:
    from ._dyn_bath import describe_bath

    return describe_bath(bath)


def run_options(plan: Any) -> Dict[str, Any]:
    """The options of a run (the checked plan of :func:`sticking`), as the attributes of
    its results file store them."""
    return {"dataset": plan.pes.path, "energies": plan.energies.tolist(), "v": plan.v, "J": plan.J, "mJ": plan.mJ,
            "mass": plan.mass, "trajectories": plan.trajectories, "seed": plan.seed, "polar": plan.polar,
            "azimuth": plan.azimuth, "z0": plan.z0, "dt": plan.step, "max_time": plan.max_time,
            "r_dissociation": plan.r_dissociation, "max_energy_error_bound": plan.max_energy_error_bound,
            "chunk": plan.chunk, "threads": plan.threads, "parity": bool(getattr(plan, "parity", True)),
            **({} if getattr(plan, "target_stderr", None) is None else {"target_stderr": plan.target_stderr}),
            **({} if getattr(plan, "bath", None) is None else {"bath": _describe_bath(plan.bath)})}


class ResultsFile:
    """An HDF5 results file opened for reading (see :func:`read_results`).

    ``summary`` is the JSON summary of :meth:`StickingResult.to_json` (an empty dict for
    a file that has none, e.g. a killed run's ``.part`` file), ``options`` the attributes
    of the root group (the options of the run, the library version, ``complete``),
    ``complete`` whether the run wrote it to the end.  ``results[name]`` reads one whole
    column; :meth:`blocks` reads all columns block by block, :meth:`energy` the rows of
    one incidence energy in trajectory order.  ``len(results)`` is the number of rows.
    """

    def __init__(self, path: str) -> None:
        h5py = _h5py()
        self.path = os.fspath(path)
        self._file = h5py.File(self.path, "r")
        attrs = self._file.attrs
        if attrs.get("format") != FORMAT:
            self._file.close()
            raise ValueError(f"{self.path}: not a file of libvantor's sticking results (no format "
                             f"attribute {FORMAT!r})")
        self.options: Dict[str, Any] = {key: _read_attribute(value) for key, value in attrs.items()}
        self.complete = bool(attrs.get("complete", False))
        group = self._file.get("summary")
        self.summary: Dict[str, Any] = json.loads(group.attrs["json"]) if group is not None else {}
        self._rows = self._file["trajectories"]
        self.columns: Tuple[str, ...] = tuple(name for name in COLUMNS if name in self._rows)
        self.outcomes: Tuple[str, ...] = tuple(json.loads(str(attrs["outcomes"])))

    def __len__(self) -> int:
        return int(self._rows["outcome"].shape[0])

    def __getitem__(self, name: str) -> np.ndarray:
        return np.asarray(self._rows[name][...])

    def dataset(self, name: str) -> Any:
        """The h5py dataset of a column, read lazily by slicing."""
        return self._rows[name]

    def blocks(self, size: int = 65536, columns: Optional[Sequence[str]] = None) -> Iterator[Dict[str, np.ndarray]]:
        """The rows in blocks of at most ``size`` rows, each a dict of column arrays."""
        names = self.columns if columns is None else tuple(columns)
        for start in range(0, len(self), size):
            yield {name: np.asarray(self._rows[name][start:start + size]) for name in names}

    def energy(self, energy_index: int, columns: Optional[Sequence[str]] = None) -> Dict[str, np.ndarray]:
        """The rows of one incidence energy, in trajectory order (read block by block; the
        column ``trajectory`` is always among them)."""
        names = tuple(dict.fromkeys((self.columns if columns is None else tuple(columns)) + ("trajectory",)))
        parts: List[Dict[str, np.ndarray]] = []
        for block in self.blocks(columns=tuple(dict.fromkeys(names + ("energy_index",)))):
            keep = block["energy_index"] == energy_index
            parts.append({name: block[name][keep] for name in names})
        if not parts:
            return {name: np.zeros((0,) + COLUMNS[name][1], dtype=COLUMNS[name][0]) for name in names}
        order = np.argsort(np.concatenate([p["trajectory"] for p in parts]), kind="stable")
        return {name: np.concatenate([p[name] for p in parts])[order] for name in names}

    def close(self) -> None:
        """Closes the file."""
        self._file.close()

    def __enter__(self) -> "ResultsFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _read_attribute(value: Any) -> Any:
    if isinstance(value, bytes):
        value = value.decode()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, str) and value == "None":
        return None
    return value


def read_results(path: str) -> ResultsFile:
    """Opens an HDF5 file of sticking results (``qct --h5``, ``sticking(h5=...)``,
    :meth:`StickingResult.to_hdf5`) for reading.

    Parameters
    ----------
    path : str
        The file (or the ``.part`` file a killed run left).

    Returns
    -------
    ResultsFile
        The summary, the options and the per-trajectory columns, read on demand; use it
        as a context manager or call ``close()``.

    Raises
    ------
    ImportError
        Without h5py.
    ValueError
        For an HDF5 file that libvantor did not write.

    Examples
    --------
    >>> import os, tempfile
    >>> from libvantor import MoleculeSurfacePES, dynamics, examples
    >>> pes = MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(tempfile.mkdtemp(), "h2")).path)
    >>> path = os.path.join(tempfile.mkdtemp(), "s0.h5")
    >>> result = dynamics.sticking(pes, [0.2, 1.5], v=0, J=0, trajectories=50, seed=1, workers=1, h5=path)
    >>> with dynamics.read_results(path) as results:
    ...     results.summary["sticking"], len(results), int((results.energy(1)["outcome"] == 0).sum())
    ([0.0, 0.98], 100, 49)

    A result kept in memory (``rows=True``) writes the same summary:

    >>> kept = os.path.join(tempfile.mkdtemp(), "kept.h5")
    >>> result.to_hdf5(kept)
    >>> with dynamics.read_results(kept) as back:
    ...     back.summary == result.to_json()
    True
    """
    return ResultsFile(path)
