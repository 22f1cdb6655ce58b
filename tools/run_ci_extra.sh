#!/usr/bin/env bash
# Checks that run in CI beside the test command of the README:
#   - the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the C++ tests under ThreadSanitizer,
#   - the documentation site (docs/conf.py), built with warnings as errors,
#   - the stubs of the extension module (python/libvantor/_libvantor.pyi), by mypy's stubtest,
#   - the annotations of the whole package, by mypy --strict,
#   - ruff over the whole tree (the configuration in pyproject.toml),
#   - sticking on three MPI ranks against a serial run (tools/run_mpi.sh, with a timeout),
#   - the second build of the extension for an older NumPy (built against that
#     NumPy's own headers, from source as a user's environment may build it:
#     with CXXFLAGS asking for -O3 -ffast-math, which the build overrides for
#     the core) and the Python tests on it.
source "$(dirname "$0")/common.sh"  # root, work, jobs, python, quiet, say
export PATH="$work/tools-venv/bin:$PATH"
# The sanitizers' usual optimisation: -O1 with line tables only builds in about
# half the time of -O2 -g, and the tests run as fast (the runtime checks dominate).
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")

say "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$work/build-asan" -G Ninja "${sanitizer_flags[@]}" -DVANTOR_BUILD_PYTHON=OFF \
      -DVANTOR_BUILD_TESTS=ON -DVANTOR_SANITIZE=ON >/dev/null
cmake --build "$work/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$work/build-asan" -j "$jobs" --output-on-failure

say "C++ tests under ThreadSanitizer"
cmake -S "$root" -B "$work/build-tsan" -G Ninja "${sanitizer_flags[@]}" -DVANTOR_BUILD_PYTHON=OFF \
      -DVANTOR_BUILD_TESTS=ON -DVANTOR_TSAN=ON >/dev/null
cmake --build "$work/build-tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$work/build-tsan" -j "$jobs" --output-on-failure

say "documentation site (warnings are errors)"
docs_env="$work/venv-numpy2"  # the suite's environment, which holds the wheel
quiet "$docs_env/bin/pip" install -q "sphinx>=7.2.5" "myst-parser>=2" "numpydoc>=1.6"
rm -rf "$work/docs-html"
"$docs_env/bin/sphinx-build" -W --keep-going -q -b html "$root/docs" "$work/docs-html"

say "stubs of the extension module against the built module (mypy's stubtest)"
suite_env="$work/venv-numpy2"
quiet "$suite_env/bin/pip" install -q mypy
(cd "$work" && "$suite_env/bin/python" -m mypy.stubtest libvantor._libvantor)

say "types of the installed package (mypy --strict, with the configuration of pyproject.toml)"
(cd "$work" && "$suite_env/bin/python" -m mypy --strict --config-file "$root/pyproject.toml" -p libvantor)

say "lint (ruff, with the configuration of pyproject.toml)"
quiet "$suite_env/bin/pip" install -q ruff
"$suite_env/bin/ruff" check --no-cache "$root"

bash "$root/tools/run_mpi.sh"

old_numpy=${VANTOR_OLD_NUMPY:-numpy==1.23.2}  # the oldest NumPy with wheels for Python 3.11
say "second build against the oldest NumPy for this Python ($old_numpy)"
env="$work/venv-oldnumpy"
if [ ! -x "$env/bin/python" ]; then "$python" -m venv "$env"; fi
quiet "$env/bin/pip" install -q --upgrade pip
quiet "$env/bin/pip" install -q "$old_numpy" "scikit-build-core>=0.11" cmake ninja pytest "scipy<1.12"
CXXFLAGS="-O3 -ffast-math" quiet "$env/bin/pip" install -q --force-reinstall --no-deps --no-build-isolation \
    -C cmake.define.VANTOR_LEGACY_NUMPY=ON -C build-dir="$work/build-oldnumpy" "$root"
"$env/bin/python" -c "import numpy, libvantor; print('numpy', numpy.__version__, 'libvantor', libvantor.__file__)"
(cd "$work" && "$env/bin/python" -m pytest "$root/tests/python" -q -p no:cacheprovider)

say "CI extra checks passed"
