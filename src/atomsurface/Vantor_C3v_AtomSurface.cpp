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

// Basis function values f[m] and their derivatives with respect to theta1 (d1)
// and theta2 (d2), m = 0..9.
// T is double, or a pair (simd::v2) of two points' numbers.
template <class T>
VANTOR_INLINE void basis_terms(const atomsurface::HexPhasesOf<T>& ph, T f[numsites], T d1[numsites], T d2[numsites])
{
    using namespace atomsurface;
    const T* c = ph.c;
    const T* s = ph.s;
    f[0] = T{} + 1.0;
    d1[0] = T{};
    d2[0] = T{};
    f[1] = c[p10] + c[p01] + c[p11];
    d1[1] = -s[p10] - s[p11];
    d2[1] = -s[p01] - s[p11];
    f[2] = -s[p10] - s[p01] + s[p11];
    d1[2] = -c[p10] + c[p11];
    d2[2] = -c[p01] + c[p11];
    f[3] = c[p1m1] + c[p21] + c[p12];
    d1[3] = -s[p1m1] - 2 * s[p21] - s[p12];
    d2[3] = s[p1m1] - s[p21] - 2 * s[p12];
    f[4] = c[p20] + c[p02] + c[p22];
    d1[4] = -2 * s[p20] - 2 * s[p22];
    d2[4] = -2 * s[p02] - 2 * s[p22];
    f[5] = -s[p20] - s[p02] + s[p22];
    d1[5] = -2 * c[p20] + 2 * c[p22];
    d2[5] = -2 * c[p02] + 2 * c[p22];
    f[6] = c[p31] + c[p13] + c[p23] + c[p32] + c[pm12] + c[p2m1];
    d1[6] = -3 * s[p31] - s[p13] - 2 * s[p23] - 3 * s[p32] + s[pm12] - 2 * s[p2m1];
    d2[6] = -s[p31] - 3 * s[p13] - 3 * s[p23] - 2 * s[p32] - 2 * s[pm12] + s[p2m1];
    f[7] = -s[p31] - s[p13] + s[p23] + s[p32] - s[pm12] - s[p2m1];
    d1[7] = -3 * c[p31] - c[p13] + 2 * c[p23] + 3 * c[p32] + c[pm12] - 2 * c[p2m1];
    d2[7] = -c[p31] - 3 * c[p13] + 3 * c[p23] + 2 * c[p32] - 2 * c[pm12] + c[p2m1];
    f[8] = c[p30] + c[p03] + c[p33];
    d1[8] = -3 * s[p30] - 3 * s[p33];
    d2[8] = -3 * s[p03] - 3 * s[p33];
    f[9] = c[p42] + c[p24] + c[p2m2];
    d1[9] = -4 * s[p42] - 2 * s[p24] - 2 * s[p2m2];
    d2[9] = -2 * s[p42] - 4 * s[p24] + 2 * s[p2m2];
}

VANTOR_HEXAGONAL_BASIS_FORMS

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
    if (!atomsurface::pair_sum_prepared(pes, murii_atoms))
        atomsurface::fail_unprepared("MURII");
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
        for (int q = 0; q < rows.count; ++q) {
            const int k = i * murii_rows + rows.atom[q];
            const double dx = x - ax[k];
            const double dy = y - ay[k];
            const double dz = z - az[k];
            near.consider(k, dx * dx + dy * dy + dz * dz, cutoff);
        }
    for (int q = 0; q < near.count; ++q)
        atomsurface::add_pair_term(pes, acc, near.atom[q], x, y, z, near.r2[q], true, coincident, sum);
    sum.store(v, dvdx, dvdy, dvdz);
}

namespace {

// The traits of C3v: its site list, its Fourier weights and basis, murii over the 256 atoms of four layers.
using Surface = atomsurface::HexagonalSurface<Symmetry::c3v, required_sites, fouri3d, murii, prepare_murii,
                                              murii_checks, basis<double>, pair_basis, atii>;

}  // namespace

}  // namespace c3v

void c3v::atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
               const Vantor_atomsurface_pes& pes)
{
    atomsurface::hexagonal_surface_atii<c3v::Surface>(x, y, z, v, dvdx, dvdy, dvdz, pes);
}

void c3v::atii_pair(const double a[3], const double b[3], double va[4], double vb[4],
                    const Vantor_atomsurface_pes& pes)
{
    atomsurface::hexagonal_surface_atii_pair<c3v::Surface>(a, b, va, vb, pes);
}

void initialize_vantor_c3v_atomsurface_pes(Vantor_atomsurface_pes& pes)
{
    atomsurface::initialize_surface<c3v::Surface>(pes);
}

void calculate_vantor_c3v_atomsurface_pes_array(const Vantor_atomsurface_pes& pes, const double r[3], double& v,
                                                 double f[3], const Units& units)
{
    atomsurface::calculate_array<c3v::Surface>(pes, r, v, f, units);
}

void calculate_vantor_c3v_atomsurface_pes_bohr(const Vantor_atomsurface_pes& pes, const double b[3],
                                                const UnitFactors& u, double& v, double f[3])
{
    atomsurface::calculate_bohr<c3v::Surface>(pes, b, u, v, f);
}

void calculate_vantor_c3v_atomsurface_pes_scalar(const Vantor_atomsurface_pes& pes, double x, double y, double z,
                                                  double& v, double& dvdx, double& dvdy, double& dvdz,
                                                  const Units& units)
{
    atomsurface::calculate_scalar<c3v::Surface>(pes, x, y, z, v, dvdx, dvdy, dvdz, units);
}

}  // namespace vantor
