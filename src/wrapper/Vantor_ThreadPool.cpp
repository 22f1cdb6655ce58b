#include "wrapper/Vantor_ThreadPool.h"

#include <atomic>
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
// Rounds an idle worker polls for new work before it sleeps: a few tens of
// microseconds, so that the batches of a step loop (one every few hundred
// microseconds) find their helpers awake.
constexpr int idle_spins = 4000;

// One request on the pool, living on the stack of the thread that made it.
struct Job {
    explicit Job(PoolTask t, std::size_t helpers) : task(t), wanted(helpers) {}
    PoolTask task;
    std::size_t wanted;       // helpers that may still join (guarded by the pool's mutex)
    std::size_t next_id = 1;  // participant number of the next helper
    std::size_t active = 0;   // helpers running the task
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
        bool listed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grow(participants - 1);
            if (!workers_.empty()) list(job);
            listed = job.listed;
        }
        if (listed) {
            if (participants > 2)
                work_.notify_all();
            else
                work_.notify_one();
        }
        task(0);
        std::unique_lock<std::mutex> lock(mutex_);
        if (job.listed) unlist(job);
        job.wanted = 0;
        done_.wait(lock, [&job] { return job.active == 0; });
    }

    std::size_t workers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_.size();
    }

private:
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
                ++job->active;
                if (--job->wanted == 0) unlist(*job);
                lock.unlock();
                job->task(id);
                lock.lock();
                if (--job->active == 0 && job->wanted == 0) done_.notify_all();
                continue;
            }
            if (stopping_) return;
            // Poll a little before sleeping: waking a sleeping thread costs more
            // than a small batch takes.
            lock.unlock();
            for (int k = 0; k < idle_spins && listed_.load(std::memory_order_acquire) == 0; ++k) VANTOR_PAUSE();
            lock.lock();
            if (head_ == nullptr && !stopping_) work_.wait(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // workers wait here for jobs
    std::condition_variable done_;  // callers wait here for their helpers
    std::vector<std::thread> workers_;
    Job* head_ = nullptr;
    std::atomic<std::size_t> listed_{0};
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
