// Thread scaling of the batch kernels beside a pure-arithmetic control that runs
// through the very same machinery (run_chunked on the process-wide pool).
//
//   bench_batch_threads [count, default 100000] [max threads, default all] [rounds, default 5]
//
// For N = 1, 2, 4, ... threads it prints the best time per geometry over the
// rounds for
//   * a C3v molecule batch (generated dataset, surface and switch regions),
//   * the control: an item of dependent floating-point arithmetic that costs
//     about as much as one geometry and writes one number per index,
// and each as a multiple of its own one-thread rate (speedup / N).  A batch that
// scales worse than its control loses to something of its own (memory traffic,
// shared cache lines); a control that scales badly shows the machine's limit.
// Then small batches: 8, 16 and 64 geometries on 1 and 4 threads, the median
// of many repetitions, with the same control.
#include "batch_geometries.h"
#include "test_molecule_writer.h"

#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

template <class Body>
double seconds(Body body)
{
    const auto t0 = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int max_threads = argc > 2 ? std::atoi(argv[2]) : hardware;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const std::string folder = vantor_test::write_molecule_dataset(dir, "C3v", vantor_test::molecule_model(3));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    const std::vector<double> xyz = vantor_bench::molecule_geometries(pes.slab.latticeconstant, count, 5);
    std::vector<double> energy(count), gradient(6 * count), control(count);

    auto batch = [&](std::size_t n, int threads) {
        evaluate_moleculesurface_batch(pes, xyz.data(), n, energy.data(), gradient.data(), internal_units_value,
                                       OutsidePolicy::zero, threads);
    };
    auto arithmetic = [&](std::size_t n, int threads) {
        run_chunked(n, threads, [&](std::size_t i) {
            control[i] = control_item(i);
            return false;
        });
    };
    // Calibrate the control to the cost of one geometry on one thread.
    const std::size_t probe = std::min<std::size_t>(count, 20000);
    const double geometry_s = seconds([&] { batch(probe, 1); }) / static_cast<double>(probe);
    const double control_s = seconds([&] { arithmetic(probe, 1); }) / static_cast<double>(probe);
    control_steps = std::max(1, static_cast<int>(control_steps * geometry_s / control_s));

    std::vector<int> counts = {1};
    while (counts.back() * 2 <= max_threads) counts.push_back(counts.back() * 2);
    if (counts.back() != max_threads) counts.push_back(max_threads);
    std::vector<double> best_batch(counts.size(), 1e300), best_control(counts.size(), 1e300);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < counts.size(); ++c) {
            best_batch[c] = std::min(best_batch[c], seconds([&] { batch(count, counts[c]); }));
            best_control[c] = std::min(best_control[c], seconds([&] { arithmetic(count, counts[c]); }));
        }
    std::printf("%zu C3v molecule geometries, best of %d rounds; control: %d dependent multiply-adds per item\n",
                count, rounds, control_steps);
    std::printf("threads   batch ns/geom  speedup  /N     control ns/item  speedup  /N\n");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const double sb = best_batch[0] / best_batch[c], sc = best_control[0] / best_control[c];
        std::printf("%5d   %12.1f  %7.2f  %4.2f   %14.1f  %7.2f  %4.2f\n", counts[c],
                    best_batch[c] * 1e9 / static_cast<double>(count), sb, sb / counts[c],
                    best_control[c] * 1e9 / static_cast<double>(count), sc, sc / counts[c]);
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
                    v = which == 0 ? seconds([&] { batch(n, threads); }) : seconds([&] { arithmetic(n, threads); });
                std::nth_element(t.begin(), t.begin() + 1000, t.end());
                med[slot++] = t[1000] * 1e6;
            }
        std::printf("%5zu   %10.2f  %11.2f  %5.2fx   %12.2f  %13.2f  %5.2fx\n", n, med[0], med[1], med[0] / med[1],
                    med[2], med[3], med[2] / med[3]);
    }
    destroy_vantor_moleculesurface_pes(pes);
    return 0;
}
