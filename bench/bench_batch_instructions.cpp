// Instructions per geometry of the batch kernels, for callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='vantor::evaluate_*surface_batch*' \
//       bench_batch_instructions [count, default 10000] [kind: molecule|atom] [symmetry: 3|4|6] [objects|legacy]
//           [grids: shared|own|ownN]
//
// Writes a generated dataset (tests/cpp writers), draws count geometries in the
// surface and switch regions (as bench/bench_batch.py does) and runs one batch
// on one thread.  The instruction count that callgrind reports for the batch
// function, divided by count, is the figure; under plain execution the program
// prints ns per geometry instead.  VANTOR_SIMD=baseline in the environment
// measures the baseline code path instead of the AVX2 one.  (The pattern
// names the batch functions themselves: a wider one such as '*_batch*' also
// matches the batch item, whose entry would toggle the collection off again.)
// The record evaluates as those of the PES objects and the C interface do
// (set_object_evaluation: the inline sine/cosine), or with "legacy" as that of
// the core operations (the C library's sine/cosine, bit for bit the legacy results).
#include "batch_geometries.h"
#include "test_molecule_writer.h"

#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vantor;

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 10000;
    const std::string kind = argc > 2 ? argv[2] : "molecule";
    const int symmetry = argc > 3 ? std::atoi(argv[3]) : 3;
    const char* name = symmetry == 3 ? "C3v" : symmetry == 4 ? "C4v" : "C6v";
    const bool objects = !(argc > 4 && std::string(argv[4]) == "legacy");
    const std::string grids = argc > 5 ? argv[5] : "shared";
    const bool own = grids.rfind("own", 0) == 0;
    const int kinds = own && grids.size() > 3 ? std::atoi(grids.c_str() + 3) : 0;
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    std::vector<double> energy(count), gradient(6 * count);
    const auto start = std::chrono::steady_clock::now();
    if (kind == "molecule") {
        const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(symmetry);
        const std::string folder =
            vantor_test::write_molecule_dataset(dir, name, own ? vantor_test::with_own_grids(model, kinds) : model);
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
        if (objects) set_object_evaluation(pes);
        const std::vector<double> xyz = vantor_bench::molecule_geometries(pes.slab.latticeconstant, count, 11);
        const auto t0 = std::chrono::steady_clock::now();
        const BatchResult r = evaluate_moleculesurface_batch(pes, xyz.data(), count, energy.data(), gradient.data(),
                                                             internal_units_value, OutsidePolicy::zero, 1);
        const double ns = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e9;
        std::printf("%s molecule: %zu geometries, %zu outside, %.1f ns per geometry\n", name, count, r.outside,
                    ns / static_cast<double>(count));
        destroy_vantor_moleculesurface_pes(pes);
    } else if (kind == "atom") {
        const vantor_test::AtomDatasetModel model = vantor_test::atom_model(symmetry);
        const std::string folder =
            vantor_test::write_atom_dataset(dir, name, own ? vantor_test::with_own_grids(model, kinds) : model);
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(folder, pes);
        if (objects) set_object_evaluation(pes);
        const std::vector<double> xyz = vantor_bench::atom_geometries(pes.slab.latticeconstant, count, 12);
        const auto t0 = std::chrono::steady_clock::now();
        const BatchResult r = evaluate_atomsurface_batch(pes, xyz.data(), count, energy.data(), gradient.data(),
                                                         internal_units_value, OutsidePolicy::zero, 1);
        const double ns = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e9;
        std::printf("%s atom: %zu geometries, %zu outside, %.1f ns per geometry\n", name, count, r.outside,
                    ns / static_cast<double>(count));
        destroy_vantor_atomsurface_pes(pes);
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    (void)start;
    double sum = 0.0;
    for (double e : energy) sum += e;
    // A hash of every bit of the energies and gradients, to tell that a change
    // of the kernels left the results exactly as they were.
    std::uint64_t hash = 1469598103934665603ull;
    const auto mix = [&hash](const std::vector<double>& values) {
        for (double x : values) {
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
    };
    mix(energy);
    mix(gradient);
    std::printf("checksum %.17g bits %016llx\n", sum, static_cast<unsigned long long>(hash));
    return 0;
}
