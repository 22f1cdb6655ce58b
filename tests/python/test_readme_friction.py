"""The README's section on surface temperature and electronic friction runs as written."""

import pathlib
import re
import subprocess

from conftest import console_script_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_friction_commands_run(tmp_path):
    text = README.read_text(encoding="utf-8")
    part = text[text.index("<!-- friction:start -->"):text.index("<!-- friction:end -->")]
    (block,) = re.findall(r"```console\n(.*?)```", part, flags=re.S)
    commands = [line[2:] for line in block.splitlines() if line.startswith("$ ")]
    assert len(commands) == 2
    env = console_script_env(tmp_path)
    for command in commands:
        done = subprocess.run(command + (" --workers 1" if " qct " in command else ""), shell=True, cwd=tmp_path,
                              env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    assert "0.600" in done.stdout
    assert (tmp_path / "h2-hot" / "Friction" / "density.dat").is_file()
