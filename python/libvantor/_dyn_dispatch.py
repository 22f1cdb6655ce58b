"""How the chunks of a sticking ensemble are run: in this process on the calling thread,
on threads of this process (the integrator releases the interpreter lock), or on an
executor (processes, Dask, MPI), the chunks taken from a :class:`Schedule` as runners
free up, and every finished piece handed to ``add`` on the calling thread.

Ctrl-C is seen between two calls into the integrator: on the calling thread a SIGINT
only sets a flag while a run is on (a second one interrupts at once), the runners stop
after the piece they are on, what finished is handed to ``add`` and KeyboardInterrupt
is raised.
"""

from __future__ import annotations

import collections
import contextlib
import queue
import signal
import threading
import time
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Set, Tuple

from ._dyn_schedule import Schedule

#: Seconds a piece of a chunk run in this process takes, about: the longest Ctrl-C waits.
PIECE_SECONDS = 0.5
# How often a waiting thread looks at the interrupt flag (seconds).
_POLL = 0.05

Task = Dict[str, Any]
Add = Callable[[Dict[str, Any], bool], None]  # (piece result, report progress)
Run = Callable[[Task], Dict[str, Any]]


class _Interrupt:
    """SIGINT as a flag while an ensemble runs on the main thread."""

    def __init__(self) -> None:
        self.event = threading.Event()

    def check(self) -> None:
        if self.event.is_set():
            raise KeyboardInterrupt


@contextlib.contextmanager
def interrupts() -> Iterator[_Interrupt]:
    """A flag that Ctrl-C sets (the first time; a second Ctrl-C raises at once), on the
    main thread with Python's own handler in place; elsewhere a flag nothing sets."""
    flag = _Interrupt()
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield flag
        return

    def handler(signum: int, frame: Any) -> None:
        if flag.event.is_set():
            raise KeyboardInterrupt
        flag.event.set()

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield flag
    finally:
        signal.signal(signal.SIGINT, previous)


class _Pace:
    """Seconds per trajectory of the pieces run so far (shared by the runners), which
    sizes the next pieces to about PIECE_SECONDS."""

    def __init__(self, smallest: int) -> None:
        self.smallest = smallest
        self.per_trajectory: Optional[float] = None
        self._lock = threading.Lock()

    def size(self, left: int) -> int:
        with self._lock:
            rate = self.per_trajectory
        if rate is None:
            return min(left, 64 * self.smallest)
        return max(min(left, self.smallest), min(left, int(PIECE_SECONDS / max(rate, 1e-9))))

    def note(self, count: int, seconds: float) -> None:
        with self._lock:
            now = seconds / max(count, 1)
            self.per_trajectory = now if self.per_trajectory is None else 0.5 * (self.per_trajectory + now)


def _pieces(task: Task, run: Run, pace: _Pace, stop: Callable[[], bool]) -> Iterator[Dict[str, Any]]:
    """The results of a chunk run in pieces (the same as the whole: every trajectory has
    its own random stream), ending early when ``stop()`` turns true between pieces."""
    first, end = task["first"], task["first"] + task["count"]
    while first < end and not stop():
        count = pace.size(end - first)
        start = time.monotonic()
        out = run(dict(task, first=first, count=count))
        pace.note(count, time.monotonic() - start)
        first += count
        yield out


def run_here(schedule: Schedule, make: Callable[[int, int, int], Task], run: Run, add: Add, threads: int,
             flag: _Interrupt) -> None:
    """Runs the chunks one after the other on this thread, in pieces."""
    pace = _Pace(threads)
    while True:
        chunk = schedule.next()
        if chunk is None:
            return
        for out in _pieces(make(*chunk), run, pace, lambda: flag.event.is_set()):
            add(out, True)
        flag.check()


def run_threads(schedule: Schedule, make: Callable[[int, int, int], Task], run: Run, add: Add, workers: int,
                threads: int, flag: _Interrupt) -> None:
    """Runs the chunks on ``workers`` threads of this process, in pieces, two chunks per
    thread handed out ahead; the calling thread merges.  On any exception (Ctrl-C
    included) the threads stop after their piece and what they finished is merged
    (without progress reports) before the exception goes on."""
    tasks: "queue.SimpleQueue[Optional[Task]]" = queue.SimpleQueue()
    results: "queue.SimpleQueue[Tuple[str, Any]]" = queue.SimpleQueue()
    halt = threading.Event()
    pace = _Pace(threads)

    def work() -> None:
        while True:
            task = tasks.get()
            if task is None:
                return
            try:
                for out in _pieces(task, run, pace, halt.is_set):
                    results.put(("piece", out))
            except BaseException as exc:  # handed to the calling thread, which raises it
                results.put(("error", exc))
            results.put(("done", None))

    pool = [threading.Thread(target=work, name=f"libvantor-sticking-{i}", daemon=True) for i in range(workers)]
    for thread in pool:
        thread.start()
    outstanding = 0
    try:
        while True:
            while outstanding < 2 * workers:
                chunk = schedule.next()
                if chunk is None:
                    break
                tasks.put(make(*chunk))
                outstanding += 1
            if outstanding == 0:
                return
            flag.check()
            try:
                kind, value = results.get(timeout=_POLL)
            except queue.Empty:
                continue
            if kind == "piece":
                add(value, True)
            elif kind == "done":
                outstanding -= 1
            else:
                raise value
    except BaseException:
        halt.set()
        _drain(results, add, pool, tasks)
        raise
    finally:
        for _ in pool:
            tasks.put(None)


def _drain(results: "queue.SimpleQueue[Tuple[str, Any]]", add: Add, pool: List[threading.Thread],
           tasks: "queue.SimpleQueue[Optional[Task]]") -> None:
    """After a stop: ends the threads (each after its piece) and merges what they finished."""
    while True:  # the chunks not started yet are dropped
        try:
            tasks.get_nowait()
        except queue.Empty:
            break
    for _ in pool:
        tasks.put(None)
    for thread in pool:
        while thread.is_alive():
            thread.join(_POLL)
    while True:
        try:
            kind, value = results.get_nowait()
        except queue.Empty:
            return
        if kind == "piece":
            add(value, False)


def run_on(executor: Any, schedule: Schedule, make: Callable[[int, int, int], Task], run: Run, add: Add,
           window: int, flag: _Interrupt) -> None:
    """Runs the chunks on an executor with at most ``window`` of them submitted and not yet
    merged.  On any exception (Ctrl-C included) the chunks not yet finished are cancelled."""
    finished: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
    in_flight: Set[Any] = set()
    ordered: Deque[Any] = collections.deque()  # futures without callbacks, collected in order

    def collect() -> None:
        future: Any = None
        if ordered:
            future = ordered.popleft()
        else:
            while future is None:
                flag.check()
                try:
                    future = finished.get(timeout=_POLL)
                except queue.Empty:
                    pass
            in_flight.discard(future)
        add(future.result(), True)

    try:
        while True:
            while len(in_flight) + len(ordered) < window:
                chunk = schedule.next()
                if chunk is None:
                    break
                future = executor.submit(run, make(*chunk))
                if callable(getattr(future, "add_done_callback", None)):
                    in_flight.add(future)
                    future.add_done_callback(finished.put)
                else:
                    ordered.append(future)
            if not in_flight and not ordered:
                return
            collect()
            flag.check()
    except BaseException:
        for future in list(in_flight) + list(ordered):
            cancel = getattr(future, "cancel", None)
            if callable(cancel):
                cancel()
        raise
