// The tables that the atom-surface reader derives from a record's pair potential,
// slab and cuts so that the evaluation is fast: the surface atoms of the pair
// sum, the interval tables of its spline (scalar and vector), its candidate bins
// and lanes, and the shared knots and pack of the cuts.  Private to the core:
// the record owns them through Vantor_atomsurface_pes::accelerators, setup fills
// them, and afterwards they are only read (by any number of threads at once).
#pragma once

#include "spline/Vantor_SplinePacks.h"
#include "vantor/Vantor_General.h"

#include <array>
#include <utility>
#include <vector>

namespace vantor::atomsurface {

// A bin of the squared distance of the vector pair sum (pairsquarebins): a lower
// bound of the interval of its points and the two knots after it, in the 32
// bytes that the kernel reads of four bins at once.
struct PairSquareBin {
    double knot1 = 0.0, knot2 = 0.0;
    long long start = 0, unused = 0;
};

struct Accelerators {
    // Constants of the repulsive pair sum, prepared by the symmetry module's
    // reader once the slab and the pair potential are known: the positions of
    // the surface atoms of the sum (bohr, in summation order) and the largest
    // squared distance whose square root does not exceed the last knot of
    // pairpotential (so that r2 > pairr2max is exactly R > Rmax).
    std::vector<double> pairatomx, pairatomy, pairatomz;
    int pairatoms = 0;  // their number (set with the bins), for the sums' checks of the record
    double pairr2max = 0.0;
    // The interval lookup of pairpotential's knots (filled with pairr2max).
    SplintLookup pairlookup;
    // The same knots for the vector pair sum (atomsurface/Vantor_PairLanes.cpp),
    // filled with pairlookup.  Interval k of pairpotential is the row
    // pairintervalrows[8 k .. 8 k + 7]: x[k], 1/h, h/6, h*(h/6), y[k], y[k+1],
    // y2[k], y2[k+1] with h = x[k+1] - x[k], as splint_in_interval computes them.
    // Bin b of the squared distance r2, (r2 - pairsquareorigin) * pairsquarescale,
    // is pairsquarebins[b]: a lower bound of splint's interval of sqrt(r2) and the
    // knots x[start + 1], x[start + 2] of its walk, so that the lookup starts
    // before the square root is taken (empty: knots that do not ascend, few
    // knots, or none above 0).
    std::vector<double> pairintervalrows;
    double pairsquareorigin = 0.0, pairsquarescale = 0.0;
    std::vector<PairSquareBin> pairsquarebins;
    // Cuts that share their Z knots share one interval search per evaluation:
    // cutgridowner[k] is the index of the first cut whose knots equal those of
    // cut k (-1 for knots that do not ascend), filled by the reader.
    std::vector<int> cutgridowner;
    // Every cut when all share the knots of the first (else empty): evaluated together.
    Spline1dPack cutpack;
    // Every cut side by side on knots of its own, when they do not all share the
    // knots of the first but all ascend (else empty): evaluated together too.
    Spline1dLanes cutlanes;
    // The number of cuts that cutpack or cutlanes evaluate together within
    // cut_room numbers (0: neither), filled with them.
    int packedcuts = 0;
    // Candidate atoms of the pair sum by bins of a box around the part of the
    // cell where the sum is evaluated: bin b lists, in summation order, the atoms
    // pairbinatoms[pairbinstart[b] .. pairbinstart[b+1]-1] that may lie within
    // range of a point in it (filled by the reader; empty: every atom is tested).
    std::array<double, 3> pairbinorigin{0.0, 0.0, 0.0};
    std::array<double, 3> pairbinwidth{0.0, 0.0, 0.0};
    std::array<int, 3> pairbincount{0, 0, 0};
    std::vector<int> pairbinstart, pairbinatoms;
    // The same candidates in groups of four lanes for the vector pair sum: group
    // g is pairbinlanes[12 g .. 12 g + 11], the X, then Y, then Z of four
    // consecutive list entries of its bin (lanes beyond the list lie at
    // infinity); bin b's groups are pairbingroupstart[b] .. pairbingroupstart[b+1]-1.
    std::vector<double> pairbinlanes;
    std::vector<int> pairbingroupstart;
};

// Gives the record the tables (empty by default) and returns them for setup to
// fill: the record reads them through its const pointer, only setup (and a test
// that rebuilds them) writes through this reference, before any evaluation.
inline Accelerators& install_accelerators(Vantor_atomsurface_pes& pes, Accelerators tables = {})
{
    return install_tables(pes.accelerators, std::move(tables));
}

// The tables of a set-up record (whose reader has installed them).
inline const Accelerators& accelerators(const Vantor_atomsurface_pes& pes) { return *pes.accelerators; }

// Whether the record holds the tables of a pair sum over count atoms and its
// pair potential (false for a record never set up, destroyed or moved from).
inline bool pair_sum_prepared(const Vantor_atomsurface_pes& pes, int count)
{
    const Accelerators* tables = pes.accelerators.get();
    return tables != nullptr && tables->pairatoms == count && pes.pairpotential.n >= 2;
}

}  // namespace vantor::atomsurface
