#include "wrapper/Vantor_ThreadPool.h"

#include <algorithm>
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
// Jobs that may be offered at once (concurrent callers and jobs run from inside
// jobs); a caller that finds every slot taken runs its job alone.
constexpr std::size_t max_jobs = 64;
// How long an idle worker polls for new work before it sleeps: so that the
// batches of a step loop (one every few hundred microseconds) find their
// helpers awake, while a pool without work sleeps soon.  Measured in time, not
// in rounds: a pause instruction takes a few to a few hundred cycles,
// depending on the processor.  Every poll_round pauses the poller also yields
// its processor: on a machine with more runnable threads than processors, a
// poller must not hold up the threads still working (the helpers of the job it
// just left among them).  The window starts again at the end of every job the
// worker ran, not when it merely saw one that others took first: a worker that
// keeps losing the race for jobs is not needed and goes to sleep.
constexpr std::chrono::microseconds idle_poll{300};
constexpr unsigned poll_round = 64;
// Rounds the caller polls for its helpers to end before it sleeps: the helpers
// of a job end within microseconds of each other, and a sleeper has to be
// woken by the system, which on a virtual machine takes tens of microseconds.
constexpr int finish_spins = 2000;

// The process's counters (PoolCounters).
std::atomic<std::uint64_t> count_offered{0};
std::atomic<std::uint64_t> count_inline{0};
std::atomic<std::uint64_t> count_joined{0};
std::atomic<std::uint64_t> count_wakeups{0};

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The state word of a job slot: the helper places still open, the helpers
// running the task, and whether the caller sleeps until they end.  One word, so
// that joining (one place fewer, one helper more), closing (no place left) and
// leaving (one helper fewer) are single atomic operations and never miss each
// other.
constexpr std::uint64_t places_mask = 0xffff;         // bits 0..15: open places
constexpr std::uint64_t helper_unit = 1ull << 16;     // bits 16..31: helpers at work
constexpr std::uint64_t helpers_mask = 0xffffull << 16;
constexpr std::uint64_t caller_sleeps = 1ull << 32;
static_assert(max_workers <= places_mask, "a slot counts every worker in 16 bits");

// One offered job.  The caller writes task, helpers and wake while the slot has
// no open place, then publishes the places with a release store; a worker reads
// them after its acquiring join, and the caller does not return (the task lives
// on its stack) before the helpers count is back to 0.
struct alignas(64) Slot {
    std::atomic<std::uint64_t> state{0};
    std::atomic<bool> taken{false};  // owned by a caller
    const PoolTask* task = nullptr;
    std::uint64_t helpers = 0;  // places offered
    bool wake = false;          // PoolWake::wake: joining workers wake others
};

class Pool {
public:
    ~Pool()
    {
        stopping_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
        }
        wake_.notify_all();
        std::lock_guard<std::mutex> lock(grow_mutex_);
        for (std::thread& worker : workers_) worker.join();
    }

    void run(std::size_t participants, PoolTask task, PoolWake wake)
    {
        std::uint64_t helpers = std::min(participants - 1, max_workers);
        if (wake == PoolWake::wake) grow(helpers);
        helpers = std::min<std::uint64_t>(helpers, started_.load(std::memory_order_acquire));
        Slot* slot = nullptr;
        if (helpers > 0 && (wake == PoolWake::wake || polling_.load(std::memory_order_relaxed) > 0))
            slot = take_slot();
        if (slot == nullptr) {  // nobody to offer it to
            count(count_inline);
            task(0);
            return;
        }
        slot->task = &task;
        slot->helpers = helpers;
        slot->wake = wake == PoolWake::wake;
        // Counted open before they are published, so that the count never falls
        // below 0; a worker that sees the count first finds the places a moment later.
        open_.fetch_add(helpers, std::memory_order_seq_cst);
        slot->state.store(helpers, std::memory_order_release);
        count(count_offered);
        // The workers that poll find the job by themselves; one sleeper is woken
        // when they are too few (pairs with the sleeper's check of open_ in sleep()).
        if (slot->wake && sleeping_.load(std::memory_order_seq_cst) > 0 &&
            helpers > polling_.load(std::memory_order_relaxed))
            wake_sleepers(1);
        task(0);
        close(*slot);
    }

    std::size_t workers() const { return started_.load(std::memory_order_acquire); }
    std::size_t polling() const { return polling_.load(std::memory_order_relaxed); }
    std::size_t sleeping() const { return sleeping_.load(std::memory_order_relaxed); }

private:
    Slot* take_slot()
    {
        for (std::size_t k = 0; k < max_jobs; ++k) {
            Slot& slot = slots_[k];
            if (slot.taken.load(std::memory_order_relaxed) || slot.taken.exchange(true, std::memory_order_acquire))
                continue;
            std::size_t used = slots_used_.load(std::memory_order_relaxed);
            while (used < k + 1 &&
                   !slots_used_.compare_exchange_weak(used, k + 1, std::memory_order_release, std::memory_order_relaxed)) {
            }
            return &slot;
        }
        return nullptr;
    }

    // Takes the open places of the job back and waits for its helpers to end.
    void close(Slot& slot)
    {
        const std::uint64_t was = slot.state.fetch_and(~places_mask, std::memory_order_acq_rel);
        if ((was & places_mask) != 0) open_.fetch_sub(was & places_mask, std::memory_order_relaxed);
        if ((was & helpers_mask) != 0) wait_for_helpers(slot);
        slot.state.store(0, std::memory_order_relaxed);
        slot.taken.store(false, std::memory_order_release);
    }

    void wait_for_helpers(Slot& slot)
    {
        // The acquiring load that reads 0 helpers makes what the helpers wrote visible.
        for (int k = 0; k < finish_spins; ++k) {
            if ((slot.state.load(std::memory_order_acquire) & helpers_mask) == 0) return;
            VANTOR_PAUSE();
        }
        std::unique_lock<std::mutex> lock(done_mutex_);
        if ((slot.state.fetch_or(caller_sleeps, std::memory_order_acq_rel) & helpers_mask) == 0) return;
        done_.wait(lock, [&slot] { return (slot.state.load(std::memory_order_acquire) & helpers_mask) == 0; });
    }

    // Starts workers up to wanted; each counts as polling from the start.
    void grow(std::uint64_t wanted)
    {
        if (started_.load(std::memory_order_acquire) >= wanted) return;
        std::lock_guard<std::mutex> lock(grow_mutex_);
        while (workers_.size() < wanted && !cannot_start_ && !stopping_.load(std::memory_order_relaxed)) {
            polling_.fetch_add(1, std::memory_order_relaxed);
            try {
                workers_.emplace_back([this] { work(); });
                started_.store(workers_.size(), std::memory_order_release);
            } catch (const std::system_error&) {
                polling_.fetch_sub(1, std::memory_order_relaxed);
                cannot_start_ = true;  // run with the workers there are
            } catch (const std::bad_alloc&) {
                polling_.fetch_sub(1, std::memory_order_relaxed);
                cannot_start_ = true;
            }
        }
    }

    // Gives up to count sleepers a ticket to wake (never more tickets than
    // sleepers), one system call each.
    void wake_sleepers(std::size_t count)
    {
        std::size_t given = 0;
        {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
            const std::size_t sleeping = sleeping_.load(std::memory_order_relaxed);
            given = sleeping > tickets_ ? std::min(count, sleeping - tickets_) : 0;
            tickets_ += given;
        }
        for (std::size_t k = 0; k < given; ++k) wake_.notify_one();
        count_wakeups.fetch_add(given, std::memory_order_relaxed);
    }

    // Takes an open place of a job: the slot, with the participant number and the
    // places still open after this one; nullptr when none is open.
    Slot* join(std::size_t& id, std::uint64_t& left)
    {
        const std::size_t used = slots_used_.load(std::memory_order_acquire);
        for (std::size_t k = 0; k < used; ++k) {
            Slot& slot = slots_[k];
            std::uint64_t state = slot.state.load(std::memory_order_relaxed);
            while ((state & places_mask) != 0) {
                if (slot.state.compare_exchange_weak(state, state - 1 + helper_unit, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                    open_.fetch_sub(1, std::memory_order_relaxed);
                    left = (state & places_mask) - 1;
                    id = static_cast<std::size_t>(slot.helpers - left);
                    return &slot;
                }
            }
        }
        return nullptr;
    }

    void help(Slot& slot, std::size_t id, std::uint64_t left)
    {
        count(count_joined);
        // Places the polling workers cannot cover: wake up to two sleepers, which
        // do the same when they join.
        if (slot.wake && left > polling_.load(std::memory_order_relaxed) &&
            sleeping_.load(std::memory_order_relaxed) > 0)
            wake_sleepers(2);
        (*slot.task)(id);
        // Releasing: the caller that reads 0 helpers sees what the task wrote.  The
        // slot may be reused as soon as this is done: nothing of it is read after.
        const std::uint64_t was = slot.state.fetch_sub(helper_unit, std::memory_order_acq_rel);
        if ((was & helpers_mask) == helper_unit && (was & caller_sleeps) != 0) {
            { std::lock_guard<std::mutex> lock(done_mutex_); }
            done_.notify_all();
        }
    }

    void work()
    {
        for (;;) {
            poll();
            if (stopping_.load(std::memory_order_relaxed)) return;
            sleep();
        }
    }

    // Runs the jobs the worker joins until it has found none for idle_poll, or
    // the pool stops; it then no longer counts as polling.
    void poll()
    {
        auto until = std::chrono::steady_clock::now() + idle_poll;
        for (unsigned k = 1;; ++k) {
            if (open_.load(std::memory_order_acquire) != 0) {
                std::size_t id = 0;
                std::uint64_t left = 0;
                if (Slot* slot = join(id, left)) {
                    polling_.fetch_sub(1, std::memory_order_relaxed);
                    help(*slot, id, left);
                    polling_.fetch_add(1, std::memory_order_relaxed);
                    until = std::chrono::steady_clock::now() + idle_poll;
                    k = 0;
                    continue;
                }
            }
            VANTOR_PAUSE();
            if (k % poll_round == 0) {
                if (stopping_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until) break;
                std::this_thread::yield();
            }
        }
        polling_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Sleeps until a ticket or the end of the pool; not at all when a place is
    // open (pairs with the caller's check of sleeping_ in run()).  Counts as
    // polling again on return.
    void sleep()
    {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleeping_.fetch_add(1, std::memory_order_seq_cst);
        if (open_.load(std::memory_order_seq_cst) == 0) {
            wake_.wait(lock, [this] { return tickets_ > 0 || stopping_.load(std::memory_order_relaxed); });
            if (tickets_ > 0) --tickets_;
        }
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
        polling_.fetch_add(1, std::memory_order_relaxed);
    }

    Slot slots_[max_jobs];
    alignas(64) std::atomic<std::size_t> slots_used_{0};  // slots ever taken: those workers look at
    alignas(64) std::atomic<std::uint64_t> open_{0};       // open places of all jobs
    alignas(64) std::atomic<std::size_t> polling_{0};      // workers polling (or starting)
    std::atomic<std::size_t> sleeping_{0};                 // workers asleep or about to be (changed under sleep_mutex_)
    std::atomic<std::size_t> started_{0};
    std::atomic<bool> stopping_{false};
    std::mutex sleep_mutex_;
    std::condition_variable wake_;  // sleepers wait here for a ticket
    std::size_t tickets_ = 0;       // guarded by sleep_mutex_
    std::mutex done_mutex_;
    std::condition_variable done_;  // callers wait here for their helpers
    std::mutex grow_mutex_;
    std::vector<std::thread> workers_;  // guarded by grow_mutex_
    bool cannot_start_ = false;         // guarded by grow_mutex_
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

void run_on_pool(std::size_t participants, PoolTask task, PoolWake wake) noexcept
{
    if (participants <= 1) {
        task(0);
        return;
    }
    // A job that may not wake anyone does not create the pool either.
    Pool* p = wake == PoolWake::wake ? pool() : current_pool.load(std::memory_order_acquire);
    if (p == nullptr) {
        count(count_inline);
        task(0);
        return;
    }
    p->run(participants, task, wake);
}

std::size_t pool_worker_count() noexcept
{
    Pool* p = current_pool.load(std::memory_order_acquire);
    return p == nullptr ? 0 : p->workers();
}

PoolCounters pool_counters() noexcept
{
    PoolCounters c;
    c.offered = count_offered.load(std::memory_order_relaxed);
    c.inline_runs = count_inline.load(std::memory_order_relaxed);
    c.joined = count_joined.load(std::memory_order_relaxed);
    c.wakeups = count_wakeups.load(std::memory_order_relaxed);
    if (Pool* p = current_pool.load(std::memory_order_acquire)) {
        c.polling = p->polling();
        c.sleeping = p->sleeping();
    }
    return c;
}

}  // namespace vantor
