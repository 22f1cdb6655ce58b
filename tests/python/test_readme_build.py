"""The README's example of `libvantor build` runs as written, on the input files it shows."""

import importlib.util
import pathlib
import re
import subprocess

from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section():
    text = README.read_text(encoding="utf-8")
    return text[text.index("## Your own data"):text.index("## Embedding from C++")]


def test_build_example_runs_on_the_files_it_shows(tmp_path):
    text = section()
    (points,) = re.findall(r"```csv\n(.*?)```", text, flags=re.S)
    (pair,) = re.findall(r"```text\n(.*?)```", text, flags=re.S)
    (console,) = re.findall(r"```console\n(.*?)```", text, flags=re.S)
    (tmp_path / "points.csv").write_text(points)
    (tmp_path / "pair.txt").write_text(pair)
    env = console_script_env(tmp_path)
    outputs = []
    for command in [line[2:] for line in console.splitlines() if line.startswith("$ ")]:
        if ("export" in command or ".extxyz" in command) and importlib.util.find_spec("ase") is None:
            continue  # export and extxyz input need the optional [ase] extra
        done = subprocess.run(command, shell=True, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
        outputs.append(done.stdout)
    assert "C4v atom-surface dataset" in outputs[0]
    energy = float(outputs[1].splitlines()[-1].split()[0])
    assert -1.0 < energy < 0.0  # between the hollow and the top site, below the data's zero
    if importlib.util.find_spec("ase") is not None:
        import libvantor

        with libvantor.AtomSurfacePES(tmp_path / "h-c4v") as a, libvantor.AtomSurfacePES(tmp_path / "h-c4v-again") as b:
            xyz = [[0.3, 0.7, 1.2], [1.39, 0.0, 3.1], [2.0, 2.5, 1.7]]
            assert a.evaluate(xyz)[0].tolist() == b.evaluate(xyz)[0].tolist()
