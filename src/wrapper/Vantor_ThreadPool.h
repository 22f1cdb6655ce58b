// The process-wide pool of worker threads behind every batch evaluation.
//
// Workers are started on first need (as many as the largest request so far
// asked for, less the calling thread), then wait for work; they are joined when
// the process exits.  A request runs one job over up to `participants`
// threads: the calling thread and idle workers that join it.  Nobody waits for
// a worker that has not joined: the calling thread starts at once, and what no
// helper took it does itself.  So a job always completes, with any number of
// idle workers (none in a child process after fork, none when threads cannot be
// started, none while other jobs keep every worker busy), and jobs may be run
// from many threads at once and from inside a job.
//
// An idle worker polls for new jobs for a while (so that the jobs of a step
// loop find it awake), then sleeps.  Waking a sleeper costs the waker a system
// call and the sleeper tens of microseconds before it runs, more than a short
// job takes: a job says whether it is worth that (PoolWake).  A short job takes
// only the workers that are polling, and when none is, its caller runs it
// alone without touching any worker.  A long one wakes one sleeper when the
// polling workers do not cover the helpers it wants; each worker that joins it
// wakes up to two more while it still wants helpers, so the caller makes one
// system call at most, and a job of 15 threads is fully staffed after a few
// wake-up latencies.
//
// A job shares out its work through its own counter (see run_chunked in
// Vantor_Batch.h), so which thread takes which part never changes a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vantor {

// A non-owning reference to a callable void(std::size_t participant); the
// callable must outlive the call that takes it.
class PoolTask {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, PoolTask>>>
    PoolTask(F& f) : object_(&f), call_([](void* o, std::size_t k) { (*static_cast<F*>(o))(k); })
    {
    }
    void operator()(std::size_t participant) const { call_(object_, participant); }

private:
    void* object_;
    void (*call_)(void*, std::size_t);
};

// Whether a job is long enough to wake sleeping workers (and to start new
// ones): wake for a job that takes a good deal longer on one thread than a
// sleeper takes to wake (some 100 microseconds and more); polling for a shorter
// one, which then takes the helpers that are awake and otherwise runs on the
// calling thread alone.
enum class PoolWake { wake, polling };

// Runs task(k) on the calling thread (k = 0) and on up to participants - 1
// idle workers (k = 1, 2, ...), and returns once every started call returned.
// task must not throw.  participants <= 1 runs task(0) alone.
void run_on_pool(std::size_t participants, PoolTask task, PoolWake wake = PoolWake::wake) noexcept;

// Number of worker threads started so far (for tests and benchmarks).
std::size_t pool_worker_count() noexcept;

// What the pool did since the process started (for tests and benchmarks; each
// a relaxed counter, exact once the jobs counted have returned), and what its
// workers do now.
struct PoolCounters {
    std::uint64_t offered = 0;      // jobs offered to workers
    std::uint64_t inline_runs = 0;  // jobs of 2 or more participants that the caller ran alone, offering them to
                                    // nobody (no worker polling for a PoolWake::polling job, no worker at all)
    std::uint64_t joined = 0;       // times a worker joined a job
    std::uint64_t wakeups = 0;      // sleeping workers signalled to wake (by callers and by joining workers)
    std::size_t polling = 0;        // workers polling for jobs now (or being started)
    std::size_t sleeping = 0;       // workers asleep now
};
PoolCounters pool_counters() noexcept;

}  // namespace vantor
