"""Damaged datasets through the Python API: libvantor.error naming a file, or a setup.

A worker process with a memory limit and a time limit damages, for a few
seconds, one file of one of six small datasets (atom and molecule, C3v, C4v,
C6v) at a time: cut short, words replaced by huge counts, extreme or
non-finite numbers and garbage, bytes that are not UTF-8, lines deleted or
repeated, a flood of blank lines.  It sets each up through the PES classes
(path as str or bytes) or the legacy routine and reports every outcome other
than a setup or a libvantor.error naming a file of the dataset.  The parent
requires a clean exit: a crash, a hang or running out of memory shows as the
worker's death after the last case it started.  (The C++ test of the same
kind runs far more cases in the sanitizer build.)
"""

import json
import os
import subprocess
import sys

import pytest

SECONDS = float(os.environ.get("VANTOR_PY_FUZZ_SECONDS", "3"))
MEMORY_LIMIT = 3 << 30  # bytes of address space for the worker
FLOOD = 64 << 20  # a file of that many newlines must cost little more than its size

WORKER = r"""
import json, os, random, sys, time
import libvantor

W = libvantor.vantor_python_wrapper
datasets, seed, seconds, flood = json.loads(sys.argv[1])
rng = random.Random(seed)
WORDS = [b"0", b"-1", b"2", b"2147483647", b"99999999999999999999", b"100000000", b"1e308", b"-1e308", b"1e309",
         b"1e-320", b"nan", b"inf", b"1.0D+400", b"T", b"F", b"x", b"'", b"/", b",", b"\xff", b"\xc3", b"\xe9t\xe9",
         b"\xef\xbb\xbf", b"C4v", b""]

def mutate(data):
    kind = rng.randrange(6)
    if kind == 0:
        at = rng.randrange(len(data) + 1)
        return data[:at], f"cut at {at}"
    if kind == 1:
        words = [i for i in range(len(data)) if data[i:i + 1] not in b" \n" and (i == 0 or data[i - 1:i] in b" \n")]
        if words:
            i = rng.choice(words)
            j = i
            while j < len(data) and data[j:j + 1] not in b" \n":
                j += 1
            w = rng.choice(WORDS)
            return data[:i] + w + data[j:], f"word at {i} made {w!r}"
    if kind == 2:
        b = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            if b:
                b[rng.randrange(len(b))] = rng.randrange(128, 256)
        return bytes(b), "bytes above 127"
    if kind == 3:
        lines = data.split(b"\n")
        k = rng.randrange(len(lines))
        del lines[k]
        return b"\n".join(lines), f"line {k + 1} deleted"
    if kind == 4:
        lines = data.split(b"\n")
        k = rng.randrange(len(lines))
        lines.insert(k, lines[k])
        return b"\n".join(lines), f"line {k + 1} repeated"
    at = rng.randrange(len(data) + 1)
    return data[:at] + b"\n" * rng.randrange(1, 5000) + data[at:], "blank lines"

def attempt(ds, how):
    path = ds["path"]
    if how == "bytes":
        cls = libvantor.MoleculeSurfacePES if ds["molecule"] else libvantor.AtomSurfacePES
        cls(os.fsencode(path)).close()
    elif how == "legacy":
        W.setup_vantor_potential(path)
        W.destroy_vantor_potential()
    else:
        cls = libvantor.MoleculeSurfacePES if ds["molecule"] else libvantor.AtomSurfacePES
        cls(path).close()

def run(index, ds, file, data, label):
    how = rng.choice(["str", "bytes"] + (["legacy"] if ds["molecule"] else []))
    print(json.dumps({"start": index, "file": file, "label": label, "how": how}), flush=True)
    with open(file, "rb") as handle:
        original = handle.read()
    with open(file, "wb") as handle:
        handle.write(data)
    try:
        attempt(ds, how)
        outcome = "set up"
    except libvantor.error as error:
        message = str(error)
        outcome = "refused" if ds["path"] + "/" in message else "error naming no file: " + message[:300]
    except BaseException as error:
        outcome = f"{type(error).__name__}: {str(error)[:300]}"
    finally:
        with open(file, "wb") as handle:
            handle.write(original)
    print(json.dumps({"done": index, "outcome": outcome}), flush=True)

# Case 0: a flood of blank lines in front of the cut list of a molecule dataset.
first = next(ds for ds in datasets if ds["molecule"])
cut_list = os.path.join(first["path"], "VantorData.6D")
run(0, first, cut_list, b"\n" * flood + open(cut_list, "rb").read(), f"{flood} blank lines in front")
stop = time.monotonic() + seconds
index = 1
while time.monotonic() < stop:
    ds = rng.choice(datasets)
    file = rng.choice(ds["files"])
    with open(file, "rb") as handle:
        data, label = mutate(handle.read())
    run(index, ds, file, data, label)
    index += 1
"""


def _limit_worker():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="resource limits need a POSIX worker")
def test_damaged_datasets_give_library_errors_naming_a_file(tmp_path, examples):
    datasets = []
    for symmetry in ("C3v", "C4v", "C6v"):
        for kind in ("atom", "molecule"):
            options = {"nr": 4, "nz": 4, "atom_nz": 8, "npair": 12} if kind == "molecule" else {"nz": 10, "npair": 12}
            ds = examples.write_dataset(str(tmp_path / f"{kind}-{symmetry}"), symmetry, kind, **options)
            files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(ds.path) for name in names)
            datasets.append({"path": ds.path, "molecule": kind == "molecule", "files": files})
    argument = json.dumps([datasets, 20261222, SECONDS, FLOOD])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        result = subprocess.run([sys.executable, "-c", WORKER, argument], capture_output=True, text=True, env=env,
                                timeout=SECONDS + 60, preexec_fn=_limit_worker)
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        out = out.decode() if isinstance(out, bytes) else out
        pytest.fail("the worker hangs; its last case: " + (out.strip().splitlines() or ["none"])[-1])
    reports = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    started = {r["start"]: r for r in reports if "start" in r}
    done = [r for r in reports if "done" in r]
    last = started[max(started)] if started else None
    assert result.returncode == 0, f"the worker died ({result.returncode}) in case {last}: {result.stderr[-2000:]}"
    faults = [(started[r["done"]], r["outcome"]) for r in done if r["outcome"] not in ("set up", "refused")]
    assert not faults, faults[:5]
    accepted = sum(r["outcome"] == "set up" for r in done)
    print(f"{len(done)} damaged datasets, {accepted} set up")
    # the blank lines cost no memory to speak of, and a read passes over them
    assert done[0]["outcome"] == "set up" and len(done) > 20, done[:3]
