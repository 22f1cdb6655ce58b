// Sets up a molecule-surface dataset through the embedding API and prints the
// energy and gradient of a molecule lying flat above the top site as it comes
// down from far above the surface, in angstrom and electronvolt.
//
//   vantor_example DATASET [steps]
//   vantor_example DATASET --geometries FILE
//
// With --geometries it evaluates every geometry of FILE (six numbers each,
// xA yA zA xB yB zB in angstrom, separated by blanks or line ends) and prints one
// line per geometry: the energy (eV), the gradient (eV/angstrom, same order) and
// the status (0 inside the data, 1 outside: energy and gradient 0), the numbers
// in round-trip precision.
//
// Any fatal condition (missing dataset, malformed file) prints the library's
// message and ends the program with exit status 1.
#include <libvantor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

int evaluate_file(const vantor::Vantor_moleculesurface_pes& pes, const char* path)
{
    std::ifstream in(path);
    std::vector<double> numbers;
    for (double value; in >> value;) numbers.push_back(value);
    if (!in.eof() || numbers.size() % 6 != 0) {
        std::fprintf(stderr, "vantor_example: %s: expected six numbers per geometry\n", path);
        return 1;
    }
    const vantor::Units units{1, 3, 7, 12};  // angstrom, eV
    for (std::size_t i = 0; i < numbers.size(); i += 6) {
        const double* g = &numbers[i];
        const double r[6] = {g[2], g[0], g[1], g[5], g[3], g[4]};  // (zA, xA, yA, zB, xB, yB)
        double v = 0.0, f[6] = {0, 0, 0, 0, 0, 0};
        int status = 0;
        vantor::embedding::calculate_vantor_moleculesurface_pes(pes, r, v, f, units, status);
        std::printf("%.17g %.17g %.17g %.17g %.17g %.17g %.17g %d\n", v, f[0], f[1], f[2], f[3], f[4], f[5], status);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool from_file = argc == 4 && std::strcmp(argv[2], "--geometries") == 0;
    if (argc < 2 || (argc > 3 && !from_file)) {
        std::fprintf(stderr, "usage: %s DATASET [steps]\n       %s DATASET --geometries FILE\n", argv[0], argv[0]);
        return 2;
    }
    const int steps = argc > 2 && !from_file ? std::atoi(argv[2]) : 12;
    namespace emb = vantor::embedding;
    emb::initialize_vantor_wrapper_module();
    vantor::Vantor_moleculesurface_pes pes;
    emb::setup_vantor_moleculesurface_pes(argv[1], pes);
    if (from_file) {
        const int code = evaluate_file(pes, argv[3]);
        emb::destroy_vantor_moleculesurface_pes(pes);
        return code;
    }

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
