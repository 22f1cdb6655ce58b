#!/usr/bin/env bash
# The MPI route of sticking(): three MPI ranks on this machine run an ensemble through
# mpi4py's MPIPoolExecutor, and its counts, histograms and rows must be those of a
# serial run (tests/mpi/sticking_on_mpi.py).  MPICH comes from Debian's packages, mpi4py
# from PyPI, into the Python environment of the suite (VANTOR_MPI_ENV, by default the
# NumPy 2 environment of tools/run_tests.sh, which holds the wheel).  The ranks stay on
# this machine: the launcher forks them (no ssh) and talks over the loopback interface,
# and they share memory with each other.  A timeout ends a run that hangs.
source "$(dirname "$0")/common.sh"  # root, work, jobs, python, quiet, say
env=${VANTOR_MPI_ENV:-$work/venv-numpy2}

say "sticking on 3 MPI ranks (MPICH, mpi4py) against a serial run"
if ! command -v mpiexec.mpich >/dev/null; then
    if [ "$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq mpich >/dev/null
    else sudo apt-get update -qq && sudo apt-get install -y -qq mpich >/dev/null; fi
fi
quiet "$env/bin/pip" install -q mpi4py
# mpi4py's wheel links the library of the MPICH ABI by its usual name, libmpi.so.12;
# Debian ships the same library as libmpich.so.12.
shim="$work/mpi-lib"
mkdir -p "$shim"
libmpich=$( (ldconfig -p 2>/dev/null || /sbin/ldconfig -p) | awk '$1 == "libmpich.so.12" { print $NF; exit }')
[ -n "$libmpich" ] || { echo "libmpich.so.12 not found (is Debian's mpich installed?)" >&2; exit 1; }
ln -sf "$libmpich" "$shim/libmpi.so.12"
export LD_LIBRARY_PATH="$shim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
rm -rf "$work/mpi-run"
mkdir -p "$work/mpi-run"
timeout -k 10 300 mpiexec.mpich -launcher fork -iface lo -n 3 \
    "$env/bin/python" -m mpi4py.futures "$root/tests/mpi/sticking_on_mpi.py" "$work/mpi-run"

say "qct --mpi on 3 MPI ranks, as the job scripts of the README start it, against qct in one process"
qct=(qct "$work/mpi-run/reactive" --energies 0.4,1.2 --trajectories 30 --seed 2 --max-time 400 --chunk 4 -q)
timeout -k 10 300 mpiexec.mpich -launcher fork -iface lo -n 3 \
    "$env/bin/python" -m mpi4py.futures -m libvantor.cli "${qct[@]}" --mpi --json "$work/mpi-run/mpi.json"
"$env/bin/python" -m libvantor.cli "${qct[@]}" --workers 1 --json "$work/mpi-run/serial.json" >/dev/null
cmp "$work/mpi-run/mpi.json" "$work/mpi-run/serial.json"
echo "qct --mpi: the same JSON as one process"
