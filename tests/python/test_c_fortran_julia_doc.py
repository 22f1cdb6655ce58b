"""docs/c_fortran_julia.md works as written against an INSTALLED prefix.

The CI scripts install the library (tools/build_installed_programs.sh) and name the
prefix in ``VANTOR_INSTALL_PREFIX``; without it the tests are skipped.  The doc's
shell blocks run as written, its prefix /opt/libvantor replaced by that one, in an
environment without PKG_CONFIG_PATH, LD_LIBRARY_PATH or CMAKE_PREFIX_PATH of its
own: what the blocks set is all that points the tools and the programs at the
prefix.  The C and Fortran programs are the doc's own code blocks.
"""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest
from conftest import examples_module as examples

import libvantor

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "c_fortran_julia.md"
DOC_PREFIX = "/opt/libvantor"
PREFIX = os.environ.get("VANTOR_INSTALL_PREFIX", "")
pytestmark = pytest.mark.skipif(not PREFIX, reason="no installed prefix named in VANTOR_INSTALL_PREFIX")


def _text():
    return DOC.read_text(encoding="utf-8")


def _blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", _text(), flags=re.S)


def _shell_blocks():
    """The doc's shell blocks by what they do, in the doc's order."""
    blocks = _blocks("sh")
    assert len(blocks) == 4, "install, CMake package, C build, Fortran build"
    names = ("install", "cmake package", "c", "fortran")
    markers = ("cmake --install", "-DCMAKE_PREFIX_PATH=", "cc prog.c", "gfortran")
    found = dict(zip(names, blocks))
    for name, marker in zip(names, markers):
        assert marker in found[name], f"the {name} block: {found[name]}"
    return found


def _environment():
    env = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "CMAKE_PREFIX_PATH")}
    if shutil.which("make") is None:  # CMake's default generator needs make; the tools of CI bring ninja
        env["CMAKE_GENERATOR"] = "Ninja"
    return env


def _run(lines, folder):
    """Runs shell lines of the doc in folder; a failing line fails them all."""
    script = lines.replace(DOC_PREFIX, PREFIX)
    return subprocess.run(["bash", "-eu", "-c", script], cwd=folder, env=_environment(), capture_output=True,
                          text=True, timeout=180)


def _succeeds(lines, folder):
    done = _run(lines, folder)
    assert done.returncode == 0, f"{lines}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def _installed_files():
    prefix = pathlib.Path(PREFIX)
    return sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if not p.is_dir())


def test_the_install_table_names_what_the_install_writes():
    assert f"--prefix {DOC_PREFIX}\n" in _shell_blocks()["install"]  # the prefix the other blocks name
    text = _text()
    table = text[text.index("\ninstalls\n"):text.index("## Programs against an installed prefix")]
    rows = [line.split("|")[1] for line in table.splitlines() if line.startswith("| `")]
    paths = [path for row in rows for path in re.findall(r"`([^`]+)`", row)]
    assert paths, table
    files = _installed_files()
    for path in paths:  # a folder ends in "/"
        assert any(f.startswith(path) for f in files) if path.endswith("/") else path in files, (path, files)
    # Every installed file is in the table (the versioned names of the library beside lib/libvantor.so).
    assert [f for f in files if not any(f.startswith(path) for path in paths)] == []
    (soname,) = re.findall(r"programs load it as `([^`]+)`", table)
    assert f"lib/{soname}" in files


def _expected(path, xyz):
    with libvantor.MoleculeSurfacePES(path, length="angstrom", energy="eV") as pes:
        energy, gradient = pes.evaluate(np.reshape(xyz, (2, 3)))
    return np.concatenate([[energy], -gradient.ravel()])


def _numbers(source, pattern):
    (values,) = re.findall(pattern, source)
    return [float(v.replace("d", "e")) for v in values.split(",")]


# The doc's program, its file name, where its geometry stands in it.
PROGRAMS = [
    pytest.param("c", "prog.c", r"double xyz\[6\] = \{(.*?)\}", id="c"),
    pytest.param("fortran", "demo.f90", r"xyz\(:, 1\) = \[(.*?)\]", id="fortran"),
]


@pytest.mark.parametrize("language, name, geometry", PROGRAMS)
def test_doc_program_builds_through_pkg_config_and_prints_what_python_gives(language, name, geometry, tmp_path):
    (source,) = _blocks(language)
    (tmp_path / name).write_text(source)
    examples.write_molecule_dataset(str(tmp_path / "h2-c3v"), "C3v")
    output = _succeeds(_shell_blocks()[language], tmp_path)
    printed = np.array([float(v) for v in output.split()])  # the energy (eV) and the forces (eV/angstrom)
    np.testing.assert_array_equal(printed, _expected(tmp_path / "h2-c3v", _numbers(source, geometry)))


def test_without_the_rpath_the_program_runs_with_ld_library_path_as_the_doc_says(tmp_path):
    (source,) = _blocks("c")
    (tmp_path / "prog.c").write_text(source)
    examples.write_molecule_dataset(str(tmp_path / "h2-c3v"), "C3v")
    build = _shell_blocks()["c"].replace("./prog\n", "")
    without_rpath = re.sub(r" -Wl,-rpath,\$\([^)]*\)", "", build)
    assert without_rpath != build
    _succeeds(without_rpath, tmp_path)
    text = " ".join(_text().split())
    (message,) = re.findall(r'stops at start with "([^"]+)"', text)
    refused = _run("./prog", tmp_path)
    assert refused.returncode != 0 and message in refused.stderr, refused.stderr
    (command,) = re.findall(r"`(LD_LIBRARY_PATH=\S+ \./prog)`", text)
    assert len(_succeeds(command, tmp_path).split()) == 7


def test_cmake_package_route_builds_and_runs_the_examples(tmp_path):
    (tmp_path / "examples").symlink_to(ROOT / "examples")  # the doc's lines run in the source folder
    examples.write_molecule_dataset(str(tmp_path / "h2-c3v"), "C3v")
    lines = _succeeds(_shell_blocks()["cmake package"], tmp_path).splitlines()
    (start,) = [i for i, line in enumerate(lines) if line.startswith("# ")]  # the program's output follows CMake's
    assert lines[start].startswith("# molecule-surface PES, lattice vectors")
    rows = [line.split() for line in lines[start + 1:]]
    assert rows and all(len(row) == 8 and row[-1] == "0" for row in rows)  # energy, gradient, status: inside


def _c_type(declaration):
    """('Cdouble', 1) for 'const double *x', ('Cvoid', 1) for the opaque handle."""
    declaration = declaration.replace("const", " ")
    pointers = declaration.count("*") + declaration.count("[")
    base = re.match(r"\s*(\w+)", declaration).group(1)
    names = {"double": "Cdouble", "int": "Cint", "size_t": "Csize_t", "char": "Cchar", "void": "Cvoid",
             "vantor_pes": "Cvoid"}
    return names[base], pointers


def _julia_type(name):
    name = name.strip()
    if name == "Cstring":
        return "Cchar", 1
    inner = re.fullmatch(r"Ptr\{(\w+)\}", name)
    return (inner.group(1), 1) if inner else (name, 0)


def _header_prototypes():
    header = (pathlib.Path(PREFIX) / "include" / "libvantor_c.h").read_text()
    prototypes = {}
    for result, name, arguments in re.findall(r"VANTOR_C_API\s+([^;(]*?)\b(vantor_\w+)\((.*?)\);", header, re.S):
        arguments = [] if arguments.strip() == "void" else arguments.split(",")
        prototypes[name] = (_c_type(result), [_c_type(a) for a in arguments])
    return prototypes


def test_julia_example_calls_the_installed_library_with_the_header_types():
    (julia,) = _blocks("julia")
    (library,) = re.findall(r'const libvantor = "([^"]+)"', julia)
    library = library.replace(DOC_PREFIX, PREFIX)
    assert os.path.isfile(library)
    loaded = ctypes.CDLL(library)
    prototypes = _header_prototypes()
    calls = re.findall(r"ccall\(\(:(\w+), libvantor\),\s*([\w{}]+),\s*\(([^)]*)\)", julia)
    assert {name for name, _, _ in calls} == set(prototypes) - {"vantor_pes_open_atom", "vantor_pes_is_molecule"}
    for name, result, arguments in calls:
        assert hasattr(loaded, name), name
        julia_arguments = [_julia_type(a) for a in arguments.split(",") if a.strip()]
        assert (_julia_type(result), julia_arguments) == prototypes[name], name
