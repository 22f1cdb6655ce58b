"""The README's section on quasi-classical trajectories runs as written."""

import importlib.util
import pathlib
import re
import subprocess

from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks(language):
    text = README.read_text(encoding="utf-8")
    part = text[text.index("<!-- qct:start -->"):text.index("<!-- qct:end -->")]
    return re.findall(r"```" + language + r"\n(.*?)```", part, flags=re.S)


def test_the_qct_commands_run_and_draw_the_curve(tmp_path):
    env = console_script_env(tmp_path)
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


def test_the_target_and_checkpoint_commands_run_and_agree(tmp_path):
    env = console_script_env(tmp_path)
    subprocess.run("libvantor example h2-reactive --reactive", shell=True, cwd=tmp_path, env=env, check=True,
                   capture_output=True, timeout=120)
    commands = [line[2:] for line in blocks("console")[1].splitlines() if line.startswith("$ ")]
    assert [" --checkpoint " in c for c in commands] == [True, False] and " --resume " in commands[1]
    runs = [subprocess.run(command + " --workers 2 -q", shell=True, cwd=tmp_path, env=env, capture_output=True,
                           text=True, timeout=300) for command in commands]
    for command, done in zip(commands, runs):
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    assert "# target error 0.02 reached at 2 of 2 energies" in runs[0].stdout
    assert runs[1].stdout == runs[0].stdout  # everything came from the checkpoint


def test_the_qct_python_example_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (code,) = blocks("python")
    namespace = {"__name__": "readme"}
    exec(compile(code, str(README), "exec"), namespace)
    assert namespace["level"].J == 2
    assert len(namespace["result"]) == 200
    assert namespace["s0"].sticking.shape == (3,)
