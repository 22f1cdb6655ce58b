"""Every damaged data file gives a clear libvantor.error, never a crash or a wrong setup.

A small molecule dataset is written once; each case damages one file (cut short
after some line, or one line replaced by words that are not numbers), runs the
setup, and restores the file.  A setup either succeeds (only optional content
was lost) or raises libvantor.error naming the damaged file; afterwards the PES
is empty and the module still works.
"""

import os

import pytest

import libvantor

W = libvantor.vantor_python_wrapper


@pytest.fixture(scope="module")
def dataset(tmp_path_factory, examples):
    path = tmp_path_factory.mktemp("bad") / "c3v"
    return examples.write_molecule_dataset(str(path), "C3v", nr=5, nz=5, atom_nz=8)


def data_files(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            full = os.path.join(folder, name)
            yield os.path.relpath(full, root)


def damaged_versions(text):
    """(label, new text) pairs: cut short after each line, and each line made non-numeric."""
    lines = text.splitlines(keepends=True)
    for keep in range(len(lines)):
        yield f"cut short after line {keep}", "".join(lines[:keep])
    for k in range(len(lines)):
        yield f"line {k + 1} made non-numeric", "".join(lines[:k] + ["not numbers here\n"] + lines[k + 1:])


def sample(files):
    """All small files; of the many cut files, the first of each folder and the last."""
    cuts = [f for f in files if f.startswith("Molecule" + os.sep) and f.endswith(".dat") and "extrapol" not in f
            and "VH2" not in f]
    keep = set(files) - set(cuts[1:-1])
    atoms = sorted(f for f in keep if f.startswith("Atom" + os.sep) and f != os.path.join("Atom", "intrep.dat"))
    return sorted(keep - set(atoms[1:-1]))


def test_damaged_files_never_crash_and_name_the_file(dataset):
    W.initialize()
    files = sample(list(data_files(dataset.path)))
    assert any(f.endswith("VantorData.6D") for f in files) and any(f.startswith("Atom") for f in files)
    checked = 0
    for relative in files:
        full = os.path.join(dataset.path, relative)
        original = open(full).read()
        try:
            for label, text in damaged_versions(original):
                with open(full, "w") as out:
                    out.write(text)
                try:
                    W.setup_vantor_potential(dataset.path)
                except libvantor.error as error:
                    message = str(error)
                    assert full in message or relative == "VantorData", (relative, label, message)
                    assert W.get_potential_info() == (0.0, 0.0, 0.0), (relative, label)
                else:
                    # Only optional content may be lost: info lines, the descriptor's
                    # displacement line (both displacements are then 0).
                    assert relative in ("VantorData.info", "VantorData"), (relative, label)
                checked += 1
        finally:
            with open(full, "w") as out:
                out.write(original)
    W.setup_vantor_potential(dataset.path)
    assert W.get_potential_info()[2] == 60.0
    assert checked > 100
    W.destroy_vantor_potential()
