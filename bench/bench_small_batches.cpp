// Small batches on several threads against the same batches on one thread,
// before and after large batches on every thread.
//
//   bench_small_batches [threads of the large batch, default all] [repetitions, default 2001]
//
// For batches of 16 to 256 C3v molecules (and atoms) it prints the median time
// of one batch on 1, 2, 4 and 8 threads, each beside the one-thread time
// measured in alternating repetitions of the same phase, as their ratio; a
// small batch should never take much longer on N threads than on one (the
// threads either help or stay out of it).  The phases:
//   * fresh:   before any large batch (no worker started yet);
//   * after:   right after a batch of 100000 molecules on the large thread
//              count (every worker started; those that found no work since
//              poll for a while, then sleep);
//   * asleep:  the same, 50 ms later (every worker asleep);
//   * stream:  one large batch every 64 small ones (workers kept awake).
// Then the pool's counters (jobs offered to workers, jobs the caller ran alone,
// sleepers woken) of the whole run.  The load average of the machine is printed
// at the start and the end: figures taken on a busy machine say little.
#include "batch_geometries.h"
#include "test_molecule_writer.h"

#include "wrapper/Vantor_Batch.h"
#include "wrapper/Vantor_ThreadPool.h"
#include "vantor/Vantor_Wrapper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using Clock = std::chrono::steady_clock;

namespace {

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

double seconds(const std::function<void()>& body)
{
    const auto t0 = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int large_threads = argc > 1 ? std::atoi(argv[1]) : 0;
    const int repetitions = argc > 2 ? std::max(3, std::atoi(argv[2])) : 2001;
    std::printf("load average at start: %s\n", load_average().c_str());
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const std::string molecule_folder = vantor_test::write_molecule_dataset(dir, "C3v", vantor_test::molecule_model(3));
    Vantor_moleculesurface_pes molecule;
    setup_vantor_moleculesurface_pes(molecule_folder, molecule);
    set_object_evaluation(molecule);
    const std::size_t large = 100000;
    const std::vector<double> mxyz = vantor_bench::molecule_geometries(molecule.slab.latticeconstant, large, 5);
    const std::vector<double> axyz = vantor_bench::atom_geometries(molecule.slab.latticeconstant, 4096, 6);
    std::vector<double> energy(large), gradient(6 * large);

    auto molecules = [&](std::size_t n, int threads) {
        evaluate_moleculesurface_batch(molecule, mxyz.data(), n, energy.data(), gradient.data(), internal_units_value,
                                       OutsidePolicy::zero, threads);
    };
    auto atoms = [&](std::size_t n, int threads) {
        evaluate_atomsurface_batch(molecule.atomsurface, axyz.data(), n, energy.data(), gradient.data(),
                                   internal_units_value, OutsidePolicy::zero, threads);
    };
    auto large_batch = [&] { molecules(large, large_threads); };
    const int counts[] = {2, 4, 8};
    const std::size_t sizes[] = {16, 32, 64, 128, 256, 512, 1024};
    std::printf("median us per batch; ratio: to the one-thread batch of the same phase (best: <= 1)\n");
    std::printf("%-7s %-8s %5s  %9s", "phase", "kind", "size", "1 thread");
    for (int t : counts) std::printf("  %6d thr ratio", t);
    std::printf("\n");
    const char* phases[] = {"fresh", "after", "asleep", "stream"};
    for (int phase = 0; phase < 4; ++phase) {
        if (phase == 1) large_batch();
        for (int kind = 0; kind < 2; ++kind) {
            for (std::size_t n : sizes) {
                std::vector<std::vector<double>> t(1 + std::size(counts), std::vector<double>(repetitions));
                for (int r = 0; r < repetitions; ++r) {
                    if (phase == 2 && r % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    if (phase == 3 && r % 64 == 0) large_batch();
                    for (std::size_t c = 0; c <= std::size(counts); ++c) {
                        const int threads = c == 0 ? 1 : counts[c - 1];
                        t[c][r] = seconds([&] { kind == 0 ? molecules(n, threads) : atoms(n, threads); });
                    }
                }
                const double one = median(t[0]);
                std::printf("%-7s %-8s %5zu  %9.2f", phases[phase], kind == 0 ? "molecule" : "atom", n, one * 1e6);
                for (std::size_t c = 1; c <= std::size(counts); ++c) {
                    const double m = median(t[c]);
                    std::printf("  %10.2f %5.2f", m * 1e6, m / one);
                }
                std::printf("\n");
                if (phase == 1) large_batch();  // each size right after a large batch
            }
        }
    }
    const PoolCounters c = pool_counters();
    std::printf("\npool: %zu workers, %llu jobs offered to workers, %llu run by the caller alone, %llu sleepers woken\n",
                pool_worker_count(), static_cast<unsigned long long>(c.offered),
                static_cast<unsigned long long>(c.inline_runs), static_cast<unsigned long long>(c.wakeups));
    std::printf("load average at end: %s\n", load_average().c_str());
    destroy_vantor_moleculesurface_pes(molecule);
    return 0;
}
