// Thread scaling of the batch kernels beside controls that run through the
// very same machinery (run_chunked on the process-wide pool).
//
//   bench_batch_threads [count, default 100000] [max threads, default all] [rounds, default 5]
//       [order: random|sorted|same, default random]
//
// For N = 1, 2, 4, ... threads it prints the best time per geometry over the
// rounds for
//   * a C3v molecule batch (generated dataset, surface and switch regions;
//     the record evaluates as those of the PES objects and the C interface do);
//     order sorted evaluates the geometries sorted by height of their centre
//     (neighbours in a block touch the same table rows), same evaluates the
//     first geometry count times (the tables one evaluation touches, nothing
//     more);
//   * the control: an item of dependent floating-point arithmetic that costs
//     about as much as one geometry and writes one number per index (pure
//     arithmetic: one chain, so it uses little of a core's throughput);
//   * control "8 chains": the same arithmetic in 8 independent chains, as much
//     work per item, so it keeps a core's floating-point units as busy as the
//     batch does (pure arithmetic, throughput-bound);
//   * control "vector": multiply-adds on vectors of four doubles (AVX2 where
//     the processor has it) in 12 independent chains: both multiply and both
//     add units of a core busy every cycle, as the batch's vector kernels keep
//     them (pure arithmetic, and more throughput-bound than "8 chains": on a
//     processor whose core a neighbour shares, this is the work that feels it);
//   * control "streaming": the one-chain item that also reads the 6 numbers of
//     a geometry and writes 7 numbers per index into arrays as large as the
//     batch's inputs and outputs (the batch's memory traffic, none of its
//     tables),
//   * control "tables": independent reads at random places of one table as
//     large as the record's tables that the batch reads at random (the pair
//     lanes and rows, the atoms' and the molecule's cut packs; printed), four
//     per step, summed (the batch's kind of table access, none of its
//     arithmetic);
//   * control "mixed": the vector chains and the table reads in one loop, so
//     that both share the core at once (the batch's kind of work, none of its
//     code),
// each as a multiple of its own one-thread rate (speedup / N).  A batch that
// scales worse than its controls loses to something of its own (tables, shared
// cache lines); controls that scale badly show the machine's limit.  A batch
// that scales as the tables control does, and worse than the arithmetic ones,
// loses to the machine's caches under load: reads at random places of that
// many bytes, whatever else the code does.
//
// Then, for the largest N, where the thread time of a run goes (median of 5
// runs): the share of N x wall time spent evaluating at the one-thread rate,
// and what is lost to threads joining late, to threads that ran out of work
// before the last one finished, to threads waiting for a processor (the
// system's run-queue delay of each thread, /proc/self/task/<id>/schedstat), and
// to evaluations that took longer on their processor than on one thread alone
// (the rest).  The load average of the machine is printed at the start and the
// end: figures taken on a busy machine say little.
//
// Then small batches: 8, 16 and 64 geometries on 1 and 4 threads, the median
// of many repetitions, with the one-chain control.
#include "batch_geometries.h"
#include "test_molecule_writer.h"

#include "atomsurface/Vantor_AtomSurface_Accelerators.h"
#include "moleculesurface/Vantor_MoleculeSurface_Accelerators.h"
#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace vantor;
using Clock = std::chrono::steady_clock;

namespace {

// The control item: a chain of dependent multiply-adds on the index, steps long.
int control_steps = 400;
double control_item(std::size_t i)
{
    double x = 1.0 + 1e-9 * static_cast<double>(i);
    for (int k = 0; k < control_steps; ++k) x = x * 0.9999999 + 1e-7;
    return x;
}

// Multiply-adds in 8 independent chains, chain_steps long (calibrated like the
// control to the cost of one geometry).
int chain_steps = 400;
double chains_item(std::size_t i)
{
    double x[8];
    for (int c = 0; c < 8; ++c) x[c] = 1.0 + 1e-9 * static_cast<double>(i + c);
    for (int k = 0; k < chain_steps; ++k)
        for (int c = 0; c < 8; ++c) x[c] = x[c] * 0.9999999 + 1e-7;
    double s = 0.0;
    for (int c = 0; c < 8; ++c) s += x[c];
    return s;
}

// Multiply-adds on four-double vectors in Chains independent chains, steps
// long, each step followed by extra(); the sum of the chains.  With a multiply
// and an add of 3 cycles each, 12 chains keep 24 operations in flight per 6
// cycles: two multiply and two add units full.
typedef double v4d __attribute__((vector_size(32)));
template <int Chains, class Extra>
inline __attribute__((always_inline)) double vector_chains(std::size_t i, int steps, Extra extra)
{
    v4d x[Chains];
    const v4d m = {0.9999999, 0.9999998, 0.9999997, 0.9999996}, c = {1e-7, 2e-7, 3e-7, 4e-7};
    for (int k = 0; k < Chains; ++k) {
        const double u = 1.0 + 1e-9 * static_cast<double>(i + static_cast<std::size_t>(k));
        x[k] = v4d{u, u, u, u};
    }
    for (int step = 0; step < steps; ++step) {
        for (int k = 0; k < Chains; ++k) x[k] = x[k] * m + c;
        extra();
    }
    v4d sum = x[0];
    for (int k = 1; k < Chains; ++k) sum += x[k];
    return sum[0] + sum[1] + sum[2] + sum[3];
}

// The vector control's item: 12 chains, vector_steps long.
int vector_steps = 100;
inline __attribute__((always_inline)) double vector_body(std::size_t i)
{
    return vector_chains<12>(i, vector_steps, [] {});
}

// The one-chain item fed by a geometry and writing 7 numbers.
void streaming_item(const double* g, double& v, double* f)
{
    double x = 1.0 + 1e-9 * (g[0] + g[1] + g[2] + g[3] + g[4] + g[5]);
    for (int k = 0; k < control_steps; ++k) x = x * 0.9999999 + 1e-7;
    v = x;
    for (int k = 0; k < 6; ++k) f[k] = x * g[k];
}

// One step of the table reads: the next state of a linear congruential
// sequence and four reads at the pseudo-random places it decides, added to s.
struct TableReads {
    const double* t;
    std::uint64_t size;
    std::uint32_t state;
    // A place in [0, size) from 32 random bits, without a division.
    std::size_t at(std::uint32_t bits) const { return static_cast<std::size_t>((bits * size) >> 32); }
    inline __attribute__((always_inline)) void step(double s[4])
    {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t a = state, b = state * 2246822519u;
        s[0] += t[at(a)];
        s[1] += t[at(b)];
        s[2] += t[at(a ^ b)];
        s[3] += t[at(a + b)];
    }
};

// The table control's item: table_steps steps of four reads at pseudo-random
// places (the sequence seeded by the index) of control_table.
int table_steps = 100;
std::vector<double> control_table;
TableReads table_reads(std::size_t i)
{
    return {control_table.data(), control_table.size(), static_cast<std::uint32_t>(i) * 2654435761u + 1u};
}
double table_item(std::size_t i)
{
    TableReads reads = table_reads(i);
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < table_steps; ++k) reads.step(s);
    return s[0] + s[1] + s[2] + s[3];
}

// The mixed control's item: each of mixed_steps steps advances 8 vector
// chains (8, not 12: the four sums of the reads need registers too) and makes
// the table control's four reads, so that the arithmetic and the reads share
// the core at once, as in an evaluation.
int mixed_steps = 100;
inline __attribute__((always_inline)) double mixed_body(std::size_t i)
{
    TableReads reads = table_reads(i);
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    const double chains = vector_chains<8>(i, mixed_steps, [&] { reads.step(s); });
    return chains + s[0] + s[1] + s[2] + s[3];
}

// The vector and mixed items compiled for AVX2 too, chosen at run time
// (choose_vector_items) as the library chooses its kernels.
double vector_item_base(std::size_t i) { return vector_body(i); }
double mixed_item_base(std::size_t i) { return mixed_body(i); }
double (*vector_item)(std::size_t) = vector_item_base;
double (*mixed_item)(std::size_t) = mixed_item_base;
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) double vector_item_avx2(std::size_t i) { return vector_body(i); }
__attribute__((target("avx2"))) double mixed_item_avx2(std::size_t i) { return mixed_body(i); }
#endif
void choose_vector_items()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) {
        vector_item = vector_item_avx2;
        mixed_item = mixed_item_avx2;
    }
#endif
}

// Bytes of the record's tables that an evaluation reads at places the geometry
// decides.
std::size_t random_table_bytes(const Vantor_moleculesurface_pes& pes)
{
    const atomsurface::Accelerators& atoms = atomsurface::accelerators(pes.atomsurface);
    std::size_t bytes = sizeof(double) * (atoms.pairbinlanes.size() + atoms.pairintervalrows.size() +
                                          atoms.cutpack.table.size());
    bytes += sizeof(atomsurface::PairSquareBin) * atoms.pairsquarebins.size();
    for (const Spline2dPack& pack : moleculesurface::accelerators(pes).cutpacks) bytes += sizeof(double) * pack.table.size();
    return bytes;
}

template <class Body>
double seconds(Body body)
{
    const auto t0 = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// ---- where the thread time of a run goes ------------------------------------------

long thread_id()
{
#if defined(__linux__)
    return static_cast<long>(syscall(SYS_gettid));
#else
    return -1;
#endif
}

// Nanoseconds thread tid of this process has waited on a run queue so far (-1 unknown).
long long run_queue_delay_ns(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long running = 0, waiting = 0;
    if (tid >= 0 && in >> running >> waiting) return waiting;
    return -1;
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct alignas(64) Lane {
    double join = 0, end = 0;
    std::size_t items = 0;
    long tid = -1;
    long long delay_start = -1, delay_end = -1;
};

constexpr std::size_t max_lanes = 256;
std::array<Lane, max_lanes> lanes;
std::atomic<std::size_t> lanes_used{0};
std::atomic<int> generation{0};
thread_local int lane_generation = -1;
thread_local Lane* my_lane = nullptr;

// Per-thread records of one traced run (a thread's first item claims a lane).
template <class Item>
auto traced(Item& item)
{
    return [&item](std::size_t i) {
        const int gen = generation.load(std::memory_order_relaxed);
        if (lane_generation != gen) {
            lane_generation = gen;
            const std::size_t k = lanes_used.fetch_add(1);
            my_lane = k < max_lanes ? &lanes[k] : nullptr;
            if (my_lane != nullptr) {
                *my_lane = Lane{};
                my_lane->join = now_s();
                my_lane->tid = thread_id();
                my_lane->delay_start = run_queue_delay_ns(my_lane->tid);
            }
        }
        const bool stop = item(i);
        if (my_lane != nullptr) {
            my_lane->end = now_s();
            ++my_lane->items;
        }
        return stop;
    };
}

struct Shares {
    double useful, late, idle_end, waiting, slower;
};

// Runs item over n indices on threads threads, traced; per_item is the
// one-thread time of an item (seconds).  The run-queue delay of each thread is
// read again right after the run (a worker that waits for work afterwards
// polls or sleeps; neither adds to it unless it is taken off its processor).
template <class Item>
Shares trace_run(std::size_t n, int threads, Item& item, double per_item)
{
    generation.fetch_add(1);
    lanes_used.store(0);
    auto wrapped = traced(item);
    const double t0 = now_s();
    run_chunked(n, threads, [&](std::size_t i) { return wrapped(i); });
    const double wall = now_s() - t0;
    const std::size_t used = std::min(lanes_used.load(), max_lanes);
    for (std::size_t k = 0; k < used; ++k) lanes[k].delay_end = run_queue_delay_ns(lanes[k].tid);
    Shares s{0, 0, 0, 0, 0};
    const double total = wall * threads;
    for (std::size_t k = 0; k < used; ++k) {
        const Lane& l = lanes[k];
        s.late += l.join - t0;
        s.idle_end += t0 + wall - l.end;
        s.useful += static_cast<double>(l.items) * per_item;
        double waited = 0.0;
        if (l.delay_start >= 0 && l.delay_end >= l.delay_start) waited = 1e-9 * static_cast<double>(l.delay_end - l.delay_start);
        s.waiting += std::min(waited, l.end - l.join);
        s.slower += (l.end - l.join) - std::min(waited, l.end - l.join) - static_cast<double>(l.items) * per_item;
    }
    s.late += wall * static_cast<double>(threads - static_cast<int>(used));  // never joined
    s.useful /= total, s.late /= total, s.idle_end /= total, s.waiting /= total, s.slower /= total;
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int max_threads = argc > 2 ? std::atoi(argv[2]) : hardware;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string order = argc > 4 ? argv[4] : "random";
    std::printf("load average at start: %s\n", load_average().c_str());
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const std::string folder = vantor_test::write_molecule_dataset(dir, "C3v", vantor_test::molecule_model(3));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    set_object_evaluation(pes);  // as the PES objects and the C interface evaluate
    std::vector<double> xyz = vantor_bench::molecule_geometries(pes.slab.latticeconstant, count, 5);
    if (order == "sorted") {
        std::vector<std::size_t> index(count);
        std::iota(index.begin(), index.end(), std::size_t{0});
        auto height = [&](std::size_t i) { return xyz[6 * i + 2] + xyz[6 * i + 5]; };
        std::sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return height(a) < height(b); });
        std::vector<double> sorted(6 * count);
        for (std::size_t i = 0; i < count; ++i) std::memcpy(&sorted[6 * i], &xyz[6 * index[i]], 6 * sizeof(double));
        xyz.swap(sorted);
    } else if (order == "same") {
        for (std::size_t i = 1; i < count; ++i) std::memcpy(&xyz[6 * i], &xyz[0], 6 * sizeof(double));
    }
    std::vector<double> energy(count), gradient(6 * count), control(count);
    const std::size_t table_bytes = random_table_bytes(pes);
    control_table.assign(std::max<std::size_t>(1, table_bytes / sizeof(double)), 1e-9);
    std::vector<double> stream_energy(count), stream_gradient(6 * count);

    auto batch = [&](std::size_t n, int threads) {
        evaluate_moleculesurface_batch(pes, xyz.data(), n, energy.data(), gradient.data(), internal_units_value,
                                       OutsidePolicy::zero, threads);
    };
    // A control's item: its number for index i into control.
    struct ControlItem {
        double (*item)(std::size_t);
        double* out;
        bool operator()(std::size_t i) const
        {
            out[i] = item(i);
            return false;
        }
    };
    choose_vector_items();
    const ControlItem one_chain{control_item, control.data()}, eight_chains{chains_item, control.data()},
        vector_chains_item{vector_item, control.data()}, table_reads_item{table_item, control.data()},
        mixed_item_of{mixed_item, control.data()};
    auto streaming_index = [&](std::size_t i) {
        streaming_item(xyz.data() + 6 * i, stream_energy[i], stream_gradient.data() + 6 * i);
        return false;
    };
    // One geometry of the batch as an item of its own (for the traced runs):
    // what the batch kernel does per geometry, less its checks.
    auto geometry_index = [&](std::size_t i) {
        const double* g = xyz.data() + 6 * i;
        const double r[6] = {g[2], g[0], g[1], g[5], g[3], g[4]};
        calculate_vantor_moleculesurface_pes(pes, r, energy[i], gradient.data() + 6 * i, internal_units_value, 1, 1,
                                             nullptr);
        return false;
    };
    // The controls in the order of their columns, each with the steps that are
    // calibrated to the cost of one geometry (streaming has none of its own: it
    // takes the one-chain control's).
    struct Control {
        const char* name;
        BatchItem item;
        int* steps;
    };
    const Control controls[] = {{"control", one_chain, &control_steps},   {"8 chains", eight_chains, &chain_steps},
                                {"vector", vector_chains_item, &vector_steps}, {"streaming", streaming_index, nullptr},
                                {"tables", table_reads_item, &table_steps},  {"mixed", mixed_item_of, &mixed_steps}};
    constexpr int kinds = 1 + static_cast<int>(std::size(controls));  // the batch, then the controls
    auto run = [&](int w, std::size_t n, int threads) {
        if (w == 0)
            batch(n, threads);
        else
            run_chunked(n, threads, controls[w - 1].item);
    };
    // Calibrate the controls to the cost of one geometry on one thread.
    const std::size_t probe = std::min<std::size_t>(count, 20000);
    batch(probe, 1);
    std::array<double, kinds> probe_s;
    probe_s.fill(1e300);
    for (int k = 0; k < 3; ++k)
        for (int w = 0; w < kinds; ++w)
            if (w == 0 || controls[w - 1].steps)
                probe_s[w] = std::min(probe_s[w], seconds([&] { run(w, probe, 1); }) / static_cast<double>(probe));
    for (int w = 1; w < kinds; ++w)
        if (int* steps = controls[w - 1].steps)
            *steps = std::max(1, static_cast<int>(*steps * probe_s[0] / probe_s[w]));

    std::vector<int> counts = {1};
    while (counts.back() * 2 <= max_threads) counts.push_back(counts.back() * 2);
    if (counts.back() != max_threads) counts.push_back(max_threads);
    const char* names[kinds];
    names[0] = "batch";
    for (int w = 1; w < kinds; ++w) names[w] = controls[w - 1].name;
    std::array<double, kinds> unset;
    unset.fill(1e300);
    std::vector<std::array<double, kinds>> best(counts.size(), unset);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < counts.size(); ++c)
            for (int w = 0; w < kinds; ++w)
                best[c][w] = std::min(best[c][w], seconds([&] { run(w, count, counts[c]); }));
    std::printf("%zu C3v molecule geometries (%s order), best of %d rounds; controls: %d dependent multiply-adds "
                "per item, 8 chains of %d, 12 vector chains of %d, %d steps of 4 reads of a table of %.0f KB "
                "(the record's tables read at random), %d mixed steps\n",
                count, order.c_str(), rounds, control_steps, chain_steps, vector_steps, table_steps,
                static_cast<double>(table_bytes) / 1024.0, mixed_steps);
    std::printf("threads");
    for (const char* name : names) std::printf("  %9s ns   /N", name);
    std::printf("\n");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        std::printf("%5d  ", counts[c]);
        for (int w = 0; w < kinds; ++w) {
            const double ratio = best[0][w] / best[c][w] / counts[c];
            std::printf("  %12.1f %5.2f", best[c][w] * 1e9 / static_cast<double>(count), ratio);
        }
        std::printf("\n");
    }

    // Where the thread time of the largest thread count goes.
    {
        const int t = counts.back();
        constexpr int runs = 7;
        std::printf("\nthread time of %d threads (median of %d runs; shares of %d x wall time)\n", t, runs, t);
        std::printf("%-10s  evaluating  joined late  out of work  waiting for cpu  slower on cpu\n", "");
        std::vector<BatchItem> items = {BatchItem(geometry_index)};
        for (const Control& control : controls) items.push_back(control.item);
        double per_item[kinds];
        for (int w = 0; w < kinds; ++w) {
            per_item[w] = 1e300;
            for (int k = 0; k < 3; ++k)
                per_item[w] = std::min(per_item[w], seconds([&] { run_chunked(count, 1, items[w]); }) /
                                                        static_cast<double>(count));
        }
        std::vector<Shares> shares[kinds];
        for (int k = 0; k < runs; ++k)  // interleaved, so that all of them see the same machine
            for (int w = 0; w < kinds; ++w) shares[w].push_back(trace_run(count, t, items[w], per_item[w]));
        for (int w = 0; w < kinds; ++w) {
            auto median = [&](double Shares::*field) {
                std::vector<double> v;
                for (const Shares& s : shares[w]) v.push_back(s.*field);
                std::nth_element(v.begin(), v.begin() + runs / 2, v.end());
                return v[runs / 2];
            };
            std::printf("%-10s  %10.2f  %11.2f  %11.2f  %15.2f  %13.2f\n", names[w], median(&Shares::useful),
                        median(&Shares::late), median(&Shares::idle_end), median(&Shares::waiting),
                        median(&Shares::slower));
        }
    }

    // Small batches: median over many repetitions.
    std::printf("\nsmall batches (median of 2001 repetitions, us per batch)\n");
    std::printf(" size   batch 1 thr  batch 4 thr  ratio    control 1 thr  control 4 thr  ratio\n");
    for (std::size_t n : {8u, 16u, 64u}) {
        double med[4];
        int slot = 0;
        for (int which = 0; which < 2; ++which)
            for (int threads : {1, 4}) {
                std::vector<double> t(2001);
                for (double& v : t)
                    v = which == 0 ? seconds([&] { batch(n, threads); }) : seconds([&] { run(1, n, threads); });
                std::nth_element(t.begin(), t.begin() + 1000, t.end());
                med[slot++] = t[1000] * 1e6;
            }
        std::printf("%5zu   %10.2f  %11.2f  %5.2fx   %12.2f  %13.2f  %5.2fx\n", n, med[0], med[1], med[0] / med[1],
                    med[2], med[3], med[2] / med[3]);
    }
    std::printf("\nload average at end: %s\n", load_average().c_str());
    destroy_vantor_moleculesurface_pes(pes);
    return 0;
}
