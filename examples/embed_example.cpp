// Sets up a molecule-surface dataset through the embedding API and prints the
// energy and gradient of a molecule lying flat above the top site as it comes
// down from far above the surface, in angstrom and electronvolt.
//
//   vantor_example DATASET [steps]
//
// Any fatal condition (missing dataset, malformed file) prints the library's
// message and ends the program with exit status 1.
#include <libvantor.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATASET [steps]\n", argv[0]);
        return 2;
    }
    const int steps = argc > 2 ? std::atoi(argv[2]) : 12;
    namespace emb = vantor::embedding;
    emb::initialize_vantor_wrapper_module();
    vantor::Vantor_moleculesurface_pes pes;
    emb::setup_vantor_moleculesurface_pes(argv[1], pes);

    const vantor::Units units{1, 3, 7, 12};  // angstrom, eV
    const double bond = 0.74;                 // angstrom
    const double ztop = 5.0, zbottom = 1.3;   // heights of the centre, angstrom
    std::printf("dataset %s, symmetry C%dv, lattice constant %.6f angstrom\n", argv[1], pes.symmetry,
                pes.slab.latticeconstant * 0.529177249);
    std::printf("molecule flat along x above the top site, bond %.2f angstrom\n", bond);
    std::printf("%8s %14s %13s %13s %13s %13s %13s %13s %7s\n", "Z/A", "E/eV", "dE/dxA", "dE/dyA", "dE/dzA",
                "dE/dxB", "dE/dyB", "dE/dzB", "status");
    for (int i = 0; i <= steps; ++i) {
        const double z = ztop + (zbottom - ztop) * i / (steps > 0 ? steps : 1);
        // r = (zA, xA, yA, zB, xB, yB)
        const double r[6] = {z, -0.5 * bond, 0.0, z, 0.5 * bond, 0.0};
        double v = 0.0, f[6] = {0, 0, 0, 0, 0, 0};
        int status = 0;
        emb::calculate_vantor_moleculesurface_pes(pes, r, v, f, units, status);
        std::printf("%8.3f %14.8f %13.6e %13.6e %13.6e %13.6e %13.6e %13.6e %7s\n", z, v, f[0], f[1], f[2], f[3],
                    f[4], f[5], status == 0 ? "ok" : "outside");
    }
    emb::destroy_vantor_moleculesurface_pes(pes);
    return 0;
}
