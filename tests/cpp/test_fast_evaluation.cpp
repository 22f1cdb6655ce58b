// The evaluation of the PES objects (inline sine and cosine, bond angles from
// the bond's components, phases of coordinates reduced to the cell) against
// that of the core operations (the C library's sin, cos, acos and atan2), for
// atoms and molecules of every symmetry in the surface, switch and gas-phase
// regions: they agree to 1e-13 of the scale of the values (the largest
// magnitude in the batch) near the origin cell and to 3e-13 up to 50 cells
// away, where the legacy phases 2 pi x / a carry the rounding of the larger
// product; near an upright bond the allowance grows as the error of the legacy
// acos(dz / r) does.  Bond orientations include upright and flat bonds and
// bonds so nearly upright that their angles come from the library.
#include "test_molecule_writer.h"

#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_Batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vantor;

// Molecules (bohr) over cells -cells..cells: heights over the surface, switch
// and gas-phase regions of the model (switch 5.5..6.5), random orientations and
// every seventh geometry a special one.
std::vector<double> molecules(double a, double cells, std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = (2 * unit(gen) - 1) * cells * a, y = (2 * unit(gen) - 1) * cells * a;
        const double z = 3.1 + 5.0 * unit(gen);
        const double r = 1.05 + 1.3 * unit(gen);
        double h[3];
        const double t = 3.141592653589793 * unit(gen), p = 6.283185307179586 * unit(gen);
        h[0] = 0.5 * r * std::sin(t) * std::cos(p);
        h[1] = 0.5 * r * std::sin(t) * std::sin(p);
        h[2] = 0.5 * r * std::cos(t);
        switch (i % 14) {  // (a bond tilted by 1e-9 is left out: acos(dz / r) loses that angle)
        case 0: h[0] = h[1] = 0.0, h[2] = 0.5 * r; break;                          // upright
        case 1: h[0] = h[1] = 0.0, h[2] = -0.5 * r; break;                         // upright, B below
        case 2: h[2] = 0.0, h[0] = 0.5 * r * std::cos(p), h[1] = 0.5 * r * std::sin(p); break;  // flat
        case 4: h[0] = 1e-170, h[1] = 0.0, h[2] = -0.5 * r; break;                 // rho^2 not normal
        default: break;
        }
        for (double v : {x - h[0], y - h[1], z - h[2], x + h[0], y + h[1], z + h[2]}) xyz.push_back(v);
    }
    return xyz;
}

std::vector<double> atoms(double a, double cells, std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz;
    for (std::size_t i = 0; i < count; ++i)
        for (double v : {(2 * unit(gen) - 1) * cells * a, (2 * unit(gen) - 1) * cells * a, 1.6 + 10.0 * unit(gen)})
            xyz.push_back(v);
    return xyz;
}

struct Difference {
    double absolute = 0.0, relative = 0.0;  // largest |fast - legacy|, and that over |legacy|
    double scaled = 0.0;  // largest |fast - legacy| / (scale * allowance), scale = largest |legacy| of the batch
    std::size_t differing = 0, compared = 0;
};

// Values v (fast) against w (legacy), width numbers per geometry, geometry i
// with the allowance factor allowance[i]; skips geometries that both
// evaluations refused (NaN).
Difference compare(const std::vector<double>& v, const std::vector<double>& w, std::size_t width,
                   const std::vector<double>& allowance)
{
    Difference d;
    double scale = 0.0;
    for (double x : w)
        if (std::isfinite(x)) scale = std::max(scale, std::fabs(x));
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i]) || std::isnan(w[i])) {
            EXPECT_EQ(std::isnan(v[i]), std::isnan(w[i])) << "value " << i << " refused by one evaluation only";
            continue;
        }
        const double diff = std::fabs(v[i] - w[i]);
        ++d.compared;
        d.differing += diff != 0.0;
        d.absolute = std::max(d.absolute, diff);
        if (w[i] != 0.0) d.relative = std::max(d.relative, diff / std::fabs(w[i]));
        d.scaled = std::max(d.scaled, diff / (scale * allowance[i / width]));
    }
    return d;
}

// The legacy angle theta = acos(dz / r) carries an error of about 1e-16 /
// sin theta (the rounding of dz / r near 1 or -1); the energy and gradient
// inherit it, amplified near an upright bond.  Allowance factor 1 + 1e-2 / sin theta.
std::vector<double> polar_allowance(const std::vector<double>& xyz)
{
    std::vector<double> f;
    for (std::size_t i = 0; i + 5 < xyz.size(); i += 6) {
        const double dx = xyz[i + 3] - xyz[i], dy = xyz[i + 4] - xyz[i + 1], dz = xyz[i + 5] - xyz[i + 2];
        const double sin_theta = std::hypot(dx, dy) / std::sqrt(dx * dx + dy * dy + dz * dz);
        f.push_back(1.0 + 1e-2 / std::max(sin_theta, 1e-9));
    }
    return f;
}

void report(const char* what, const Difference& d)
{
    std::printf("  %-18s compared %6zu  differing %6zu  largest absolute %.3g  relative %.3g  scaled %.3g\n",
                what, d.compared, d.differing, d.absolute, d.relative, d.scaled);
}

class FastEvaluation : public ::testing::TestWithParam<int> {};

TEST_P(FastEvaluation, AgreesWithTheCoreOperationsToRoundingOfTheScale)
{
    const int symmetry = GetParam();
    const char* name = symmetry == 3 ? "C3v" : symmetry == 4 ? "C4v" : "C6v";
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const std::string folder = vantor_test::write_molecule_dataset(dir, name, vantor_test::molecule_model(symmetry));
    Vantor_moleculesurface_pes legacy, fast;
    setup_vantor_moleculesurface_pes(folder, legacy);
    setup_vantor_moleculesurface_pes(folder, fast);
    set_object_evaluation(fast);
    // Only the sine and cosine differ: the edge tolerance of the PES objects
    // goes to the legacy record too.
    set_edge_tolerance(legacy, batch_edge_tolerance);
    const double a = legacy.slab.latticeconstant;

    // The origin cell and its neighbours, then cells up to 50 away, where the
    // legacy phases 2 pi x / a carry the rounding of the larger product.
    struct Case {
        double cells, bound;
    };
    for (const Case c : {Case{1.0, 1e-13}, Case{50.0, 3e-13}}) {
        SCOPED_TRACE(std::string(name) + " over " + std::to_string(c.cells) + " cells");
        std::printf("%s, geometries over %g cells around the origin:\n", name, c.cells);
        const std::size_t n = 2000;
        const std::vector<double> xyz = molecules(a, c.cells, n, 5), one = atoms(a, c.cells, n, 6);
        std::vector<double> e[2], g[2], ea[2], ga[2];
        std::vector<int> status[2];
        int k = 0;
        for (const Vantor_moleculesurface_pes* pes : {&fast, &legacy}) {
            e[k].assign(n, 0.0), g[k].assign(6 * n, 0.0), status[k].assign(n, 0);
            ea[k].assign(n, 0.0), ga[k].assign(3 * n, 0.0);
            evaluate_moleculesurface_batch(*pes, xyz.data(), n, e[k].data(), g[k].data(), internal_units_value,
                                           OutsidePolicy::nan, 1, nullptr, status[k].data());
            evaluate_atomsurface_batch(pes->atomsurface, one.data(), n, ea[k].data(), ga[k].data(),
                                       internal_units_value, OutsidePolicy::nan, 1);
            ++k;
        }
        EXPECT_EQ(status[0], status[1]);
        // Every region is present.
        std::size_t surface = 0, switching = 0, gas = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (status[1][i] != status_inside) continue;
            const double z = 0.5 * (xyz[6 * i + 2] + xyz[6 * i + 5]);
            (z <= 5.5 ? surface : z < 6.5 ? switching : gas) += 1;
        }
        EXPECT_GT(surface, n / 4);
        EXPECT_GT(switching, n / 20);
        EXPECT_GT(gas, n / 20);

        const std::vector<double> polar = polar_allowance(xyz), none(n, 1.0);
        const Difference de = compare(e[0], e[1], 1, polar), dg = compare(g[0], g[1], 6, polar);
        const Difference dea = compare(ea[0], ea[1], 1, none), dga = compare(ga[0], ga[1], 3, none);
        report("molecule energy", de);
        report("molecule gradient", dg);
        report("atom energy", dea);
        report("atom gradient", dga);
        for (const Difference* d : {&de, &dg, &dea, &dga}) {
            EXPECT_LE(d->scaled, c.bound);
            EXPECT_GT(d->compared, n / 2);
        }
        // The two evaluations are not the same one.
        EXPECT_GT(de.differing, 0u);
        if (symmetry != 4) {  // C4v atoms: a periodic spline, no phases
            EXPECT_GT(dea.differing, 0u);
        }
    }
    destroy_vantor_moleculesurface_pes(legacy);
    destroy_vantor_moleculesurface_pes(fast);
}

INSTANTIATE_TEST_SUITE_P(Symmetries, FastEvaluation, ::testing::Values(3, 4, 6));

}  // namespace
