// The data files of a dataset folder as written: every table in the units of
// the files, with nothing subtracted and no spline built (what an export of the
// dataset writes out).  read_dataset_files reads them through the one
// free-format reader and throws vantor::Error at the first problem, naming the
// file, the line and what was expected.  The setup's refusals of a dataset are
// found by check_vantor_dataset (vantor/Vantor_Wrapper.h), the setup itself in
// its collecting mode.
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

// Required site and cut counts of a symmetry name, from the symmetry registry (0 for an unknown name).
int required_atom_sites(const std::string& symmetry);
int required_molecule_cuts(const std::string& symmetry);

// Reads the descriptor, the info file and the atom-surface files of folder and,
// with molecule, the molecule-surface files.
DatasetFiles read_dataset_files(const std::string& folder, bool molecule);

}  // namespace vantor
