// Writes small synthetic atom-surface datasets for the C++ tests and benchmarks.
//
// The model (internal units, bohr and hartree): a repulsive pair potential
// V2(R) = A exp(-b R) and, above every site k, a Morse-like well whose depth and
// position depend on the site.  Because the model is analytic every test knows
// the exact energy at every tabulated point.  Every quantity of the description
// can be changed before writing, so a test can also write a faulty dataset.
#pragma once

#include "test_support.h"

#include "vantor/Vantor_UnitConversion.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vantor_test {

// The site positions (X/a, Y/a) in the order each symmetry requires.
inline std::vector<std::array<double, 2>> required_atom_sites(int symmetry)
{
    const double r3 = std::sqrt(3.0);
    if (symmetry == 4)
        return {{0.0, 0.0}, {0.5, 0.5}, {0.5, 0.0}, {0.25, 0.25}, {0.5, 0.25}, {0.25, 0.0}};
    std::vector<std::array<double, 2>> sites = {{0.0, 0.0},          {0.5, 0.0},   {0.5, r3 / 6.0},
                                                {0.25, r3 / 12.0},   {5.0 / 12.0, r3 / 12.0},
                                                {1.0 / 6.0, 0.0},    {1.0 / 3.0, 0.0}};
    if (symmetry == 3) {
        sites.push_back({1.0, r3 / 6.0});
        sites.push_back({11.0 / 12.0, r3 / 4.0});
        sites.push_back({1.0, r3 / 3.0});
    }
    return sites;
}

// Everything a dataset folder holds, in internal units; the writer converts to
// the dataset's unit codes.
struct AtomDatasetModel {
    std::string symmetry = "C3v";
    int length_code = 0;  // dataset units of the written files
    int energy_code = 2;
    double lattice = 5.0;                     // bohr
    std::vector<double> layerspacing;         // bohr
    std::string displacement_line;            // the optional sixth descriptor line ("" for none)
    std::vector<std::array<double, 2>> sites; // X/a, Y/a (never converted)
    std::vector<std::string> filenames;
    std::vector<double> pair_r;               // bohr
    std::function<double(double)> pair_v;     // hartree
    std::function<double(double)> pair_dv;    // hartree/bohr
    std::vector<std::vector<double>> cut_z;   // per site, bohr
    std::function<double(int, double)> cut_e;   // site index (0-based), Z -> hartree
    std::function<double(int, double)> cut_de;  // dE/dZ
};

// Pair potential and wells of the model.
inline double model_pair_v(double r) { return 2.0 * std::exp(-1.5 * r); }
inline double model_pair_dv(double r) { return -3.0 * std::exp(-1.5 * r); }
inline double model_well_depth(int site) { return 0.02 + 0.005 * site; }
inline double model_well_position(int site) { return 3.5 + 0.1 * site; }
inline double model_cut_e(int site, double z)
{
    const double d = model_well_depth(site);
    const double u = std::exp(-(z - model_well_position(site)));
    return d * (u * u - 2.0 * u);
}
inline double model_cut_de(int site, double z)
{
    const double d = model_well_depth(site);
    const double u = std::exp(-(z - model_well_position(site)));
    return d * (-2.0 * u * u + 2.0 * u);
}

// The model of one symmetry (3, 4 or 6) with its required sites, written in
// the given unit codes.
inline AtomDatasetModel atom_model(int symmetry, int length_code = 0, int energy_code = 2)
{
    AtomDatasetModel m;
    m.symmetry = symmetry == 3 ? "C3v" : symmetry == 4 ? "C4v" : "C6v";
    m.length_code = length_code;
    m.energy_code = energy_code;
    m.lattice = 5.0;
    if (symmetry == 3) m.layerspacing = {3.9, 3.8, 3.85};
    if (symmetry == 4) m.layerspacing = {3.5};
    if (symmetry == 6) m.layerspacing = {3.6};
    m.sites = required_atom_sites(symmetry);
    for (std::size_t k = 0; k < m.sites.size(); ++k) m.filenames.push_back("site" + std::to_string(k + 1) + ".dat");
    for (int j = 0; j <= 24; ++j) m.pair_r.push_back(1.0 + 0.25 * j);
    m.pair_v = model_pair_v;
    m.pair_dv = model_pair_dv;
    std::vector<double> z;
    for (int j = 0; j <= 30; ++j) z.push_back(1.5 + 0.35 * j);
    m.cut_z.assign(m.sites.size(), z);
    m.cut_e = model_cut_e;
    m.cut_de = model_cut_de;
    return m;
}

inline std::string number_text(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Writes the model into dir/name and returns the folder's path.
inline std::string write_atom_dataset(const TempDir& dir, const std::string& name, const AtomDatasetModel& m)
{
    using vantor::convert_energy_units_int;
    using vantor::convert_length_units_int;
    const auto len = [&](double v) { return number_text(convert_length_units_int(v, 0, m.length_code)); };
    const auto en = [&](double v) { return number_text(convert_energy_units_int(v, 2, m.energy_code)); };
    const auto slope = [&](double v) {
        return number_text(convert_energy_units_int(v, 2, m.energy_code) / convert_length_units_int(1.0, 0, m.length_code));
    };
    std::ostringstream d;
    d << m.symmetry << "\n" << m.length_code << " " << m.energy_code << "\n" << len(m.lattice) << "\n"
      << m.layerspacing.size() + 1 << "\n";
    for (double s : m.layerspacing) d << len(s) << " ";
    d << "\n";
    if (!m.displacement_line.empty()) d << m.displacement_line << "\n";
    dir.write(name + "/VantorData", d.str());

    std::ostringstream sites;
    sites << m.sites.size() << "\n";
    for (std::size_t k = 0; k < m.sites.size(); ++k)
        sites << number_text(m.sites[k][0]) << " " << number_text(m.sites[k][1]) << " " << m.filenames[k] << "\n";
    dir.write(name + "/VantorData.3D", sites.str());

    std::ostringstream pair;
    pair << slope(m.pair_dv(m.pair_r.front())) << "\n" << slope(m.pair_dv(m.pair_r.back())) << "\n"
         << m.pair_r.size() << "\n";
    for (double r : m.pair_r) pair << len(r) << " " << en(m.pair_v(r)) << "\n";
    dir.write(name + "/Atom/intrep.dat", pair.str());

    for (std::size_t k = 0; k < m.sites.size(); ++k) {
        const int site = static_cast<int>(k);
        const std::vector<double>& z = m.cut_z[k];
        std::ostringstream cut;
        cut << z.size() << "\n" << slope(m.cut_de(site, z.front())) << "\n" << slope(m.cut_de(site, z.back())) << "\n";
        for (double zz : z) cut << len(zz) << " " << en(m.cut_e(site, zz)) << "\n";
        dir.write(name + "/Atom/" + m.filenames[k], cut.str());
    }
    return (dir.path() / name).string();
}

}  // namespace vantor_test
