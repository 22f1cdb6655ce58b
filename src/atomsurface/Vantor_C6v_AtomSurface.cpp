#include "atomsurface/Vantor_C6v_AtomSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "vantor/Vantor_Error.h"


namespace vantor {

namespace c6v {

// All i come first, then all j, so atom k is (ivec[k], ivec[numatoms + k]). The patch is symmetric
// under (i, j) -> (1 - i, 1 - j), which centers it on the middle of the cell at the origin, where
// the folded points lie.
const int ivec[2 * numatoms] = {
    // i
    0, 1, 2, 3, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, -2, -1, 0, 1,
    // j
    -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3};

// Rows are basis functions, columns sites. Row 0 sums to 36, the number passed to fourier_weights,
// and the others to 0 (the last up to its rounded decimals), so equal values at all seven sites
// leave only the constant function.
constexpr std::array<std::array<double, numsites>, numsites> tour = {{
    {1, 3, 2, 6, 12, 6, 6},
    {2, -2, -2, 2, -8, 8, 0},
    {2, -2, 4, -4, 4, 2, -6},
    {2, 6, -2, -6, 0, 0, 0},
    {2, -2, -2, 2, 4, -4, 0},
    {1, -1, 2, -2, -4, -2, 6},
    {0.666666666666667, 2, 1.333333333333, 4, -4, -2, -2},
}};

// The Fourier sums read this as fouri3d[k][m], site first and basis function second.
constexpr std::array<std::array<double, numsites>, numsites> fouri3d = atomsurface::fourier_weights(tour, 36);

namespace {

// The seven basis functions of C6v, those of hexagonal_basis_term (the C3v
// functions) that are symmetric under the six-fold rotation.
VANTOR_HEXAGONAL_BASIS_FORMS(0, 1, 3, 4, 6, 8, 9)

// Fills the pair-sum constants of a record whose slab and pairpotential are complete.
void prepare_murii(const Vantor_atomsurface_pes& pes, atomsurface::Accelerators& acc)
{
    atomsurface::prepare_pair_cutoff(pes, acc);
    const double a = pes.slab.latticeconstant;
    acc.pairatomx.assign(numatoms, 0.0);
    acc.pairatomy.assign(numatoms, 0.0);
    acc.pairatomz.assign(numatoms, 0.0);
    for (int k = 0; k < numatoms; ++k) {
        const int i = ivec[k];
        const int j = ivec[numatoms + k];
        acc.pairatomx[static_cast<std::size_t>(k)] = i * a + (j * a) * 0.5;
        acc.pairatomy[static_cast<std::size_t>(k)] = 0.5 * (1.7320508075688772 * (j * a));
    }
    // The sum is evaluated at points folded into the cell at the origin.
    atomsurface::prepare_pair_bins(pes, acc, 0.0, 1.5 * a, 0.0, 0.8660254037844386 * a);
}

// The checks of the record that murii makes before its sum.
inline __attribute__((always_inline)) void murii_checks(const Vantor_atomsurface_pes& pes)
{
    atomsurface::require_pair_sum(pes, numatoms, "MURII");
}

}  // namespace

void murii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
           const Vantor_atomsurface_pes& pes)
{
    murii_checks(pes);
    atomsurface::PairAccumulator sum;
    atomsurface::accumulate_pair_terms<numatoms>(
        pes, numatoms, x, y, z, true, [](int, double dv2dr, double& gz) { gz += dv2dr; }, sum);
    sum.store(v, dvdx, dvdy, dvdz);
}

// The traits of C6v: its site list, its Fourier weights and basis, murii over the 30 atoms of the top layer.
using Surface = atomsurface::HexagonalSurface<Symmetry::c6v, required_sites, fouri3d, murii, prepare_murii,
                                              murii_checks, basis<double>, pair_basis, atii>;

}  // namespace c6v

VANTOR_HEXAGONAL_SURFACE_DEFINITIONS(c6v)

}  // namespace vantor
