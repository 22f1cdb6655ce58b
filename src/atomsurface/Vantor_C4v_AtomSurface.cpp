#include "atomsurface/Vantor_C4v_AtomSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"

#include <cmath>
#include <vector>

namespace vantor {

namespace c4v {

// Atom positions in units of the lattice constant, paired by index with atomy. The first 16
// entries have integer coordinates and form the top layer; the other 16 are shifted by half a cell
// in x and y and form the second layer. prepare_muro depends on this order when it assigns
// heights.
const double atomx[numatoms] = {0,    -1,   0,    1,    2,    -2,   -1,   0,    1,   2,   -1,
                                0,    1,    2,    0,    1,    -0.5, 0.5,  1.5,  -1.5, -0.5, 0.5,
                                1.5,  -1.5, -0.5, 0.5,  1.5,  2.5,  -0.5, 0.5,  1.5, 0.5};
const double atomy[numatoms] = {-2,   -1,   -1,   -1,   -1,   0,    0,    0,    0,    0,    1,
                                1,    1,    1,    2,    2,    -1.5, -1.5, -1.5, -0.5, -0.5, -0.5,
                                -0.5, 0.5,  0.5,  0.5,  0.5,  0.5,  1.5,  1.5,  1.5,  2.5};

// One-based site number of the cut at each grid node, indexed [iy][ix] in steps of a quarter
// lattice constant. The table is unchanged by swapping the indices or by replacing i with 4 - i,
// so owner[3][0] and owner[1][0] are both 6. Rows and columns 0 and 4 must agree because they are
// one period apart.
const int owner[5][5] = {
    {1, 6, 3, 6, 1},
    {6, 4, 5, 4, 6},
    {3, 5, 2, 5, 3},
    {6, 4, 5, 4, 6},
    {1, 6, 3, 6, 1},
};

namespace {
constexpr int grid = 5;
constexpr int top_layer_atoms = 16;
}  // namespace

void read_atomsurface_data(Vantor_atomsurface_pes& pes)
{
    const std::vector<atomsurface::EndSlopes> slopes =
        atomsurface::read_atomsurface_data(pes, muro, prepare_muro, true);
    if (slopes.size() < static_cast<std::size_t>(numsites)) atomsurface::fail_unprepared("C4v reader");
    double first[numsites], last[numsites];
    for (int s = 0; s < numsites; ++s) {
        first[s] = slopes[static_cast<std::size_t>(s)].first;
        last[s] = slopes[static_cast<std::size_t>(s)].last;
    }
    // The periodic spline is built from every cut at once: a failure of its
    // computation names the site list; coefficients that are not finite name
    // the cut file and the line of the knot where they first appear.
    const std::string sites = pes.folder + "/VantorData.3D";
    with_input_context(sites, 0, [&] { build_interp3d(pes, first, last); });
    const Spline3dperiodic& sp = pes.interp3d;
    const std::size_t layer = static_cast<std::size_t>(grid) * grid;  // nodes of one height
    std::size_t worst = sp.f.size();
    for (const std::vector<double>* table :
         {&sp.f, &sp.fxx, &sp.fyy, &sp.fxxyy, &sp.fzz, &sp.fzzxx, &sp.fzzyy, &sp.fzzxxyy})
        for (std::size_t k = 0; k < std::min(worst, table->size()); ++k)
            if (!std::isfinite((*table)[k])) {
                worst = k;
                break;
            }
    if (worst == sp.f.size()) return;
    const std::size_t node = worst % layer, knot = worst / layer;
    const std::size_t site = static_cast<std::size_t>(owner[node / grid][node % grid] - 1);
    const std::vector<int>& lines = slopes[site].knotlines;
    input_error(pes.folder + "/Atom/" + trim_blanks(pes.cuts[site].filename),
                knot < lines.size() ? lines[knot] : 0,
                "the periodic spline through the cuts of the site list is not finite at knot " +
                    std::to_string(knot + 1) + " of this cut (site " + std::to_string(site + 1) +
                    "): its values are too large for the spacing of its knots or for the spacing a/4 = " +
                    format_number(0.25 * pes.slab.latticeconstant) + " bohr of the grid of sites");
}

void prepare_muro(const Vantor_atomsurface_pes& pes, atomsurface::Accelerators& acc)
{
    atomsurface::prepare_pair_cutoff(pes, acc);
    if (pes.slab.layerspacing.empty())
        fail("The C4v pair sum needs the spacing of the first two layers of the slab");
    const double a = pes.slab.latticeconstant;
    const double d = pes.slab.layerspacing[0];
    // A negative first spacing is a fraction of a/sqrt(2), the ideal spacing of square layers.
    const double depth = d >= 0.0 ? -d : a * d / 1.4142135623730951;
    acc.pairatomx.assign(numatoms, 0.0);
    acc.pairatomy.assign(numatoms, 0.0);
    acc.pairatomz.assign(numatoms, 0.0);
    for (int k = 0; k < numatoms; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        acc.pairatomx[kk] = atomx[k] * a;
        acc.pairatomy[kk] = atomy[k] * a;
        acc.pairatomz[kk] = k < top_layer_atoms ? 0.0 : depth;
    }
    // The sum is evaluated at points folded into the irreducible wedge of the cell.
    atomsurface::prepare_pair_bins(pes, acc, 0.0, 0.5 * a, 0.0, 0.5 * a);
}

// Places the cuts of the sites on the 25 lateral nodes and computes the spline. Slopes are indexed
// by site, from zero, and are copied to each node that the site owns.
void build_interp3d(Vantor_atomsurface_pes& pes, const double slopefirst[numsites],
                    const double slopelast[numsites])
{
    const int nz = pes.cuts[0].zspline.n;
    // Values are copied below for nz knots from each cut, so a cut with another knot count would
    // not fit the grid.
    for (int s = 0; s < numsites; ++s)
        if (pes.cuts[static_cast<std::size_t>(s)].zspline.n != nz)
            fail("The C4v cut of site " + std::to_string(s + 1) + " does not have the knots of the first cut");
    Spline3dperiodic& sp = pes.interp3d;
    allocate_spline3dperiodic(sp, grid, grid, nz);
    const double a = pes.slab.latticeconstant;
    for (int i = 0; i < grid; ++i) {
        // Five nodes span one full period, at 0, a/4, a/2, 3a/4 and a.
        sp.x[static_cast<std::size_t>(i)] = (a * i) * 0.25;
        sp.y[static_cast<std::size_t>(i)] = (a * i) * 0.25;
    }
    // The heights come from the first cut alone and all values are stored against them, so the
    // cuts must share knot positions too.
    for (int k = 0; k < nz; ++k) sp.z[static_cast<std::size_t>(k)] = pes.cuts[0].zspline.x[static_cast<std::size_t>(k)];
    for (int iy = 0; iy < grid; ++iy)
        for (int ix = 0; ix < grid; ++ix) {
            const int s = owner[iy][ix] - 1;
            const Spline1d& cut = pes.cuts[static_cast<std::size_t>(s)].zspline;
            // x runs fastest, then y, then z: ix = 1, iy = 2, k = 3 is stored at 1 + 2*5 + 3*25 =
            // 86, and takes its value from site 5.
            const std::size_t node = static_cast<std::size_t>(ix + iy * grid);
            for (int k = 0; k < nz; ++k)
                sp.f[node + static_cast<std::size_t>(k) * grid * grid] = cut.y[static_cast<std::size_t>(k)];
            sp.dfdzfirst[node] = slopefirst[s];
            sp.dfdzlast[node] = slopelast[s];
        }
    compute_spline3d_periodic(sp);
}

namespace {

// muro's sum into sum (always inlined, into muro and into the evaluation).
VANTOR_INLINE void pair_sum(double x, double y, double z, const Vantor_atomsurface_pes& pes,
                     atomsurface::PairAccumulator& sum)
{
    atomsurface::require_pair_sum(pes, numatoms, "MURO");
    // No check against the first knot: below it the end interval's cubic applies.
    // An atom exactly at the point adds no gradient.
    atomsurface::accumulate_pair_terms<numatoms>(
        pes, numatoms, x, y, z, false, [](int, double, double&) {}, sum);
}

}  // namespace

void muro(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
          const Vantor_atomsurface_pes& pes)
{
    atomsurface::PairAccumulator sum;
    pair_sum(x, y, z, pes, sum);
    sum.store(v, dvdx, dvdy, dvdz);
}

void interpolate_c4v_atom(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                          const Vantor_atomsurface_pes& pes)
{
    const double a = pes.slab.latticeconstant;
    // Both parts are evaluated at the same folded point, which lies in the range the pair bins
    // were prepared for. Only x and y are folded, so dV/dz needs no turning back.
    const WedgePoint w =
        fold_into_wedge(atomsurface::reduce_near_cell(x, a), atomsurface::reduce_near_cell(y, a), a);
    atomsurface::PairAccumulator p;
    pair_sum(w.xw, w.yw, z, pes, p);
    double vs, dvsdx, dvsdy, dvsdz;
    evaluate_spline3d_periodic(pes.interp3d, w.xw, w.yw, z, vs, dvsdx, dvsdy, dvsdz);
    v = vs + p.v;
    const double g1 = dvsdx + p.dvdx;
    const double g2 = dvsdy + p.dvdy;
    dvdz = dvsdz + p.dvdz;
    // g1 and g2 belong to the folded axes. A mirrored axis, for instance, reverses the sign of its
    // derivative, so the recorded fold must be undone before returning.
    unfold_gradient(w.fold, g1, g2, dvdx, dvdy);
}

void atii(double xi, double yi, double zi, double& e, double& gx, double& gy, double& gz,
          const Vantor_atomsurface_pes& pes)
{
    if (pes.interp3d.nz < 1) atomsurface::fail_unprepared("C4v evaluation");
    const double top = pes.interp3d.z[static_cast<std::size_t>(pes.interp3d.nz - 1)];
    // Within the record's tolerance of an end knot: on it (so just below the
    // top knot gives the top knot's 0, just below the first knot its value).
    if (pes.edgetolerance > 0.0) snap_to_range(zi, pes.interp3d.z[0], top, pes.edgetolerance);
    if (zi >= top) {
        e = 0.0;
        gx = gy = gz = 0.0;
        return;
    }
    interpolate_c4v_atom(xi, yi, zi, e, gx, gy, gz, pes);
}

namespace {

// The traits of C4v: its site list, its reader (the periodic spline through
// the cuts) and its evaluation, with the checks of the slab and of the record.
struct Surface {
    static constexpr Symmetry symmetry = Symmetry::c4v;
    static constexpr const std::array<RequiredSite, numsites>& sites = required_sites;
    static constexpr atomsurface::InternalForm* atii = c4v::atii;
    static void check_slab(const Vantor_atomsurface_pes& pes)
    {
        if (pes.slab.numlayers < pair_layers)
            input_error(pes.folder + "/VantorData", pes.descriptorlines.numlayers,
                        "a C4v slab needs at least " + std::to_string(pair_layers) +
                            " layers (the pair sum places its second layer by the first layer spacing), found " +
                            std::to_string(pes.slab.numlayers));
    }
    static void read_data(Vantor_atomsurface_pes& pes) { read_atomsurface_data(pes); }
    static void check_evaluable(const Vantor_atomsurface_pes& pes)
    {
        if (pes.interp3d.nz < 1) atomsurface::fail_unprepared("C4v evaluation");
    }
};

}  // namespace

}  // namespace c4v

VANTOR_ATOM_SURFACE_ENTRY_POINTS(c4v)

}  // namespace vantor
