// The two code paths of the vector kernels (AVX2 and the baseline) give the same
// bits, alone and inside whole evaluations of every symmetry (with the C
// library's sine and cosine and with the inline ones of the PES objects); packed splines
// give the bits of the spline-by-spline evaluation; and batch evaluations
// allocate nothing once the worker pool is running.
#include "spline_fixtures.h"
#include "test_molecule_writer.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "moleculesurface/Vantor_AngularInterpolation.h"
#include "moleculesurface/Vantor_MoleculeSurface_Accelerators.h"
#include "spline/Vantor_Simd.h"
#include "spline/Vantor_SplinePacks.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_Batch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
// Atomic because the pool's worker threads allocate through the same operators. Relaxed order is
// enough: the number alone is compared, and no other data is published through it.
std::atomic<long> allocations{0};
}  // namespace

// Every allocation of the test program is counted (and served by malloc, so
// the matching deletes free it; the compiler's note about that is silenced).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes asks malloc for one, since malloc(0) may return null, which would
    // be taken for exhausted memory, while operator new has to return a non-null pointer.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array form goes through the single-object form, so one new[] raises the counter by exactly
// one.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow form reports failure by null instead of an exception and counts for itself; without
// it, library code that allocates with std::nothrow could escape the count.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The four deletes end in std::free because the replaced news take their memory from malloc;
// changing one side alone would pair different allocators. The sized forms ignore the size, which
// free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantor;

// Compares the stored bytes instead of using ==, so 0.0 and -0.0 count as different and two NaNs
// of the same pattern count as equal. The sizes are compared first, which keeps memcmp within both
// buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Runs body with the AVX2 forms off, then on, restoring the choice afterwards.
template <class Body>
void on_both_paths(Body body)
{
    // The switch is one setting for the whole process, so it is saved here and put back at the
    // end; otherwise the tests that follow would inherit the last path.
    const bool before = simd::avx2_active();
    simd::set_avx2_enabled(false);
    EXPECT_FALSE(simd::avx2_active());
    body(false);
    simd::set_avx2_enabled(true);
    // Enabling is a request: without AVX2 on the machine the path stays inactive and the second
    // run repeats the baseline. The flag given to body therefore says which path was asked for,
    // not which one is active.
    EXPECT_EQ(simd::avx2_active(), simd::avx2_available());
    body(true);
    // A failing ASSERT inside body returns from body alone, so this line is still reached.
    simd::set_avx2_enabled(before);
}

// Molecules in the surface, switch and gas-phase regions (bohr), some tilted,
// some upright or flat, at random places over two cells.
std::vector<double> molecule_geometries(double a, std::size_t count)
{
    // The fixed seed gives the same geometries in every run and for every dataset with the same
    // lattice constant.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 2 * a * unit(gen) - a, y = 2 * a * unit(gen) - a;
        // Heights run from 3.1 to 9.1, so with the limits named here about 40 percent fall in the
        // surface region, 17 percent in the switch and 43 percent in the gas.
        const double z = 3.1 + 6.0 * unit(gen);  // surface 3..5.5, switch 5.5..6.5, gas above
        const double r = 1.05 + 1.3 * unit(gen);
        // Of every seven molecules the first has angle 0 and the second a right angle, places
        // where a sine or cosine is zero or nearly so; the other five are tilted at random between
        // 0 and pi.
        const double t = i % 7 == 0 ? 0.0 : (i % 7 == 1 ? 1.5707963267948966 : 3.141592653589793 * unit(gen));
        const double p = 6.283185307179586 * unit(gen);
        // Half the bond vector. The atoms sit at the centre minus and plus h, so their distance is
        // r, between 1.05 and 2.35.
        const double h[3] = {0.5 * r * std::sin(t) * std::cos(p), 0.5 * r * std::sin(t) * std::sin(p),
                             0.5 * r * std::cos(t)};
        // Six numbers per molecule, first atom then second, which is the layout the batch call
        // reads and the reason its gradients need 6 * n places.
        for (double v : {x - h[0], y - h[1], z - h[2], x + h[0], y + h[1], z + h[2]}) xyz.push_back(v);
    }
    return xyz;
}

std::vector<double> atom_geometries(double a, std::size_t count)
{
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz;
    // Three numbers per atom: x and y spread over three cells from -a to 2a, z from 1.6 to 11.6. A
    // braced list is evaluated from left to right, so the draws reach x, y and z in a fixed order.
    for (std::size_t i = 0; i < count; ++i)
        for (double v : {3 * a * unit(gen) - a, 3 * a * unit(gen) - a, 1.6 + 10.0 * unit(gen)}) xyz.push_back(v);
    return xyz;
}

// The parameter is the symmetry number 3, 4 or 6, from which the test picks the dataset's name and
// model.
class VectorPaths : public ::testing::TestWithParam<int> {};

// On the example dataset, whose cuts share one grid, and on the same model with
// a grid of its own for every cut, evaluated side by side in lanes; and those
// lanes against the cut-by-cut evaluation of the record without them.
TEST_P(VectorPaths, MoleculeAndAtomEvaluationsGiveTheSameBitsOnBothPaths)
{
    const int symmetry = GetParam();
    const char* name = symmetry == 3 ? "C3v" : symmetry == 4 ? "C4v" : "C6v";
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(symmetry);
    const std::string shared = vantor_test::write_molecule_dataset(dir, std::string(name) + "-shared", model);
    const std::string own = vantor_test::write_molecule_dataset(dir, name, vantor_test::with_own_grids(model));
    // The record of the core operations (the C library's sine and cosine), then
    // that of the PES objects (the inline sine and cosine).
    for (const auto& [folder, objects] : {std::pair{shared, false}, std::pair{shared, true}, std::pair{own, false},
                                          std::pair{own, true}}) {
        SCOPED_TRACE(objects ? "PES-object evaluation" : "core-operation evaluation");
        SCOPED_TRACE(folder == own ? "a grid per cut" : "one shared grid");
        Vantor_moleculesurface_pes molecule;
        setup_vantor_moleculesurface_pes(folder, molecule);
        // Has to come after setup, which fills the record, and before the first evaluation, so
        // that both paths run with the same kind of sine and cosine.
        if (objects) set_object_evaluation(molecule);
        // cuts on grids of their own: in lanes (the atom's C4v cuts share their knots by that format)
        const int cuts = static_cast<int>(vantor_test::required_molecule_cuts(symmetry).size());
        // Guards the test's own purpose: a dataset with a grid per cut must have one lane per cut,
        // and a shared grid must have none. Otherwise the comparisons below could pass without the
        // lanes having been used.
        EXPECT_EQ(moleculesurface::accelerators(molecule).cutlanes.x.count, folder == own ? cuts : 0);
        EXPECT_EQ(atomsurface::accelerators(molecule.atomsurface).cutlanes.z.count,
                  folder == own && symmetry != 4 ? static_cast<int>(molecule.atomsurface.cuts.size()) : 0);
        const std::size_t n = 700;
        const std::vector<double> xyz = molecule_geometries(molecule.slab.latticeconstant, n);
        const std::vector<double> atoms = atom_geometries(molecule.slab.latticeconstant, n);
        std::vector<double> e[2], g[2], ea[2], ga[2];
        std::vector<int> status(n);
        // The bool picks the slot, 0 for the baseline and 1 for AVX2. Each buffer is refilled with
        // zeros first, so a number that a path fails to write cannot pass as the result of an
        // earlier run.
        const auto evaluate = [&](bool avx2) {
            e[avx2].assign(n, 0.0);
            g[avx2].assign(6 * n, 0.0);
            evaluate_moleculesurface_batch(molecule, xyz.data(), n, e[avx2].data(), g[avx2].data(),
                                           internal_units_value, OutsidePolicy::nan, 1, nullptr, status.data());
            ea[avx2].assign(n, 0.0);
            ga[avx2].assign(3 * n, 0.0);
            evaluate_atomsurface_batch(molecule.atomsurface, atoms.data(), n, ea[avx2].data(), ga[avx2].data(),
                                       internal_units_value, OutsidePolicy::nan, 1);
        };
        on_both_paths(evaluate);
        // Counts the molecules with status_inside in the last run. More than 630 of the 700 are
        // required, so that equal bits are not merely the equal marks of refused points.
        std::size_t computed = 0;
        for (int s : status) computed += s == status_inside;
        EXPECT_GT(computed, n * 9 / 10);
        // Compared by bytes because OutsidePolicy::nan allows NaN in the results, and NaN never
        // equals itself under ==.
        EXPECT_TRUE(same_bits(e[0], e[1]));
        EXPECT_TRUE(same_bits(g[0], g[1]));
        EXPECT_TRUE(same_bits(ea[0], ea[1]));
        EXPECT_TRUE(same_bits(ga[0], ga[1]));
        if (folder == own) {
            // The same record without its lanes: cut by cut (one pack per grid, or each cut on its own).
            moleculesurface::Accelerators tables = moleculesurface::accelerators(molecule);
            // The tables are copied, changed and installed again. An empty Spline2dLanes takes the
            // lanes out of use while the splines and the other tables stay as they were.
            tables.cutlanes = Spline2dLanes{};
            moleculesurface::install_accelerators(molecule, std::move(tables));
            atomsurface::Accelerators atom = atomsurface::accelerators(molecule.atomsurface);
            atom.cutlanes = Spline1dLanes{};
            // Reset together with the lanes, to the number of cuts in the pack that the record
            // still holds.
            atom.packedcuts = atom.cutpack.count;
            atomsurface::install_accelerators(molecule.atomsurface, std::move(atom));
            // These have to be copies: the next call of evaluate overwrites e, g, ea and ga.
            const std::vector<double> lanes[4] = {e[1], g[1], ea[1], ga[1]};
            on_both_paths(evaluate);
            // With the comparisons above, this ties four ways of computing together: with and
            // without lanes, each on the baseline and on the AVX2 path.
            for (int path = 0; path < 2; ++path) {
                EXPECT_TRUE(same_bits(e[path], lanes[0]));
                EXPECT_TRUE(same_bits(g[path], lanes[1]));
                EXPECT_TRUE(same_bits(ea[path], lanes[2]));
                EXPECT_TRUE(same_bits(ga[path], lanes[3]));
            }
        }
        destroy_vantor_moleculesurface_pes(molecule);
    }
}

INSTANTIATE_TEST_SUITE_P(Symmetries, VectorPaths, ::testing::Values(3, 4, 6));

// The cell points of each symmetry, all at once, against the site routines
// point by point on the turned azimuths; the number read after the last
// triple must not matter (0 or NaN there).
TEST(CellPoints, AllPointsAtOnceGiveTheBitsOfTheSiteRoutinesOnBothPaths)
{
    using namespace vantor::angular;
    using Site = void (*)(const ThetaTrig&, const PhiTrig&, const double*, double*);
    // Describes one cell point as a site routine applied to a block of cuts at a turned azimuth,
    // so points equivalent by symmetry share a routine and a block and differ in the turn alone.
    struct Point {
        int index;     // 0-based cell point
        Site site;
        int first;     // 0-based first cut
        double c, s;   // cos and sin of the turn of the azimuth
    };
    // The sine of 60 degrees. Together with a cosine of 0.5 or -0.5 it gives turns of 60 and 120
    // degrees in either direction.
    const double h = 0.8660254037844386;
    // For example {5, hex_bridge, 3, 0.5, -h} computes point 5 from the cuts starting at 3 with
    // the azimuth turned by -60 degrees. The blocks start at 0, 3, 7, 12, 18 and 24, and the
    // second hollow's five cuts bring the total to 29. Each index from 0 to 11 occurs once, so the
    // whole output is compared.
    const std::vector<Point> c3v = {{0, hex_top, 0, 1, 0},        {1, hex_bridge, 3, 1, 0},
                                    {5, hex_bridge, 3, 0.5, -h},  {4, hex_bridge, 3, 0.5, h},
                                    {2, hex_hollow, 7, 1, 0},     {3, c3v_t2h, 12, 1, 0},
                                    {6, c3v_t2h, 12, -0.5, -h},   {7, c3v_t2h, 12, -0.5, h},
                                    {10, c3v_t2f, 18, 1, 0},      {9, c3v_t2f, 18, -0.5, h},
                                    {11, c3v_t2f, 18, -0.5, -h},  {8, hex_hollow, 24, 1, 0}};
    // Here both hollows read the same cuts from 7 on, the second turned by 180 degrees (cosine
    // -1), and one block from 12 on serves six points. That is why 18 cuts are enough for twelve
    // points.
    const std::vector<Point> c6v = {{0, hex_top, 0, 1, 0},       {1, hex_bridge, 3, 1, 0},
                                    {4, hex_bridge, 3, 0.5, h},  {5, hex_bridge, 3, 0.5, -h},
                                    {2, hex_hollow, 7, 1, 0},    {8, hex_hollow, 7, -1, 0},
                                    {3, c6v_t2f, 12, 1, 0},      {6, c6v_t2f, 12, -0.5, -h},
                                    {7, c6v_t2f, 12, -0.5, h},   {9, c6v_t2f, 12, -1, 0},
                                    {10, c6v_t2f, 12, 0.5, h},   {11, c6v_t2f, 12, 0.5, -h}};
    // Eight points from 16 cuts, with turns by quarter circles. square_top appears twice without a
    // turn, because point 2 has three cuts of its own starting at 7.
    const std::vector<Point> c4v = {{0, square_top, 0, 1, 0},    {1, square_bridge, 3, 1, 0},
                                    {4, square_bridge, 3, 0, 1}, {2, square_top, 7, 1, 0},
                                    {3, square_t2h, 10, 1, 0},   {5, square_t2h, 10, 0, -1},
                                    {6, square_t2h, 10, -1, 0},  {7, square_t2h, 10, 0, 1}};
    struct Symmetry {
        const char* name;
        int cuts;
        const std::vector<Point>* points;
        // A common signature for the three routines. They write rows of five numbers, and the
        // lambdas below, which capture nothing and so convert to plain function pointers, cast the
        // flat buffer to that form.
        void (*all)(const ThetaTrig&, const PhiTrig&, const double*, double*);
    };
    const Symmetry symmetries[] = {
        {"C3v", 29, &c3v, [](const ThetaTrig& t, const PhiTrig& p, const double* c, double* o) {
             c3v_cell_points(t, p, c, reinterpret_cast<double(*)[5]>(o));
         }},
        {"C6v", 18, &c6v, [](const ThetaTrig& t, const PhiTrig& p, const double* c, double* o) {
             c6v_cell_points(t, p, c, reinterpret_cast<double(*)[5]>(o));
         }},
        {"C4v", 16, &c4v, [](const ThetaTrig& t, const PhiTrig& p, const double* c, double* o) {
             c4v_cell_points(t, p, c, reinterpret_cast<double(*)[5]>(o));
         }},
    };
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Symmetry& sym : symmetries) {
        const std::size_t n = sym.points->size();
        for (int trial = 0; trial < 25; ++trial) {
            // Three numbers per cut and one more as padding, 88 for C3v. The extra element gives a
            // four-wide read of the last triple memory that belongs to the vector.
            std::vector<double> cuts(3 * static_cast<std::size_t>(sym.cuts) + 1);
            for (double& c : cuts) c = 3.0 * unit(gen);
            // The polar angle covers 0 to 3.2, a little beyond pi, and the azimuth -3.2 to 3.2,
            // slightly more than a full turn.
            const ThetaTrig th = theta_trig(1.6 * unit(gen) + 1.6);
            const PhiTrig p0 = phi_trig(3.2 * unit(gen));
            on_both_paths([&](bool avx2) {
                std::vector<double> expected(5 * n), got(5 * n), padded_nan(5 * n);
                // The expected rows are filled by index and not in table order: the point with
                // index q.index owns the five numbers from 5 * q.index on, just as in the output
                // of the combined routine.
                for (const Point& q : *sym.points)
                    q.site(th, rotated(p0, q.c, q.s), cuts.data() + 3 * q.first,
                           expected.data() + 5 * q.index);
                cuts.back() = 0.0;
                sym.all(th, p0, cuts.data(), got.data());
                // The second call differs from the first in this number alone. A padding value
                // that entered a result would be hidden by the 0 but would turn that result into
                // NaN here.
                cuts.back() = std::numeric_limits<double>::quiet_NaN();
                sym.all(th, p0, cuts.data(), padded_nan.data());
                EXPECT_TRUE(same_bits(expected, got)) << sym.name << (avx2 ? " AVX2" : " baseline");
                EXPECT_TRUE(same_bits(expected, padded_nan)) << sym.name << (avx2 ? " AVX2" : " baseline");
            });
        }
    }
}

// Splines of a small analytic table on a shared, uneven grid.
Spline2d bicubic(int m, const std::vector<double>& x, const std::vector<double>& y)
{
    // The values lie with x running fastest, f[i + j * nx], and knots and values must be in place
    // before compute_spline2d derives the coefficients. m changes both terms, so a pack that mixed
    // up its members would give visibly wrong numbers.
    Spline2d s;
    allocate_spline2d(s, static_cast<int>(x.size()), static_cast<int>(y.size()));
    s.x = x;
    s.y = y;
    for (std::size_t j = 0; j < y.size(); ++j)
        for (std::size_t i = 0; i < x.size(); ++i)
            s.f[i + j * x.size()] = std::sin(0.7 * x[i] + 0.1 * m) * std::exp(-0.3 * y[j]) + 0.05 * m * x[i] * y[j];
    compute_spline2d(s);
    return s;
}

TEST(SplinePacks, BicubicPackGivesTheBitsOfEachSplineOnBothPaths)
{
    const std::vector<double> x = {0.5, 0.9, 1.6, 2.0, 2.9, 3.1, 4.0};
    const std::vector<double> y = {1.0, 1.5, 2.5, 2.75, 4.0, 6.0};
    // Counts on both sides of the vector width of four: 1, 3, 7 and 29 leave a partly filled last
    // group, 4 fills one exactly.
    for (int count : {1, 3, 4, 7, 29}) {
        std::vector<Spline2d> splines;
        std::vector<const Spline2d*> members;
        for (int m = 0; m < count; ++m) splines.push_back(bicubic(m, x, y));
        // The pointers are collected in a second loop, after the last push_back; while the vector
        // still grows it may move its elements and leave earlier pointers dangling.
        for (const Spline2d& s : splines) members.push_back(&s);
        Spline2dPack pack;
        pack_spline2d(members.data(), count, pack);
        ASSERT_EQ(pack.stride % 4, 0);
        // four numbers at a time from a cache line's start: no load straddles two lines
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pack.table.data()) % 64, 0u);
        // Flat pairs of x and y: (0.5, 1.0) and (4.0, 6.0) are opposite corners of the grid, both
        // of which must be accepted, and (0.9, 2.75) is an inner node.
        std::vector<double> points = {0.5, 1.0, 4.0, 6.0, 0.9, 2.75};  // corners and nodes
        std::mt19937 gen(count);
        std::uniform_real_distribution<double> ux(0.5, 4.0), uy(1.0, 6.0);
        for (int k = 0; k < 50; ++k) points.insert(points.end(), {ux(gen), uy(gen)});
        on_both_paths([&](bool) {
            for (std::size_t p = 0; p < points.size(); p += 2) {
                Spline2dWeights w;
                ASSERT_TRUE(spline2d_pack_weights(pack, points[p], points[p + 1], w));
                // The buffers have the length of the stride, not of count: with 7 splines a stride
                // that is a multiple of four has at least 8 places. Note the order, value, then y
                // derivative, then x derivative, which is also the order of out below.
                std::vector<double> e(pack.stride), ey(pack.stride), ex(pack.stride);
                evaluate_spline2d_pack(pack, w, e.data(), ey.data(), ex.data());
                // The triples form fills exactly 3 * count numbers (a sentinel follows).
                std::vector<double> triples(3 * static_cast<std::size_t>(count) + 1, -7.0);
                evaluate_spline2d_pack_triples(pack, w, count, triples.data());
                EXPECT_EQ(triples.back(), -7.0);
                // the one-call form: its own search and weights, the same bits
                std::vector<double> at(triples.size(), -7.0);
                ASSERT_TRUE(evaluate_spline2d_pack_triples_at(pack, points[p], points[p + 1], count, at.data()));
                EXPECT_TRUE(same_bits(at, triples)) << points[p] << " " << points[p + 1];
                for (int m = 0; m < count; ++m) {
                    double out[3];
                    // Starts at 1 so that the 0 demanded below must have been written by the call.
                    int ierr = 1;
                    evaluate_spline2d_alt(splines[m], points[p], points[p + 1], out, ierr);
                    ASSERT_EQ(ierr, 0);
                    EXPECT_EQ(e[m], out[0]);
                    EXPECT_EQ(ey[m], out[1]);
                    EXPECT_EQ(ex[m], out[2]);
                    for (int c = 0; c < 3; ++c) EXPECT_EQ(triples[3 * static_cast<std::size_t>(m) + c], out[c]);
                }
            }
            Spline2dWeights w;
            // 0.49 lies just below the first x knot 0.5. The NaN has to be refused as well,
            // although no ordered comparison with it is true.
            EXPECT_FALSE(spline2d_pack_weights(pack, 0.49, 2.0, w));
            EXPECT_FALSE(spline2d_pack_weights(pack, 1.0, std::nan(""), w));
            // outside the grid the one-call form writes nothing
            const std::vector<double> unset(3 * static_cast<std::size_t>(count), -7.0);
            std::vector<double> at = unset;
            // Leaves the grid through each of its four sides in turn and then with a NaN. The
            // buffer is shared by the five calls, so one check after the loop shows that none of
            // them wrote.
            for (const auto& [r, z] : {std::pair{0.49, 2.0}, std::pair{4.01, 2.0}, std::pair{1.0, 0.99},
                                       std::pair{1.0, 6.01}, std::pair{1.0, std::nan("")}})
                EXPECT_FALSE(evaluate_spline2d_pack_triples_at(pack, r, z, count, at.data())) << r << " " << z;
            EXPECT_TRUE(same_bits(at, unset));
        });
    }
    Spline2d other = bicubic(0, {0.5, 1.0, 2.0}, y);
    // Two valid splines whose x knots differ (three against seven). A pack keeps one grid for its
    // members, so the mixture must be refused with an error.
    const Spline2d* mixed[2] = {&other, nullptr};
    Spline2d first = bicubic(0, x, y);
    mixed[1] = &first;
    Spline2dPack pack;
    EXPECT_EQ(vantor_test::error_message([&] { pack_spline2d(mixed, 2, pack); }),
              "pack_spline2d: the splines do not share one grid");
}

// Spline m of a family on the knots x, with given end slopes.
Spline1d cubic(int m, const std::vector<double>& x)
{
    Spline1d s;
    allocate_spline1d(s, static_cast<int>(x.size()));
    s.x = x;
    for (std::size_t k = 0; k < x.size(); ++k) s.y[k] = std::cos(x[k] + 0.2 * m) / (1.0 + x[k]);
    // The slope at the first end grows with m (0.3 for m = 3) while the one at the last end is
    // fixed, so the members differ in their end conditions as well as in their values.
    compute_spline1d_advanced(s, 2, 0.1 * m, 2, -0.05);
    return s;
}

TEST(SplinePacks, OneDimensionalPackGivesTheBitsOfEachSplineOnBothPaths)
{
    // Few knots (found by the direct count) and uneven many (by the pack's lookup table).
    for (const std::vector<double>& x :
         {std::vector<double>{1.0, 1.3, 2.0, 2.2, 3.5, 5.0, 5.5, 8.0},
          std::vector<double>{1.0, 1.1, 1.15, 1.6, 2.0, 2.05, 2.1, 2.9, 3.5, 3.6, 4.8, 5.0, 6.5, 8.0}}) {
        std::vector<Spline1d> splines;
        std::vector<const Spline1d*> members;
        for (int m = 0; m < 10; ++m) splines.push_back(cubic(m, x));
        for (const Spline1d& s : splines) members.push_back(&s);
        Spline1dPack pack;
        pack_spline1d(members.data(), static_cast<int>(members.size()), pack);
        // Up to 8 knots the lookup table stays empty. The grids of 8 and 14 knots therefore take
        // the two different searches, and this line makes sure that they do.
        ASSERT_EQ(pack.lookup.start.empty(), x.size() <= 8);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pack.table.data()) % 64, 0u);
        std::vector<double> ts = {0.5, 1.0, 8.0, 9.0};
        // The number just below a knot belongs to the neighbouring interval. For the first knot it
        // lies outside, as do 8.01 and 8.03 beyond the last, so refusals are covered too.
        for (double knot : x) ts.insert(ts.end(), {knot, std::nextafter(knot, 0.0), knot + 0.01, knot + 0.03});
        on_both_paths([&](bool) {
            for (double t : ts) {
                Spline1dWeights w;
                spline1d_weights(pack.n, pack.x.data(), t, w);
                std::vector<double> v(pack.stride), d(pack.stride), va(pack.stride), da(pack.stride);
                const bool inside = evaluate_spline1d_pack(pack, w, v.data(), d.data());
                // j counts from 1 and names the upper knot of the interval, so 2 to n are the
                // valid values: with 8 knots, 2 to 8 for the seven intervals.
                EXPECT_EQ(inside, w.j > 1 && w.j <= pack.n) << t;
                // the one-call form: its own search and weights, the same numbers
                EXPECT_EQ(evaluate_spline1d_pack_at(pack, t, va.data(), da.data()), inside) << t;
                if (!inside) continue;
                // Compares the whole stride, so the two forms must agree in the padding as well as
                // in the ten splines.
                EXPECT_EQ(va, v) << t;
                EXPECT_EQ(da, d) << t;
                for (std::size_t m = 0; m < splines.size(); ++m) {
                    EXPECT_EQ(v[m], evaluate_spline1d(splines[m], t)) << t;
                    EXPECT_EQ(d[m], evaluate_spline1d_derivative(splines[m], t)) << t;
                }
            }
            // the two-point form: each point with the numbers of the one-point form, or nothing written
            for (double ta : ts)
                for (double tb : ts) {
                    // The buffers of both forms start from the same mark. For a refused point the
                    // mark has to survive in both, so the comparisons below also prove that
                    // nothing was written.
                    const double unset = -123.0;
                    std::vector<double> v1a(pack.stride, unset), d1a(pack.stride, unset), v1b(pack.stride, unset),
                        d1b(pack.stride, unset), v2a(pack.stride, unset), d2a(pack.stride, unset),
                        v2b(pack.stride, unset), d2b(pack.stride, unset);
                    // Bit 0 stands for ta and bit 1 for tb, since << binds more tightly than |.
                    // With ta inside and tb outside the result is 1, with both inside it is 3.
                    const int inside = int(evaluate_spline1d_pack_at(pack, ta, v1a.data(), d1a.data())) |
                                       int(evaluate_spline1d_pack_at(pack, tb, v1b.data(), d1b.data())) << 1;
                    ASSERT_EQ(evaluate_spline1d_pack_at2(pack, ta, tb, v2a.data(), d2a.data(), v2b.data(), d2b.data()),
                              inside)
                        << ta << " " << tb;
                    EXPECT_EQ(v2a, v1a) << ta << " " << tb;
                    EXPECT_EQ(d2a, d1a) << ta << " " << tb;
                    EXPECT_EQ(v2b, v1b) << ta << " " << tb;
                    EXPECT_EQ(d2b, d1b) << ta << " " << tb;
                }
        });
    }
}

// Points of a test of the lanes: every knot (and the numbers just below and above
// it) of every lane's knots, points between them at random, and points beyond
// the knots of all lanes.
std::vector<double> lane_test_points(const std::vector<std::vector<double>>& knots, unsigned seed)
{
    std::vector<double> ts;
    // The range is widened over all lanes, so a random point may lie inside some lanes and outside
    // others, which is the case where the lanes must refuse as a whole.
    double lo = knots[0].front(), hi = knots[0].back();
    for (const std::vector<double>& x : knots) {
        for (double knot : x) ts.insert(ts.end(), {knot, std::nextafter(knot, -1e300), std::nextafter(knot, 1e300)});
        lo = std::min(lo, x.front());
        hi = std::max(hi, x.back());
    }
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    for (int k = 0; k < 60; ++k) ts.push_back(u(gen));
    // One step beyond the outermost knots on either side, then NaN and infinity; these four stay
    // at the end of the list.
    ts.insert(ts.end(), {lo - 1.0, hi + 1.0, std::nan(""), std::numeric_limits<double>::infinity()});
    return ts;
}

// Knot sequences that differ in count, spacing and range (the tests' own grid
// generator), the last one with two knots only.
std::vector<std::vector<double>> lane_knots(int count, double lo, double hi, int base)
{
    std::vector<std::vector<double>> knots;
    // The last lane gets the two knots lo + 0.1 and hi - 0.2, which is also the single lane when
    // count is 1. For the others (l * 5) % 7 scatters the sizes, for example 4, 9 and 7 for a base
    // of 4, and the ends shift with l % 3 and l % 4, so that no lane's interval number can be used
    // for another.
    for (int l = 0; l < count; ++l)
        knots.push_back(l == count - 1 ? std::vector<double>{lo + 0.1, hi - 0.2}
                                       : vantor_test::bent_grid(lo + 0.05 * (l % 3), hi - 0.1 * (l % 4),
                                                                base + (l * 5) % 7, 0.35 * ((l % 3) - 1)));
    return knots;
}

TEST(SplineLanes, BicubicLanesGiveTheBitsOfEachSplineOnItsOwnGrid)
{
    for (int count : {1, 3, 4, 7, 29}) {
        SCOPED_TRACE(count);
        const std::vector<std::vector<double>> xs = lane_knots(count, 0.5, 4.0, 4), ys = lane_knots(count, 1.0, 6.0, 3);
        std::vector<Spline2d> splines;
        std::vector<const Spline2d*> members;
        for (int m = 0; m < count; ++m) splines.push_back(bicubic(m, xs[m], ys[m]));
        for (const Spline2d& s : splines) members.push_back(&s);
        Spline2dLanes lanes;
        ASSERT_TRUE(pack_spline2d_lanes(members.data(), count, lanes));
        ASSERT_EQ(lanes.x.stride % 4, 0);
        const std::vector<double> px = lane_test_points(xs, 1), py = lane_test_points(ys, 2);
        // Runs on from the first path into the second, so the random partners differ between the
        // paths. That does no harm, as each path is compared with the single splines at its own
        // points and not with the other path.
        std::mt19937 gen(count);
        on_both_paths([&](bool) {
            for (std::size_t p = 0; p < px.size(); ++p) {
                // each x with a y at random, and each y with an x at random
                for (const auto& [x0, y0] : {std::pair{px[p], py[gen() % py.size()]},
                                             std::pair{px[gen() % px.size()], py[p % py.size()]}}) {
                    std::vector<double> triples(3 * static_cast<std::size_t>(count) + 1, -7.0);
                    const bool done = evaluate_spline2d_lanes_triples_at(lanes, x0, y0, count, triples.data());
                    EXPECT_EQ(triples.back(), -7.0);  // exactly 3 count numbers
                    // Becomes false as soon as one spline refuses the point. The lanes answer for
                    // all splines or for none, so a single grid that misses the point is enough
                    // for a refusal.
                    bool inside = true;
                    for (int m = 0; m < count; ++m) {
                        double out[3];
                        int ierr = 1;
                        evaluate_spline2d_alt(splines[m], x0, y0, out, ierr);
                        inside = inside && ierr == 0;
                        // Only numbers that both sides computed are compared; a disagreement about
                        // whether the point is inside is caught after the loop.
                        if (!done || ierr != 0) continue;
                        for (int c = 0; c < 3; ++c)
                            EXPECT_EQ(triples[3 * static_cast<std::size_t>(m) + c], out[c])
                                << x0 << " " << y0 << " lane " << m;
                    }
                    // done exactly where every lane's grid holds the point
                    EXPECT_EQ(done, inside) << x0 << " " << y0;
                }
            }
        });
    }
}

TEST(SplineLanes, OneDimensionalLanesGiveTheBitsOfEachSplineOnItsOwnKnots)
{
    for (int count : {1, 6, 7, 10}) {
        SCOPED_TRACE(count);
        const std::vector<std::vector<double>> xs = lane_knots(count, 1.0, 8.0, 9);
        std::vector<Spline1d> splines;
        std::vector<const Spline1d*> members;
        for (int m = 0; m < count; ++m) splines.push_back(cubic(m, xs[m]));
        for (const Spline1d& s : splines) members.push_back(&s);
        Spline1dLanes lanes;
        ASSERT_TRUE(pack_spline1d_lanes(members.data(), count, lanes));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lanes.z.origin.data()) % 64, 0u);
        const std::size_t stride = static_cast<std::size_t>(lanes.z.stride);
        const std::vector<double> ts = lane_test_points(xs, 3);
        // Both ends belong to the range. A NaN makes the comparisons false and so counts as
        // outside, as the lanes must treat it.
        auto inside_all = [&](double t) {
            bool inside = true;
            for (const std::vector<double>& x : xs) inside = inside && t >= x.front() && t <= x.back();
            return inside;
        };
        on_both_paths([&](bool) {
            for (double t : ts) {
                std::vector<double> v(stride, -7.0), d(stride, -7.0);
                const bool done = evaluate_spline1d_lanes_at(lanes, t, v.data(), d.data());
                EXPECT_EQ(done, inside_all(t)) << t;
                for (std::size_t m = static_cast<std::size_t>(count); m < stride; ++m)
                    EXPECT_TRUE(v[m] == -7.0 && d[m] == -7.0) << t;  // count numbers written, no more
                // done is part of the loop condition, so nothing is compared for a refused point.
                for (int m = 0; done && m < count; ++m) {
                    EXPECT_EQ(v[m], evaluate_spline1d(splines[m], t)) << t << " lane " << m;
                    EXPECT_EQ(d[m], evaluate_spline1d_derivative(splines[m], t)) << t << " lane " << m;
                }
            }
            // the two-point form: each point with the numbers of the one-point form
            for (std::size_t k = 0; k + 1 < ts.size(); k += 3) {
                // tb runs from the end of the list backwards while ta runs forwards. The first
                // pair thus joins a knot with infinity and the fourth has a tb below every lane,
                // which brings up answers where just one point is inside.
                const double ta = ts[k], tb = ts[ts.size() - 1 - k];
                std::vector<double> va(stride), da(stride), vb(stride), db(stride), v1(stride), d1(stride);
                const int done = evaluate_spline1d_lanes_at2(lanes, ta, tb, va.data(), da.data(), vb.data(), db.data());
                // Bit 0 reports ta and bit 1 tb, and a point outside must not prevent the other
                // one from being computed.
                EXPECT_EQ(done, (inside_all(ta) ? 1 : 0) | (inside_all(tb) ? 2 : 0));
                // (the lanes of the splines: the two-point form may write the padding too)
                const auto first = [count](std::vector<double> x) {
                    x.resize(static_cast<std::size_t>(count));
                    return x;
                };
                if (done & 1) {
                    evaluate_spline1d_lanes_at(lanes, ta, v1.data(), d1.data());
                    EXPECT_TRUE(same_bits(first(va), first(v1)) && same_bits(first(da), first(d1))) << ta;
                }
                if (done & 2) {
                    evaluate_spline1d_lanes_at(lanes, tb, v1.data(), d1.data());
                    EXPECT_TRUE(same_bits(first(vb), first(v1)) && same_bits(first(db), first(d1))) << tb;
                }
            }
        });
    }
    // knots that do not ascend: no lanes
    Spline1d bad;
    allocate_spline1d(bad, 3);
    bad.x = {1.0, 3.0, 2.0};
    const Spline1d* member = &bad;
    Spline1dLanes lanes;
    // Refusal is a return value here, not an exception, and must leave the count at 0, the mark by
    // which the evaluation tests above recognise a record without lanes.
    EXPECT_FALSE(pack_spline1d_lanes(&member, 1, lanes));
    EXPECT_EQ(lanes.z.count, 0);
}

TEST(SplinePacks, TricubicPackGivesTheBitsOfTheTableSumOnBothPaths)
{
    // A periodic spline on uneven knots (periodic in x and y, plain along z).
    const std::vector<double> x = {0.0, 0.7, 1.1, 2.0, 2.9, 3.4, 4.5}, y = {0.0, 0.9, 2.2, 3.1, 3.9},
                              z = {1.5, 1.8, 2.4, 3.3, 4.0, 5.2, 5.25, 5.3, 7.0, 8.1, 9.0, 9.5};
    // One full wave over the length of the grid in each direction, so the tabulated function takes
    // the same value at the first and last knot, as a periodic spline requires.
    const double px = 6.283185307179586 / 4.5, py = 6.283185307179586 / 3.9;
    const int nx = 7, ny = 5, nz = 12;
    Spline3dperiodic s = vantor_test::make_spline3d(
        x, y, z,
        [=](double a, double b, double c) {
            return std::exp(-c) * (1.0 + 0.3 * std::cos(px * a) * std::cos(py * b)) +
                   0.1 * std::sin(px * a + 2 * py * b) / c;
        },
        [](double a, double b, double c) { return c < 2.0 ? -0.4 - 0.01 * (a + 2 * b) : 1e-3 * (a + b); });
    ASSERT_TRUE(s.tables != nullptr);
    // Eight numbers per grid node, one from each of the eight tables that splint3d is given below:
    // 8 * 7 * 5 * 12 = 3360.
    ASSERT_EQ(s.tables->packed.size(), 8u * nx * ny * nz);
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> ux(0.0, 4.5), uy(0.0, 3.9), uz(1.5, 9.5);
    std::vector<std::array<double, 3>> points;
    for (int m = 0; m < 300; ++m) points.push_back({ux(gen), uy(gen), uz(gen)});
    for (double a : x)  // every knot and the neighbours of the z knots, the grid's corners among them
        for (double b : y)
            for (double c : z)
                for (double d : {c, std::nextafter(c, 0.0), std::nextafter(c, 10.0)})
                    if (d >= z.front() && d <= z.back()) points.push_back({a, b, d});
    on_both_paths([&](bool avx2) {
        for (const auto& p : points) {
            double want[4], got[4];
            // The reference sums over the eight separate tables, while the call after it reads the
            // packed copy of the same numbers. Both deliver the value and three derivatives.
            splint3d(s.x.data(), nx, s.y.data(), ny, s.z.data(), nz, s.f.data(), s.fxx.data(), s.fyy.data(),
                     s.fxxyy.data(), s.fzz.data(), s.fzzxx.data(), s.fzzyy.data(), s.fzzxxyy.data(), p[0], p[1],
                     p[2], want[0], want[1], want[2], want[3]);
            evaluate_spline3d_periodic(s, p[0], p[1], p[2], got[0], got[1], got[2], got[3]);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(std::memcmp(&got[c], &want[c], sizeof(double)), 0)
                    << "component " << c << " at " << p[0] << " " << p[1] << " " << p[2] << (avx2 ? " AVX2" : "");
        }
        // Outside the grid both refuse with the same words.
        double v, dx, dy, dz;
        // Each point leaves the grid in one coordinate: x below 0, y above 3.9, z above 9.5. The
        // periodic directions do not wrap either, so a caller has to bring x and y into the cell
        // first.
        for (const auto& p : std::vector<std::array<double, 3>>{{-0.1, 1, 2}, {1, 4.0, 2}, {1, 1, 9.6}}) {
            std::string packed_error, table_error;
            try {
                evaluate_spline3d_periodic(s, p[0], p[1], p[2], v, dx, dy, dz);
            } catch (const Error& e) {
                packed_error = e.what();
            }
            try {
                splint3d(s.x.data(), nx, s.y.data(), ny, s.z.data(), nz, s.f.data(), s.fxx.data(), s.fyy.data(),
                         s.fxxyy.data(), s.fzz.data(), s.fzzxx.data(), s.fzzyy.data(), s.fzzxxyy.data(), p[0],
                         p[1], p[2], v, dx, dy, dz);
            } catch (const Error& e) {
                table_error = e.what();
            }
            // Without this line two calls that both failed to throw would leave two empty strings
            // and pass as equal.
            EXPECT_FALSE(packed_error.empty());
            EXPECT_EQ(packed_error, table_error);
        }
    });
    deallocate_spline3dperiodic(s);
    // Releasing the spline must also drop the packed copy, which would otherwise outlive the
    // tables it was made from.
    EXPECT_TRUE(s.tables == nullptr);
}

TEST(SplinePacks, IntervalLookupFindsTheIntervalOfTheBisection)
{
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> step(0.01, 1.0);
    // Sizes 10 and 11 sit on either side of the limit: n - 2 is 8 for the first, which gets no
    // table, and 9 for the second, which does.
    for (int n : {3, 10, 11, 25, 200}) {
        std::vector<double> x(static_cast<std::size_t>(n));
        x[0] = 0.7;
        // Every 17th step is 20 long where the others are at most 1, so from n = 25 on equal bins
        // hold very different numbers of knots.
        for (std::size_t k = 1; k < x.size(); ++k) x[k] = x[k - 1] + (k % 17 == 0 ? 20.0 : step(gen));  // uneven
        SplintLookup lookup;
        prepare_splint_lookup(x.data(), n, lookup);
        EXPECT_EQ(lookup.start.empty(), n - 2 <= 8);
        std::vector<double> points = {-1.0, x.back() + 3.0, std::nan(""), INFINITY, -INFINITY};
        // A knot and its two neighbouring doubles decide to which interval the boundary itself
        // belongs; an error of one in the lookup shows here first.
        for (double knot : x) points.insert(points.end(), {knot, std::nextafter(knot, -1e300), std::nextafter(knot, 1e300)});
        std::uniform_real_distribution<double> inside(x.front(), x.back());
        for (int k = 0; k < 2000; ++k) points.push_back(inside(gen));
        // The plain search is the reference for points outside and for NaN too, so the lookup must
        // return the same index there and not merely some valid one.
        for (double p : points)
            ASSERT_EQ(splint_interval_lookup(x.data(), n, lookup, p), splint_interval(x.data(), n, p)) << n << " " << p;
    }
}

TEST(SplinePacks, KnotLookupFindsTheIntervalOfTheSearch)
{
    // interval_index_lookup against interval_index on uneven knots (with gaps
    // of many bins and clusters of many knots in one bin, so that walks run past
    // their limit), at every knot and its neighbours, outside the knots, at NaN
    // and at both infinities; knots that descend get no table.
    std::mt19937 gen(19);
    std::uniform_real_distribution<double> step(0.01, 1.0);
    // Sizes 8 and 9 are the last without a table and the first with one, and 2 is a single
    // interval.
    for (int n : {2, 8, 9, 10, 31, 200}) {
        std::vector<double> x(static_cast<std::size_t>(n));
        x[0] = -0.3;
        // The first gap of 20 comes at knot 17 and the first steps of 1e-9 at knot 24, so the
        // sizes 31 and 200 are the ones that contain both.
        for (std::size_t k = 1; k < x.size(); ++k)
            x[k] = x[k - 1] + (k % 17 == 0 ? 20.0 : (k % 23 < 12 && k > 23 ? 1e-9 : step(gen)));
        IntervalLookup lookup;
        prepare_interval_lookup(x.data(), n, lookup);
        EXPECT_EQ(lookup.start.empty(), n <= 8) << n;
        std::vector<double> points = {-1.0, x.back() + 3.0, std::nan(""), INFINITY, -INFINITY};
        for (double knot : x)
            points.insert(points.end(), {knot, std::nextafter(knot, -INFINITY), std::nextafter(knot, INFINITY)});
        std::uniform_real_distribution<double> inside(x.front(), x.back());
        for (int k = 0; k < 2000; ++k) points.push_back(inside(gen));
        for (double p : points)
            ASSERT_EQ(spline_detail::interval_index_lookup(n, x.data(), lookup, p),
                      spline_detail::interval_index(n, x.data(), p))
                << n << " " << p;
        std::vector<double> descending(x.rbegin(), x.rend());
        // Uses the lookup object again on purpose: for n above 8 it still holds the table of the
        // ascending knots, which has to be cleared and not just left in place.
        prepare_interval_lookup(descending.data(), n, lookup);
        EXPECT_TRUE(lookup.start.empty());
    }
}

TEST(SplinePacks, HexagonalSumsGiveTheBitsOfTheScalarSums)
{
    // The Fourier sums of the hexagonal atom evaluations (10 and 7 sites), four
    // basis functions per step, against the scalar loops; the padding of the
    // basis values holds NaN, which no result may see.
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    constexpr double inv_sqrt3 = 0.5773502691896258;
    for (int sites : {10, 7}) {
        // Rounds up to a multiple of four, so 10 sites take 12 columns and 7 sites take 8.
        const int padded = (sites + 3) / 4 * 4;
        for (int trial = 0; trial < 50; ++trial) {
            // One row per site k, one column per basis function m, with zeros in the padding
            // columns. A zero does not hide the NaN in the basis values, because 0 * NaN is NaN;
            // the kernel has to keep the padding out of its sums altogether.
            std::vector<double> table(static_cast<std::size_t>(sites * padded), 0.0);
            for (int k = 0; k < sites; ++k)
                for (int m = 0; m < sites; ++m) table[static_cast<std::size_t>(k * padded + m)] = u(gen) / 36.0;
            std::vector<double> v(static_cast<std::size_t>(sites)), slopes(v.size());
            std::vector<double> f(static_cast<std::size_t>(padded), std::nan("")), d1(f), d2(f);
            for (int k = 0; k < sites; ++k) {
                v[static_cast<std::size_t>(k)] = u(gen);
                slopes[static_cast<std::size_t>(k)] = u(gen);
                f[static_cast<std::size_t>(k)] = u(gen);
                d1[static_cast<std::size_t>(k)] = 3.0 * u(gen);
                d2[static_cast<std::size_t>(k)] = 3.0 * u(gen);
            }
            const double w = 6.283185307179586 / (4.0 + u(gen));
            double e = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
            // The coefficient c of function m is the weighted sum of column m, and cp is the same
            // sum with the slopes. The terms are added in rising k and then rising m; a kernel
            // that regrouped them by vector lanes would in general round differently and fail the
            // exact comparison.
            for (int m = 0; m < sites; ++m) {
                double c = 0.0, cp = 0.0;
                for (int k = 0; k < sites; ++k) {
                    c += table[static_cast<std::size_t>(k * padded + m)] * v[static_cast<std::size_t>(k)];
                    cp += table[static_cast<std::size_t>(k * padded + m)] * slopes[static_cast<std::size_t>(k)];
                }
                // Chain rule for hexagonal axes: the x slope uses d1 alone, the y slope combines
                // both derivatives as (2 d2 - d1) / sqrt(3), each scaled by w.
                const double gxm = w * d1[static_cast<std::size_t>(m)];
                const double gym = (2 * w * d2[static_cast<std::size_t>(m)] - w * d1[static_cast<std::size_t>(m)]) * inv_sqrt3;
                e += f[static_cast<std::size_t>(m)] * c;
                gx += gxm * c;
                gy += gym * c;
                gz += f[static_cast<std::size_t>(m)] * cp;
            }
            on_both_paths([&](bool) {
                double out[4] = {-1.0, -1.0, -1.0, -1.0};
                const bool done = atomsurface::hexagonal_sums(table.data(), sites, v.data(), slopes.data(), f.data(),
                                                              d1.data(), d2.data(), w, out);
                // The kernel reports false when AVX2 is not active, and its caller then has to do
                // the sums itself. There is nothing to compare in that case, so the body returns.
                ASSERT_EQ(done, simd::avx2_active());
                if (!done) return;
                EXPECT_EQ(out[0], e) << sites;
                EXPECT_EQ(out[1], gx) << sites;
                EXPECT_EQ(out[2], gy) << sites;
                EXPECT_EQ(out[3], gz) << sites;
            });
        }
    }
}

TEST(SplinePacks, WeightedRowSumsAddTheRowsInOrder)
{
    for (int rows : {1, 5, 7, 10, 12}) {
        for (int cols : {1, 3, 5, 7, 10, 12}) {
            // For an odd number of rows the table has one spare column, so a kernel that stepped
            // by cols instead of ld would read the wrong numbers.
            const int ld = cols + (rows % 2);
            std::vector<double> table(static_cast<std::size_t>(rows * ld)), weights(static_cast<std::size_t>(rows));
            for (std::size_t k = 0; k < table.size(); ++k) table[k] = std::sin(1.0 + 0.37 * static_cast<double>(k));
            for (int k = 0; k < rows; ++k) weights[static_cast<std::size_t>(k)] = 1.0 / (1.5 + k);
            on_both_paths([&](bool) {
                std::vector<double> out(static_cast<std::size_t>(cols));
                simd::weighted_row_sums(table.data(), rows, ld, cols, weights.data(), out.data());
                for (int c = 0; c < cols; ++c) {
                    // The sum starts at 0.0 and takes the rows in rising order, which fixes the
                    // rounding the kernel has to reproduce, including in the columns left over
                    // after groups of four.
                    double sum = 0.0;
                    for (int k = 0; k < rows; ++k) sum += table[static_cast<std::size_t>(k * ld + c)] * weights[k];
                    EXPECT_EQ(out[static_cast<std::size_t>(c)], sum) << rows << "x" << cols;
                }
            });
        }
    }
}

// (on the example dataset and on the same model with a grid per cut, whose cuts are evaluated in lanes)
class BatchAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(BatchAllocations, NoneOnceThePoolRuns)
{
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(3);
    Vantor_moleculesurface_pes molecule;
    setup_vantor_moleculesurface_pes(
        vantor_test::write_molecule_dataset(dir, "C3v", GetParam() ? vantor_test::with_own_grids(model) : model),
        molecule);
    const std::size_t n = 400;
    const std::vector<double> xyz = molecule_geometries(molecule.slab.latticeconstant, n);
    const std::vector<double> atoms = atom_geometries(molecule.slab.latticeconstant, n);
    // Allocated before any counting and reused by every run. The atoms write into the same buffers
    // afterwards and need just 3 * n of the 6 * n gradient places.
    std::vector<double> e(n), g(6 * n);
    std::vector<int> status(n);
    auto run = [&](int threads, OutsidePolicy policy) {
        evaluate_moleculesurface_batch(molecule, xyz.data(), n, e.data(), g.data(), friendly_units_value, policy,
                                       threads, nullptr, status.data());
        evaluate_atomsurface_batch(molecule.atomsurface, atoms.data(), n, e.data(), g.data(), friendly_units_value,
                                   policy, threads, nullptr, status.data());
    };
    // Uses the largest thread count of the loop below, so no worker has to be started later while
    // allocations are being counted.
    run(4, OutsidePolicy::zero);  // starts the pool's workers
    for (int threads : {1, 2, 4})
        for (OutsidePolicy policy : {OutsidePolicy::zero, OutsidePolicy::nan, OutsidePolicy::raise}) {
            // The counter covers all threads, so an allocation made by a worker shows up just like
            // one made by the caller. Nothing but the two batch calls stands between the two
            // readings.
            const long before = allocations.load();
            run(threads, policy);
            EXPECT_EQ(allocations.load() - before, 0) << threads << " threads";
        }
    destroy_vantor_moleculesurface_pes(molecule);
}

// false takes the model's own shared grid and true a grid per cut, so both the packed and the lane
// evaluation are held to zero allocations.
INSTANTIATE_TEST_SUITE_P(Grids, BatchAllocations, ::testing::Values(false, true));

}  // namespace
