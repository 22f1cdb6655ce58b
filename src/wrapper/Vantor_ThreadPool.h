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
// A job shares out its work through its own counter (see run_chunked in
// Vantor_Batch.h), so which thread takes which part never changes a result.
#pragma once

#include <cstddef>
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

// Runs task(k) on the calling thread (k = 0) and on up to participants - 1
// idle workers (k = 1, 2, ...), and returns once every started call returned.
// task must not throw.  participants <= 1 runs task(0) alone.
void run_on_pool(std::size_t participants, PoolTask task) noexcept;

// Number of worker threads started so far (for tests and benchmarks).
std::size_t pool_worker_count() noexcept;

}  // namespace vantor
