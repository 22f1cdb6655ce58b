# Shared by the test scripts of tools/: sourced, not run.  Moves to the
# repository root and sets root, work (.test-work, ignored by git), jobs and
# python; quiet runs a command without pip's notes about absent local indexes,
# say prints a heading.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
work="$root/.test-work"
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)
python=${PYTHON:-python3}
quiet() { "$@" 2>&1 | sed "/^WARNING: Location .* is ignored/d"; }
say() { printf '\n==== %s\n' "$*"; }
