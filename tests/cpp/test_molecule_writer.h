// Writes small synthetic molecule-surface datasets for the C++ tests and the
// benchmark: the atom-surface part through dataset_writer.h, then the cut list,
// the far-field and isolated-molecule tables and one (r, Z) file per cut.
//
// Model (bohr, hartree): the energy of cut k at (r, Z) is
//   E_k(r, Z) = D ((1 - exp(-b (r - re)))^2 - 1) + c_k exp(-g (Z - 3)) (1 + 0.1 r),
// written as the total energy (the reader subtracts the atom-surface energies)
// or, with smooth, as the remainder itself.  Every field can be changed before
// writing, so a test can write a faulty dataset.
#pragma once

#include "dataset_writer.h"

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace vantor_test {

struct MoleculeCutSpec {
    double u, v, theta, phi;  // site along the lattice vectors (units of a), degrees
};

// The required cuts of each symmetry, in their order.
inline std::vector<MoleculeCutSpec> required_molecule_cuts(int symmetry)
{
    auto site = [](std::vector<MoleculeCutSpec>& out, double u, double v,
                   std::initializer_list<std::array<double, 2>> angles) {
        for (const auto& a : angles) out.push_back({u, v, a[0], a[1]});
    };
    std::vector<MoleculeCutSpec> c;
    if (symmetry == 4) {
        site(c, 0.0, 0.0, {{0, 0}, {90, 0}, {90, 45}});
        site(c, 0.5, 0.0, {{0, 0}, {90, 0}, {90, 45}, {90, 90}});
        site(c, 0.5, 0.5, {{0, 0}, {90, 0}, {90, 45}});
        site(c, 0.25, 0.25, {{0, 0}, {45, 225}, {45, 45}, {90, 45}, {90, 135}, {45, 135}});
        return c;
    }
    site(c, 0.0, 0.0, {{0, 0}, {90, 0}, {90, 30}});
    site(c, 0.5, 0.0, {{0, 0}, {90, 0}, {90, 60}, {90, 90}});
    site(c, 1.0 / 3.0, 1.0 / 3.0, {{0, 0}, {90, 0}, {90, 30}, {45, 30}, {45, 90}});
    if (symmetry == 6) {
        site(c, 1.0 / 6.0, 1.0 / 6.0, {{0, 0}, {90, 30}, {90, 120}, {45, 30}, {45, 210}, {45, 120}});
        return c;
    }
    site(c, 1.0 / 6.0, 1.0 / 6.0, {{0, 0}, {90, 30}, {90, 120}, {45, 30}, {45, 120}, {45, 210}});
    site(c, 1.0 / 3.0, 5.0 / 6.0, {{0, 0}, {90, 60}, {90, 330}, {45, 150}, {45, 60}, {45, 330}});
    site(c, 2.0 / 3.0, 2.0 / 3.0, {{0, 0}, {90, 0}, {90, 30}, {45, 30}, {45, 90}});
    return c;
}

inline double model_bond(double r)
{
    const double e = std::exp(-1.05 * (r - 1.4));
    return 0.17 * ((1.0 - e) * (1.0 - e) - 1.0);
}
inline double model_molecule_cut(int k, double r, double z)
{
    return model_bond(r) + (0.01 + 0.002 * k) * std::exp(-0.8 * (z - 3.0)) * (1.0 + 0.1 * r);
}

struct MoleculeDatasetModel {
    AtomDatasetModel atom;
    bool smooth = false;  // the cut files hold the remainder (no subtraction)
    std::string count_line;  // replaces the first line of the cut list when not empty
    std::vector<MoleculeCutSpec> cuts;
    std::vector<std::string> filenames;
    std::vector<std::vector<double>> r_grid, z_grid;  // per cut, bohr
    double zswitchmin = 5.5, zswitchmax = 6.5;
    std::vector<double> far_z;  // bohr
    double far_scale = 1.0;     // multiplies far_field_energy (negative: a far field that attracts)
    std::vector<double> iso_r;  // bohr
    std::vector<int> skip_files;  // cut indices (0-based) whose file is not written
};

inline MoleculeDatasetModel molecule_model(int symmetry, int length_code = 0, int energy_code = 2)
{
    MoleculeDatasetModel m;
    m.atom = atom_model(symmetry, length_code, energy_code);
    m.cuts = required_molecule_cuts(symmetry);
    std::vector<double> r, z;
    for (int k = 0; k < 8; ++k) r.push_back(1.0 + 0.2 * k);   // 1.0 .. 2.4
    for (int j = 0; j < 9; ++j) z.push_back(3.0 + 0.5 * j);   // 3.0 .. 7.0
    for (std::size_t k = 0; k < m.cuts.size(); ++k) {
        m.filenames.push_back("cut" + std::to_string(k + 1) + ".dat");
        m.r_grid.push_back(r);
        m.z_grid.push_back(z);
    }
    for (int j = 0; j <= 14; ++j) m.far_z.push_back(5.0 + 0.5 * j);   // 5.0 .. 12.0
    for (int j = 0; j <= 14; ++j) m.iso_r.push_back(0.5 + 0.25 * j);  // 0.5 .. 4.0
    return m;
}

// A knot sequence of count points from lo to hi whose spacing grows (bend > 0)
// or shrinks (bend < 0) along it: lo + (hi - lo) (u + bend u (1 - u)), u = k/(count - 1).
inline std::vector<double> bent_grid(double lo, double hi, int count, double bend)
{
    std::vector<double> g;
    for (int k = 0; k < count; ++k) {
        const double u = static_cast<double>(k) / (count - 1);
        g.push_back(lo + (hi - lo) * (u + bend * u * (1.0 - u)));
    }
    return g;
}

// The model with every cut resampled on a grid of its own, differing from cut
// to cut in count, spacing and range (and still covering the heights and bond
// lengths the benchmarks draw): the atom-surface cuts along Z (but for C4v,
// whose interpolation across the cell needs the knots of the first cut in
// every cut), the molecule-surface cuts along r and Z.  With kinds > 0 the cuts
// share kinds grids instead, cut k the grid of cut k % kinds.
inline AtomDatasetModel with_own_grids(AtomDatasetModel m, int kinds = 0)
{
    if (m.symmetry == "C4v") return m;
    for (std::size_t k = 0; k < m.cut_z.size(); ++k) {
        const int i = kinds > 0 ? static_cast<int>(k) % kinds : static_cast<int>(k);
        m.cut_z[k] = bent_grid(1.5 - 0.05 * (i % 3), 12.0 + 0.2 * (i % 4), 27 + 2 * (i % 5), 0.25 * ((i % 3) - 1));
    }
    return m;
}
inline MoleculeDatasetModel with_own_grids(MoleculeDatasetModel m, int kinds = 0)
{
    m.atom = with_own_grids(m.atom, kinds);
    for (std::size_t k = 0; k < m.cuts.size(); ++k) {
        const int i = kinds > 0 ? static_cast<int>(k) % kinds : static_cast<int>(k);
        m.r_grid[k] = bent_grid(1.0 - 0.03 * (i % 3), 2.4 + 0.05 * (i % 4), 7 + i % 4, 0.2 * ((i % 3) - 1));
        m.z_grid[k] = bent_grid(3.0 - 0.05 * (i % 4), 7.0 + 0.1 * (i % 3), 9 + i % 5, 0.3 * ((i % 2) * 2 - 1));
    }
    return m;
}

inline double far_field_energy(double z) { return 0.05 * std::exp(-0.7 * (z - 5.0)); }

// Writes the dataset into dir/name and returns the folder's path.
inline std::string write_molecule_dataset(const TempDir& dir, const std::string& name, const MoleculeDatasetModel& m)
{
    using vantor::convert_energy_units_int;
    using vantor::convert_length_units_int;
    const std::string folder = write_atom_dataset(dir, name, m.atom);
    const auto len = [&](double v) { return number_text(convert_length_units_int(v, 0, m.atom.length_code)); };
    const auto en = [&](double v) { return number_text(convert_energy_units_int(v, 2, m.atom.energy_code)); };

    std::ostringstream list;
    if (m.count_line.empty())
        list << m.cuts.size() << " " << (m.smooth ? "T" : "F") << "\n";
    else
        list << m.count_line << "\n";
    for (std::size_t k = 0; k < m.cuts.size(); ++k)
        list << number_text(m.cuts[k].u) << " " << number_text(m.cuts[k].v) << " " << m.cuts[k].theta << " "
             << m.cuts[k].phi << " " << m.filenames[k] << "\n";
    dir.write(name + "/VantorData.6D", list.str());

    std::ostringstream far;
    far << len(m.zswitchmin) << "\n" << len(m.zswitchmax) << "\n" << m.far_z.size() << "\n";
    for (double z : m.far_z) far << len(z) << " " << en(m.far_scale * far_field_energy(z)) << "\n";
    dir.write(name + "/Molecule/extrapol.dat", far.str());

    std::ostringstream iso;
    iso << m.iso_r.size() << "\n";
    for (double r : m.iso_r) iso << len(r) << " " << en(model_bond(r)) << "\n";
    dir.write(name + "/Molecule/VH2.dat", iso.str());

    for (std::size_t k = 0; k < m.cuts.size(); ++k) {
        bool skip = false;
        for (int s : m.skip_files) skip = skip || s == static_cast<int>(k);
        if (skip) continue;
        const std::vector<double>& r = m.r_grid[k];
        const std::vector<double>& z = m.z_grid[k];
        std::ostringstream cut;
        cut << r.size() << "\n" << z.size() << "\n";
        for (double zz : z)
            for (double rr : r)
                cut << len(zz) << " " << len(rr) << " " << en(model_molecule_cut(static_cast<int>(k), rr, zz)) << "\n";
        dir.write(name + "/Molecule/" + m.filenames[k], cut.str());
    }
    return folder;
}

}  // namespace vantor_test
