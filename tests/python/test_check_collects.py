"""`libvantor check` is the setup in its collecting mode: with several files damaged it reports, for each
one, exactly the refusal that the setup gives when that file alone is damaged."""

import shutil

import pytest

import libvantor
from libvantor import dataset, testing

SMALL = dict(nr=4, nz=5, atom_nz=8, nfar=5, nisolated=8, npair=10)


def _damages(ds):
    site2 = ds.atom_files[1]
    cut3 = ds.molecule_files[2]
    return [
        ("Atom/intrep.dat", 5, "x y"),
        (site2, 6, "1.0 one"),
        ("Molecule/VH2.dat", 3, "a b"),
        (cut3, 4, "q"),
        (ds.molecule_files[6], None, None),  # a required cut file is missing
    ]


def _apply(examples, ds, damage):
    file, line, text = damage
    if line is None:
        testing.delete(ds, file)
    else:
        testing.corrupt(ds, file, line, text)


@pytest.mark.parametrize("symmetry", ["C3v", "C4v"])
def test_check_reports_each_damaged_file_as_the_setup_refuses_it(make_dataset, examples, tmp_path, symmetry):
    clean = make_dataset("molecule", symmetry, **SMALL)
    assert dataset.check_files(clean.path) == []
    damages = _damages(clean)
    alone = []
    for k, damage in enumerate(damages):
        one = tmp_path / f"one-{k}"
        shutil.copytree(clean.path, one)
        _apply(examples, clean.__class__(**{**clean.__dict__, "path": str(one)}), damage)
        with pytest.raises(libvantor.error) as refused:
            libvantor.MoleculeSurfacePES(one)
        assert dataset.check_files(one) == [str(refused.value)]
        alone.append(str(refused.value).replace(str(one), "{folder}"))
    every = tmp_path / "every"
    shutil.copytree(clean.path, every)
    for damage in damages:
        _apply(examples, clean.__class__(**{**clean.__dict__, "path": str(every)}), damage)
    found = [p.replace(str(every), "{folder}") for p in dataset.check_files(every)]
    assert sorted(found) == sorted(alone)
    for text, damage in zip(alone, damages):  # each names its file
        assert damage[0] in text or "VantorData.6D" in text
