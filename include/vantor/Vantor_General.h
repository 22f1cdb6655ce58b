// Module vantor_general: the records that hold one set-up PES and their release,
// and the molecular coordinates (cambcord, checkr).
//
// Records own every array inside them (std::vector, 0-based: element k-1 holds
// the k-th entry of the physical description).  Records are never copied: copy
// construction is deleted, moving is allowed (setup builds a record aside and
// moves it into place only when it is complete, so nothing half set up survives).
// Everything inside a record is in internal units (bohr, hartree, radians).
#pragma once

#include "vantor/Vantor_UnitConversion.h"
#include "vantor/Vantor_Spline.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantor {

// The surface symmetries.  The value of each is its code in the record field
// `symmetry` (0 there: the record is not set up).
enum class Symmetry : int { c3v = 3, c4v = 4, c6v = 6 };

// What each symmetry is, in one place: its code, the name a dataset descriptor
// gives it, and its lattice (hexagonal: lattice vectors (a, 0), (a/2, a sqrt3/2),
// 60 degrees apart; square: (a, 0), (0, a), 90 degrees apart), as a flag, an
// angle and the two vectors.  The readers, the
// dispatch (wrapper/Vantor_Symmetries.h), the bindings and the Python layer read
// this table.
struct SymmetryFacts {
    Symmetry symmetry;
    const char* name;
    bool hexagonal;
    double skewingangle;  // degrees between the two lattice vectors
    // The two lattice vectors a1, a2 in units of the lattice constant: a1 =
    // (1, 0), a2 = (cos, sin) of the skewing angle, as the doubles the cell and
    // the site positions are computed with.  New code reads these rather than
    // the hexagonal flag, which the stored records keep.
    double lattice[2][2];
};
inline constexpr double hexagonal_lattice_y = 0.8660254037844386;  // sin 60 degrees, sqrt(3)/2
inline constexpr SymmetryFacts symmetry_table[] = {
    {Symmetry::c3v, "C3v", true, 60.0, {{1.0, 0.0}, {0.5, hexagonal_lattice_y}}},
    {Symmetry::c4v, "C4v", false, 90.0, {{1.0, 0.0}, {0.0, 1.0}}},
    {Symmetry::c6v, "C6v", true, 60.0, {{1.0, 0.0}, {0.5, hexagonal_lattice_y}}},
};

// Component d (0: X, 1: Y) of u a1 + v a2, in units of the lattice constant,
// for the lattice vectors of a row.  A zero component adds no term, so the
// square and hexagonal cells give the very doubles u, v, u + 0.5 v and
// 0.8660254037844386 v.
constexpr double lattice_component(const SymmetryFacts& facts, int d, double u, double v) noexcept
{
    const double p = facts.lattice[0][d], q = facts.lattice[1][d];
    if (q == 0.0) return u * p;
    if (p == 0.0) return v * q;
    return u * p + v * q;
}
// Every a1 is (1, 0): the readers and the folding take X along a1.
constexpr bool first_lattice_vectors_along_x() noexcept
{
    for (const SymmetryFacts& row : symmetry_table)
        if (!(row.lattice[0][0] == 1.0 && row.lattice[0][1] == 0.0)) return false;
    return true;
}
static_assert(first_lattice_vectors_along_x(), "a1 = (1, 0) in every row of symmetry_table");

// The row of a symmetry code, nullptr for a code that names none.
constexpr const SymmetryFacts* find_symmetry(int code) noexcept
{
    for (const SymmetryFacts& row : symmetry_table)
        if (static_cast<int>(row.symmetry) == code) return &row;
    return nullptr;
}
constexpr const SymmetryFacts& symmetry_facts(Symmetry symmetry) noexcept
{
    return *find_symmetry(static_cast<int>(symmetry));
}
constexpr const char* symmetry_name(Symmetry symmetry) noexcept { return symmetry_facts(symmetry).name; }

inline constexpr std::size_t datasetname_width = 50;
inline constexpr std::size_t info_width = 255;
inline constexpr std::size_t filename_width = 50;

struct Slab_geometry {
    double latticeconstant = 0.0;
    int numlayers = 0;
    int isallocated = 0;
    std::vector<double> layerspacing;  // numlayers-1 spacings; [0] lies between layers 1 and 2
};

// One cut of the atom-surface PES: the remainder E(Z) - pairsum above one site.
struct Pescut3d {
    double sitex = 0.0;  // X of the site in units of the lattice constant
    double sitey = 0.0;  // Y of the site in units of the lattice constant
    Spline1d zspline;
    std::string filename = std::string(filename_width, ' ');
};

// One (r, Z) cut of the molecule-surface PES at one site and bond orientation.
struct Pescut6d {
    double sitex = 0.0;  // coordinates along the two lattice vectors, units of a
    double sitey = 0.0;
    double theta = 0.0;  // degrees
    double phi = 0.0;    // degrees
    Spline2d rzspline;   // x: bond lengths r, y: heights Z
    std::string filename = std::string(filename_width, ' ');
};

struct Vantor_gasphase_2d {
    Spline1d extrapolation;  // far-field energy along Z
    Spline1d molecule;       // isolated-molecule energy along r
    double zswitchmin = 0.0;
    double zswitchmax = 0.0;
};

// Lines of the descriptor "VantorData" that hold each part of the header (0: not
// read), so that a refusal of the slab geometry by a symmetry module names the line.
struct DescriptorLines {
    int symmetry = 0, units = 0, latticeconstant = 0, numlayers = 0, layerspacing = 0, displacement = 0;
};

// Moves v onto lo or hi when it lies beyond that end of [lo, hi] by no more than
// tolerance * (hi - lo); true when v then lies in [lo, hi] (false for NaN).
inline bool snap_to_range(double& v, double lo, double hi, double tolerance)
{
    if (v >= lo && v <= hi) return true;
    const double slack = tolerance * (hi - lo);
    if (v < lo && v >= lo - slack) {
        v = lo;
        return true;
    }
    if (v > hi && v <= hi + slack) {
        v = hi;
        return true;
    }
    return false;
}

using InfoLines = std::array<std::string, 3>;
inline InfoLines blank_info()
{
    return {std::string(info_width, ' '), std::string(info_width, ' '), std::string(info_width, ' ')};
}

// How an evaluation computes its sines, cosines and bond angles.  libm, the
// mode of every setup: the C library's sin, cos, acos and atan2 of the core
// operations' own arguments, which keeps their results bit for bit.  fast:
// the inline sine/cosine of the evaluation kernels on phases of coordinates
// reduced to the cell, and the bond's angles as ratios of its components
// (each within about one unit in the last place); the mode of the PES
// objects, the C interface and the trajectory engine (set_object_evaluation,
// wrapper/Vantor_Batch.h).
enum class TrigMode : int { libm = 0, fast = 1 };

// The header both PES records share: what the descriptor of the dataset folder
// gives (name, slab, units, symmetry, info lines, folder).  Records are moved,
// never copied.
struct Pes_header {
    Pes_header() = default;
    Pes_header(const Pes_header&) = delete;
    Pes_header& operator=(const Pes_header&) = delete;
    Pes_header(Pes_header&&) = default;
    Pes_header& operator=(Pes_header&&) = default;

    // True once a setup has completed (symmetry holds a symmetry code), false for
    // a record never set up or destroyed.
    bool is_set_up() const noexcept { return find_symmetry(symmetry) != nullptr; }

    std::string datasetname = std::string(datasetname_width, ' ');
    double setupmark = 0.0;
    Slab_geometry slab;
    int symmetry = 0;
    Units units;
    int isallocated = 0;
    InfoLines info = blank_info();
    TrigMode trig = TrigMode::libm;
    // The full folder name (leading and trailing blanks removed) from which the
    // data files are read; datasetname keeps only its first 50 characters.
    std::string folder;
};

// The tables that setup derives from a record's data to make its evaluation
// fast (bins, packs, vector lanes): private to the library, owned by the
// record, built by setup and only read afterwards, so that they may change
// without changing these records.  Destroying or moving a record takes them along.
namespace atomsurface {
struct Accelerators;
}
namespace moleculesurface {
struct Accelerators;
}
struct AtomSurfaceAcceleratorsRelease {
    void operator()(const atomsurface::Accelerators* tables) const noexcept;
};
struct MoleculeSurfaceAcceleratorsRelease {
    void operator()(const moleculesurface::Accelerators* tables) const noexcept;
};

struct Vantor_atomsurface_pes : Pes_header {
    // atom-surface components
    Spline1d pairpotential;
    int numcuts = 0;
    std::vector<Pescut3d> cuts;
    Spline3dperiodic interp3d;  // C4v only
    std::array<double, 2> displacement{0.0, 0.0};
    DescriptorLines descriptorlines;
    // The evaluation's tables (none before setup and after destroy).
    std::unique_ptr<const atomsurface::Accelerators, AtomSurfaceAcceleratorsRelease> accelerators;
    // A height beyond the first or last knot of the Z data by at most
    // edgetolerance times their span counts as on that knot (snap_to_range).  0,
    // the value of every setup, keeps the strict ranges of the core operations;
    // set_edge_tolerance (wrapper/Vantor_Batch.h) sets it for the PES objects.
    double edgetolerance = 0.0;
};

struct Vantor_moleculesurface_pes : Pes_header {
    // molecule components
    double massfraction = 0.0;
    Vantor_atomsurface_pes atomsurface;
    Vantor_gasphase_2d gasphase;
    int numcuts = 0;
    std::vector<Pescut6d> cuts;
    int issmooth = 0;
    double rmin = 0.0, rmax = 0.0, zmin = 0.0, zextrapolmax = 0.0;
    // As in the atom-surface record, for the bond lengths and heights of every
    // cut grid and the bond lengths of the isolated-molecule table (the atoms'
    // heights follow atomsurface.edgetolerance).
    double edgetolerance = 0.0;
    // The evaluation's tables (none before setup and after destroy).
    std::unique_ptr<const moleculesurface::Accelerators, MoleculeSurfaceAcceleratorsRelease> accelerators;
};

void allocate_slab_geometry(Slab_geometry& slab);
void deallocate_slab_geometry(Slab_geometry& slab);
void deallocate_pescut3d(Pescut3d& cut);
void deallocate_pescut6d(Pescut6d& cut);
void destroy_vantor_gasphase_pes(Vantor_gasphase_2d& gasphase);
// Destroying an empty record does nothing (it is never an error).
void destroy_vantor_atomsurface_pes(Vantor_atomsurface_pes& pes);
void destroy_vantor_moleculesurface_pes(Vantor_moleculesurface_pes& pes);

// Molecular coordinates of two atoms A and B (internal units).  theta is the
// angle of the bond A->B from the surface normal, phi its azimuth from X.
void cambcord(double xa, double ya, double za, double xb, double yb, double zb, double& x, double& y, double& z,
              double& r, double& theta, double& phi, const Vantor_moleculesurface_pes& pes);
// cambcord in two parts: the centre of mass and the bond length (throwing for
// r = 0), and the angles of the bond (dx, dy, dz) = B - A of length r.
void cambcord_centre(double xa, double ya, double za, double xb, double yb, double zb, double& x, double& y,
                     double& z, double& r, const Vantor_moleculesurface_pes& pes);
void bond_angles(double dx, double dy, double dz, double r, double& theta, double& phi);

// Merges the ascending grid other[0..m-1] into grid[0..n-1]; grid has room for
// capacity values.  Throws when the first or last values differ ("Error in data")
// or when the merged grid would not fit.
void checkr(double* grid, int& n, int capacity, const double* other, int m);

}  // namespace vantor
