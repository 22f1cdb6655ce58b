"""The release and the package's metadata come from one place, pyproject.toml:
the wheel's metadata, the extension's facts, the command line and the citation
all say the same version, and the oldest NumPy that CI runs the suite under is
the lower bound the package declares for this Python."""

import importlib.metadata
import pathlib
import re
import subprocess
import sys

from libvantor import _facts

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _project_version() -> str:
    match = re.search(r'^version = "([0-9.]+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert match, "pyproject.toml names no version"
    return match.group(1)


def test_every_layer_reports_the_version_of_pyproject():
    version = _project_version()
    citation = re.search(r"^version: (\S+)$", (ROOT / "CITATION.cff").read_text(), re.M)
    assert citation and citation.group(1) == version
    assert _facts.VERSION == version                       # compiled in by CMake
    assert importlib.metadata.version("libvantor") == version  # the wheel's metadata
    out = subprocess.run([sys.executable, "-m", "libvantor.cli", "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == f"libvantor {version}"


def test_the_metadata_declares_the_licence_and_an_installable_numpy():
    meta = importlib.metadata.metadata("libvantor")
    assert meta["License-Expression"] == "BSD-3-Clause"
    assert any(c.startswith("Programming Language :: Python :: 3") for c in meta.get_all("Classifier"))
    bounds = {}
    for requirement in importlib.metadata.requires("libvantor"):
        match = re.fullmatch(r'numpy>=([0-9.]+); python_version (==|<|>=) "3\.([0-9]+)"', requirement)
        if match:
            bounds[(match.group(2), int(match.group(3)))] = match.group(1)
    minor = sys.version_info.minor
    mine = [v for (op, m), v in bounds.items()
            if (op == "==" and minor == m) or (op == "<" and minor < m) or (op == ">=" and minor >= m)]
    assert len(mine) == 1, bounds  # exactly one bound applies to each Python
    # CI's oldest-NumPy run installs exactly that bound for the Python it runs
    ci = re.search(r"VANTOR_OLD_NUMPY:-numpy==([0-9.]+)", (ROOT / "tools" / "run_ci_extra.sh").read_text())
    if minor == 11:
        assert ci and ci.group(1) == mine[0]
