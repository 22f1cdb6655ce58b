"""The examples of the README's sections on the Python API and the command line run as written."""

import importlib.util
import pathlib
import re
import subprocess

from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section():
    text = README.read_text(encoding="utf-8")
    start = text.index("<!-- python-api:start -->")
    end = text.index("<!-- python-api:end -->")
    return text[start:end]


def blocks(language):
    return re.findall(r"```" + language + r"\n(.*?)```", section(), flags=re.S)


def test_the_section_has_examples_for_every_topic():
    text = section()
    for heading in ("## PES objects", "## Batches and threads", "## ASE calculator", "## Command line"):
        assert heading in text
    assert len(blocks("python")) == 4 and len(blocks("console")) == 1


def test_python_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    for code in blocks("python"):
        if "from ase" in code and importlib.util.find_spec("ase") is None:
            continue  # the ASE example needs the optional extra; test_ase.py covers it as well
        exec(compile(code, str(README), "exec"), namespace)
    assert isinstance(namespace["energy"], float)
    assert namespace["gradient"].shape == (2, 3)
    assert namespace["energies"].shape == (100_000,)
    assert namespace["atom"].closed


def test_command_line_examples_run(tmp_path):
    # The console script as installed: a shim that runs the package's entry point.
    env = console_script_env(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    commands = [line[2:] for line in blocks("console")[0].splitlines() if line.startswith("$ ")]
    assert commands
    for command in commands:
        if " plot " in command and importlib.util.find_spec("matplotlib") is None:
            continue  # plot needs the optional [plot] extra
        done = subprocess.run(command, shell=True, cwd=work, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
        assert "Traceback" not in done.stderr
    assert (work / "h2-c4v" / "VantorData").is_file()
    if importlib.util.find_spec("matplotlib") is not None:
        assert (work / "elbow.png").stat().st_size > 0
