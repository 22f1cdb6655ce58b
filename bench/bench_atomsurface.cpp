// Cost of one energy + gradient evaluation of the atom-surface PES (C3v, C4v,
// C6v), beside the cost of one bare one-dimensional spline evaluation measured
// in the same run, and a check that the evaluations allocate nothing.
//
// Usage: bench_atomsurface [evaluations per symmetry, default 2000000]
#include "allocation_counter.h"
#include "dataset_writer.h"

#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "vantor/Vantor_Wrapper.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>


using namespace vantor;
using Clock = std::chrono::steady_clock;

namespace {

// Each result is stored here; a volatile write must be carried out, so the optimizer cannot drop
// the evaluations being timed.
volatile double sink;
constexpr Units internal{0, 2, 7, 11};

struct Timing {
    double ns;
    long allocations;
};

// Calls body(k) for k from 0 to count - 1 and returns the mean ns per call with the heap
// allocations made meanwhile. The warm-up makes count / 10 + 1 calls, 200001 for the default
// count, before the counter is first read, so allocations made only on early calls are not
// counted.
template <class F>
Timing time_loop(long count, F body)
{
    // One warm-up pass, then the timed one.
    for (long k = 0; k < count / 10 + 1; ++k) body(k);
    const long before = vantor_bench::allocation_count();
    const auto t0 = Clock::now();
    for (long k = 0; k < count; ++k) body(k);
    const auto t1 = Clock::now();
    return {std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(count),
            vantor_bench::allocation_count() - before};
}

}  // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 2000000;
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    // Indexed directly by the symmetry number: slots 3, 4 and 6 are filled below, the others stay
    // unused.
    Vantor_atomsurface_pes pes[7];
    for (int s : {3, 4, 6})
        setup_vantor_atomsurface_pes(
            vantor_test::write_atom_dataset(dir, std::to_string(s) + "-fold", vantor_test::atom_model(s)), pes[s]);

    // Points spread over several cells and the lower, interesting part of the Z range.
    constexpr int npoints = 4096;
    std::vector<double> px(npoints), py(npoints), pz(npoints);
    // The fixed seed gives every run of the same build the same points.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> xy(-10.0, 10.0), zz(1.6, 9.0);
    for (int k = 0; k < npoints; ++k) {
        px[static_cast<std::size_t>(k)] = xy(gen);
        py[static_cast<std::size_t>(k)] = xy(gen);
        pz[static_cast<std::size_t>(k)] = zz(gen);
    }
    // Wraps the loop index around the point arrays without a division: k = 4097 gives 4097 & 4095
    // = 1. This holds only while npoints is a power of two.
    const auto at = [&](long k) { return static_cast<std::size_t>(k & (npoints - 1)); };

    const Spline1d& cut = pes[3].cuts[0].zspline;
    const Timing spline = time_loop(count, [&](long k) { sink = evaluate_spline1d(cut, pz[at(k)]); });

    struct Row {
        const char* name;
        Timing t;
    };
    std::vector<Row> rows;
    rows.reserve(8);
    const auto bench = [&](const char* name, int s, const Units& units) {
        // The points are drawn in internal lengths, so each is multiplied by the length of one
        // internal unit in the requested units. The multiplication is part of the timed body for
        // every row.
        const double scale = convert_length_units_type(1.0, internal, units);  // the same points
        const Timing t = time_loop(count, [&](long k) {
            const std::size_t i = at(k);
            const double r[3] = {px[i] * scale, py[i] * scale, pz[i] * scale};
            double v, f[3];
            calculate_vantor_atomsurface_pes(pes[s], r, v, f, units);
            // Energy and all three gradient components enter the sum, so none of them counts as
            // unused.
            sink = v + f[0] + f[1] + f[2];
        });
        // Runs after time_loop has returned, so storing the row never adds to the reported
        // allocations.
        rows.push_back({name, t});
    };
    bench("C3v energy+gradient (bohr, hartree)", 3, internal);
    bench("C3v energy+gradient (angstrom, eV)", 3, friendly_units_value);
    bench("C4v energy+gradient (bohr, hartree)", 4, internal);
    bench("C6v energy+gradient (bohr, hartree)", 6, internal);

    std::printf("atom-surface PES, %ld evaluations each, points over several cells, Z in [1.6, 9] bohr\n", count);
    std::printf("  %-40s %9.1f ns/eval  (baseline)\n", "bare 1D spline value (evaluate_spline1d)", spline.ns);
    // Starts from the spline loop's count, so the baseline is held to the same no-allocation
    // check.
    long total_allocations = spline.allocations;
    for (const Row& r : rows) {
        std::printf("  %-40s %9.1f ns/eval  %6.1f x baseline\n", r.name, r.t.ns, r.t.ns / spline.ns);
        total_allocations += r.t.allocations;
    }
    std::printf("  allocations during the timed loops: %ld\n", total_allocations);
    // A single allocation in any timed loop makes the exit status 1; the timings themselves never
    // affect it.
    return total_allocations == 0 ? 0 : 1;
}
