"""``libvantor bench PATH``: evaluations per second, one thread and all threads."""

from __future__ import annotations

import argparse
import math
import time
from typing import Any, Dict

import numpy as np

from ._cli_common import Progress, _dataset_arguments, _integer_type, _open, _random_geometries, _threads

#: Largest batch of bench.
BENCH_COUNT_LIMIT = 10**7

def cmd_bench(args: argparse.Namespace) -> int:
    """Prints the evaluations per second on one thread and on --threads."""
    from .pes import _thread_count

    pes = _open(args)
    rng = np.random.default_rng(0)
    xyz = _random_geometries(pes, args.count, rng)
    threads = _thread_count(args.threads)  # what the evaluations will run on
    pes.evaluate(xyz[: min(len(xyz), 100)])  # warm up
    rates: Dict[int, float] = {}
    progress = Progress(2 * args.repeat, "bench", None if not args.quiet else False)
    for count in sorted({1, threads}):
        best = math.inf
        for _ in range(args.repeat):
            start = time.perf_counter()
            pes.evaluate(xyz, threads=count)
            best = min(best, time.perf_counter() - start)
            progress.update(2 * args.repeat // len({1, threads}))
        rates[count] = len(xyz) / best
    progress.close()
    print(f"{pes.name}: {pes.symmetry} {'molecule' if hasattr(pes, 'r_range') else 'atom'}-surface, "
          f"{len(xyz)} geometries, best of {args.repeat}")
    for count, rate in rates.items():
        speedup = rate / rates[1]
        print(f"  {count:3d} thread(s): {rate:14.0f} evaluations/s  {1e9 / rate:9.1f} ns/evaluation  "
              f"x{speedup:.2f}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``bench`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("bench", help="evaluations per second, one thread and all threads")
    _dataset_arguments(p, units=False)
    p.add_argument("--count", type=_integer_type(1, BENCH_COUNT_LIMIT), default=100000, help="geometries per batch")
    p.add_argument("--threads", type=_threads, default=0,
                   help="threads of the second run (0: one per processor; never more than the processors)")
    p.add_argument("--repeat", type=_integer_type(1, 1000), default=3, help="runs of each batch; the best counts")
    p.set_defaults(run=cmd_bench)
