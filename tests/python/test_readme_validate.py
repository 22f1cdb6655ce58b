"""The README's section on validation runs as written."""

import pathlib
import re
import subprocess

from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks(language):
    text = README.read_text(encoding="utf-8")
    part = text[text.index("<!-- validate:start -->"):text.index("<!-- validate:end -->")]
    return re.findall(r"```" + language + r"\n(.*?)```", part, flags=re.S)


def test_the_validation_example_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (code,) = blocks("python")
    exec(compile(code, "README.md", "exec"), {})
    out = capsys.readouterr().out
    assert "400 of 400 points evaluated" in out
    barrier_rms = float(out.strip().splitlines()[-1])
    assert 0.0 < barrier_rms < 0.05
    env = console_script_env(tmp_path)
    (console,) = blocks("console")
    commands = [line[2:] for line in console.splitlines() if line.startswith("$ ")]
    assert len(commands) == 1
    done = subprocess.run(commands[0], shell=True, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "half grid:" in done.stdout and "Halving the (r, Z) grids" in done.stdout and " 3. " in done.stdout
    assert (tmp_path / "validation.json").is_file()
