#!/usr/bin/env bash
# Runs every test of libvantor from a clean clone on a fresh machine:
#   1. the C++ tests (GoogleTest) of the numerical core,
#   2. one wheel of the extension, built against NumPy 2 headers, installed into
#      two virtual environments (NumPy 2.x and NumPy 1.26), the Python tests in each.
# Work files go to .test-work/ (ignored by git).  Exits non-zero on any failure.
source "$(dirname "$0")/common.sh"  # root, work, jobs, python, quiet, say

# System packages: GoogleTest for the C++ tests; gfortran and pkg-config for the
# programs built against the installed library.
packages=()
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
command -v gfortran >/dev/null || packages+=(gfortran)
command -v pkg-config >/dev/null || packages+=(pkg-config)
if [ ${#packages[@]} -gt 0 ]; then
    say "installing ${packages[*]}"
    if [ "$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq "${packages[@]}" >/dev/null
    else sudo apt-get update -qq && sudo apt-get install -y -qq "${packages[@]}" >/dev/null; fi
fi

# Build tools for CMake (cmake and ninja from PyPI when the machine lacks them).
tools="$work/tools-venv"
if [ ! -x "$tools/bin/cmake" ]; then
    say "build tools"
    "$python" -m venv "$tools"
    quiet "$tools/bin/pip" install -q --upgrade pip
    quiet "$tools/bin/pip" install -q cmake ninja
fi
export PATH="$tools/bin:$PATH"

say "C++ tests"
cmake -S "$root" -B "$work/build-cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_PYTHON=OFF \
      -DVANTOR_BUILD_TESTS=ON -DVANTOR_BUILD_BENCH=ON >/dev/null
cmake --build "$work/build-cpp" -j "$jobs"
ctest --test-dir "$work/build-cpp" -j "$jobs" --output-on-failure

say "C, Fortran and C++ programs built against the installed library"
VANTOR_INSTALLED_PROGRAMS=$(bash "$root/tools/build_installed_programs.sh" "$work/build-cpp" "$work" | tail -n 1)
export VANTOR_INSTALLED_PROGRAMS  # the Python tests compare them with Python
export VANTOR_INSTALL_PREFIX="$work/install"  # and run the build lines of docs/c_fortran_julia.md against it

say "wheel (NumPy 2 headers, importable under NumPy 1.x and 2.x)"
rm -rf "$work/dist"
quiet "$tools/bin/pip" wheel -q --no-deps -w "$work/dist" "$root"
wheel=$(ls "$work/dist"/libvantor-*.whl)

run_python_suite() {  # name, numpy requirement
    local env="$work/venv-$1"
    say "Python tests with $2"
    if [ ! -x "$env/bin/python" ]; then "$python" -m venv "$env"; fi
    quiet "$env/bin/pip" install -q --upgrade pip
    quiet "$env/bin/pip" install -q "$2" pytest scipy ase matplotlib "dask[distributed]" "ipi>=3,<4" h5py
    quiet "$env/bin/pip" install -q --force-reinstall --no-deps "$wheel"
    "$env/bin/python" -c "import numpy, libvantor; print('numpy', numpy.__version__, 'libvantor', libvantor.__file__)"
    (cd "$work" && "$env/bin/python" -m pytest "$root/tests/python" -q -p no:cacheprovider)
}
run_python_suite numpy2 "numpy>=2,<3"
run_python_suite numpy1 "numpy==1.26.4"

say "all tests passed"
