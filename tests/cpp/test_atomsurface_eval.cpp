// Evaluation of the atom-surface PES of the three symmetries: reproduction of
// the tabulated energies, symmetry images with mapped gradients, gradients
// against centred differences, the range of Z, units and dispatch.
#include "dataset_writer.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

using namespace vantor;
using vantor_test::error_message;
using vantor_test::TempDir;

namespace {

constexpr Units internal{0, 2, 7, 11};
const double r3 = std::sqrt(3.0);

// One set-up record per symmetry, written from the model, shared by the tests.
class AtomSurfaceEval : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        for (int s : {3, 4, 6}) {
            auto pes = std::make_unique<Vantor_atomsurface_pes>();
            const std::string name = std::to_string(s) + "-fold";
            setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(*dir_, name, vantor_test::atom_model(s)), *pes);
            records_[s] = std::move(pes);
        }
    }
    static void TearDownTestSuite()
    {
        for (auto& r : records_) r.reset();
        delete dir_;
        dir_ = nullptr;
    }
    static const Vantor_atomsurface_pes& pes(int s) { return *records_[s]; }

    struct Result {
        double v, g[3];
    };
    static Result eval(int s, double x, double y, double z, const Units& units = internal)
    {
        Result r;
        const double p[3] = {x, y, z};
        calculate_vantor_atomsurface_pes(pes(s), p, r.v, r.g, units);
        return r;
    }

    static TempDir* dir_;
    static std::unique_ptr<Vantor_atomsurface_pes> records_[7];
};
TempDir* AtomSurfaceEval::dir_ = nullptr;
std::unique_ptr<Vantor_atomsurface_pes> AtomSurfaceEval::records_[7];

// A point of the surface plane and its image under a linear map plus a lattice translation.
struct Image {
    const char* name;
    double m[2][2];  // Cartesian matrix of the map
    double tu, tv;   // translation in lattice units (hexagonal: along a(1,0) and a(1/2, r3/2))
};

void expect_same_with_mapped_gradient(const char* what, double v0, const double g0[3], double v1, const double g1[3],
                                      const double m[2][2])
{
    EXPECT_NEAR(v1, v0, 1e-12) << what;
    const double gx = m[0][0] * g0[0] + m[0][1] * g0[1];
    const double gy = m[1][0] * g0[0] + m[1][1] * g0[1];
    EXPECT_NEAR(g1[0], gx, 1e-10) << what;
    EXPECT_NEAR(g1[1], gy, 1e-10) << what;
    EXPECT_NEAR(g1[2], g0[2], 1e-10) << what;
}

}  // namespace

TEST_F(AtomSurfaceEval, ReproducesTheTabulatedEnergiesAtTheSitesAndKnots)
{
    for (int s : {3, 4, 6}) {
        const Vantor_atomsurface_pes& p = pes(s);
        const double a = p.slab.latticeconstant;
        const vantor_test::AtomDatasetModel model = vantor_test::atom_model(s);
        for (std::size_t k = 0; k < p.cuts.size(); ++k) {
            const Pescut3d& cut = p.cuts[k];
            // C4v is zero at and above its last knot.
            const int last = s == 4 ? cut.zspline.n - 1 : cut.zspline.n;
            for (int j = 0; j < last; ++j) {
                const double z = cut.zspline.x[static_cast<std::size_t>(j)];
                const Result r = eval(s, cut.sitex * a, cut.sitey * a, z);
                EXPECT_NEAR(r.v, model.cut_e(static_cast<int>(k), model.cut_z[k][static_cast<std::size_t>(j)]), 1e-13)
                    << "symmetry " << s << " site " << k + 1 << " knot " << j + 1;
            }
        }
    }
}

TEST_F(AtomSurfaceEval, FourierPartReproducesTheSiteValuesAtEquivalentPoints)
{
    // Images of every site under the point group of the surface and lattice
    // translations; the Fourier part there must equal the cut's value.
    struct Sym {
        int s;
        std::vector<std::array<int, 4>> maps;  // (u, v) -> (a u + b v, c u + d v)
    };
    const Sym syms[] = {{3, {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, 1, -1, -1}, {-1, -1, 1, 0}}},
                        {6, {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, -1, 1, 1}, {1, 1, 0, -1}, {-1, 0, 0, -1}}}};
    for (const Sym& sym : syms) {
        const Vantor_atomsurface_pes& p = pes(sym.s);
        const double a = p.slab.latticeconstant;
        const double z = 3.7;
        for (std::size_t k = 0; k < p.cuts.size(); ++k) {
            const double x0 = p.cuts[k].sitex * a, y0 = p.cuts[k].sitey * a;
            const double u = (x0 - y0 / r3) / a, v = (2 * y0 / r3) / a;
            const double expected = evaluate_spline1d(p.cuts[k].zspline, z);
            for (const auto& mp : sym.maps)
                for (int shift = -1; shift <= 2; ++shift) {
                    const double u1 = mp[0] * u + mp[1] * v + shift, v1 = mp[2] * u + mp[3] * v - shift;
                    const double x = a * (u1 + 0.5 * v1), y = a * (r3 / 2 * v1);
                    double e, gx, gy, gz, vp, px, py, pz;
                    // The pair sum at the folded point, as the evaluation forms it.
                    if (sym.s == 3) {
                        c3v::atii(x, y, z, e, gx, gy, gz, p);
                        c3v::murii(a * ((u1 - std::floor(u1)) + 0.5 * (v1 - std::floor(v1))),
                                   a * (r3 / 2 * (v1 - std::floor(v1))), z, vp, px, py, pz, p);
                    } else {
                        c6v::atii(x, y, z, e, gx, gy, gz, p);
                        c6v::murii(a * ((u1 - std::floor(u1)) + 0.5 * (v1 - std::floor(v1))),
                                   a * (r3 / 2 * (v1 - std::floor(v1))), z, vp, px, py, pz, p);
                    }
                    EXPECT_NEAR(e - vp, expected, 1e-12)
                        << "symmetry " << sym.s << " site " << k + 1 << " image (" << u1 << ", " << v1 << ")";
                }
        }
    }
}

TEST_F(AtomSurfaceEval, HexagonalImagesGiveTheSameEnergyAndMappedGradients)
{
    const double c = 0.5, s = r3 / 2;
    const std::vector<Image> common = {
        {"translation (1, 0)", {{1, 0}, {0, 1}}, 1, 0},
        {"translation (-2, 3)", {{1, 0}, {0, 1}}, -2, 3},
        {"mirror p <-> q", {{c, s}, {s, -c}}, 0, 0},
        {"rotation by -120 degrees", {{-c, s}, {-s, -c}}, 0, 0},
        {"rotation by 120 degrees and translation", {{-c, -s}, {s, -c}}, 1, -1},
    };
    std::vector<Image> six = common;
    six.push_back({"rotation by 60 degrees", {{c, -s}, {s, c}}, 0, 0});
    six.push_back({"mirror y -> -y", {{1, 0}, {0, -1}}, 0, 1});
    const double points[][3] = {{0.7, 0.4, 2.3}, {2.9, 1.1, 4.0}, {1.6, 2.6, 1.9}};
    for (int sym : {3, 6}) {
        const double a = pes(sym).slab.latticeconstant;
        for (const auto& p : points) {
            const Result r0 = eval(sym, p[0], p[1], p[2]);
            for (const Image& im : sym == 3 ? common : six) {
                const double x = im.m[0][0] * p[0] + im.m[0][1] * p[1] + a * (im.tu + 0.5 * im.tv);
                const double y = im.m[1][0] * p[0] + im.m[1][1] * p[1] + a * (s * im.tv);
                const Result r1 = eval(sym, x, y, p[2]);
                expect_same_with_mapped_gradient(im.name, r0.v, r0.g, r1.v, r1.g, im.m);
            }
        }
    }
    // The C3v hollows differ (the second and third layers differ); the C6v ones do not.
    const double a = pes(3).slab.latticeconstant;
    for (double z : {1.5, 2.6, 5.0, 12.0}) {
        EXPECT_NEAR(eval(6, 0.5 * a, r3 / 6 * a, z).v, eval(6, a, r3 / 3 * a, z).v, 1e-13) << z;
        EXPECT_NE(eval(3, 0.5 * a, r3 / 6 * a, 2.6).v, eval(3, a, r3 / 3 * a, 2.6).v);
    }
}

TEST_F(AtomSurfaceEval, SquareImagesAndWedgeFolding)
{
    const Vantor_atomsurface_pes& p = pes(4);
    const double a = p.slab.latticeconstant;
    const double points[][3] = {{0.8, 0.3, 2.2}, {1.9, 1.2, 3.1}, {0.4, 2.2, 1.8}, {1.2, 0.1, 5.5}};
    const std::vector<Image> images = {
        {"swap (Y, X)", {{0, 1}, {1, 0}}, 0, 0},     {"(a - X, Y)", {{-1, 0}, {0, 1}}, 1, 0},
        {"(X, a - Y)", {{1, 0}, {0, -1}}, 0, 1},     {"(X + a, Y)", {{1, 0}, {0, 1}}, 1, 0},
        {"(X, Y - a)", {{1, 0}, {0, 1}}, 0, -1},     {"rotation by 90 degrees", {{0, -1}, {1, 0}}, 3, -2},
    };
    for (const auto& pt : points) {
        const Result r0 = eval(4, pt[0], pt[1], pt[2]);
        for (const Image& im : images) {
            const double x = im.m[0][0] * pt[0] + im.m[0][1] * pt[1] + a * im.tu;
            const double y = im.m[1][0] * pt[0] + im.m[1][1] * pt[1] + a * im.tv;
            expect_same_with_mapped_gradient(im.name, r0.v, r0.g, eval(4, x, y, pt[2]).v, eval(4, x, y, pt[2]).g,
                                             im.m);
        }
    }
    // The folding cases, with the boundary lines of the table.
    struct Case {
        double x, y;
        int fold;
    };
    const double h = 0.5 * a;
    const Case cases[] = {{1.0, 1.0, 1}, {2.0, 0.5, 1}, {h, h, 1},         {3.5, 0.5, 2}, {0.5, 2.0, 3},
                          {4.0, 1.0, 4}, {3.0, 2.0, 4}, {1.0, 3.5, 5},     {0.5, 4.8, 7}, {1.0, 4.0, 5},
                          {4.0, 3.0, 6}, {3.0, 4.0, 8}, {3.5, 3.5, 8},     {h, 4.0, 7}};
    for (const Case& c : cases) {
        const c4v::WedgePoint w = c4v::fold_into_wedge(c.x, c.y, a);
        EXPECT_EQ(w.fold, c.fold) << c.x << ", " << c.y;
        EXPECT_GE(w.yw, 0.0);
        EXPECT_LE(w.yw, w.xw);
        EXPECT_LE(w.xw, h);
    }
    // On the line y = a - x (x > h, y <= h) the fourth case applies.
    EXPECT_EQ(c4v::fold_into_wedge(3.0, a - 3.0, a).fold, 4);
    // A point on the diagonal and its neighbours across it agree.
    EXPECT_NEAR(eval(4, 1.0, 1.0, 2.0).v, eval(4, 1.0 + 1e-9, 1.0, 2.0).v, 1e-9);
}

TEST(AtomSurfaceCell, ReductionLandsInTheCellAndFoldingInTheWedge)
{
    // Lattice points and points near them for constants across 4.5..5.5 bohr: the
    // reduced value lies in [0, a] and equals the exact remainder; a negative exact
    // multiple of a reduces to a, a positive one to 0.
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(4.5, 5.5);
    for (int trial = 0; trial < 200; ++trial) {
        const double a = unit(random);
        for (int i = -40; i <= 40; ++i) {
            for (double offset : {0.0, 1e-15, -1e-15, 0.5, 0.999999999999}) {
                const double value = i * a + offset * a;
                const double reduced = atomsurface::reduce_to_cell(value, a);
                ASSERT_GE(reduced, 0.0) << value << " " << a;
                ASSERT_LE(reduced, a) << value << " " << a;
                const double exact = std::fmod(value, a);
                ASSERT_EQ(reduced, exact < 0.0 || (exact == 0.0 && value < 0.0) ? exact + a : exact);
                const double near = atomsurface::reduce_near_cell(value, a);  // the same double
                ASSERT_EQ(std::memcmp(&near, &reduced, sizeof(double)), 0) << value << " " << a;
            }
        }
    }
    // Every point of the cell folds into the wedge 0 <= Y' <= X' <= a/2, also on and
    // next to the lines where the cases meet.
    for (int trial = 0; trial < 20000; ++trial) {
        const double a = unit(random);
        const double u = std::uniform_real_distribution<double>(0.0, a)(random);
        const double near[] = {u, a - u, std::nextafter(a - u, 0.0), std::nextafter(a - u, a), 0.5 * a, a, 0.0};
        for (double v : near) {
            if (v < 0.0 || v > a) continue;
            for (const auto& p : {std::pair<double, double>{u, v}, std::pair<double, double>{v, u}}) {
                const c4v::WedgePoint w = c4v::fold_into_wedge(p.first, p.second, a);
                ASSERT_GE(w.yw, 0.0) << p.first << ", " << p.second << ", a " << a;
                ASSERT_LE(w.yw, w.xw) << p.first << ", " << p.second << ", a " << a << ", case " << w.fold;
                ASSERT_LE(w.xw, 0.5 * a) << p.first << ", " << p.second << ", a " << a;
            }
        }
    }
    EXPECT_EQ(atomsurface::reduce_to_cell(-10.0, 5.0), 5.0);
    EXPECT_EQ(atomsurface::reduce_to_cell(10.0, 5.0), 0.0);
    EXPECT_EQ(atomsurface::reduce_to_cell(-3.0, 5.0), 2.0);
    EXPECT_EQ(atomsurface::reduce_to_cell(7.5, 5.0), 2.5);
}

TEST_F(AtomSurfaceEval, LatticePointsOfTranslatedCellsEvaluateInEverySymmetry)
{
    // The core operations themselves: an atom at i a1 + j a2 gives the energy at the
    // origin up to rounding (a reduction a rounding error outside the cell used to
    // stop the C4v evaluation with "Y0 out of range").
    for (int s : {3, 4, 6}) {
        const double a = records_[s]->slab.latticeconstant;
        const double a2x = s == 4 ? 0.0 : 0.5 * a, a2y = s == 4 ? a : 0.5 * r3 * a;
        const Result origin = eval(s, 0.0, 0.0, 2.2);
        for (int i = -40; i <= 40; ++i)
            for (int j = -40; j <= 40; ++j) {
                const Result r = eval(s, i * a + j * a2x, j * a2y, 2.2);
                ASSERT_NEAR(r.v, origin.v, 1e-12 * std::fabs(origin.v)) << s << ": " << i << ", " << j;
            }
    }
}

TEST_F(AtomSurfaceEval, GradientsMatchCentredDifferences)
{
    const double points[][3] = {{0.7, 0.4, 2.3},  {2.9, 1.1, 4.0},  {-1.6, 2.6, 1.9}, {0.3, 4.6, 3.2},
                                {4.2, 4.4, 2.7},  {4.6, 0.9, 2.05}, {1.2, 3.1, 6.3},  {3.3, -0.6, 2.4}};
    const double h = 1e-5;
    for (int s : {3, 4, 6})
        for (const auto& p : points) {
            const Result r = eval(s, p[0], p[1], p[2]);
            for (int c = 0; c < 3; ++c) {
                double plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
                plus[c] += h;
                minus[c] -= h;
                const double fd =
                    (eval(s, plus[0], plus[1], plus[2]).v - eval(s, minus[0], minus[1], minus[2]).v) / (2 * h);
                EXPECT_NEAR(r.g[c], fd, 2e-7 * (1.0 + std::abs(fd)))
                    << "symmetry " << s << " point (" << p[0] << ", " << p[1] << ", " << p[2] << ") component " << c;
            }
        }
}

TEST_F(AtomSurfaceEval, RangeOfZ)
{
    for (int s : {3, 6}) {
        const Spline1d& first = pes(s).cuts[0].zspline;
        const double top = first.x.back(), bottom = first.x.front();
        double v = 0.0, g[3];
        const double at_top[3] = {1.0, 1.0, top};
        EXPECT_EQ(error_message([&] { calculate_vantor_atomsurface_pes(pes(s), at_top, v, g, internal); }),
                  "(no error)");
        EXPECT_NE(v, 0.0);
        const double above = std::nextafter(top, 100.0), below = std::nextafter(bottom, 0.0);
        EXPECT_EQ(error_message([&] { eval(s, 1.0, 1.0, above); }),
                  "ERROR: Z outside range for 3D PES " + format_number(above));
        EXPECT_EQ(error_message([&] { eval(s, 1.0, 1.0, below); }),
                  "ERROR: Z outside range for 3D PES " + format_number(below));
        EXPECT_EQ(error_message([&] { eval(s, 1.0, 1.0, bottom); }), "(no error)");
        EXPECT_EQ(error_message([&] { eval(s, 1.0, 1.0, std::nan("")); }), "ERROR: Z outside range for 3D PES NaN");
        // The message gives Z in bohr whatever the caller's units.
        EXPECT_EQ(error_message([&] { eval(s, 1.0, 1.0, 10.0, Units{1, 3, 7, 12}); }),
                  "ERROR: Z outside range for 3D PES " + format_number(10.0 * 1.8897259885789233));
    }
    const Spline3dperiodic& sp = pes(4).interp3d;
    const double top = sp.z.back();
    const Result r = eval(4, 1.0, 0.5, top);
    EXPECT_EQ(r.v, 0.0);
    EXPECT_EQ(r.g[0], 0.0);
    EXPECT_EQ(r.g[1], 0.0);
    EXPECT_EQ(r.g[2], 0.0);
    EXPECT_EQ(eval(4, 1.0, 0.5, 1e6).v, 0.0);
    EXPECT_NE(eval(4, 1.0, 0.5, std::nextafter(top, 0.0)).v, 0.0);
    EXPECT_NE(error_message([&] { eval(4, 1.0, 0.5, std::nextafter(sp.z.front(), 0.0)); }).find("Z0 out of range"),
              std::string::npos);
}

TEST_F(AtomSurfaceEval, CallerUnits)
{
    // Every unit pair: the result is the internal one converted by the unit module.
    const Units units[] = {{1, 3, 7, 12}, {0, 4, 0, 0}, {1, 5, 0, 0}, {1, 2, 0, 0}, {0, 6, 0, 0}};
    for (int s : {3, 4, 6})
        for (const Units& u : units) {
            const double x = 1.3, y = 0.6, z = 2.4;  // bohr
            const Result ri = eval(s, x, y, z);
            const Result ru = eval(s, convert_length_units_type(x, internal, u),
                                   convert_length_units_type(y, internal, u), convert_length_units_type(z, internal, u), u);
            // The position went through two conversions; compare to rounding.
            EXPECT_NEAR(ru.v, convert_energy_units_type(ri.v, internal, u), 1e-12 * std::abs(ru.v)) << s;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(ru.g[c], convert_force_units(ri.g[c], internal, u), 1e-9 * std::abs(ru.g[c])) << s;
        }
    // Exactly the conversions of the internal result for a position given in bohr.
    const Units bohr_ev{0, 3, 0, 0};
    const Result ri = eval(3, 1.3, 0.6, 2.4);
    const Result re = eval(3, 1.3, 0.6, 2.4, bohr_ev);
    EXPECT_EQ(re.v, convert_energy_units_type(ri.v, internal, bohr_ev));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(re.g[c], convert_force_units(ri.g[c], internal, bohr_ev));
    // The scalar form and atii agree exactly with the array form in internal units.
    double v, gx, gy, gz;
    calculate_vantor_c3v_atomsurface_pes_scalar(pes(3), 1.3, 0.6, 2.4, v, gx, gy, gz, internal);
    EXPECT_EQ(v, ri.v);
    EXPECT_EQ(gy, ri.g[1]);
    c3v::atii(1.3, 0.6, 2.4, v, gx, gy, gz, pes(3));
    EXPECT_EQ(v, ri.v);
    EXPECT_EQ(gz, ri.g[2]);
    // Invalid codes stop in the first conversion of their kind.
    EXPECT_EQ(error_message([&] { eval(3, 1.0, 1.0, 3.0, Units{2, 3, 0, 0}); }), "Unknown input units");
    EXPECT_EQ(error_message([&] { eval(6, 1.0, 1.0, 3.0, Units{1, 9, 0, 0}); }), "Unknown output units");
}

TEST_F(AtomSurfaceEval, DatasetUnitsDoNotChangeThePes)
{
    // The same model written in other unit codes gives the same PES.
    struct Codes {
        int length, energy;
    };
    for (int s : {3, 4, 6})
        for (const Codes c : {Codes{1, 3}, Codes{1, 4}, Codes{0, 5}}) {
            TempDir dir;
            Vantor_atomsurface_pes other;
            setup_vantor_atomsurface_pes(
                vantor_test::write_atom_dataset(dir, "u", vantor_test::atom_model(s, c.length, c.energy)), other);
            EXPECT_EQ(other.units.length, c.length);
            EXPECT_NEAR(other.slab.latticeconstant, 5.0, 1e-14);
            for (const auto& p : {std::array<double, 3>{1.3, 0.6, 2.4}, std::array<double, 3>{3.0, 2.0, 5.1}}) {
                const Result ref = eval(s, p[0], p[1], p[2]);
                double v, g[3];
                calculate_vantor_atomsurface_pes(other, p.data(), v, g, internal);
                EXPECT_NEAR(v, ref.v, 1e-12) << s << " " << c.length << " " << c.energy;
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], ref.g[k], 1e-10);
            }
        }
}

TEST_F(AtomSurfaceEval, DispatchAndEmptyRecords)
{
    for (int s : {3, 4, 6}) {
        const double r[3] = {1.1, 0.4, 2.8};
        double v1, g1[3], v2, g2[3];
        calculate_vantor_atomsurface_pes(pes(s), r, v1, g1, internal);
        if (s == 3) calculate_vantor_c3v_atomsurface_pes_array(pes(s), r, v2, g2, internal);
        if (s == 4) calculate_vantor_c4v_atomsurface_pes_array(pes(s), r, v2, g2, internal);
        if (s == 6) calculate_vantor_c6v_atomsurface_pes_array(pes(s), r, v2, g2, internal);
        EXPECT_EQ(v1, v2);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(g1[k], g2[k]);
    }
    // A destroyed record is refused by the module operations, and left alone by the dispatch.
    TempDir dir;
    for (int s : {3, 4, 6}) {
        Vantor_atomsurface_pes p;
        setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "d" + std::to_string(s),
                                                                    vantor_test::atom_model(s)),
                                     p);
        destroy_vantor_atomsurface_pes(p);
        const double r[3] = {1.1, 0.4, 2.8};
        double v = 42.0, g[3] = {1, 2, 3};
        calculate_vantor_atomsurface_pes(p, r, v, g, internal);
        EXPECT_EQ(v, 42.0);
        const std::string message = error_message([&] {
            if (s == 3) calculate_vantor_c3v_atomsurface_pes_array(p, r, v, g, internal);
            if (s == 4) calculate_vantor_c4v_atomsurface_pes_array(p, r, v, g, internal);
            if (s == 6) calculate_vantor_c6v_atomsurface_pes_array(p, r, v, g, internal);
        });
        EXPECT_NE(message.find("not set up"), std::string::npos) << message;
    }
}

TEST_F(AtomSurfaceEval, ConcurrentEvaluationsAgreeWithSerialOnes)
{
    std::vector<std::array<double, 3>> points;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> xy(-6.0, 6.0), zz(1.6, 8.0);
    for (int k = 0; k < 300; ++k) points.push_back({xy(gen), xy(gen), zz(gen)});
    for (int s : {3, 4, 6}) {
        std::vector<double> serial(points.size());
        for (std::size_t k = 0; k < points.size(); ++k) serial[k] = eval(s, points[k][0], points[k][1], points[k][2]).v;
        std::vector<std::vector<double>> results(4, std::vector<double>(points.size()));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < points.size(); ++k)
                    results[static_cast<std::size_t>(t)][k] = eval(s, points[k][0], points[k][1], points[k][2]).v;
            });
        for (std::thread& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r, serial) << s;
    }
}

TEST_F(AtomSurfaceEval, SharedGridCutEvaluationAgreesWithTheSplineModule)
{
    // The cuts of one grid are evaluated with one interval search; the values
    // and slopes must be exactly those of evaluate_spline1d and its derivative.
    for (int s : {3, 6}) {
        const Vantor_atomsurface_pes& p = pes(s);
        const Spline1d& first = p.cuts[0].zspline;
        std::vector<double> ts = {first.x.front() - 1.0, 0.0, first.x.back() + 2.0};
        for (int j = 0; j < first.n; ++j) {
            ts.push_back(first.x[static_cast<std::size_t>(j)]);
            ts.push_back(first.x[static_cast<std::size_t>(j)] + 0.123);
            ts.push_back(std::nextafter(first.x[static_cast<std::size_t>(j)], 0.0));
        }
        const int n = static_cast<int>(p.cuts.size());
        // Arrays of just the cuts, and arrays with room for a pack's padding lanes.
        for (const int room : {n, atomsurface::cut_room}) {
            std::vector<double> v(static_cast<std::size_t>(room)), w(static_cast<std::size_t>(room));
            for (double t : ts) {
                atomsurface::evaluate_cuts(p, n, t, v.data(), w.data(), room);
                for (int k = 0; k < n; ++k) {
                    const Spline1d& cut = p.cuts[static_cast<std::size_t>(k)].zspline;
                    EXPECT_EQ(v[static_cast<std::size_t>(k)], evaluate_spline1d(cut, t))
                        << s << " " << k << " " << t << " " << room;
                    EXPECT_EQ(w[static_cast<std::size_t>(k)], evaluate_spline1d_derivative(cut, t))
                        << s << " " << k << " " << t << " " << room;
                }
            }
        }
    }
}
