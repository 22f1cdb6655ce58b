"""Quasi-classical trajectories: cost per trajectory-step against the batch evaluator and ASE,
and the scaling of sticking() over worker processes beside a pure-arithmetic control.

    python bench/bench_qct.py [--trajectories 512] [--energy 0.6] [--workers 1,2,4,8] [--repeat 3]

Writes the reactive example dataset into a temporary folder and measures, in one run:

1. ns per trajectory-step of run_trajectories on one thread, and ns per geometry of
   one batch evaluation (one thread) of the geometries those steps visit (positions
   sampled uniformly in time along the same trajectories); the ratio step / evaluation;
2. ms per step of ASE's VelocityVerlet with VantorCalculator on the same initial
   conditions (a few trajectories), and the ratio ASE / libvantor per trajectory-step;
3. trajectories per second of sticking() on N local worker processes against one
   process, and the same ratio for a pure-arithmetic task on the same pool sizes;
4. the run of ``libvantor qct DATASET --energies 0.1:1.5:0.2 --trajectories T`` in one
   process on N threads (the default executor) against one thread, beside a
   pure-arithmetic control on the same threads (SHA-256 of a 1 MiB buffer in a core's cache,
   which runs without the interpreter lock, as the integrator does); its
   start-up (sticking() of one trajectory per energy: checks, level, far field, no
   process start) and the wall time of ``qct`` refusing an argument (imports only).

    python bench/bench_qct.py --only threads [--threads 15] [--qct-trajectories 2000]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import libvantor  # noqa: E402
from libvantor import dynamics, examples  # noqa: E402


def best_of(repeat, action):
    best = math.inf
    value = None
    for _ in range(repeat):
        start = time.perf_counter()
        value = action()
        best = min(best, time.perf_counter() - start)
    return best, value


def visited_geometries(pes, states, dt, max_time, samples=60):
    """Positions of the trajectories at evenly spaced times (each trajectory while it runs)."""
    out = []
    for k in range(1, samples + 1):
        t = max_time * k / (samples + 1)
        res = dynamics.run_trajectories(pes, states, dt=dt, max_time=t, final=False)
        running = res.outcome == dynamics.OUTCOMES.index("trapped")
        out.append(res.xyz[running])
    return np.concatenate(out)


def arithmetic(n):
    """A pure-arithmetic control task: no memory traffic, no library."""
    x = 0.0
    for i in range(n):
        x = (x * 1.0000001 + i) % 1000.0
    return x


def arithmetic_threads(threads, seconds=1.0):
    """Passes per second of a pure-arithmetic loop on ``threads`` threads at once: SHA-256
    of a 1 MiB buffer (in a core's cache), which runs without the interpreter lock, as
    the integrator does."""
    import hashlib
    import threading

    # 1 MiB a call: the lock is released for milliseconds at a time.  With 32 KiB calls
    # the threads queue for the lock between calls and the control stops scaling at
    # about 4 threads (x 0.6 on 15 threads of an idle machine), which would say nothing.
    buf = bytes(range(256)) * 4096

    def work(out):
        count = 0
        stop = time.perf_counter() + seconds
        while time.perf_counter() < stop:
            hashlib.sha256(buf).digest()
            count += 1
        out.append(count)

    done = []
    pool = [threading.Thread(target=work, args=(done,)) for _ in range(threads)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(done) / (time.perf_counter() - start)


def qct_threads(folder, pes, threads, trajectories, repeat):
    """Section 4: the qct run on threads of one process, its start-up and an argument error."""
    import subprocess

    energies = [round(0.1 + 0.2 * k, 12) for k in range(8)]
    run = dict(v=0, J=0, seed=0, max_time=1000.0)
    dynamics.sticking(pes, [0.5], trajectories=2, workers=1, **run)  # level and tables made once
    startup = min(best_of(1, lambda: dynamics.sticking(pes, energies, trajectories=1, workers=threads, **run))[0]
                  for _ in range(repeat))
    one, base = best_of(repeat, lambda: dynamics.sticking(pes, energies, trajectories=trajectories, workers=1, **run))
    many, res = best_of(repeat, lambda: dynamics.sticking(pes, energies, trajectories=trajectories,
                                                          workers=threads, **run))
    assert res.to_json() == base.to_json()
    c1 = arithmetic_threads(1)
    cn = arithmetic_threads(threads)
    command = [sys.executable, "-m", "libvantor.cli", "qct", folder, "--energies", "x"]
    refusal = best_of(repeat, lambda: subprocess.run(command, capture_output=True))[0]
    speed, control = one / many, cn / c1
    print(f"  qct on threads of one process: 8 energies x {trajectories} trajectories")
    print(f"    1 thread {one:7.2f} s, {threads} threads {many:6.2f} s: x{speed:5.2f}   "
          f"control x{control:5.2f}   ratio {speed / control:4.2f} (goal >= 0.8)")
    print(f"    start-up (one trajectory per energy, {threads} threads) {startup:6.3f} s (goal < 0.15)")
    print(f"    qct refusing an argument, whole process       {refusal:6.3f} s (goal < 0.3)")


def pool_rate(workers, task, args, jobs):
    with ProcessPoolExecutor(max_workers=workers) as pool:
        list(pool.map(task, [args[0]] * workers))  # start the processes before timing
        start = time.perf_counter()
        list(pool.map(task, [args[0]] * jobs))
        return jobs / (time.perf_counter() - start)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--trajectories", type=int, default=512)
    p.add_argument("--energy", type=float, default=0.6)
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--ase-trajectories", type=int, default=3)
    p.add_argument("--threads", type=int, default=15)
    p.add_argument("--qct-trajectories", type=int, default=2000)
    p.add_argument("--only", choices=["threads"], default=None, help="run section 4 alone")
    args = p.parse_args(argv)
    workers = [int(w) for w in args.workers.split(",")]
    if args.only == "threads":
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "reactive")
            examples.write_reactive_dataset(folder)
            qct_threads(folder, libvantor.MoleculeSurfacePES(folder), args.threads, args.qct_trajectories,
                        args.repeat)
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "reactive")
        examples.write_reactive_dataset(folder)
        pes = libvantor.MoleculeSurfacePES(folder)
        level = dynamics.diatomic_level(pes, 0, 0, mass="H")
        dt = dynamics.default_time_step(level)
        max_time = 300.0
        states = dynamics.sample_states(pes, level, args.trajectories, energy=args.energy, seed=1)

        # 1. trajectory-step against one batch evaluation of the visited geometries,
        #    timed in turns (the machine is shared; the best of each is kept)
        visited = visited_geometries(pes, states, dt, max_time)
        one = pes.with_options(threads=1)
        passes = 10
        best_step = best_eval = math.inf
        steps = 0.0
        for _ in range(args.repeat):
            start = time.perf_counter()
            res = dynamics.run_trajectories(pes, states, dt=dt, max_time=max_time, threads=1, final=False)
            elapsed = time.perf_counter() - start
            steps = float(np.rint(res.time / dt).sum())
            best_step = min(best_step, elapsed / steps)
            start = time.perf_counter()
            for _ in range(passes):
                one.evaluate(visited)
            best_eval = min(best_eval, (time.perf_counter() - start) / (passes * len(visited)))
        ns_step = best_step * 1e9
        ns_eval = best_eval * 1e9
        print(f"reactive example, {args.trajectories} trajectories at {args.energy} eV, dt = {dt:.4g} fs")
        print(f"  trajectory-step, one thread      {ns_step:9.1f} ns   ({steps:.0f} steps)")
        print(f"  batch evaluation per geometry    {ns_eval:9.1f} ns   ({len(visited)} visited geometries)")
        print(f"  ratio step / evaluation          {ns_step / ns_eval:9.3f}")

        # 2. ASE's VelocityVerlet with VantorCalculator on the same initial conditions
        try:
            from ase import Atoms, units
            from ase.md.verlet import VelocityVerlet

            from libvantor.ase import VantorCalculator
        except ImportError:
            print("  ASE comparison skipped: ASE is not installed")
        else:
            ase_steps = 200
            per_step = []
            for i in range(args.ase_trajectories):
                atoms = Atoms("H2", positions=states.xyz[i], masses=[level.mass, level.mass])
                # ASE velocities: angstrom per ASE time unit
                atoms.set_velocities(states.velocity[i] / units.fs)
                atoms.calc = VantorCalculator(pes, indices=(0, 1), origin=(0.0, 0.0, 0.0))
                md = VelocityVerlet(atoms, timestep=dt * units.fs)
                start = time.perf_counter()
                md.run(ase_steps)
                per_step.append((time.perf_counter() - start) / ase_steps)
            ms_ase = min(per_step) * 1e3
            print(f"  ASE VelocityVerlet + VantorCalculator {ms_ase:7.4f} ms per step")
            print(f"  ratio ASE / libvantor per trajectory-step {ms_ase * 1e6 / ns_step:9.0f}x")

        # 3. worker processes: sticking() against a pure-arithmetic control, each pool
        #    warmed up first (processes started, dataset read, level computed)
        chunk = 128
        rates = {}
        for n in workers:
            with ProcessPoolExecutor(max_workers=n) as pool:
                dynamics.sticking(pes, [args.energy], v=0, J=0, trajectories=4 * n, seed=3, executor=pool, chunk=1,
                                  max_time=max_time)  # a caller's process pool
                trajectories = n * 4 * chunk
                start = time.perf_counter()
                dynamics.sticking(pes, [args.energy], v=0, J=0, trajectories=trajectories, seed=2, executor=pool,
                                  chunk=chunk, max_time=max_time)
                rates[n] = trajectories / (time.perf_counter() - start)
        control = {n: pool_rate(n, arithmetic, (3_000_000,), n * 4) for n in workers}
        base, cbase = rates[workers[0]], control[workers[0]]
        print(f"  worker processes: trajectories/s and speed-up over {workers[0]} (control: pure arithmetic)")
        for n in workers:
            print(f"    N = {n:2d}: {rates[n]:9.1f}/s  x{rates[n] / base:5.2f} ({rates[n] / base / n * workers[0]:.2f} N)"
                  f"   control x{control[n] / cbase:5.2f} ({control[n] / cbase / n * workers[0]:.2f} N)")
        qct_threads(folder, pes, args.threads, args.qct_trajectories, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
