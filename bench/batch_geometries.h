// Random geometries of the batch benchmarks, drawn in the hexagonal surface cell of
// lattice constant a (bohr), x, y, z per atom: molecules in the surface and switch
// regions with random bond orientations, atoms from 2 to 10 bohr above the surface.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace vantor_bench {

inline std::vector<double> molecule_geometries(double a, std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz(6 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const double u = unit(gen), v = unit(gen);
        const double x = a * (u + 0.5 * v), y = a * 0.8660254037844386 * v;
        const double z = 3.2 + (6.4 - 3.2) * unit(gen);  // surface and switch regions
        const double r = 1.2 + 0.9 * unit(gen);
        const double ct = 2 * unit(gen) - 1, st = std::sqrt(1 - ct * ct), p = 6.283185307179586 * unit(gen);
        const double h[3] = {0.5 * r * st * std::cos(p), 0.5 * r * st * std::sin(p), 0.5 * r * ct};
        double* g = xyz.data() + 6 * i;
        g[0] = x - h[0], g[1] = y - h[1], g[2] = z - h[2];
        g[3] = x + h[0], g[4] = y + h[1], g[5] = z + h[2];
    }
    return xyz;
}

inline std::vector<double> atom_geometries(double a, std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const double u = unit(gen), v = unit(gen);
        xyz[3 * i] = a * (u + 0.5 * v);
        xyz[3 * i + 1] = a * 0.8660254037844386 * v;
        xyz[3 * i + 2] = 2.0 + 8.0 * unit(gen);
    }
    return xyz;
}

}  // namespace vantor_bench
