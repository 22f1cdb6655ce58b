// Cost of the C interface for the callers it serves: a C or Fortran dynamics
// code that asks for one geometry per call, against one call for the whole
// batch (the baseline), both through the shared library, beside the embedding
// API's single-geometry call on the same geometries (the core operations, the
// C library's sine/cosine), all in the same run.
//
//   bench_capi [count, default 100000] [symmetry: 3|4|6, default 3] [rounds, default 5]
//
// Writes a generated molecule dataset (tests/cpp writers), draws count random
// geometries in the surface and switch regions (bohr, as bench_batch_instructions
// does), opens it with vantor_pes_open in bohr and hartree, and prints ns per
// geometry (best of the rounds; the three are timed in turn in every round, so a
// change of machine load touches all of them alike), the ratios to the batch,
// the heap allocations per geometry of the one-geometry calls, and the largest
// difference of the batch from the embedding API's results (relative to the
// scale of the values: the two use different sine/cosine routines).
#include "allocation_counter.h"
#include "batch_geometries.h"
#include "test_molecule_writer.h"

#include "libvantor.h"
#include "libvantor_c.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

template <class Action>
double seconds(Action&& action)
{
    const auto t0 = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
    const int symmetry = argc > 2 ? std::atoi(argv[2]) : 3;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const char* name = symmetry == 3 ? "C3v" : symmetry == 4 ? "C4v" : "C6v";
    if (count == 0 || (symmetry != 3 && symmetry != 4 && symmetry != 6)) {
        std::fprintf(stderr, "usage: bench_capi [count > 0] [3|4|6] [rounds]\n");
        return 2;
    }

    vantor_test::TempDir dir;
    const std::string folder = vantor_test::write_molecule_dataset(dir, name, vantor_test::molecule_model(symmetry));
    vantor_pes* pes = vantor_pes_open(folder.c_str(), "bohr", "hartree");
    if (pes == nullptr) {
        std::fprintf(stderr, "vantor_pes_open: %s\n", vantor_last_error());
        return 1;
    }
    double cell[4];
    vantor_pes_lattice(pes, cell);
    const std::vector<double> xyz = vantor_bench::molecule_geometries(cell[0], count, 11);
    // The embedding API's order: (zA, xA, yA, zB, xB, yB).
    std::vector<double> legacy_rows(6 * count);
    for (std::size_t i = 0; i < count; ++i)
        for (int a = 0; a < 2; ++a) {
            legacy_rows[6 * i + 3 * a] = xyz[6 * i + 3 * a + 2];
            legacy_rows[6 * i + 3 * a + 1] = xyz[6 * i + 3 * a];
            legacy_rows[6 * i + 3 * a + 2] = xyz[6 * i + 3 * a + 1];
        }

    vantor::initialize_vantor_wrapper_module();
    vantor::Vantor_moleculesurface_pes legacy;
    vantor::setup_vantor_moleculesurface_pes(folder, legacy);
    const vantor::Units internal = vantor::internal_units_value;  // bohr, hartree

    std::vector<double> e_batch(count), g_batch(6 * count), e_one(count), g_one(6 * count);
    std::vector<double> e_legacy(count), g_legacy(6 * count);
    std::vector<int> status(count);
    double t_batch = std::numeric_limits<double>::infinity(), t_one = t_batch, t_legacy = t_batch;
    long allocations = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        t_batch = std::min(t_batch, seconds([&] {
            failed |= vantor_pes_evaluate(pes, count, xyz.data(), e_batch.data(), g_batch.data(), status.data(), 1);
        }));
        const long before = vantor_bench::allocation_count();
        t_one = std::min(t_one, seconds([&] {
            for (std::size_t i = 0; i < count; ++i)
                failed |= vantor_pes_evaluate(pes, 1, xyz.data() + 6 * i, e_one.data() + i, g_one.data() + 6 * i,
                                              status.data() + i, 1);
        }));
        allocations = std::max(allocations, vantor_bench::allocation_count() - before);
        t_legacy = std::min(t_legacy, seconds([&] {
            for (std::size_t i = 0; i < count; ++i)
                vantor::calculate_vantor_moleculesurface_pes(legacy, legacy_rows.data() + 6 * i, e_legacy[i],
                                                             g_legacy.data() + 6 * i, internal);
        }));
    }
    if (failed != 0) {
        std::fprintf(stderr, "vantor_pes_evaluate: %s\n", vantor_last_error());
        return 1;
    }

    // One-geometry calls give the batch's bits; the embedding API differs in
    // the last digits only (its sine/cosine).
    std::size_t same = 0, outside = 0;
    double scale_e = 0.0, scale_g = 0.0, de = 0.0, dg = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        same += e_one[i] == e_batch[i] && std::equal(g_one.begin() + 6 * i, g_one.begin() + 6 * i + 6,
                                                     g_batch.begin() + 6 * i);
        outside += status[i] != VANTOR_INSIDE;
        scale_e = std::max(scale_e, std::fabs(e_legacy[i]));
        de = std::max(de, std::fabs(e_batch[i] - e_legacy[i]));
        for (int c = 0; c < 6; ++c) scale_g = std::max(scale_g, std::fabs(g_legacy[6 * i + c]));
    }
    // The batch's gradient is (x, y, z) per atom; the embedding API's too.
    for (std::size_t k = 0; k < 6 * count; ++k) dg = std::max(dg, std::fabs(g_batch[k] - g_legacy[k]));

    const double ns = 1e9 / static_cast<double>(count);
    std::printf("%s molecule: %zu geometries (%zu outside the data), best of %d rounds, one thread\n", name, count,
                outside, rounds);
    std::printf("  C interface, one call for all (baseline)   %8.1f ns/geometry\n", t_batch * ns);
    std::printf("  C interface, one call per geometry         %8.1f ns/geometry   x%.2f the baseline, "
                "%.2g heap allocations per call\n",
                t_one * ns, t_one / t_batch, static_cast<double>(allocations) / static_cast<double>(count));
    std::printf("  embedding API, one call per geometry       %8.1f ns/geometry   x%.2f the baseline\n",
                t_legacy * ns, t_legacy / t_batch);
    std::printf("  one-geometry calls give the batch's bits: %zu of %zu; largest difference from the embedding "
                "API: energy %.3g, gradient %.3g of the scale\n",
                same, count, de / scale_e, dg / scale_g);
    vantor_pes_close(pes);
    vantor::destroy_vantor_moleculesurface_pes(legacy);
    return same == count ? 0 : 1;
}
