// Batch kernels over worker threads: bit-identical results to one call per
// geometry for any thread count, many std::threads evaluating one record at once,
// the outside policies, and errors of workers reaching the calling thread.
#include "test_support.h"

#include "vantor/Vantor_Error.h"
#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using vantor::BatchResult;
using vantor::OutsidePolicy;

// ---- the worker machinery ----------------------------------------------------------

TEST(BatchRunChunked, VisitsEveryIndexOnceForAnyThreadCount)
{
    // Covers an empty run, a single index, fewer indices than threads (7 on 8 or 64) and a long
    // run. Thread counts of 0 and below must still visit each index here.
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
        for (int threads : {-3, 0, 1, 2, 3, 8, 64}) {
            std::vector<std::atomic<int>> visits(n);
            // The callback returns true to stop the run and false to go on. When nothing stops it,
            // the run returns npos.
            const std::size_t stopped = vantor::run_chunked(n, threads, [&](std::size_t i) {
                visits[i].fetch_add(1);
                return false;
            });
            EXPECT_EQ(stopped, BatchResult::npos);
            // The counters are atomic so that an index handed to two threads would be counted as 2
            // instead of being lost in a race.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "n " << n << " threads " << threads;
        }
    }
}

TEST(BatchRunChunked, OneThreadRunsOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    // A plain bool is enough while the run stays on the calling thread, which is just what this
    // test checks.
    bool elsewhere = false;
    vantor::run_chunked(50, 1, [&](std::size_t) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        return false;
    });
    EXPECT_FALSE(elsewhere);
}

// The number of distinct threads that ran a run of `threads` indices on
// `threads` threads whose items each wait (up to a few seconds) until every
// index has been taken: the calling thread cannot take them all before the
// workers come, so each one of them must join.
long threads_that_met(int threads)
{
    const std::size_t n = static_cast<std::size_t>(threads);
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::thread::id> seen;
    // One index per thread: each item holds its thread until the others have arrived, so no thread
    // can take a second index before the meeting or the timeout.
    vantor::run_chunked(n, threads, [&](std::size_t) {
        std::unique_lock<std::mutex> guard(lock);
        // The id is recorded under the lock, and the caller's own id counts too: a result of 4
        // means the caller and three workers.
        seen.push_back(std::this_thread::get_id());
        arrived.notify_all();
        // Waiting releases the lock so that others can enter. The predicate is tested before
        // sleeping, so the last arrival goes straight through. After the timeout a thread may take
        // another index, which lowers the number of distinct ids instead of hanging the test.
        arrived.wait_for(guard, std::chrono::seconds(5), [&] { return seen.size() >= n; });
        return false;
    });
    // std::unique removes only neighbouring duplicates, so the ids must be sorted first.
    std::sort(seen.begin(), seen.end());
    return std::unique(seen.begin(), seen.end()) - seen.begin();
}

TEST(BatchRunChunked, UsesSeveralThreads) { EXPECT_EQ(threads_that_met(4), 4); }

TEST(BatchRunChunked, SleepingWorkersAreWokenForTheHelpersAJobWants)
{
    // Idle workers sleep after a fraction of a millisecond; a job must wake as
    // many as it wants, also when more are asleep (8 workers, jobs of 2 and 4
    // threads).  Each item waits until the job's threads have all taken one,
    // so a helper that is not woken makes the test fail after its timeout.
    vantor::run_chunked(64, 9, [](std::size_t) { return false; });
    for (int threads : {4, 2, 4}) {
        // The pause is far longer than the time for which idle workers poll, so they have normally
        // gone to sleep before the next job.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(threads_that_met(threads), threads);
    }
}

TEST(BatchRunChunked, WorkersAreStartedOnceAndKept)
{
    vantor::run_chunked(64, 4, [](std::size_t) { return false; });
    const std::size_t started = vantor::pool_worker_count();
    // Four threads need three workers besides the caller. The bound is a minimum because the pool
    // is shared by the whole process and earlier tests may have started more.
    EXPECT_GE(started, 3u);
    for (int round = 0; round < 50; ++round) vantor::run_chunked(64, 4, [](std::size_t) { return false; });
    // Fifty further runs of the same size must not add a worker. The count is compared with the
    // one taken after the first run, not with a fixed number.
    EXPECT_EQ(vantor::pool_worker_count(), started);
}

// Waits (up to 20 s, for a machine under load) until every started worker of
// the pool sleeps; false when they never do.
bool every_worker_asleep()
{
    for (int k = 0; k < 2000; ++k) {
        if (vantor::pool_counters().sleeping == vantor::pool_worker_count()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ThreadPool, AShortJobWakesNoSleeperAndRunsAloneWhenNobodyPolls)
{
    // Every worker started by a run on all processors, then asleep.
    const int all = std::max(2, vantor::available_processors());
    vantor::run_chunked(4096, all, [](std::size_t) { return false; });
    // The counters below are only meaningful from a resting pool: a worker still polling could
    // join the short job and break the checks for a lone caller.
    ASSERT_TRUE(every_worker_asleep());
    const vantor::PoolCounters before = vantor::pool_counters();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> ran;  // participants; the caller's alone, so no lock
    bool elsewhere = false;
    // The task receives the number of the participant, not an index of work. With no helper it is
    // called once, for participant 0, although up to 4 may take part, so a real task has to share
    // out its work itself.
    auto task = [&](std::size_t k) {
        ran.push_back(k);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    // With PoolWake::polling the job may only use workers that are already awake. None is, so it
    // runs inline on the caller.
    vantor::run_on_pool(4, vantor::PoolTask(task), vantor::PoolWake::polling);
    const vantor::PoolCounters after = vantor::pool_counters();
    EXPECT_EQ(ran, std::vector<std::size_t>{0});
    EXPECT_FALSE(elsewhere);
    // A lone run shows in the counters as one more inline run, with no job offered and no worker
    // woken, and the sleepers are still all asleep afterwards.
    EXPECT_EQ(after.wakeups, before.wakeups);
    EXPECT_EQ(after.offered, before.offered);
    EXPECT_EQ(after.inline_runs, before.inline_runs + 1);
    EXPECT_EQ(after.sleeping, vantor::pool_worker_count());
}

TEST(ThreadPool, AShortJobRightAfterALongOneTakesOnlyPollingWorkers)
{
    // Right after a long job its helpers poll (on a busy machine some may have
    // gone to sleep already): a short job offered to them wakes none, and runs
    // every index once, whoever joins.
    const int all = std::max(2, vantor::available_processors());
    // Whether helpers are still polling depends on timing, so the sequence is repeated to meet
    // both situations.
    for (int round = 0; round < 20; ++round) {
        vantor::run_chunked(4096, all, [](std::size_t) { return false; });
        const vantor::PoolCounters before = vantor::pool_counters();
        std::vector<std::atomic<int>> visits(256);
        vantor::run_chunked(
            visits.size(), all,
            [&](std::size_t i) {
                // Relaxed order is enough: the counter publishes no other data, and it is read
                // after the run has returned.
                visits[i].fetch_add(1, std::memory_order_relaxed);
                return false;
            },
            nullptr, vantor::PoolWake::polling);
        const vantor::PoolCounters after = vantor::pool_counters();
        EXPECT_EQ(after.wakeups, before.wakeups) << "round " << round;
        // Each short job is counted once, either as offered or as run inline. Which of the two
        // depends on who is awake, so only the sum can be checked.
        EXPECT_EQ(after.offered + after.inline_runs, before.offered + before.inline_runs + 1) << "round " << round;
        for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
    }
}

TEST(ThreadPool, HelpersOfALongJobWakeEachOtherUntilItIsStaffed)
{
    // Every worker asleep; a job that blocks until all its threads have come
    // (up to a few seconds) gets them all, though its caller wakes one sleeper
    // at most: the others are woken by the helpers that join.
    const int all = std::max(2, std::min(8, vantor::available_processors()));
    vantor::run_chunked(4096, all, [](std::size_t) { return false; });
    ASSERT_TRUE(every_worker_asleep());
    const vantor::PoolCounters before = vantor::pool_counters();
    // The meeting only succeeds if the wake-ups spread from helper to helper, since each item
    // blocks its thread and the caller cannot do their share.
    EXPECT_EQ(threads_that_met(all), all);
    const vantor::PoolCounters after = vantor::pool_counters();
    EXPECT_GE(after.wakeups - before.wakeups, 1u);  // every helper had to be woken (a few by others)
    // The caller is not counted as joined, so a job on 4 threads must add exactly 3.
    EXPECT_EQ(after.joined - before.joined, static_cast<std::uint64_t>(all - 1));
}

TEST(BatchRunChunked, ThreadsMeetOnlyAtMultiplesOfEightIndices)
{
    // Outputs of 8 doubles fill one cache line: where one thread's share of a
    // large run ends and another's begins, the index is a multiple of 8, so no
    // line of an output array is written by two threads.  Each item takes a
    // few hundred nanoseconds, so the helpers join while the caller works.
    const std::size_t n = 20001;
    // Each element is written by the one thread that runs its index and read after the run, so no
    // lock is needed.
    std::vector<std::thread::id> by(n);
    std::atomic<int> spin_sink{0};
    vantor::run_chunked(n, 4, [&](std::size_t i) {
        by[i] = std::this_thread::get_id();
        // Adding zero to an atomic keeps the loop from being optimised away and gives each item
        // its cost, without changing a value.
        for (int k = 0; k < 200; ++k) spin_sink.fetch_add(0, std::memory_order_relaxed);
        return false;
    });
    std::size_t changes = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (by[i] != by[i - 1]) {
            // A change of thread between 15 and 16 is allowed. One between 19 and 20 is not,
            // because 20 leaves a remainder of 4 and two threads would write to the same block of
            // eight.
            ++changes;
            EXPECT_EQ(i % 8, 0u) << "threads change at index " << i;
        }
    // Without at least one change the check above would pass without having tested anything.
    EXPECT_GT(changes, 0u) << "one thread ran every index";
}

TEST(BatchRunChunked, RunsFromManyThreadsAtOnceAndFromInsideARun)
{
    // Concurrent runs on the one pool, each nesting another run in its items.
    std::vector<std::thread> callers;
    // Each calling thread adds only to its own element, and the sums are read after all callers
    // have been joined.
    std::vector<long> sums(6, 0);
    for (std::size_t t = 0; t < sums.size(); ++t)
        callers.emplace_back([&sums, t] {
            std::vector<long> per_item(200, 0);
            vantor::run_chunked(per_item.size(), 3, [&](std::size_t i) {
                std::atomic<long> inner{0};
                // The inner run is started from within an item of the outer one, possibly on a
                // worker. It has to finish even when no other worker is free, or the outer item
                // would never return.
                vantor::run_chunked(16, 2, [&](std::size_t k) {
                    inner.fetch_add(static_cast<long>(k));
                    return false;
                });
                per_item[i] = inner.load() + static_cast<long>(i);
                return false;
            });
            for (long v : per_item) sums[t] += v;
        });
    for (std::thread& c : callers) c.join();
    // Each inner run adds 0 to 15, which is 120, and the outer index is added on top: 200 * 120 +
    // 19900 = 43900 for each caller.
    for (long s : sums) EXPECT_EQ(s, 200 * 120 + 199 * 200 / 2);
}

// Whatever the thread count, the event with the lowest index decides, whether a stop or an error.
// Threads may reach later events first, so the run has to keep the lowest one and drop the rest.
TEST(BatchRunChunked, TheLowestStopOrErrorWinsAsInASerialRun)
{
    struct Case {
        std::vector<std::size_t> stops, throws;
        std::size_t expected;  // index of the event that decides
        bool expect_throw;
    };
    // The pairs 30 and 31 are neighbours, so the two events fall close together in the run. A stop
    // at 30 must hide the error at 31, and an error at 30 must win over the stop at 31.
    const Case cases[] = {
        {{900}, {}, 900, false},
        {{900, 10, 500}, {}, 10, false},
        {{}, {700, 20, 999}, 20, true},
        {{30}, {31}, 30, false},
        {{31}, {30}, 30, true},
        {{999}, {0}, 0, true},
    };
    for (const Case& c : cases) {
        // One thread gives the serial order that the larger counts have to reproduce.
        for (int threads : {1, 2, 5, 16}) {
            std::size_t error_index = BatchResult::npos;
            std::string message;
            std::size_t stopped = BatchResult::npos;
            try {
                // If the run throws, nothing is assigned to stopped. The index of the error then
                // comes back through the last argument instead.
                stopped = vantor::run_chunked(
                    1000, threads,
                    [&](std::size_t i) {
                        for (std::size_t t : c.throws)
                            if (t == i) vantor::fail("failure at " + std::to_string(i));
                        for (std::size_t s : c.stops)
                            if (s == i) return true;
                        return false;
                    },
                    &error_index);
            } catch (const vantor::Error& error) {
                message = error.what();
            }
            if (c.expect_throw) {
                EXPECT_EQ(message, "failure at " + std::to_string(c.expected)) << "threads " << threads;
                EXPECT_EQ(error_index, c.expected);
            } else {
                EXPECT_EQ(message, "");
                EXPECT_EQ(stopped, c.expected) << "threads " << threads;
            }
        }
    }
}

TEST(BatchRunChunked, ForeignExceptionsReachTheCaller)
{
    // An exception that left a worker's thread function would end the program, so the pool must
    // catch it and throw it again in the caller. This has to hold for types other than
    // vantor::Error too.
    EXPECT_THROW(vantor::run_chunked(100, 4,
                                     [](std::size_t i) -> bool {
                                         if (i == 77) throw std::runtime_error("not a library error");
                                         return false;
                                     }),
                 std::runtime_error);
}

TEST(BatchKernels, RefuseARecordThatIsNotSetUp)
{
    vantor::Vantor_moleculesurface_pes molecule;
    vantor::Vantor_atomsurface_pes atom;
    // Six numbers serve as one molecule in the first call, and the first three of them as one atom
    // in the second. The zero policy is used to show that a missing setup is an error and not a
    // geometry outside the data.
    double xyz[6] = {0, 0, 2, 0, 0, 3}, e = 0, g[6];
    EXPECT_EQ(vantor_test::error_message([&] {
                  vantor::evaluate_moleculesurface_batch(molecule, xyz, 1, &e, g, vantor::friendly_units_value,
                                                         OutsidePolicy::zero, 1);
              }),
              "The PES is not set up");
    EXPECT_EQ(vantor_test::error_message([&] {
                  vantor::evaluate_atomsurface_batch(atom, xyz, 1, &e, g, vantor::friendly_units_value,
                                                     OutsidePolicy::zero, 1);
              }),
              "The PES is not set up");
}

// ---- a small C6v dataset -------------------------------------------------------------
//
// Atom: zero pair potential, site cuts E(Z) = 0.02 exp(-Z) (1 + 0.05 k) on 0.5..20 bohr.
// Molecule: 18 smooth cuts of a Morse bond plus a site-dependent exp(-Z) term on
// r 0.8..4 bohr, Z 0.5..8 bohr; switch between 6 and 7 bohr.  Lengths in bohr,
// energies in hartree.

std::string atom_files(const vantor_test::TempDir& dir)
{
    // The lattice constant is 5.0, and the numbers 0 and 2 are the length and energy units also
    // found in Units{0, 2, 7, 11}, that is bohr and hartree.
    dir.write("VantorData", "C6v\n0 2\n5.0\n1\n\n");
    // C6v needs exactly seven sites. Their positions are fractions of the lattice constant.
    const double sites[7][2] = {{0, 0},   {0.5, 0},          {0.5, 0.28867513459481287}, {0.25, 0.14433756729740643},
                                {5.0 / 12, 0.14433756729740643}, {1.0 / 6, 0}, {1.0 / 3, 0}};
    std::ostringstream list;
    list << "7\n";
    for (int k = 0; k < 7; ++k) {
        list << sites[k][0] << " " << sites[k][1] << " site" << k + 1 << ".dat\n";
        std::ostringstream cut;
        cut.precision(17);
        const int n = 41;
        // The derivative of the cut is the cut itself with the sign reversed, so the two end
        // slopes are the negative energies at 0.5 and 20. Changing the formula of the energy means
        // changing these slopes as well.
        cut << n << "\n" << -0.02 * std::exp(-0.5) * (1 + 0.05 * k) << "\n"
            << -0.02 * std::exp(-20.0) * (1 + 0.05 * k) << "\n";
        for (int j = 0; j < n; ++j) {
            // The 41 knots are 0.4875 bohr apart: j = 1 gives 0.9875 and j = 40 gives 20.
            const double z = 0.5 + 19.5 * j / (n - 1);
            cut << z << " " << 0.02 * std::exp(-z) * (1 + 0.05 * k) << "\n";
        }
        dir.write("Atom/site" + std::to_string(k + 1) + ".dat", cut.str());
    }
    dir.write("VantorData.3D", list.str());
    std::ostringstream pair;
    // Zero slopes and five zero energies from 0.1 to 40.1 make the pair sum vanish, so the
    // energies in the cut files reach the splines unchanged.
    pair << "0.0\n0.0\n5\n";
    for (int j = 0; j < 5; ++j) pair << 0.1 + 10.0 * j << " 0.0\n";
    dir.write("Atom/intrep.dat", pair.str());
    return dir.str();
}

// The bond has its minimum of -0.17 at r = 1.4 and rises to 0 for a long bond.
double morse(double r) { return 0.17 * std::pow(1.0 - std::exp(-1.0 * (r - 1.4)), 2) - 0.17; }

std::string molecule_files(const vantor_test::TempDir& dir)
{
    // The atom files go into the same folder, so the one path returned serves as the dataset for
    // the molecule.
    atom_files(dir);
    const double cuts[18][4] = {
        {0, 0, 0, 0},          {0, 0, 90, 0},          {0, 0, 90, 30},         {0.5, 0, 0, 0},
        {0.5, 0, 90, 0},       {0.5, 0, 90, 60},       {0.5, 0, 90, 90},       {1.0 / 3, 1.0 / 3, 0, 0},
        {1.0 / 3, 1.0 / 3, 90, 0}, {1.0 / 3, 1.0 / 3, 90, 30}, {1.0 / 3, 1.0 / 3, 45, 30}, {1.0 / 3, 1.0 / 3, 45, 90},
        {1.0 / 6, 1.0 / 6, 0, 0}, {1.0 / 6, 1.0 / 6, 90, 30}, {1.0 / 6, 1.0 / 6, 90, 120},
        {1.0 / 6, 1.0 / 6, 45, 30}, {1.0 / 6, 1.0 / 6, 45, 210}, {1.0 / 6, 1.0 / 6, 45, 120}};
    std::ostringstream list;
    list.precision(17);
    list << "18 T\n";
    for (int c = 0; c < 18; ++c) {
        // The four numbers of a cut are written in the order of the table, followed by its file
        // name. The names count from 1 although c counts from 0.
        list << cuts[c][0] << " " << cuts[c][1] << " " << cuts[c][2] << " " << cuts[c][3] << " cut" << c + 1
             << ".dat\n";
        std::ostringstream cut;
        cut.precision(17);
        const int nx = 9, ny = 16;
        cut << nx << "\n" << ny << "\n";
        // Z is the outer loop and r runs fastest. Heights go from 0.5 to 8 in steps of 0.5, bond
        // lengths from 0.8 to 4 in steps of 0.4, which makes 144 lines.
        for (int j = 0; j < ny; ++j) {
            const double z = 0.5 + 7.5 * j / (ny - 1);
            for (int k = 0; k < nx; ++k) {
                const double r = 0.8 + 3.2 * k / (nx - 1);
                // The factor with c gives each cut a slightly different energy, so mixing up two
                // cuts would change the result.
                const double e = morse(r) + 0.05 * std::exp(-z) * (1.0 + 0.02 * c + 0.1 * std::cos(r));
                cut << z << " " << r << " " << e << "\n";
            }
        }
        dir.write("Molecule/cut" + std::to_string(c + 1) + ".dat", cut.str());
    }
    dir.write("VantorData.6D", list.str());
    std::ostringstream far;
    far.precision(17);
    far << "6.0\n7.0\n8\n";
    // Eight points from 5 to 12 bohr cover the switch region on both sides. They follow the
    // surface term of the cuts without its dependence on site and bond.
    for (int j = 0; j < 8; ++j) far << 5.0 + j << " " << 0.05 * std::exp(-(5.0 + j)) << "\n";
    dir.write("Molecule/extrapol.dat", far.str());
    std::ostringstream gas;
    gas.precision(17);
    gas << "30\n";
    // The same bond curve as in the cuts, from 0.4 to 6.2 bohr, so it reaches beyond their range
    // of 0.8 to 4 at both ends.
    for (int j = 0; j < 30; ++j) gas << 0.4 + 0.2 * j << " " << morse(0.4 + 0.2 * j) << "\n";
    dir.write("Molecule/VH2.dat", gas.str());
    return dir.str();
}

// Random geometries (xA, yA, zA, xB, yB, zB) in bohr with their centre in the
// surface, switch and far regions, r inside the cut grid.
std::vector<double> random_geometries(std::size_t n, unsigned seed)
{
    // A given seed repeats the same geometries, so a failing index can be looked at again.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 10.0 * unit(random) - 5.0, y = 10.0 * unit(random) - 5.0;
        // Every fifth centre lies between 6 and 7.5 bohr, in the switch or beyond it, and the
        // others between 2.5 and 4.5. With a bond of at most 1.6 the lower atom stays at 1.7 or
        // higher, above the start of the data at 0.5.
        const double z = i % 5 == 0 ? 6.0 + 1.5 * unit(random) : 2.5 + 2.0 * unit(random);
        const double r = 1.0 + 0.6 * unit(random);
        // Drawing the cosine uniformly spreads the directions evenly over the sphere. A uniform
        // angle theta would crowd them around the surface normal.
        const double theta = std::acos(2.0 * unit(random) - 1.0), phi = 6.283185307179586 * unit(random);
        const double h[3] = {0.5 * r * std::sin(theta) * std::cos(phi), 0.5 * r * std::sin(theta) * std::sin(phi),
                             0.5 * r * std::cos(theta)};
        double* g = &xyz[6 * i];
        // The atoms sit half a bond to either side of the centre, so their distance is r and their
        // mean is the drawn centre.
        g[0] = x - h[0], g[1] = y - h[1], g[2] = z - h[2];
        g[3] = x + h[0], g[4] = y + h[1], g[5] = z + h[2];
    }
    return xyz;
}

// Sets up one record on the small dataset for each test. The tests compute a reference with
// serial, one geometry at a time, and compare the batch with it.
class BatchMolecule : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = molecule_files(dir);
        try {
            vantor::setup_vantor_moleculesurface_pes(folder, pes);
        } catch (const vantor::Error& error) {
            // Only the message that the surface is not available turns into a skipped test. Any
            // other error is thrown again and fails the test.
            if (std::string(error.what()).find("not yet available") != std::string::npos)
                GTEST_SKIP() << "molecule-surface PES not in this build: " << error.what();
            throw;
        }
    }

    // One core call per geometry: the reference every batch must match bit for bit.
    void serial(const std::vector<double>& xyz, std::vector<double>& e, std::vector<double>& g,
                const vantor::Units& units) const
    {
        const std::size_t n = xyz.size() / 6;
        e.assign(n, 0.0);
        g.assign(6 * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double* p = &xyz[6 * i];
            // The single call wants the height of each atom first, z, x, y, while the batch takes
            // x, y, z. The gradient is passed straight through, so its order is the same in both.
            const double r[6] = {p[2], p[0], p[1], p[5], p[3], p[4]};
            vantor::calculate_vantor_moleculesurface_pes(pes, r, e[i], &g[6 * i], units);
        }
    }

    vantor_test::TempDir dir;
    vantor::Vantor_moleculesurface_pes pes;
};

TEST_F(BatchMolecule, AnyThreadCountGivesTheSerialBits)
{
    const vantor::Units units = vantor::internal_units_value;
    const std::vector<double> xyz = random_geometries(2000, 1);
    std::vector<double> e0, g0;
    serial(xyz, e0, g0, units);
    // Guards the reference itself: if the geometries fell outside the data, zeros would be
    // compared with zeros and the test would prove nothing.
    ASSERT_NE(e0[1], 0.0);
    for (int threads : {1, 2, 3, 7, 16}) {
        // The outputs start at -1 so that a geometry left out by the batch differs from the
        // reference.
        std::vector<double> e(e0.size(), -1.0), g(g0.size(), -1.0);
        const BatchResult result = vantor::evaluate_moleculesurface_batch(pes, xyz.data(), e0.size(), e.data(),
                                                                          g.data(), units, OutsidePolicy::raise,
                                                                          threads);
        EXPECT_EQ(result.outside, 0u);
        EXPECT_EQ(result.first_outside, BatchResult::npos);
        // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 would count as
        // different.
        EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * sizeof(double)), 0) << "threads " << threads;
        EXPECT_EQ(std::memcmp(g.data(), g0.data(), g.size() * sizeof(double)), 0) << "threads " << threads;
    }
}

TEST_F(BatchMolecule, SmallBatchesAfterALargeOneOnEveryThread)
{
    // A large batch on every processor starts every worker; small batches of
    // any thread count then give the serial bits, and one too small to share
    // (fewer than two threads' worth, 24 molecules) never reaches the pool.
    const vantor::Units units = vantor::internal_units_value;
    const std::vector<double> xyz = random_geometries(3000, 8);
    std::vector<double> e0, g0;
    serial(xyz, e0, g0, units);
    std::vector<double> e(e0.size()), g(g0.size());
    for (int round = 0; round < 2; ++round) {
        // A thread count of 0 means all processors. This run leaves helpers awake, which is the
        // state in which the small batches below are tried.
        vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 3000, e.data(), g.data(), units, OutsidePolicy::zero, 0);
        EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * sizeof(double)), 0);
        // The sizes 23 and 24 lie on either side of the limit for sharing work.
        for (std::size_t n : {1u, 5u, 16u, 23u, 24u, 100u, 256u, 700u}) {
            for (int threads : {0, 2, 4}) {
                std::fill(e.begin(), e.end(), -1.0);
                std::fill(g.begin(), g.end(), -1.0);
                const vantor::PoolCounters before = vantor::pool_counters();
                vantor::evaluate_moleculesurface_batch(pes, xyz.data(), n, e.data(), g.data(), units,
                                                       OutsidePolicy::zero, threads);
                const vantor::PoolCounters after = vantor::pool_counters();
                ASSERT_EQ(std::memcmp(e.data(), e0.data(), n * sizeof(double)), 0) << n << " " << threads;
                ASSERT_EQ(std::memcmp(g.data(), g0.data(), 6 * n * sizeof(double)), 0) << n << " " << threads;
                // The element just after the batch must be untouched. It exists because the arrays
                // hold 3000 energies and n is at most 700.
                ASSERT_EQ(e[n], -1.0);
                if (n < 24) {
                    // Even the count of inline runs must stay the same: such a batch is worked off
                    // without asking the pool at all. Nothing is asserted about the counters from
                    // 24 on, where sharing depends on the machine.
                    EXPECT_EQ(after.offered, before.offered) << n;
                    EXPECT_EQ(after.inline_runs, before.inline_runs) << n;
                    EXPECT_EQ(after.wakeups, before.wakeups) << n;
                }
            }
        }
    }
}

TEST_F(BatchMolecule, ManyCallerThreadsOnOneRecord)
{
    const vantor::Units units = vantor::friendly_units_value;
    const std::vector<double> xyz = random_geometries(600, 2);
    std::vector<double> e0, g0;
    serial(xyz, e0, g0, units);
    constexpr int callers = 8;
    // The callers only count their mismatches, and the result is checked once, after they have
    // been joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < callers; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Each round has its own output arrays, so the record is the only thing the
                // callers share.
                std::vector<double> e(e0.size()), g(g0.size());
                // The expression runs through 1, 2 and 3 threads: caller 4 in round 1 gives 1 + 5
                // % 3 = 3. Batches of different widths therefore overlap on the pool.
                vantor::evaluate_moleculesurface_batch(pes, xyz.data(), e.size(), e.data(), g.data(), units,
                                                       OutsidePolicy::zero, 1 + (t + round) % 3);
                if (std::memcmp(e.data(), e0.data(), e.size() * sizeof(double)) != 0 ||
                    std::memcmp(g.data(), g0.data(), g.size() * sizeof(double)) != 0)
                    mismatches.fetch_add(1);
            }
        });
    }
    for (std::thread& caller : pool) caller.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(BatchMolecule, OutsidePolicies)
{
    const vantor::Units units = vantor::internal_units_value;
    std::vector<double> xyz = random_geometries(300, 3);
    // Geometries 40 and 250 have a bond far longer than the cut grids.
    for (std::size_t i : {250u, 40u}) {
        double* g = &xyz[6 * i];
        // Both atoms are at height 3 and 9 bohr apart, while the grids end at a bond of 4.
        g[0] = 0.0, g[1] = 0.0, g[2] = 3.0, g[3] = 9.0, g[4] = 0.0, g[5] = 3.0;
    }
    std::vector<double> e0, g0;
    serial(xyz, e0, g0, units);
    for (int threads : {1, 4}) {
        std::vector<double> e(300), g(1800);
        BatchResult zero = vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 300, e.data(), g.data(), units,
                                                                  OutsidePolicy::zero, threads);
        EXPECT_EQ(zero.outside, 2u);
        // The index is only reported under the raise policy. Here the two geometries are counted,
        // but first_outside stays at npos.
        EXPECT_EQ(zero.first_outside, BatchResult::npos);
        EXPECT_EQ(e[40], 0.0);
        // The single call also gives zero for these two geometries, so the whole arrays can be
        // compared, outside entries included.
        EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(g.data(), g0.data(), g.size() * sizeof(double)), 0);

        BatchResult nans = vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 300, e.data(), g.data(), units,
                                                                  OutsidePolicy::nan, threads);
        EXPECT_EQ(nans.outside, 2u);
        for (std::size_t i = 0; i < 300; ++i) {
            const bool outside = i == 40 || i == 250;
            // Exactly the two outside geometries become NaN, in the energy and in all six gradient
            // components, and their neighbours keep their values.
            EXPECT_EQ(std::isnan(e[i]), outside) << i;
            for (int k = 0; k < 6; ++k) EXPECT_EQ(std::isnan(g[6 * i + k]), outside) << i;
            if (!outside) {
                EXPECT_EQ(e[i], e0[i]);
            }
        }

        BatchResult raise = vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 300, e.data(), g.data(), units,
                                                                   OutsidePolicy::raise, threads);
        // With several threads geometry 250 may be met first, but the lowest index has to be
        // reported.
        EXPECT_EQ(raise.first_outside, 40u) << "threads " << threads;
    }
}

TEST_F(BatchMolecule, UnusableGeometriesFollowThePolicyAndNeverLoseTheBatch)
{
    std::vector<double> xyz = random_geometries(400, 4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 123, 390: both atoms at one position (no molecular coordinates); 200: a NaN
    // height; 201: an infinite lateral coordinate of atom B; 202: a lateral
    // coordinate 1e13 lattice constants out; 300: a bond far longer than the cuts.
    for (std::size_t i : {390u, 123u}) {
        double* g = &xyz[6 * i];
        g[3] = g[0], g[4] = g[1], g[5] = g[2];
    }
    xyz[6 * 200 + 2] = nan;
    xyz[6 * 201 + 4] = -inf;
    xyz[6 * 202 + 0] = 5e13;
    double* far = &xyz[6 * 300];
    far[0] = 0.0, far[1] = 0.0, far[2] = 3.0, far[3] = 9.0, far[4] = 0.0, far[5] = 3.0;
    const std::size_t unusable[] = {123, 200, 201, 202, 390};
    // Gives the status each geometry should have whatever the policy. Geometry 300 is finite but
    // beyond the grid, so it counts as outside and not as unusable.
    auto expected = [&](std::size_t i) {
        if (i == 300) return int(vantor::status_outside);
        for (std::size_t u : unusable)
            if (u == i) return int(vantor::status_unusable);
        return int(vantor::status_inside);
    };
    for (int threads : {1, 3, 8}) {
        for (OutsidePolicy policy : {OutsidePolicy::zero, OutsidePolicy::nan, OutsidePolicy::raise}) {
            std::vector<double> e(400, -1.0), g(2400, -1.0);
            // 99 is not among the statuses expected here, so an entry that was never set is
            // noticed.
            std::vector<int> status(400, 99);
            const BatchResult result =
                vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 400, e.data(), g.data(),
                                                       vantor::internal_units_value, policy, threads, nullptr,
                                                       status.data());
            if (policy == OutsidePolicy::raise) {
                // Geometry 123 is the lowest bad one, and an unusable geometry stops the batch
                // just as one outside the data does. Only the deciding geometry is counted, hence
                // 1 in both totals.
                EXPECT_EQ(result.first_outside, 123u) << "threads " << threads;
                EXPECT_EQ(result.outside, 1u);
                EXPECT_EQ(result.unusable, 1u);
                EXPECT_EQ(status[123], vantor::status_unusable);
                for (std::size_t i = 0; i < 123; ++i) ASSERT_EQ(status[i], vantor::status_inside) << i;
                // After the stop, other threads may already have finished later geometries. Each
                // of these has either its true status or the mark for not reached, and which one
                // depends on timing.
                for (std::size_t i = 124; i < 400; ++i)
                    ASSERT_TRUE(status[i] == vantor::status_not_reached || status[i] == expected(i)) << i;
                continue;
            }
            EXPECT_EQ(result.first_outside, BatchResult::npos);
            // Unusable geometries are included in the outside total: five unusable and one outside
            // make 6.
            EXPECT_EQ(result.outside, 6u);
            EXPECT_EQ(result.unusable, 5u);
            for (std::size_t i = 0; i < 400; ++i) {
                ASSERT_EQ(status[i], expected(i)) << i;
                const bool bad = expected(i) != vantor::status_inside;
                const bool nans = policy == OutsidePolicy::nan && bad;
                ASSERT_EQ(std::isnan(e[i]), nans) << i;
                if (bad && !nans) {
                    ASSERT_EQ(e[i], 0.0) << i;
                }
                for (int k = 0; k < 6; ++k) ASSERT_EQ(std::isnan(g[6 * i + k]), nans) << i;
            }
        }
    }
}

TEST_F(BatchMolecule, InvalidUnitsFailBeforeAnyWork)
{
    std::vector<double> xyz = random_geometries(10, 5);
    std::vector<double> e(10, 7.0), g(60, 7.0);
    EXPECT_EQ(vantor_test::error_message([&] {
                  // The same set with 2 in place of 9 is accepted elsewhere in these tests, so the
                  // 9 is what makes it invalid.
                  vantor::evaluate_moleculesurface_batch(pes, xyz.data(), 10, e.data(), g.data(), vantor::Units{1, 9, 7, 12},
                                                         OutsidePolicy::zero, 4);
              }),
              "Unknown output units");
    // The old value is still there, so the units are checked before an output is written.
    EXPECT_EQ(e[0], 7.0);
}

// The counterpart of the molecule fixture for a single atom, with the same rule for skipping a
// surface that is not available.
class BatchAtom : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = atom_files(dir);
        try {
            vantor::setup_vantor_atomsurface_pes(folder, pes);
        } catch (const vantor::Error& error) {
            if (std::string(error.what()).find("not yet available") != std::string::npos)
                GTEST_SKIP() << "atom-surface PES not in this build: " << error.what();
            throw;
        }
    }
    vantor_test::TempDir dir;
    vantor::Vantor_atomsurface_pes pes;
};

TEST_F(BatchAtom, ThreadsMatchSerialAndHeightsOutsideFollowThePolicy)
{
    const vantor::Units units = vantor::internal_units_value;
    const std::size_t n = 3000;
    std::mt19937_64 random(6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Lateral positions reach 6 bohr on either side, more than the lattice constant of 5, so
        // the periodic images are used too. Heights from 1 to 16 stay inside the data.
        xyz[3 * i] = 12.0 * unit(random) - 6.0;
        xyz[3 * i + 1] = 12.0 * unit(random) - 6.0;
        xyz[3 * i + 2] = 1.0 + 15.0 * unit(random);
    }
    xyz[3 * 700 + 2] = -1.0;   // below the data
    xyz[3 * 2500 + 2] = 25.0;  // above the data
    std::vector<double> e0(n), g0(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The single call is left out for the two bad heights, so their reference stays at the
        // initial zero, which is what the zero policy must write.
        if (i == 700 || i == 2500) continue;
        vantor::calculate_vantor_atomsurface_pes(pes, &xyz[3 * i], e0[i], &g0[3 * i], units);
    }
    double zlow = 0.0, zhigh = 0.0;
    vantor::atomsurface_height_range(pes, zlow, zhigh);
    // The range is that of the knots, 0.5 to 20 bohr, so -1 and 25 are outside on either end.
    EXPECT_EQ(zlow, 0.5);
    EXPECT_EQ(zhigh, 20.0);
    for (int threads : {1, 2, 6}) {
        std::vector<double> e(n, -1.0), g(3 * n, -1.0);
        BatchResult zero = vantor::evaluate_atomsurface_batch(pes, xyz.data(), n, e.data(), g.data(), units,
                                                              OutsidePolicy::zero, threads);
        EXPECT_EQ(zero.outside, 2u);
        EXPECT_EQ(std::memcmp(e.data(), e0.data(), n * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(g.data(), g0.data(), 3 * n * sizeof(double)), 0);
        BatchResult raise = vantor::evaluate_atomsurface_batch(pes, xyz.data(), n, e.data(), g.data(), units,
                                                               OutsidePolicy::raise, threads);
        EXPECT_EQ(raise.first_outside, 700u);
        vantor::evaluate_atomsurface_batch(pes, xyz.data(), n, e.data(), g.data(), units, OutsidePolicy::nan, threads);
        // Geometry 2500 is checked in its energy and the last gradient component, and geometry 0
        // shows that good values are left alone.
        EXPECT_TRUE(std::isnan(e[2500]) && std::isnan(g[3 * 2500 + 2]));
        EXPECT_EQ(e[0], e0[0]);
    }
}

// The batch converts lengths once per geometry and takes the unit factors of
// the whole batch: in every choice of units it gives the bits of the single call.
TEST_F(BatchAtom, CallerUnitsGiveTheBitsOfTheSingleCall)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const vantor::Units units : {vantor::friendly_units_value, vantor::Units{1, 2, 7, 12},
                                      vantor::Units{0, 6, 7, 12}, vantor::internal_units_value}) {
        // Heights 1..9 angstrom or bohr: inside the data (0.5..20 bohr) in both.
        const std::size_t n = 200;
        // At 9 angstrom the height is about 17 bohr, still below the end of the data at 20.
        std::vector<double> xyz(3 * n), e0(n), g0(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            xyz[3 * i] = 12.0 * unit(random) - 6.0;
            xyz[3 * i + 1] = 12.0 * unit(random) - 6.0;
            xyz[3 * i + 2] = 1.0 + 8.0 * unit(random);
            vantor::calculate_vantor_atomsurface_pes(pes, &xyz[3 * i], e0[i], &g0[3 * i], units);
        }
        std::vector<double> e(n, -1.0), g(3 * n, -1.0);
        const BatchResult result = vantor::evaluate_atomsurface_batch(pes, xyz.data(), n, e.data(), g.data(), units,
                                                                      OutsidePolicy::raise, 1);
        EXPECT_EQ(result.outside, 0u);
        EXPECT_EQ(std::memcmp(e.data(), e0.data(), n * sizeof(double)), 0) << units.length << " " << units.energy;
        EXPECT_EQ(std::memcmp(g.data(), g0.data(), 3 * n * sizeof(double)), 0) << units.length << " " << units.energy;
    }
}

TEST_F(BatchAtom, StatusOfEveryGeometryUnderEveryPolicy)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row is one geometry with the status it must get whatever the policy, as long as the
    // batch reaches it.
    struct Case {
        double x, y, z;
        int status;
    };
    // The lattice constant is 5 bohr; the data cover heights 0.5..20 bohr.
    const Case cases[] = {
        {1.0, 2.0, 3.0, vantor::status_inside},     {nan, 2.0, 3.0, vantor::status_unusable},
        {1.0, nan, 3.0, vantor::status_unusable},   {1.0, 2.0, nan, vantor::status_unusable},
        {inf, 2.0, 3.0, vantor::status_unusable},   {1.0, -inf, 3.0, vantor::status_unusable},
        {1.0, 2.0, inf, vantor::status_unusable},   {5.1e12, 2.0, 3.0, vantor::status_unusable},
        {1.0, -5.1e12, 3.0, vantor::status_unusable}, {4.9e12, 2.0, 3.0, vantor::status_inside},
        {1.0, 2.0, 0.4, vantor::status_outside},    {1.0, 2.0, 20.5, vantor::status_outside},
        {1.0, 2.0, 1e300, vantor::status_outside},  {-7.0, 3e5, 19.0, vantor::status_inside},
    };
    const std::size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<double> xyz;
    for (const Case& c : cases) xyz.insert(xyz.end(), {c.x, c.y, c.z});
    for (OutsidePolicy policy : {OutsidePolicy::zero, OutsidePolicy::nan, OutsidePolicy::raise}) {
        std::vector<double> e(n, -1.0), g(3 * n, -1.0);
        std::vector<int> status(n, 99);
        // One thread is used so that the state after a stop is fully determined.
        const BatchResult result = vantor::evaluate_atomsurface_batch(
            pes, xyz.data(), n, e.data(), g.data(), vantor::internal_units_value, policy, 1, nullptr, status.data());
        if (policy == OutsidePolicy::raise) {
            // Case 1, with a NaN in x, is the first bad one. On a single thread nothing after it
            // has been touched, so the remaining statuses can be checked exactly.
            EXPECT_EQ(result.first_outside, 1u);
            EXPECT_EQ(status[0], vantor::status_inside);
            EXPECT_EQ(status[1], vantor::status_unusable);
            for (std::size_t i = 2; i < n; ++i) EXPECT_EQ(status[i], vantor::status_not_reached) << i;
            continue;
        }
        // Eight unusable cases and three heights outside the data make 11.
        EXPECT_EQ(result.outside, 11u);
        EXPECT_EQ(result.unusable, 8u);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(status[i], cases[i].status) << "case " << i;
            const bool bad = cases[i].status != vantor::status_inside;
            EXPECT_EQ(std::isnan(e[i]), bad && policy == OutsidePolicy::nan) << "case " << i;
            if (!bad) {
                // A good geometry must give a real energy: neither the zero nor the NaN that the
                // policies write.
                EXPECT_TRUE(std::isfinite(e[i]) && e[i] != 0.0) << "case " << i;
            }
        }
    }
    // A length that overflows in the unit conversion (1e308 angstrom) is unusable.
    const double big[3] = {1.0, 1e308, 3.0};
    double e = 0.0, g[3];
    int status = 99;
    vantor::evaluate_atomsurface_batch(pes, big, 1, &e, g, vantor::Units{1, 2, 7, 11}, OutsidePolicy::zero, 1,
                                       nullptr, &status);
    EXPECT_EQ(status, vantor::status_unusable);
}

TEST(BatchThreads, OneMeaningOfTheThreadCount)
{
    const int processors = vantor::available_processors();
    EXPECT_GE(processors, 1);
    // 0 stands for all processors, and larger requests are cut down to their number. The largest
    // int is tried as well, to show that the limit holds at the end of the range.
    EXPECT_EQ(vantor::resolve_thread_count(0), processors);
    EXPECT_EQ(vantor::resolve_thread_count(1), 1);
    EXPECT_EQ(vantor::resolve_thread_count(processors), processors);
    EXPECT_EQ(vantor::resolve_thread_count(processors + 1), processors);
    EXPECT_EQ(vantor::resolve_thread_count(2147483647), processors);
    // A negative count is refused here with a message, whereas run_chunked itself accepts one and
    // still does the work.
    EXPECT_EQ(vantor_test::error_message([] { vantor::resolve_thread_count(-2); }),
              "threads must be 0 (every processor) or a positive count, not -2");
}

}  // namespace
