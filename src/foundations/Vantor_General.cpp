/*
 * Empties the potential-energy structures, turns two atom positions into centre, bond length and
 * angles, and merges two ascending grids. The destroy functions nest: the molecule-surface one
 * calls the atom-surface and gas-phase ones, and the spline inside each cut is released before the
 * vector that holds the cuts. cambcord runs two inlined halves in order, length first and angles
 * second; cambcord_centre and bond_angles offer the same halves singly, so both routes do the same
 * arithmetic.
 */
#include "vantor/Vantor_General.h"

#include "vantor/Vantor_Error.h"

#include <cmath>

namespace vantor {

namespace {
template <class T>
void release(std::vector<T>& v)
{
    // clear() would keep the capacity; the swap hands the memory to a temporary that frees it at
    // the end of the statement.
    std::vector<T>().swap(v);
}

// Empties the header; the caller's units stay.
void clear_header(Pes_header& pes)
{
    // The name stays a field of datasetname_width blanks, not an empty string.
    pes.datasetname.assign(datasetname_width, ' ');
    pes.setupmark = 0.0;
    deallocate_slab_geometry(pes.slab);
    pes.symmetry = 0;
    pes.info = blank_info();
    pes.isallocated = 0;
    pes.folder.clear();
}
}  // namespace

void allocate_slab_geometry(Slab_geometry& slab)
{
    // Layers have one gap fewer than their number: 4 layers give 3 spacings of 0.0. One layer or
    // none gives an empty vector, yet isallocated is still set to 1.
    const int count = slab.numlayers > 1 ? slab.numlayers - 1 : 0;
    slab.layerspacing.assign(static_cast<std::size_t>(count), 0.0);
    slab.isallocated = 1;
}

// numlayers keeps its value, so a later allocate_slab_geometry makes the same number of gaps
// again.
void deallocate_slab_geometry(Slab_geometry& slab)
{
    release(slab.layerspacing);
    slab.isallocated = 0;
}

void deallocate_pescut3d(Pescut3d& cut)
{
    if (cut.zspline.isallocated) deallocate_spline1d(cut.zspline);
}

void deallocate_pescut6d(Pescut6d& cut)
{
    if (cut.rzspline.isallocated) deallocate_spline2d(cut.rzspline);
}

void destroy_vantor_gasphase_pes(Vantor_gasphase_2d& gasphase)
{
    if (gasphase.extrapolation.isallocated) deallocate_spline1d(gasphase.extrapolation);
    if (gasphase.molecule.isallocated) deallocate_spline1d(gasphase.molecule);
    gasphase.zswitchmin = 0.0;
    gasphase.zswitchmax = 0.0;
}

void destroy_vantor_atomsurface_pes(Vantor_atomsurface_pes& pes)
{
    clear_header(pes);
    if (pes.pairpotential.isallocated) deallocate_spline1d(pes.pairpotential);
    // The splines go first, while the cuts that hold them still exist.
    for (Pescut3d& cut : pes.cuts) deallocate_pescut3d(cut);
    release(pes.cuts);
    if (pes.interp3d.isallocated) deallocate_spline3dperiodic(pes.interp3d);
    pes.displacement = {0.0, 0.0};
    pes.accelerators.reset();
}

void destroy_vantor_moleculesurface_pes(Vantor_moleculesurface_pes& pes)
{
    clear_header(pes);
    pes.massfraction = 0.0;
    destroy_vantor_atomsurface_pes(pes.atomsurface);
    destroy_vantor_gasphase_pes(pes.gasphase);
    for (Pescut6d& cut : pes.cuts) deallocate_pescut6d(cut);
    release(pes.cuts);
    pes.accelerators.reset();
    pes.rmin = pes.rmax = pes.zmin = pes.zextrapolmax = 0.0;
    pes.issmooth = 0;
}

namespace {

// The parts of cambcord, inlined into it and into each of its halves.
inline __attribute__((always_inline)) void centre_and_length(double xa, double ya, double za, double xb, double yb,
                                                             double zb, double& x, double& y, double& z, double& r,
                                                             const Vantor_moleculesurface_pes& pes)
{
    const double dx = xb - xa;
    const double dy = yb - ya;
    const double dz = zb - za;
    r = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The angles divide by r, and atoms at the same point have no bond direction.
    if (r == 0.0) fail("ERROR, r=0");
    const double m = pes.massfraction;
    // m is the weight of atom b: with m = 0.25, za = 2 and zb = 4 the centre lies at z = 2.5.
    x = xa * (1.0 - m) + xb * m;
    y = ya * (1.0 - m) + yb * m;
    z = za * (1.0 - m) + zb * m;
}

inline __attribute__((always_inline)) void angles_of_bond(double dx, double dy, double dz, double r, double& theta,
                                                          double& phi)
{
    const double c = dz / r;
    // Rounding can push the cosine just past either end of [-1, 1].
    if (c > 1.0)
        theta = 0.0;
    else if (c < -1.0)
        theta = 3.141592653589793;
    else
        theta = std::acos(c);
    // A bond along z has no azimuth, and atan2 of signed zeros can give pi as well as 0, so phi is
    // fixed at 0.
    if (dx == 0.0 && dy == 0.0)
        phi = 0.0;
    else
        phi = std::atan2(dy, dx);
}

}  // namespace

void cambcord(double xa, double ya, double za, double xb, double yb, double zb, double& x, double& y, double& z,
              double& r, double& theta, double& phi, const Vantor_moleculesurface_pes& pes)
{
    centre_and_length(xa, ya, za, xb, yb, zb, x, y, z, r, pes);
    angles_of_bond(xb - xa, yb - ya, zb - za, r, theta, phi);
}

void cambcord_centre(double xa, double ya, double za, double xb, double yb, double zb, double& x, double& y,
                     double& z, double& r, const Vantor_moleculesurface_pes& pes)
{
    centre_and_length(xa, ya, za, xb, yb, zb, x, y, z, r, pes);
}

// r must be the non-zero length of (dx, dy, dz), as cambcord_centre returns it; it is not tested
// here.
void bond_angles(double dx, double dy, double dz, double r, double& theta, double& phi)
{
    angles_of_bond(dx, dy, dz, r, theta, phi);
}

// Merges other into grid, both ascending, and keeps shared values once: {1, 2, 4} with {1, 3, 4}
// becomes {1, 2, 3, 4} and n becomes 4.
void checkr(double* grid, int& n, int capacity, const double* other, int m)
{
    // The counts are tested first, so no element of an empty grid is read. The end values must be
    // exactly equal.
    if (n < 1 || m < 1 || grid[0] != other[0] || grid[n - 1] != other[m - 1]) fail("Error in data");
    if (m <= 1) {
        n = 1;
        return;
    }
    std::vector<double> merged;
    merged.reserve(static_cast<std::size_t>(n + m));
    merged.push_back(grid[0]);
    int i = 1;  // position in grid (0-based)
    for (int k = 1; k < m; ++k) {
        const double w = other[k];
        while (i < n) {
            if (grid[i] == w) {
                merged.push_back(w);
                ++i;
                break;
            }
            // i stays where it is, because this grid value must still be compared with the next w.
            if (grid[i] > w) {
                merged.push_back(w);
                break;
            }
            merged.push_back(grid[i]);
            ++i;
        }
    }
    // Tested before anything is copied back, so a refusal leaves grid and n unchanged.
    const int limit = capacity < 1000 ? capacity : 1000;
    if (static_cast<int>(merged.size()) > limit)
        fail("Error in data: the merged grid of " + std::to_string(merged.size()) + " values exceeds its room of " +
             std::to_string(limit));
    for (std::size_t k = 0; k < merged.size(); ++k) grid[k] = merged[k];
    n = static_cast<int>(merged.size());
}

}  // namespace vantor
