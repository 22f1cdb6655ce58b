"""The README's section on quasi-classical trajectories runs as written."""

import importlib.util
import os
import pathlib
import re
import stat
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks(language):
    text = README.read_text(encoding="utf-8")
    part = text[text.index("<!-- qct:start -->"):text.index("<!-- qct:end -->")]
    return re.findall(r"```" + language + r"\n(.*?)```", part, flags=re.S)


def test_the_qct_commands_run_and_draw_the_curve(tmp_path):
    shim_dir = tmp_path / "bin"
    shim_dir.mkdir()
    shim = shim_dir / "libvantor"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m libvantor.cli "$@"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IEXEC)
    env = dict(os.environ, PATH=f"{shim_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    plotting = importlib.util.find_spec("matplotlib") is not None
    commands = [line[2:] for line in blocks("console")[0].splitlines() if line.startswith("$ ")]
    assert len(commands) == 2
    for command in commands:
        if not plotting:
            command = command.replace(" --plot s0.png", "")
        done = subprocess.run(command + " --workers 2", shell=True, cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=300) if " qct " in command else subprocess.run(
            command, shell=True, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    assert "Ei/eV" in done.stdout and "1.400" in done.stdout
    assert (tmp_path / "s0.json").is_file()
    if plotting:
        assert (tmp_path / "s0.png").read_bytes()[:4] == b"\x89PNG"
    assert (README.parent / "docs" / "figures" / "qct-s0.png").is_file()


def test_the_qct_python_example_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (code,) = blocks("python")
    namespace = {"__name__": "readme"}
    exec(compile(code, str(README), "exec"), namespace)
    assert namespace["level"].J == 2
    assert len(namespace["result"]) == 200
    assert namespace["s0"].sticking.shape == (3,)
