"""The README's quick start and the main job (examples/quickstart.py) run as written."""

import pathlib
import re
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]


def quick_start_block():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Quick start"):text.index("## Layout")]
    (code,) = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    return code


def test_quick_start_block_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(quick_start_block(), "README.md", "exec"), namespace)
    v, f = namespace["v"], namespace["f"]
    assert isinstance(v, float) and v != 0.0
    assert f.shape == (6,) and np.isfinite(f).all()
    printed = capsys.readouterr().out.splitlines()
    assert printed[-1].startswith("(") and "60.0)" in printed[-1]  # lattice constants and the cell angle


def test_main_job_prints_an_evaluation_table(tmp_path):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), str(tmp_path / "ds")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    rows = [line.split() for line in run.stdout.splitlines() if re.match(r"^\s*\d+\.\d\d\s", line)]
    assert len(rows) == 24 and all(len(row) == 8 for row in rows)
    energies = [float(row[1]) for row in rows]
    assert all(np.isfinite(energies)) and len(set(energies)) > 12  # a real table, not zeros
    assert (tmp_path / "ds" / "VantorData").exists()
