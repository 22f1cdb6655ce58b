// Cost of one molecule-surface evaluation (energy and gradient) for C3v, C4v
// and C6v datasets, the share of the cut splines in it, and a check that an
// evaluation allocates nothing.
//
// Baselines measured in the same run: one sine/cosine pair, one bicubic spline
// evaluation with its own interval search, and one atom-surface evaluation.
//
//   bench_moleculesurface [seconds per measurement, default 0.3]
#include "allocation_counter.h"
#include "test_molecule_writer.h"

#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"
#include "vantor/Vantor_Wrapper.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;

// Read by ns_per_call; main may overwrite it from the command line before the first measurement.
double seconds_per_measurement = 0.3;
// Results are added to this volatile so that the compiler cannot drop evaluations whose values are
// not printed.
volatile double sink = 0.0;

// ns per call of body(i) over the geometry index i, repeated for about the
// measurement time.
template <class Body>
double ns_per_call(std::size_t count, Body body)
{
    for (std::size_t i = 0; i < count; ++i) body(i);  // warm up
    long calls = 0;
    // The clock starts after the untimed pass, so first-touch costs stay out of the result.
    const auto start = Clock::now();
    double elapsed = 0.0;
    // The clock is read once per whole pass, which keeps its cost away from the single calls. At
    // least one pass is timed even for a measurement time of 0; count must be above zero, or there
    // are no calls to divide by.
    do {
        for (std::size_t i = 0; i < count; ++i) body(i);
        calls += static_cast<long>(count);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds_per_measurement);
    // For example, 0.3 s over 300 passes of 1024 geometries is 307200 calls, or about 977 ns per
    // call.
    return elapsed * 1e9 / static_cast<double>(calls);
}

// r holds (zA, xA, yA, zB, xB, yB). bond and z repeat the same molecule's bond length and centre
// height, because the cut splines are evaluated at those two values rather than at atom positions.
struct Geometry {
    double r[6];
    double bond, z;
};

// Draws 1024 random molecules with centres over a 2a by 2a square and between zlow and zhigh. The
// seed is fixed by the caller, so the timings and the allocation check in one run use the same
// set.
std::vector<Geometry> geometries(double a, double zlow, double zhigh, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Geometry> out(1024);
    for (Geometry& g : out) {
        const double x = 2 * a * unit(gen), y = 2 * a * unit(gen);
        const double z = zlow + (zhigh - zlow) * unit(gen);
        const double r = 1.05 + 1.3 * unit(gen);
        const double t = 3.141592653589793 * unit(gen), p = 6.283185307179586 * unit(gen);
        // Half the bond vector: atom A sits at the centre minus it, atom B at the centre plus it,
        // so the midpoint is the centre and the distance is r. With r = 2 and t = 0 the atoms lie
        // at z - 1 and z + 1.
        const double hx = 0.5 * r * std::sin(t) * std::cos(p), hy = 0.5 * r * std::sin(t) * std::sin(p),
                     hz = 0.5 * r * std::cos(t);
        const double r6[6] = {z - hz, x - hx, y - hy, z + hz, x + hx, y + hy};
        for (int k = 0; k < 6; ++k) g.r[k] = r6[k];
        g.bond = r;
        g.z = z;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    // atof gives 0 for text that is not a number, and each measurement then times a single pass.
    if (argc > 1) seconds_per_measurement = std::atof(argv[1]);
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;

    // Baseline: one sine/cosine pair.
    std::vector<double> angles(1024);
    // Runs from -3.0 to 7.23, more than one full turn.
    for (std::size_t i = 0; i < angles.size(); ++i) angles[i] = 0.01 * static_cast<double>(i) - 3.0;
    const double sincos_ns = ns_per_call(angles.size(), [&](std::size_t i) {
        sink = sink + std::sin(angles[i]) + std::cos(angles[i]);
    });
    std::printf("baseline: one sin+cos pair                          %8.1f ns\n", sincos_ns);

    struct Symmetry {
        int code;
        const char* name;
        int cuts;
    };
    // cuts is the number of splines evaluated per geometry in both cut measurements and the
    // divisor for their cost per cut.
    const Symmetry symmetries[] = {{3, "C3v", 29}, {4, "C4v", 16}, {6, "C6v", 18}};
    double c3v_total = 0.0;
    for (const Symmetry& s : symmetries) {
        const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(s.code);
        const std::string folder = vantor_test::write_molecule_dataset(dir, s.name, model);
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
        const Vantor_moleculesurface_pes& record = pes;
        // Both ranges are centre heights; a tilted molecule has one atom below and one above them.
        const std::vector<Geometry> surface = geometries(pes.slab.latticeconstant, 3.2, 5.4, 7);
        const std::vector<Geometry> switching = geometries(pes.slab.latticeconstant, 5.6, 6.4, 8);

        // Asks for energy, gradient and status, and feeds a part of each to the sink.
        auto evaluate = [&](const Geometry& g) {
            double v, f[6];
            int status = 0;
            calculate_vantor_moleculesurface_pes(record, g.r, v, f, internal_units_value, 1, 1, &status);
            sink = sink + v + f[0] + f[5] + status;
        };
        const double surface_ns = ns_per_call(surface.size(), [&](std::size_t i) { evaluate(surface[i]); });
        // The surface timing has already visited its geometries, so storage set up on a first call
        // there is not counted. The switch geometries are counted on their first visit, before
        // they are timed.
        const long before = vantor_bench::allocation_count();
        for (const Geometry& g : surface) evaluate(g);
        for (const Geometry& g : switching) evaluate(g);
        const long allocated = vantor_bench::allocation_count() - before;
        const double switch_ns = ns_per_call(switching.size(), [&](std::size_t i) { evaluate(switching[i]); });

        // The cuts alone: shared search and weights, and one search per cut.
        double values[moleculesurface::max_required_cuts * 3];
        const double shared_ns = ns_per_call(surface.size(), [&](std::size_t i) {
            sink = sink + moleculesurface::evaluate_cuts(record, s.cuts, surface[i].bond, surface[i].z, values) +
                   values[0];
        });
        // Same points and same cuts as the shared measurement, so own_ns / shared_ns shows what
        // sharing the interval search and weights saves.
        const double own_ns = ns_per_call(surface.size(), [&](std::size_t i) {
            double out[3];
            int ierr = 0;
            for (int c = 0; c < s.cuts; ++c)
                evaluate_spline2d_alt(record.cuts[static_cast<std::size_t>(c)].rzspline, surface[i].bond,
                                      surface[i].z, out, ierr);
            sink = sink + out[0] + ierr;
        });
        // Evaluates atom A alone. C3v calls its scalar routine directly, the other symmetries go
        // through the general atom-surface call; both take z last, while r stores it first.
        const double atom_ns = ns_per_call(surface.size(), [&](std::size_t i) {
            double v, dx, dy, dz;
            const Geometry& g = surface[i];
            if (s.code == 3)
                calculate_vantor_c3v_atomsurface_pes_scalar(record.atomsurface, g.r[1], g.r[2], g.r[0], v, dx, dy,
                                                            dz, internal_units_value);
            else {
                const double p[3] = {g.r[1], g.r[2], g.r[0]};
                double grad[3];
                calculate_vantor_atomsurface_pes(record.atomsurface, p, v, grad, internal_units_value);
                // dy and dz stay unset in this branch, so the sink may use only dx.
                dx = grad[0];
            }
            sink = sink + v + dx;
        });
        if (s.code == 3) c3v_total = surface_ns;

        std::printf("\n%s (%d cuts)\n", s.name, s.cuts);
        std::printf("  energy + gradient, surface region                %8.1f ns  (%5.1f sin+cos pairs)\n",
                    surface_ns, surface_ns / sincos_ns);
        std::printf("  energy + gradient, switch region                 %8.1f ns\n", switch_ns);
        std::printf("  all cuts, shared search and weights              %8.1f ns  (%5.1f ns per cut)\n", shared_ns,
                    shared_ns / s.cuts);
        std::printf("  all cuts, one search per cut                     %8.1f ns  (%5.1f ns per cut, %4.2fx)\n",
                    own_ns, own_ns / s.cuts, own_ns / shared_ns);
        // The factor 200 is two atoms times 100 percent: 300 ns per atom in a 1200 ns evaluation
        // prints 50%.
        std::printf("  one atom-surface evaluation                      %8.1f ns  (two per geometry: %4.0f%%)\n",
                    atom_ns, 200.0 * atom_ns / surface_ns);
        std::printf("  heap allocations during %zu evaluations         %8ld\n", surface.size() + switching.size(),
                    allocated);
        // Each symmetry sets up its own record, released here before the next one is built.
        destroy_vantor_moleculesurface_pes(pes);
    }
    // The target is only printed; neither it nor the allocation count changes the exit status.
    std::printf("\nC3v energy + gradient: %.0f ns (target below 1500 ns)\n", c3v_total);
    return 0;
}
