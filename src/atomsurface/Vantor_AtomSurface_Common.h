// Parts shared by the three atom-surface modules (C3v, C4v, C6v): the readers of
// the site list, the pair potential and the site cuts, the reduction of a
// coordinate into the surface cell, the kernel of the repulsive pair sums and
// the unit handling of the calculate operations.
#pragma once

#include "../foundations/Vantor_Error.h"
#include "../foundations/Vantor_General.h"

#include <cmath>
#include <string>
#include <vector>

namespace vantor::atomsurface {

// Form of the three pair sums: position (bohr), then V (hartree) and its gradient.
using PairSum = void (*)(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                         const Vantor_atomsurface_pes& pes);
// Fills pairatomx/y/z and pairr2max of a record whose slab and pairpotential are complete.
using PairSumPreparation = void (*)(Vantor_atomsurface_pes& pes);

// The end slopes of one cut after the pair sum's dV/dZ has been subtracted.
struct EndSlopes {
    double first = 0.0;
    double last = 0.0;
};

// Reads folder + "/VantorData.3D" into numcuts and cuts.  A site count other than
// required_sites (the symmetry's fixed list) is refused, naming the file.
void read_pes_info(Vantor_atomsurface_pes& pes, int required_sites, const std::string& symmetry_name);

// Reads folder + "/Atom/intrep.dat" into pairpotential, runs prepare, then reads
// every cut, subtracts pairsum at the site, and computes each cut's spline with
// clamped ends.  With shared_grid (C4v) every cut must have the knot count and
// the knots of the first cut.  Returns the corrected end slopes of every cut.
std::vector<EndSlopes> read_atomsurface_data(Vantor_atomsurface_pes& pes, PairSum pairsum,
                                             PairSumPreparation prepare, bool shared_grid);

// Reduces a coordinate into [0, a]: n = trunc(value/a) when value/a >= 0, else
// trunc(value/a - 1); returns value - n*a (a negative exact multiple of a gives a).
inline double reduce_to_cell(double value, double a)
{
    const double ratio = value / a;
    const double n = ratio >= 0.0 ? std::trunc(ratio) : std::trunc(ratio - 1.0);
    return value - n * a;
}

// The largest double r2 with sqrt(r2) <= rmax (correctly rounded square root),
// so that the test r2 > result is the same as sqrt(r2) > rmax for every r2,
// infinities and NaN included.
double largest_square_within(double rmax);

// Sets pairr2max from the last knot of pairpotential.
void prepare_pair_cutoff(Vantor_atomsurface_pes& pes);

// Refuses a record whose pair sum was not prepared for count atoms (a record
// that was never set up, or was destroyed).
[[noreturn]] void fail_unprepared(const char* routine);

// Adds the pair terms of the first count atoms of the record's table, in table
// order, to v and the gradient (which the caller has set to 0).  Atoms farther
// than the last pair-potential knot are skipped without evaluating the spline.
// With check_rmin an in-range atom closer than the first knot stops with
// "Error in MURII: R too small".  For an atom at distance 0, coincident(k, dv2dr,
// dvdz) decides the gradient contribution.
template <int MaxAtoms, class Coincident>
inline void accumulate_pair_terms(const Vantor_atomsurface_pes& pes, int count, double x, double y, double z,
                                  bool check_rmin, Coincident coincident, double& v, double& dvdx, double& dvdy,
                                  double& dvdz)
{
    const double* ax = pes.pairatomx.data();
    const double* ay = pes.pairatomy.data();
    const double* az = pes.pairatomz.data();
    const Spline1d& pp = pes.pairpotential;
    const double cutoff = pes.pairr2max;
    // Squared distances first (a loop the compiler vectorises), then the few
    // atoms within range in table order, so the sums keep their order.
    double r2[MaxAtoms];
    for (int k = 0; k < count; ++k) {
        const double dx = x - ax[k];
        const double dy = y - ay[k];
        const double dz = z - az[k];
        r2[k] = dx * dx + dy * dy + dz * dz;
    }
    const double rmin = pp.x[0];
    for (int k = 0; k < count; ++k) {
        if (r2[k] > cutoff) continue;
        const double r = std::sqrt(r2[k]);
        if (check_rmin && r < rmin) fail("Error in MURII: R too small");
        double v2, dv2;
        splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, r, v2, dv2);
        v += v2;
        if (r > 0.0) {
            dvdx += (x - ax[k]) * dv2 / r;
            dvdy += (y - ay[k]) * dv2 / r;
            dvdz += (z - az[k]) * dv2 / r;
        } else if (r <= 0.0) {
            coincident(k, dv2, dvdz);
        }
    }
}

// Unit handling of the calculate operations: the position from the caller's
// units to bohr, the energy and gradient back, with the very factors (and in
// the order) of convert_length_units_type, convert_energy_units_type and
// convert_force_units, so the results are bit-identical to those conversions.
template <class Evaluate>
inline void evaluate_in_caller_units(double x, double y, double z, double& v, double& dvdx, double& dvdy,
                                     double& dvdz, const Units& units, Evaluate evaluate)
{
    const Units& internal = internal_units_value;
    if (units.length == internal.length && units.energy == internal.energy) {
        evaluate(x, y, z, v, dvdx, dvdy, dvdz);
        return;
    }
    const double length_in = convert_length_units_type(1.0, units, internal);
    evaluate(x * length_in, y * length_in, z * length_in, v, dvdx, dvdy, dvdz);
    const double e = convert_energy_units_type(1.0, internal, units);
    const double l = convert_length_units_type(1.0, internal, units);
    v = v * e;
    dvdx = dvdx * e / l;
    dvdy = dvdy * e / l;
    dvdz = dvdz * e / l;
}

}  // namespace vantor::atomsurface

namespace vantor::atomsurface {

// Cosines and sines of the 21 phase combinations n1*theta1 + n2*theta2 that the
// hexagonal basis functions (C3v and C6v) and their derivatives need.
enum HexPhase : int {
    p10, p01, p11, p1m1, p21, p12, p20, p02, p22, p31, p13, p23, p32, pm12, p2m1, p30, p03, p33, p42, p24, p2m2,
    num_hex_phases
};
struct HexPhases {
    double c[num_hex_phases];
    double s[num_hex_phases];
};
void hex_phases(double t1, double t2, HexPhases& ph);

}  // namespace vantor::atomsurface
