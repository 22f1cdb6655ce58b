"""libvantor build / export never cost the user a file: refusals before anything is read, the new
output written aside and swapped in at the end, interruptions that leave the old output as it was."""

import errno
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

import libvantor
from libvantor import _files, cli, dataset


def _tree(root):
    """Every file under root (also hidden ones) and its bytes; folders as None."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = pathlib.Path(path).read_bytes()
    return out


@pytest.fixture
def table(make_dataset, tmp_path):
    """A small C4v atom-surface input: points.csv (site, z, energy in bohr and hartree of the example
    model) and pair.txt, in tmp_path/inputs; ``options`` are build's keywords for it."""
    ds = make_dataset("atom", "C4v", length_unit=0, energy_unit=2, nz=6, npair=12)
    folder = tmp_path / "inputs"
    folder.mkdir()
    lines = ["site,z,energy"]
    for k, (name, _, _) in enumerate(ds.atom_sites):
        xyz, energy = ds.site_points(k)
        lines += [f"{name},{float(z)!r},{float(e)!r}" for z, e in zip(xyz[:, 2], energy)]
    (folder / "points.csv").write_text("\n".join(lines) + "\n")
    v2, _ = ds.atom_model.pair_potential(ds.r_pair)
    (folder / "pair.txt").write_text("".join(f"{float(r)!r} {float(v)!r}\n" for r, v in zip(ds.r_pair, v2)))
    options = dict(symmetry="C4v", lattice_constant=ds.lattice_constant, layer_spacings=ds.atom_model.layer_spacings,
                   length="bohr", energy="hartree", pair_potential=str(folder / "pair.txt"))
    argv = ["--symmetry", "C4v", "--lattice-constant", repr(float(ds.lattice_constant)), "--layer-spacings",
            ",".join(repr(float(d)) for d in ds.atom_model.layer_spacings), "--length", "bohr", "--energy", "hartree",
            "--pair-potential", str(folder / "pair.txt")]

    class Table:
        pass

    t = Table()
    t.dataset, t.csv, t.pair, t.options, t.argv = ds, folder / "points.csv", folder / "pair.txt", options, argv
    return t


# ---- build: an output that must not be replaced is refused before the input is read ------------


def _dataset_folder(path):
    path.mkdir(parents=True)
    (path / "VantorData").write_text("C4v          symmetry\n")  # only its name matters to the refusal


@pytest.mark.parametrize(
    "case, message",
    [
        ("working folder", "is the working folder or one of its ancestors"),
        ("ancestor", "is the working folder or one of its ancestors"),
        ("holds the source", "holds the input"),
        ("holds the pair potential", "holds the input"),
        ("symbolic link", "is a symbolic link"),
        ("a file", "names a file, not a dataset folder"),
        ("no dataset in it", "holds files but no dataset (no VantorData)"),
        ("not empty", "the folder is not empty (overwrite=True replaces the dataset in it)"),
    ],
)
def test_build_refuses_an_output_it_must_not_replace(table, tmp_path, monkeypatch, case, message):
    work = tmp_path / "work"
    _dataset_folder(work)
    source, pair, output, overwrite = table.csv, table.pair, tmp_path / "out", True
    if case == "working folder":
        output = pathlib.Path(".")
        monkeypatch.chdir(work)
    elif case == "ancestor":
        output = tmp_path
        monkeypatch.chdir(work)
    elif case == "holds the source":
        output = tmp_path / "inputs"
        (output / "VantorData").write_text("C4v\n")
    elif case == "holds the pair potential":
        output = work
        pair = work / "pair.txt"
        pair.write_bytes(table.pair.read_bytes())
    elif case == "symbolic link":
        output.symlink_to(work)
    elif case == "a file":
        output.write_text("a file of the user\n")
    elif case == "no dataset in it":
        output.mkdir()
        (output / "thesis.tex").write_text("months of work\n")
    else:
        output, overwrite = work, False
    # the source is also unreadable (no energy column): the output is refused before it is read
    source.write_text("site,z\ntop,1.0\n")
    before = _tree(tmp_path)
    with pytest.raises((ValueError, OSError), match=message.replace("(", r"\(").replace(")", r"\)")):
        dataset.build(source, output, **dict(table.options, pair_potential=str(pair)), overwrite=overwrite)
    assert _tree(tmp_path) == before  # nothing deleted, nothing left behind


def test_build_replaces_a_dataset_only_once_the_new_one_is_complete(table, tmp_path, monkeypatch):
    output = tmp_path / "out"
    dataset.build(table.csv, output, **table.options)
    (output / "notes.txt").write_text("kept until the replacement is complete\n")
    before = _tree(tmp_path)
    calls = {"rename": 0}
    real_write, real_rename = libvantor._datasetio.write_tables, os.rename

    def interrupted(path, tables):
        real_write(path, tables)
        raise KeyboardInterrupt  # Ctrl-C once the new folder is written, before it is set up

    def full_disk(path, tables):
        raise OSError(errno.ENOSPC, "No space left on device", path)

    def failed_swap(src, dst):
        calls["rename"] += 1
        if calls["rename"] == 2:  # the old folder is aside, the new one cannot take its place
            raise OSError(errno.EIO, "Input/output error", src)
        real_rename(src, dst)

    for fault, where, error in ((interrupted, "write", KeyboardInterrupt), (full_disk, "write", OSError),
                                (failed_swap, "rename", OSError)):
        with monkeypatch.context() as m:
            if where == "write":
                m.setattr(libvantor._datasetio, "write_tables", fault)
            else:
                m.setattr(_files.os, "rename", fault)
            with pytest.raises(error):
                dataset.build(table.csv, output, **table.options, overwrite=True)
        assert _tree(tmp_path) == before, fault.__name__  # the old folder whole, no temporary folder

    result = dataset.build(table.csv, output, **table.options, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["atom_C4v_1", "inputs", "out"]  # nothing aside
    assert not (output / "notes.txt").exists() and set(result.files) <= set(_tree(output))
    with libvantor.AtomSurfacePES(output) as pes:
        assert pes.symmetry == "C4v"


def test_cli_build_refuses_the_working_folder_and_keeps_the_inputs(table, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(table.csv.parent)
    before = _tree(tmp_path)
    assert cli.main(["build", "points.csv", "-o", ".", "--force"] + table.argv) == 1
    err = capsys.readouterr().err
    assert err == "libvantor: error: .: is the working folder or one of its ancestors; name a folder of its own " \
                  "for the dataset\n"
    assert _tree(tmp_path) == before


# ---- export: a file written aside and renamed at the end -----------------------------------------


@pytest.fixture
def atom_export(make_dataset):
    pytest.importorskip("ase")
    return make_dataset("atom", "C4v", nz=40, npair=12)  # 252 structures: progress is called at 200 and at the end


@pytest.mark.parametrize(
    "name, options, error, message",
    [
        ("old.extxyz", {}, FileExistsError, r"old.extxyz: the file exists \(overwrite=True replaces it\)"),
        ("points.db", dict(format="extxyz"), ValueError, "the name says db but the format is extxyz"),
        ("points.extxyz", dict(format="db"), ValueError, "the name says extxyz but the format is db"),
        ("points.json", {}, ValueError, "a .json name stands for an ASE JSON database"),
        ("points.xyz", dict(format="bogus"), ValueError, "format must be extxyz or db, not 'bogus'"),
        ("folder", dict(overwrite=True), IsADirectoryError, "folder: is a folder"),
        ("link.extxyz", dict(overwrite=True), ValueError, "link.extxyz: is a symbolic link"),
        ("missing/points.extxyz", {}, FileNotFoundError, "the folder .*missing does not exist"),
        ("DATASET/VantorData", dict(overwrite=True), ValueError, "is a file of the dataset .* being read"),
    ],
)
def test_export_refuses_an_output_it_must_not_write(atom_export, tmp_path, name, options, error, message):
    (tmp_path / "old.extxyz").write_text("the user's structures\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "link.extxyz").symlink_to(tmp_path / "old.extxyz")
    output = os.path.join(atom_export.path, "VantorData") if name == "DATASET/VantorData" else tmp_path / name
    before = _tree(tmp_path)
    with pytest.raises(error, match=message):
        dataset.export(atom_export.path, output, **options)
    assert _tree(tmp_path) == before


def test_export_takes_the_format_from_the_name_and_replaces_only_with_overwrite(atom_export, tmp_path):
    for name, head in (("points.db", b"SQLite format 3\x00"), ("points.extxyz", b"2\n"), ("points.dat", b"2\n")):
        assert dataset.export(atom_export.path, tmp_path / name) == 252
        assert (tmp_path / name).read_bytes().startswith(head), name
    target = tmp_path / "points.extxyz"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    assert dataset.export(atom_export.path, target, overwrite=True) == 252
    assert target.read_bytes().startswith(b"2\n") and (target.stat().st_mode & 0o777) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["atom_C4v_1", "points.dat", "points.db", "points.extxyz"]


_INTERRUPTED_EXPORT = textwrap.dedent("""
    import signal, sys, threading
    from libvantor import cli, dataset

    dataset_path, output, fmt, how, sig = sys.argv[1:]
    sig = getattr(signal, sig)

    def progress(done, total):
        if done < total:  # mid-write: 200 of the structures are in the temporary file
            # to this thread itself, so it is delivered before the call returns (os.kill may
            # hand it to another thread, and the write goes on until that one runs)
            signal.pthread_kill(threading.get_ident(), sig)

    if how == "api":
        dataset.export(dataset_path, output, format=fmt, overwrite=True, progress=progress)
    else:
        cli.Progress.update = lambda self, count=1: progress(self.done + count, self.total)
        sys.exit(cli.main(["export", dataset_path, "-o", output, "--format", fmt, "--force"]))
""")


@pytest.mark.parametrize("fmt", ["extxyz", "db"])
@pytest.mark.parametrize("how, sig", [("api", "SIGINT"), ("api", "SIGKILL"), ("cli", "SIGINT")])
def test_an_interrupted_export_leaves_the_old_file_as_it_was(atom_export, tmp_path, fmt, how, sig):
    output = tmp_path / f"points.{fmt}"
    output.write_bytes(b"the old export\n" * 100)
    done = subprocess.run([sys.executable, "-c", _INTERRUPTED_EXPORT, atom_export.path, str(output), fmt, how, sig],
                          capture_output=True, text=True, timeout=120)
    assert output.read_bytes() == b"the old export\n" * 100
    left = sorted(set(os.listdir(tmp_path)) - {"atom_C4v_1", output.name})
    if sig == "SIGKILL":
        assert done.returncode == -signal.SIGKILL
        assert left and all(name.startswith(f".{output.name}.") and name.endswith((".part", ".part-journal"))
                            for name in left)  # killed mid-write: its hidden temporary stays, the output is whole
    else:
        assert left == []
        if how == "cli":
            assert done.returncode == 130 and done.stderr.endswith("libvantor: interrupted\n"), done.stderr
        else:
            assert done.returncode != 0 and "KeyboardInterrupt" in done.stderr
