"""The examples of the public API's docstrings run as doctests.

Each public module is tested through the modules that define its names (a facade such
as ``libvantor.dynamics`` re-exports functions whose docstrings live in its parts);
every public module must carry at least one example, so the test cannot pass on
docstrings that lost theirs.  The examples write their datasets into temporary folders;
they run from an empty working directory of the test (a stray relative file would fail
the test instead of landing in the repository), with the temporary folders of
``tempfile`` inside the test's own folder, which pytest removes.
"""

import doctest
import importlib
import importlib.util
import tempfile

import pytest

#: Public module -> the modules whose docstrings document its names.
PUBLIC_MODULES = {
    "libvantor": ["libvantor", "libvantor.pes"],
    "libvantor.dynamics": ["libvantor.dynamics", "libvantor._dyn_levels", "libvantor._dyn_sampling",
                           "libvantor._dyn_integrate", "libvantor._dyn_channels", "libvantor._dyn_results",
                           "libvantor._dyn_ensemble", "libvantor._dyn_schedule", "libvantor._dyn_hdf5",
                           "libvantor._dyn_beam", "libvantor._dyn_fit", "libvantor._dyn_paired"],
    "libvantor.dataset": ["libvantor._validate", "libvantor._validate_common", "libvantor._halfgrid",
                          "libvantor._suggest"],
    "libvantor.ase": ["libvantor.ase"],
    "libvantor.ipi": ["libvantor.ipi", "libvantor._ipi_pes", "libvantor._ipi_client", "libvantor._ipi_input"],
    "libvantor.examples": ["libvantor.examples"],
    "libvantor.barriers": ["libvantor.barriers", "libvantor._barrier"],
    "libvantor.testing": ["libvantor.testing"],
}
#: The optional extra a public module's examples need (pip install .[ase], .[ipi]).
NEEDS = {"libvantor.ase": "ase", "libvantor.ipi": "ipi"}
#: Modules whose examples need an extra that the rest of their public module does not.
MODULE_NEEDS = {"libvantor._dyn_hdf5": "h5py"}


@pytest.mark.parametrize("public", sorted(PUBLIC_MODULES))
def test_docstring_examples_run(public, tmp_path, monkeypatch):
    if public in NEEDS:
        pytest.importorskip(NEEDS[public])
    work, scratch = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    scratch.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    attempted = 0
    for name in PUBLIC_MODULES[public]:
        if name in MODULE_NEEDS and importlib.util.find_spec(MODULE_NEEDS[name]) is None:
            continue
        module = importlib.import_module(name)
        failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE,
                                        report=True, verbose=False)
        assert failed == 0, f"{failed} of {tried} doctest examples of {name} failed (see the output above)"
        attempted += tried
    assert attempted > 0, f"no docstring of {public} has an example"
    assert list(work.iterdir()) == [], "an example left files in the working directory"
