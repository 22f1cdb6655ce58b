#include "wrapper/Vantor_ThreadPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VANTOR_HAVE_ATFORK 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTOR_PAUSE() _mm_pause()
#else
#define VANTOR_PAUSE() std::this_thread::yield()
#endif

namespace vantor {

namespace {

// Most workers the pool ever starts.
constexpr std::size_t max_workers = 1024;
// How long an idle worker polls for new work before it sleeps: so that the
// batches of a step loop (one every few hundred microseconds) find their
// helpers awake, while a pool without work sleeps soon.  Measured in time, not
// in rounds: a pause instruction takes a few to a few hundred cycles,
// depending on the processor.  Every poll_round pauses the poller also yields
// its processor: on a machine with more runnable threads than processors, a
// poller must not hold up the threads still working (the helpers of the job it
// just left among them).
constexpr std::chrono::microseconds idle_poll{300};
constexpr unsigned poll_round = 64;
// Rounds a thread polls a briefly held mutex, or a job about to end, before it
// blocks: a blocked thread has to be woken by the system, which on a virtual
// machine takes tens of microseconds, while the pool's critical sections last
// well under a microsecond and the helpers of a job end within microseconds of
// each other.
constexpr int lock_spins = 200;
constexpr int finish_spins = 2000;

// Takes lock, polling it for a while before blocking on it.
void lock_polling(std::unique_lock<std::mutex>& lock)
{
    for (int k = 0; k < lock_spins; ++k) {
        if (lock.try_lock()) return;
        VANTOR_PAUSE();
    }
    lock.lock();
}

// One request on the pool, living on the stack of the thread that made it.
struct Job {
    explicit Job(PoolTask t, std::size_t helpers) : task(t), wanted(helpers) {}
    PoolTask task;
    std::size_t wanted;       // helpers that may still join (guarded by the pool's mutex)
    std::size_t next_id = 1;  // participant number of the next helper
    // Helpers running the task: raised under the pool's mutex, lowered by each
    // helper as the last thing it does with the job, so the caller may return
    // once it reads 0 after the job stopped taking helpers.
    std::atomic<std::size_t> active{0};
    bool listed = false;      // in the pool's list of jobs wanting helpers
    Job* next = nullptr;
    Job* prev = nullptr;
};

class Pool {
public:
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    void run(std::size_t participants, PoolTask task)
    {
        Job job(task, participants - 1);
        std::size_t sleeping = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grow(participants - 1);
            if (!workers_.empty()) list(job);
            if (job.listed) sleeping = sleeping_;
        }
        wake(participants - 1, sleeping);
        task(0);
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lock_polling(lock);
        if (job.listed) unlist(job);
        job.wanted = 0;  // from here on no helper joins
        if (job.active.load(std::memory_order_acquire) == 0) return;
        // The helpers still at work are about to end: poll before sleeping.
        lock.unlock();
        for (int k = 0; k < finish_spins; ++k) {
            if (job.active.load(std::memory_order_acquire) == 0) return;
            VANTOR_PAUSE();
        }
        lock_polling(lock);
        done_.wait(lock, [&job] { return job.active.load(std::memory_order_acquire) == 0; });
    }

    std::size_t workers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_.size();
    }

private:
    // Wakes sleeping workers for a job that wants helpers: as many as it wants
    // (workers that are polling find the job without a signal), and every
    // sleeper at once when that is all of them.
    void wake(std::size_t helpers, std::size_t sleeping)
    {
        if (sleeping == 0) return;
        if (helpers >= sleeping) {
            work_.notify_all();
            return;
        }
        for (std::size_t k = 0; k < helpers; ++k) work_.notify_one();
    }

    void grow(std::size_t wanted)
    {
        if (wanted > max_workers) wanted = max_workers;
        while (workers_.size() < wanted && !cannot_start_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                cannot_start_ = true;  // run with the workers there are
            } catch (const std::bad_alloc&) {
                cannot_start_ = true;
            }
        }
    }

    void list(Job& job)
    {
        job.listed = true;
        job.next = head_;
        job.prev = nullptr;
        if (head_ != nullptr) head_->prev = &job;
        head_ = &job;
        listed_.fetch_add(1, std::memory_order_release);
    }

    void unlist(Job& job)
    {
        if (job.prev != nullptr) job.prev->next = job.next;
        if (job.next != nullptr) job.next->prev = job.prev;
        if (head_ == &job) head_ = job.next;
        job.listed = false;
        listed_.fetch_sub(1, std::memory_order_relaxed);
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (Job* job = head_) {  // every listed job wants a helper
                const std::size_t id = job->next_id++;
                job->active.fetch_add(1, std::memory_order_relaxed);
                if (--job->wanted == 0) unlist(*job);
                lock.unlock();
                job->task(id);
                lock_polling(lock);
                // The job may be gone once active reads 0 (its caller returns).
                if (job->active.fetch_sub(1, std::memory_order_release) == 1) done_.notify_all();
                continue;
            }
            if (stopping_) return;
            // Poll a little before sleeping: waking a sleeping thread costs more
            // than a small batch takes.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + idle_poll;
            for (unsigned k = 1; listed_.load(std::memory_order_acquire) == 0; ++k) {
                VANTOR_PAUSE();
                if (k % poll_round == 0) {
                    if (std::chrono::steady_clock::now() >= until) break;
                    std::this_thread::yield();
                }
            }
            lock_polling(lock);
            if (head_ == nullptr && !stopping_) {
                ++sleeping_;
                work_.wait(lock);
                --sleeping_;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // workers wait here for jobs
    std::condition_variable done_;  // callers wait here for their helpers
    std::vector<std::thread> workers_;
    Job* head_ = nullptr;
    std::atomic<std::size_t> listed_{0};
    std::size_t sleeping_ = 0;  // workers waiting on work_
    bool stopping_ = false;
    bool cannot_start_ = false;
};

// The pool of this process; created on first use and destroyed (workers joined)
// at exit.  A child process after fork has none of its parent's threads: it
// forgets the parent's pool (without touching it) and makes its own when needed.
std::mutex& creation_mutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::atomic<Pool*> current_pool{nullptr};
std::atomic<bool> shut_down{false};

#ifdef VANTOR_HAVE_ATFORK
void forget_pool_in_child()
{
    current_pool.store(nullptr, std::memory_order_relaxed);
    new (&creation_mutex()) std::mutex;  // the parent's may have been held at the fork
}
#endif

struct PoolOwner {
    ~PoolOwner()
    {
        shut_down.store(true);
        std::lock_guard<std::mutex> lock(creation_mutex());
        delete current_pool.exchange(nullptr);
    }
};

Pool* pool()
{
    Pool* p = current_pool.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    static PoolOwner owner;  // destroyed at exit, after every later-constructed static
    std::lock_guard<std::mutex> lock(creation_mutex());
    if (shut_down.load()) return nullptr;
    p = current_pool.load(std::memory_order_relaxed);
    if (p == nullptr) {
#ifdef VANTOR_HAVE_ATFORK
        static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
        (void)registered;
#endif
        try {
            p = new Pool;
        } catch (const std::bad_alloc&) {
            return nullptr;  // the calling thread then runs every job alone
        }
        current_pool.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace

void run_on_pool(std::size_t participants, PoolTask task) noexcept
{
    Pool* p = participants > 1 ? pool() : nullptr;
    if (p == nullptr) {
        task(0);
        return;
    }
    p->run(participants, task);
}

std::size_t pool_worker_count() noexcept
{
    Pool* p = current_pool.load(std::memory_order_acquire);
    return p == nullptr ? 0 : p->workers();
}

}  // namespace vantor
