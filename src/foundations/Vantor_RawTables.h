// The data files of a dataset as written: every table in the units of its files,
// with nothing subtracted and no spline built (what an export writes out).
//
// While a RawTables lives on a thread, the setup's readers keep every value they
// read in it as well, so the tables come from the one reader of the format:
//
//   RawTables raw;                       // active on this thread
//   setup_vantor_moleculesurface_pes(folder, pes);
//   use(raw.files);
#pragma once

#include <string>
#include <vector>

namespace vantor {

struct Table1d {
    std::vector<double> x, y;
    double first_slope = 0.0, last_slope = 0.0;  // only the pair potential and the site cuts have slopes
};

struct SiteEntry {
    double x = 0.0, y = 0.0;  // Cartesian position in units of the lattice constant
    std::string filename;     // under Atom/, blanks trimmed
};

struct CutEntry {
    double u = 0.0, v = 0.0;          // site along the lattice vectors
    double theta = 0.0, phi = 0.0;    // degrees
    std::string filename;             // under Molecule/, blanks trimmed
};

struct Grid2d {
    bool present = false;  // false: the file does not exist (allowed after the required cuts)
    std::vector<double> r, z;
    std::vector<double> energy;  // energy[k + j * r.size()] at r[k], z[j]
};

struct DatasetFiles {
    std::string symmetry;  // the first word of the descriptor
    int length_unit = 0, energy_unit = 0;
    double lattice_constant = 0.0;
    int numlayers = 0;
    std::vector<double> layer_spacings;
    bool has_displacement = false;
    double displacement[2] = {0.0, 0.0};
    std::vector<std::string> info;  // lines of VantorData.info (at most three)

    std::vector<SiteEntry> sites;
    Table1d pair;
    std::vector<Table1d> atom_cuts;

    bool molecule = false;
    bool issmooth = false;
    std::vector<CutEntry> cuts;
    double zswitchmin = 0.0, zswitchmax = 0.0;
    Table1d far, isolated;
    std::vector<Grid2d> grids;
};

class RawTables {
public:
    RawTables() noexcept;  // becomes the active sink of this thread
    ~RawTables();
    RawTables(const RawTables&) = delete;
    RawTables& operator=(const RawTables&) = delete;

    // The sink of this thread, nullptr when the readers keep nothing.
    static RawTables* active() noexcept;

    DatasetFiles files;

private:
    RawTables* previous_;
};

}  // namespace vantor
