"""``libvantor bench PATH``: evaluations per second, one thread and all threads."""

from __future__ import annotations

import argparse
import math
import time
from typing import Any, Dict, List

import numpy as np

from ._cli_common import Progress, _dataset_arguments, _float_type, _integer_type, _open, _random_geometries, _threads

#: Largest batch of bench.
BENCH_COUNT_LIMIT = 10**7
#: Longest round of bench, seconds.
BENCH_ROUND_LIMIT = 60.0


def _round(pes: Any, xyz: np.ndarray, threads: int, batches: int) -> float:
    """Seconds per batch of ``batches`` evaluations of xyz on ``threads`` threads run back to back."""
    start = time.perf_counter()
    for _ in range(batches):
        pes.evaluate(xyz, threads=threads)
    return (time.perf_counter() - start) / batches


def cmd_bench(args: argparse.Namespace) -> int:
    """Prints the evaluations per second on one thread and on --threads.

    The one-thread and the N-thread rounds alternate, so that both see the same machine
    (another program that starts or ends, a processor that slows down when warm); each
    round repeats the batch for at least --round seconds, and the best round counts.
    """
    from .pes import _thread_count

    pes = _open(args)
    rng = np.random.default_rng(0)
    xyz = _random_geometries(pes, args.count, rng)
    threads = _thread_count(args.threads)  # what the evaluations will run on
    counts = sorted({1, threads})
    # Warm up (tables in the caches, workers started) and size the rounds: the batches
    # of each thread count that fill --round seconds.
    batches: Dict[int, int] = {}
    for count in counts:
        once = _round(pes, xyz, count, 1)
        batches[count] = max(1, math.ceil(args.round / max(once, 1e-9)))
    best: Dict[int, float] = {count: math.inf for count in counts}
    progress = Progress(len(counts) * args.repeat, "bench", None if not args.quiet else False)
    for _ in range(args.repeat):
        for count in counts:
            best[count] = min(best[count], _round(pes, xyz, count, batches[count]))
            progress.update()
    progress.close()
    rates = {count: len(xyz) / best[count] for count in counts}
    print(f"{pes.name}: {pes.symmetry} {'molecule' if hasattr(pes, 'r_range') else 'atom'}-surface, "
          f"{len(xyz)} geometries, best of {args.repeat} alternating rounds of at least {args.round:g} s")
    notes: List[str] = []
    for count, rate in rates.items():
        speedup = rate / rates[1]
        print(f"  {count:3d} thread(s): {rate:14.0f} evaluations/s  {1e9 / rate:9.1f} ns/evaluation  "
              f"x{speedup:.2f}")
        if speedup > count:
            notes.append(f"the speed-up x{speedup:.2f} on {count} threads is more than {count} threads can give: "
                         "the machine was noisy (other programs, a changing clock); the figures are unreliable, "
                         "try a quiet machine or more --repeat")
    for note in notes:
        print(f"note: {note}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``bench`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("bench", help="evaluations per second, one thread and all threads")
    _dataset_arguments(p, units=False)
    p.add_argument("--count", type=_integer_type(1, BENCH_COUNT_LIMIT), default=100000, help="geometries per batch")
    p.add_argument("--threads", type=_threads, default=0,
                   help="threads of the second run (0: one per processor; never more than the processors)")
    p.add_argument("--repeat", type=_integer_type(1, 1000), default=3,
                   help="rounds of each thread count, alternating; the best counts (at most 1000)")
    p.add_argument("--round", type=_float_type(0.001, high=BENCH_ROUND_LIMIT), default=0.25, metavar="SECONDS",
                   help=f"least duration of a round: the batch is repeated to fill it "
                        f"(0.001 to {BENCH_ROUND_LIMIT:g} s, default 0.25)")
    p.set_defaults(run=cmd_bench)
