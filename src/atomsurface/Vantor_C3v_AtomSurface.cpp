#include "atomsurface/Vantor_C3v_AtomSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"


namespace vantor {

namespace c3v {

constexpr std::array<std::array<double, numsites>, numsites> tour = {{
    {3, 9, 3, 9, 18, 18, 18, 9, 18, 3},
    {6, -6, -3, 3, -12, 24, 0, 3, -12, -3},
    {0, 0, -5.196152422706632, -5.196152422706632, -20.784609690826528, 0, 0, 5.196152422706632,
     20.784609690826528, 5.196152422706632},
    {6, -6, 6, -6, 6, 6, -18, -6, 6, 6},
    {6, 18, -3, -9, 0, 0, 0, -9, 0, -3},
    {0, 0, 5.196152422706632, -15.588457268119896, 0, 0, 0, 15.588457268119896, 0, -5.196152422706632},
    {6, -6, -3, 3, 6, -12, 0, 3, 6, -3},
    {0, 0, -5.196152422706632, -5.196152422706632, 10.392304845413264, 0, 0, 5.196152422706632,
     -10.392304845413264, 5.196152422706632},
    {3, -3, 3, -3, -6, -6, 18, -3, -6, 3},
    {2, 6, 2, 6, -6, -6, -6, 6, -6, 2},
}};

constexpr std::array<std::array<double, numsites>, numsites> fouri3d = atomsurface::fourier_weights(tour, 108);

namespace {

// Layers of the pair sum and the lattice cells on each side of the origin cell.
constexpr int murii_layers = pair_layers;
constexpr int murii_cells = 8;                         // i and j run over -3..4
constexpr int murii_rows = murii_cells * murii_layers;  // rows of fixed (j, layer)
constexpr int murii_atoms = murii_cells * murii_rows;

// The ten basis functions of C3v, all of hexagonal_basis_term: their values
// f[m] and derivatives d1[m], d2[m] with respect to theta1 and theta2.
VANTOR_HEXAGONAL_BASIS_FORMS(0, 1, 2, 3, 4, 5, 6, 7, 8, 9)

// Fills the pair-sum constants of a record whose slab and pairpotential are complete.
void prepare_murii(const Vantor_atomsurface_pes& pes, atomsurface::Accelerators& acc)
{
    atomsurface::prepare_pair_cutoff(pes, acc);
    acc.pairatomx.clear();
    acc.pairatomy.clear();
    acc.pairatomz.clear();
    // The sum runs at every knot of every cut: the conditions it refuses are
    // refused here, at the line of the descriptor that holds them.
    const std::string descriptor = pes.folder + "/VantorData";
    if (pes.slab.numlayers < pair_layers || pes.slab.layerspacing.size() < std::size_t{pair_layers - 1})
        input_error(descriptor, pes.descriptorlines.numlayers, "ERROR in MURII not enough layers in slab");
    if (!(pes.displacement[0] == 0.0))
        input_error(descriptor, pes.descriptorlines.displacement,
                    "Module MURII in C3v Atom Potential not designed for use with displacements");
    const double a = pes.slab.latticeconstant;
    const double c = 0.5000000000000001;  // cos 60 degrees in double precision
    const double s = 0.8660254037844386;  // sin 60 degrees
    const double third = 0.3333333333333333;
    const double d1 = pes.slab.layerspacing[0];
    const double d2 = pes.slab.layerspacing[1];
    const double d3 = pes.slab.layerspacing[2];
    const double depth[murii_layers] = {0.0, 0.0 - d1, 0.0 - d1 - d2, 0.0 - d1 - d2 - d3};
    const double shift[murii_layers] = {0.0, third, 2 * third, 0.0};
    acc.pairatomx.reserve(murii_atoms);
    acc.pairatomy.reserve(murii_atoms);
    acc.pairatomz.reserve(murii_atoms);
    for (int i = -3; i <= 4; ++i)
        for (int j = -3; j <= 4; ++j)
            for (int layer = 0; layer < murii_layers; ++layer) {
                const double t = shift[layer];
                acc.pairatomx.push_back((i + t) * a + c * ((j + t) * a));
                acc.pairatomy.push_back(s * ((j + t) * a));
                acc.pairatomz.push_back(depth[layer]);
            }
    // The sum is evaluated at points folded into the cell at the origin.
    atomsurface::prepare_pair_bins(pes, acc, 0.0, 1.5 * a, 0.0, 0.8660254037844386 * a);
}

// The checks of the record that murii makes before its sum.
inline __attribute__((always_inline)) void murii_checks(const Vantor_atomsurface_pes& pes)
{
    if (pes.slab.numlayers < pair_layers) fail("ERROR in MURII not enough layers in slab");
    if (!(pes.displacement[0] == 0.0))
        fail("Module MURII in C3v Atom Potential not designed for use with displacements");
    atomsurface::require_pair_sum(pes, murii_atoms, "MURII");
}

}  // namespace

void murii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
           const Vantor_atomsurface_pes& pes)
{
    murii_checks(pes);
    atomsurface::PairAccumulator sum;
    const auto coincident = [](int k, double dv2dr, double& gz) {
        // Only an atom of the top layer may sit exactly at the point.
        if (k % murii_layers != 0) fail("ERROR in MURII -- r smaller then 0");
        gz += dv2dr;
    };
    // The table holds atom (i, j, layer) at k = ((i+3)*8 + (j+3))*4 + layer - 1.
    // Within a row of fixed (j, layer) all atoms share Y and Z, and a squared
    // distance dx*dx + dy*dy + dz*dz is never below dy*dy + dz*dz (rounding is
    // monotonic), so a row whose dy*dy + dz*dz exceeds the cut-off holds no atom
    // in range.  The rows in range are then visited for i = -3..4 in their
    // order, which keeps the order of the terms of the sum.
    const atomsurface::Accelerators& acc = atomsurface::accelerators(pes);
    const double* ax = acc.pairatomx.data();
    const double* ay = acc.pairatomy.data();
    const double* az = acc.pairatomz.data();
    const double cutoff = acc.pairr2max;
    const int* list = nullptr;
    int listed = 0, bin = -1;
    if (atomsurface::pair_candidates(pes, x, y, z, list, listed, bin)) {
        // A point inside the binned box: its bin lists every atom that can be
        // in range, in table order.
        atomsurface::accumulate_binned_pair_terms<murii_atoms>(pes, bin, list, listed, x, y, z, true, coincident,
                                                               sum);
        sum.store(v, dvdx, dvdy, dvdz);
        return;
    }
    atomsurface::InRange<murii_rows> rows;
    for (int r = 0; r < murii_rows; ++r) {
        const double dy = y - ay[r];
        const double dz = z - az[r];
        rows.consider(r, dy * dy + dz * dz, cutoff);
    }
    atomsurface::InRange<murii_atoms> near;
    for (int i = 0; i < murii_cells; ++i)
        for (int q = 0; q < rows.count; ++q)
            near.consider_atom(i * murii_rows + rows.atom[q], ax, ay, az, x, y, z, cutoff);
    atomsurface::add_pair_terms_in_range(pes, acc, near, x, y, z, true, coincident, sum);
    sum.store(v, dvdx, dvdy, dvdz);
}

// The traits of C3v: its site list, its Fourier weights and basis, murii over the 256 atoms of four layers.
using Surface = atomsurface::HexagonalSurface<Symmetry::c3v, required_sites, fouri3d, murii, prepare_murii,
                                              murii_checks, basis<double>, pair_basis, atii>;

}  // namespace c3v

VANTOR_HEXAGONAL_SURFACE_DEFINITIONS(c3v)

}  // namespace vantor
