#include "foundations/Vantor_SymmetryImages.h"

#include <cmath>

namespace vantor {

namespace {

constexpr double pi = 3.141592653589793;

// One operation of the point group: first the mirror X -> -X (when mirrored),
// then the rotation by the angle with cosine c and sine s.
struct Operation {
    double c, s;
    bool mirrored;
    std::array<double, 2> apply(double x, double y) const
    {
        if (mirrored) x = -x;
        return {c * x - s * y, s * x + c * y};
    }
};

// True when the difference (dx, dy) of two sites (units of a) lies within the
// tolerance of a lattice translation of the symmetry's lattice (a1 = (1, 0)).
bool near_translation(double dx, double dy, const SymmetryFacts& facts)
{
    // along the lattice vectors, less the nearest translation
    const double a2x = facts.lattice[1][0], a2y = facts.lattice[1][1];
    double v = dy / a2y;
    double u = a2x == 0.0 ? dx : dx - a2x * v;
    u -= std::nearbyint(u);
    v -= std::nearbyint(v);
    return std::hypot(lattice_component(facts, 0, u, v), lattice_component(facts, 1, u, v)) <=
           required_entry_tolerance;
}

bool comparable(const std::array<double, 2>& site)
{
    return std::abs(site[0]) <= largest_comparable_site && std::abs(site[1]) <= largest_comparable_site;
}

// Calls test(operation) for every operation of the point group, until one returns true.
template <class Test>
bool any_operation(Symmetry symmetry, Test&& test)
{
    const int n = static_cast<int>(symmetry);  // the order of the rotations: 3, 4 or 6
    for (int k = 0; k < n; ++k) {
        const double angle = 2.0 * pi * k / n;
        for (bool mirrored : {false, true})
            if (test(Operation{std::cos(angle), std::sin(angle), mirrored})) return true;
    }
    return false;
}

}  // namespace

std::array<double, 3> bond_direction(double theta_degrees, double phi_degrees)
{
    const double theta = theta_degrees * (pi / 180.0), phi = phi_degrees * (pi / 180.0);
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

std::array<double, 2> lattice_site(double u, double v, Symmetry symmetry)
{
    const SymmetryFacts& facts = symmetry_facts(symmetry);
    return {lattice_component(facts, 0, u, v), lattice_component(facts, 1, u, v)};
}

bool is_site_image(Symmetry symmetry, const std::array<double, 2>& required, const std::array<double, 2>& site)
{
    if (!comparable(site)) return false;
    const SymmetryFacts& facts = symmetry_facts(symmetry);
    return any_operation(symmetry, [&](const Operation& g) {
        const std::array<double, 2> p = g.apply(site[0], site[1]);
        return near_translation(p[0] - required[0], p[1] - required[1], facts);
    });
}

bool is_configuration_image(Symmetry symmetry, const std::array<double, 2>& required_site,
                            const std::array<double, 3>& required_bond, const std::array<double, 2>& site,
                            const std::array<double, 3>& bond)
{
    if (!comparable(site)) return false;
    const SymmetryFacts& facts = symmetry_facts(symmetry);
    return any_operation(symmetry, [&](const Operation& g) {
        const std::array<double, 2> p = g.apply(site[0], site[1]);
        if (!near_translation(p[0] - required_site[0], p[1] - required_site[1], facts)) return false;
        const std::array<double, 2> e = g.apply(bond[0], bond[1]);
        // the bond as written, or reversed (the two atoms exchanged)
        for (double sign : {1.0, -1.0})
            if (std::hypot(sign * e[0] - required_bond[0], sign * e[1] - required_bond[1],
                           sign * bond[2] - required_bond[2]) <= required_entry_tolerance)
                return true;
        return false;
    });
}

}  // namespace vantor
