#include "atomsurface/Vantor_C6v_AtomSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "vantor/Vantor_Error.h"


namespace vantor {

namespace c6v {

const int ivec[2 * numatoms] = {
    // i
    0, 1, 2, 3, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, 3, -2, -1, 0, 1, 2, -2, -1, 0, 1,
    // j
    -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3};

constexpr std::array<std::array<double, numsites>, numsites> tour = {{
    {1, 3, 2, 6, 12, 6, 6},
    {2, -2, -2, 2, -8, 8, 0},
    {2, -2, 4, -4, 4, 2, -6},
    {2, 6, -2, -6, 0, 0, 0},
    {2, -2, -2, 2, 4, -4, 0},
    {1, -1, 2, -2, -4, -2, 6},
    {0.666666666666667, 2, 1.333333333333, 4, -4, -2, -2},
}};

constexpr std::array<std::array<double, numsites>, numsites> fouri3d = atomsurface::fourier_weights(tour, 36);

namespace {

// The seven six-fold symmetric basis functions (C3v functions 1, 2, 4, 5, 7, 9,
// 10) and their derivatives with respect to theta1 (d1) and theta2 (d2).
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
    f[2] = c[p1m1] + c[p21] + c[p12];
    d1[2] = -s[p1m1] - 2 * s[p21] - s[p12];
    d2[2] = s[p1m1] - s[p21] - 2 * s[p12];
    f[3] = c[p20] + c[p02] + c[p22];
    d1[3] = -2 * s[p20] - 2 * s[p22];
    d2[3] = -2 * s[p02] - 2 * s[p22];
    f[4] = c[p31] + c[p13] + c[p23] + c[p32] + c[pm12] + c[p2m1];
    d1[4] = -3 * s[p31] - s[p13] - 2 * s[p23] - 3 * s[p32] + s[pm12] - 2 * s[p2m1];
    d2[4] = -s[p31] - 3 * s[p13] - 3 * s[p23] - 2 * s[p32] - 2 * s[pm12] + s[p2m1];
    f[5] = c[p30] + c[p03] + c[p33];
    d1[5] = -3 * s[p30] - 3 * s[p33];
    d2[5] = -3 * s[p03] - 3 * s[p33];
    f[6] = c[p42] + c[p24] + c[p2m2];
    d1[6] = -4 * s[p42] - 2 * s[p24] - 2 * s[p2m2];
    d2[6] = -2 * s[p42] - 4 * s[p24] + 2 * s[p2m2];
}

VANTOR_HEXAGONAL_BASIS_FORMS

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
    if (!atomsurface::pair_sum_prepared(pes, numatoms))
        atomsurface::fail_unprepared("MURII");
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

namespace {

// The traits of C6v: its site list, its Fourier weights and basis, murii over the 30 atoms of the top layer.
using Surface = atomsurface::HexagonalSurface<Symmetry::c6v, required_sites, fouri3d, murii, prepare_murii,
                                              murii_checks, basis<double>, pair_basis, atii>;

}  // namespace

}  // namespace c6v

void c6v::atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
               const Vantor_atomsurface_pes& pes)
{
    atomsurface::hexagonal_surface_atii<c6v::Surface>(x, y, z, v, dvdx, dvdy, dvdz, pes);
}

void c6v::atii_pair(const double a[3], const double b[3], double va[4], double vb[4],
                    const Vantor_atomsurface_pes& pes)
{
    atomsurface::hexagonal_surface_atii_pair<c6v::Surface>(a, b, va, vb, pes);
}

void initialize_vantor_c6v_atomsurface_pes(Vantor_atomsurface_pes& pes)
{
    atomsurface::initialize_surface<c6v::Surface>(pes);
}

void calculate_vantor_c6v_atomsurface_pes_array(const Vantor_atomsurface_pes& pes, const double r[3], double& v,
                                                 double f[3], const Units& units)
{
    atomsurface::calculate_array<c6v::Surface>(pes, r, v, f, units);
}

void calculate_vantor_c6v_atomsurface_pes_bohr(const Vantor_atomsurface_pes& pes, const double b[3],
                                                const UnitFactors& u, double& v, double f[3])
{
    atomsurface::calculate_bohr<c6v::Surface>(pes, b, u, v, f);
}

void calculate_vantor_c6v_atomsurface_pes_scalar(const Vantor_atomsurface_pes& pes, double x, double y, double z,
                                                  double& v, double& dvdx, double& dvdy, double& dvdz,
                                                  const Units& units)
{
    atomsurface::calculate_scalar<c6v::Surface>(pes, x, y, z, v, dvdx, dvdy, dvdz, units);
}

}  // namespace vantor
