// Molecule-surface PES: reader, Fourier tables, evaluation frame and status.
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "moleculesurface/Vantor_C3v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C4v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C6v_MoleculeSurface.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"
#include "test_molecule_writer.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace vantor;
using vantor_test::MoleculeDatasetModel;
using vantor_test::TempDir;

namespace {

constexpr double pi = 3.141592653589793;

// Atom positions of a molecule centred at (x, y, z) with bond r, angles in degrees,
// as the array (zA, xA, yA, zB, xB, yB).
std::array<double, 6> molecule_array(double x, double y, double z, double r, double theta_deg, double phi_deg)
{
    // The angles set the direction from A to B, and each atom lies half a bond from the centre. At
    // theta 0 the half bond is (0, 0, r/2), which puts B above A, and theta 180 would swap them.
    const double t = theta_deg * pi / 180.0, p = phi_deg * pi / 180.0;
    const double ct = theta_deg == 90.0 ? 0.0 : std::cos(t);  // a flat molecule keeps its height exactly
    const double hx = 0.5 * r * std::sin(t) * std::cos(p), hy = 0.5 * r * std::sin(t) * std::sin(p),
                 hz = 0.5 * r * ct;
    // Each atom is given height first, so index 0 and 3 are heights while 1, 2 and 4, 5 are
    // lateral. The tests below that shift or convert positions depend on this order.
    return {z - hz, x - hx, y - hy, z + hz, x + hx, y + hy};
}

// Runs a complete setup on a record local to the lambda and hands back the text of the error it
// raises, so a test can check which file and which reason the reader reports.
std::string setup_message(const std::string& folder)
{
    return vantor_test::error_message([&] {
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
    });
}

class MoleculeSurface : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for every test, so this call is repeated in one process
    // and the initialization has to tolerate that.
    void SetUp() override { initialize_vantor_wrapper_module(); }
    // One temporary folder per test. Tests that write several datasets give each its own name
    // within it, so that no dataset overwrites another.
    TempDir dir;
};

// Checks the record's header values exactly, then follows one grid point of one cut from the file
// to the stored spline value, recomputing by hand the subtraction that setup performs.
TEST_F(MoleculeSurface, ReaderFillsTheRecordAndSubtractsTheAtomEnergies)
{
    const MoleculeDatasetModel model = vantor_test::molecule_model(3);
    const std::string folder = vantor_test::write_molecule_dataset(dir, "c3v", model);
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    EXPECT_EQ(pes.symmetry, 3);
    EXPECT_EQ(pes.massfraction, 0.5);
    EXPECT_EQ(pes.numcuts, 29);
    EXPECT_EQ(pes.issmooth, 0);
    EXPECT_EQ(pes.rmin, 1.0);
    // The comparison is exact, so the bound is spelled as the first knot plus seven steps of 0.2,
    // with the rounding of that sum, instead of the literal 2.4.
    EXPECT_EQ(pes.rmax, 1.0 + 0.2 * 7);
    EXPECT_EQ(pes.zmin, 3.0);
    EXPECT_EQ(pes.zextrapolmax, 12.0);
    EXPECT_EQ(pes.gasphase.zswitchmin, 5.5);
    EXPECT_EQ(pes.gasphase.zswitchmax, 6.5);
    // The owner of a cut is the zero-based index of the first cut with the same r and Z grid. Cuts
    // with one owner can share a single knot search.
    ASSERT_EQ(moleculesurface::accelerators(pes).gridowner.size(), 29u);
    for (int owner : moleculesurface::accelerators(pes).gridowner) EXPECT_EQ(owner, 0);  // one grid for all cuts

    // Cut 16 (t2h, theta 45, phi 30) at r = x(3), Z = y(5): the file energy minus
    // the atom-surface energies of A and B.
    const Pescut6d& cut = pes.cuts[15];
    EXPECT_EQ(cut.theta, 45.0);
    EXPECT_EQ(cut.phi, 30.0);
    // Zero-based indices of the third bond length and the fifth height. The values are stored with
    // r running fastest, so with 8 bond lengths this point is element 2 + 4 * 8 = 34.
    const int k = 2, j = 4;
    const double r = cut.rzspline.x[k], z = cut.rzspline.y[j];
    const double a = pes.slab.latticeconstant;
    double xs, ys;
    // Turns the site's fractional coordinates (u, v) into a position. For a hexagonal cell this is
    // x = a (u + v / 2), y = a v sqrt(3) / 2; with u = v = 1/6 it gives x = 0.25 a and y of about
    // 0.144 a.
    moleculesurface::site_position(cut.sitex, cut.sitey, a, Symmetry::c3v, xs, ys);
    EXPECT_DOUBLE_EQ(xs, a * (1.0 / 6.0 + 1.0 / 12.0));
    EXPECT_DOUBLE_EQ(ys, a * (1.0 / 6.0) * std::sqrt(3.0) / 2.0);
    // The cut's 45 and 30 degrees in radians, and half the bond. Atom A sits at the site minus the
    // half-bond vector and B at the site plus it, the same convention as in molecule_array.
    const double t = pi / 4, p = pi / 6, h = r / 2;
    // The gradient outputs are required by the call but not examined, so both calls may write to
    // the same gx, gy and gz.
    double va, vb, gx, gy, gz;
    calculate_vantor_c3v_atomsurface_pes_scalar(pes.atomsurface, xs - h * std::sin(t) * std::cos(p),
                                                ys - h * std::sin(t) * std::sin(p), z - h * std::cos(t), va, gx, gy,
                                                gz, internal_units_value);
    calculate_vantor_c3v_atomsurface_pes_scalar(pes.atomsurface, xs + h * std::sin(t) * std::cos(p),
                                                ys + h * std::sin(t) * std::sin(p), z + h * std::cos(t), vb, gx, gy,
                                                gz, internal_units_value);
    // The model function counts cuts from zero, so 15 is cut 16. Adding va and vb to the stored
    // value must give back the energy written to the file.
    EXPECT_NEAR(cut.rzspline.f[static_cast<std::size_t>(k + j * cut.rzspline.nx)],
                vantor_test::model_molecule_cut(15, r, z) - va - vb, 1e-14);
}

// With the smooth flag set, the file already holds the remainder. Setup must then convert units
// but subtract no atom energies, so the spline values equal the model's own.
TEST_F(MoleculeSurface, SmoothDataAreStoredAsRead)
{
    MoleculeDatasetModel model = vantor_test::molecule_model(6, 1, 3);  // angstrom and eV
    model.smooth = true;
    const std::string folder = vantor_test::write_molecule_dataset(dir, "c6v", model);
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    EXPECT_EQ(pes.issmooth, 1);
    // The model writes angstrom and eV while the record holds internal units, so knots and values
    // have been through a conversion and back. That is why they are compared with a tolerance here
    // and not exactly.
    const Spline2d& s = pes.cuts[4].rzspline;
    ASSERT_EQ(s.nx, 8);
    ASSERT_EQ(s.ny, 9);
    for (int j = 0; j < s.ny; ++j)
        for (int k = 0; k < s.nx; ++k)
            EXPECT_NEAR(s.f[static_cast<std::size_t>(k + j * s.nx)],
                        vantor_test::model_molecule_cut(4, s.x[k], s.y[j]), 1e-13);
    EXPECT_NEAR(s.x[7], 2.4, 1e-14);
    EXPECT_NEAR(s.y[8], 7.0, 1e-14);
}

// Mixes cuts of different grids to check three things: how owners are assigned, that the record's
// limits are the range common to the cuts, and that sharing a knot search does not change the
// results.
TEST_F(MoleculeSurface, CutsWithTheirOwnGridGetTheirOwnOwner)
{
    MoleculeDatasetModel model = vantor_test::molecule_model(4);
    model.r_grid[5] = {0.9, 1.2, 1.6, 2.0, 2.5};
    model.z_grid[9] = {2.8, 3.6, 4.4, 5.2, 6.0, 7.2};
    // Index 12 gets the same bond lengths as index 5 and keeps the common heights, so both grids
    // agree completely and index 12 must point back to owner 5 instead of owning itself.
    model.r_grid[12] = model.r_grid[5];
    const std::string folder = vantor_test::write_molecule_dataset(dir, "own", model);
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    const std::vector<int> expected = {0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(moleculesurface::accelerators(pes).gridowner, expected);
    // The limits are the intersection of the grids. First bond lengths 1.0 and 0.9 give 1.0, last
    // ones 2.4 and 2.5 give 2.4, and first heights 3.0 and 2.8 give 3.0.
    EXPECT_EQ(pes.rmin, 1.0);    // the largest first r
    EXPECT_EQ(pes.rmax, 1.0 + 0.2 * 7);  // the smallest last r
    EXPECT_EQ(pes.zmin, 3.0);    // the largest first Z

    // Shared weights give exactly what each cut's own search gives.
    for (double r : {1.05, 1.77, 2.39}) {
        for (double z : {3.1, 4.45, 6.9}) {
            // Three numbers for each of the 16 cuts, those of cut c starting at 3 * c, in the
            // order in which evaluate_spline2d_alt returns them.
            double shared[16 * 3];
            ASSERT_TRUE(moleculesurface::evaluate_cuts(pes, 16, r, z, shared));
            for (int c = 0; c < 16; ++c) {
                double own[3];
                int ierr = 0;
                evaluate_spline2d_alt(pes.cuts[static_cast<std::size_t>(c)].rzspline, r, z, own, ierr);
                ASSERT_EQ(ierr, 0);
                // Exact equality is intended: reusing the owner's knot interval and weights may
                // save work but must not alter a single bit.
                for (int q = 0; q < 3; ++q) EXPECT_EQ(shared[3 * c + q], own[q]) << c;
            }
        }
    }
    double out[16 * 3];
    // One cut that does not cover the point makes the whole call fail. At r = 2.45 the cuts ending
    // at 2.4 refuse, although those at index 5 and 12 reach 2.5.
    EXPECT_FALSE(moleculesurface::evaluate_cuts(pes, 16, 2.45, 4.0, out));  // r beyond most grids, inside cut 6's
    EXPECT_FALSE(moleculesurface::evaluate_cuts(pes, 16, 1.5, 2.9, out));   // Z below most grids, inside cut 10's
}

// Each case spoils one property of an otherwise valid dataset and expects an error that names both
// the offending file and the reason.
TEST_F(MoleculeSurface, SetupRefusesIncompleteDatasetsNamingTheFile)
{
    struct Case {
        const char* name;
        int symmetry;
        // Applied to the model before it is written, so the files on disk carry the change and the
        // reader meets it as it would in real data.
        std::function<void(MoleculeDatasetModel&)> change;
        std::string file;      // relative to the folder
        std::string contains;  // part of the message
    };
    // Indices into the model count from zero while file names and messages count from one:
    // skipping file 28 concerns cut29.dat, and r_grid[3] belongs to cut4.dat. The count line holds
    // the number of cuts followed by the smooth flag, so "15 F" understates the count and "29
    // maybe" spoils the flag. The case names become folder names and must stay distinct.
    const std::vector<Case> cases = {
        {"c3vfew", 3, [](MoleculeDatasetModel& m) { m.cuts.resize(28); m.filenames.resize(28); },
         "/VantorData.6D", "holds 28 cuts, but a C3v molecule-surface PES needs 29"},
        {"c4vfew", 4, [](MoleculeDatasetModel& m) { m.count_line = "15 F"; }, "/VantorData.6D",
         "holds 15 cuts, but a C4v molecule-surface PES needs 16"},
        {"c6vfew", 6, [](MoleculeDatasetModel& m) { m.count_line = "0 F"; }, "/VantorData.6D",
         "holds 0 cuts, but a C6v molecule-surface PES needs 18"},
        {"missing", 3, [](MoleculeDatasetModel& m) { m.skip_files = {28}; }, "/Molecule/cut29.dat",
         "of cut 29 does not exist"},
        {"narrow", 6, [](MoleculeDatasetModel& m) { m.r_grid[3] = {1.2}; }, "/Molecule/cut4.dat",
         "at least two bond lengths and two heights, found 1 by 9"},
        {"flat", 4, [](MoleculeDatasetModel& m) { m.z_grid[0] = {4.0}; }, "/Molecule/cut1.dat",
         "found 8 by 1"},
        {"unordered", 3, [](MoleculeDatasetModel& m) { m.r_grid[7] = {1.0, 1.4, 1.2, 1.8, 2.2}; },
         "/Molecule/cut8.dat", "bond lengths r of the grid must ascend strictly"},
        {"badsmooth", 3, [](MoleculeDatasetModel& m) { m.count_line = "29 maybe"; }, "/VantorData.6D",
         "truth value"},
        {"shortfar", 3, [](MoleculeDatasetModel& m) { m.far_z = {5.0}; }, "/Molecule/extrapol.dat",
         "at least two knots"},
        {"downiso", 3, [](MoleculeDatasetModel& m) { m.iso_r = {0.5, 1.5, 1.0, 2.0}; }, "/Molecule/VH2.dat",
         "must ascend strictly"},
    };
    for (const Case& c : cases) {
        MoleculeDatasetModel model = vantor_test::molecule_model(c.symmetry);
        c.change(model);
        const std::string folder = vantor_test::write_molecule_dataset(dir, c.name, model);
        const std::string message = setup_message(folder);
        // Looks for the full path and not just the file name, since a user with several datasets
        // needs to know which folder is meant.
        EXPECT_NE(message.find(folder + c.file), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.contains), std::string::npos) << c.name << ": " << message;
    }
}

TEST_F(MoleculeSurface, TruncatedOrMissingFilesAreRefused)
{
    const MoleculeDatasetModel model = vantor_test::molecule_model(3);
    const std::string folder = vantor_test::write_molecule_dataset(dir, "t", model);
    // Replaces a valid cut file by one whose header announces 8 by 9 points but which has a single
    // data row, so the data end early.
    dir.write("t/Molecule/cut3.dat", "8\n9\n3.0 1.0 0.1\n");
    std::string message = setup_message(folder);
    EXPECT_NE(message.find(folder + "/Molecule/cut3.dat"), std::string::npos) << message;
    // Cut 3 is still truncated at this point. The next message can name VH2.dat because setup
    // reports that file before it gets to the cut, so a change in reading order would show up
    // here.
    std::filesystem::remove(folder + "/Molecule/VH2.dat");
    message = setup_message(folder);
    EXPECT_NE(message.find(folder + "/Molecule/VH2.dat"), std::string::npos) << message;
}

// A C6v surface needs 18 cuts. This dataset lists two more, one with a file and one without, and
// setup has to accept both.
TEST_F(MoleculeSurface, CutsBeyondTheRequiredOnesMayBeAbsent)
{
    MoleculeDatasetModel model = vantor_test::molecule_model(6);
    // The cut, its file name and its two grids live in parallel lists with one entry per cut, so
    // all four must grow together.
    model.cuts.push_back({0.5, 0.5, 90, 10});
    model.filenames.push_back("extra.dat");
    model.r_grid.push_back(model.r_grid[0]);
    model.z_grid.push_back(model.z_grid[0]);
    model.cuts.push_back({0.5, 0.5, 90, 20});
    model.filenames.push_back("absent.dat");
    model.r_grid.push_back(model.r_grid[0]);
    model.z_grid.push_back(model.z_grid[0]);
    // Index 19 is absent.dat: listed in the dataset but never written to disk.
    model.skip_files = {19};
    const std::string folder = vantor_test::write_molecule_dataset(dir, "extra", model);
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    // The count includes the listed cut without a file, so code that loops over numcuts must check
    // isallocated before it uses a spline.
    EXPECT_EQ(pes.numcuts, 20);
    EXPECT_EQ(pes.cuts[18].rzspline.isallocated, 1);
    EXPECT_EQ(pes.cuts[19].rzspline.isallocated, 0);
    // The extra cut that was read has the common grid and joins owner 0. The absent one has no
    // grid to match and is left as its own owner, 19.
    EXPECT_EQ(moleculesurface::accelerators(pes).gridowner[18], 0);
    EXPECT_EQ(moleculesurface::accelerators(pes).gridowner[19], 19);
    destroy_vantor_moleculesurface_pes(pes);  // passes over the empty cut
    EXPECT_TRUE(pes.cuts.empty());
}

TEST_F(MoleculeSurface, FourierTablesAreTheInverseOfTheCellPointMatrix)
{
    // The twelve cell points in fractional coordinates (u, v), in the order of the rows of the
    // site array. This order is part of the table's meaning: exchanging two points would break the
    // identity checked below.
    const double points[12][2] = {{0, 0},         {0.5, 0},       {1.0 / 3, 1.0 / 3}, {1.0 / 6, 1.0 / 6},
                                  {0.5, 0.5},     {0, 0.5},       {2.0 / 3, 1.0 / 6}, {1.0 / 6, 2.0 / 3},
                                  {2.0 / 3, 2.0 / 3}, {5.0 / 6, 5.0 / 6}, {1.0 / 3, 5.0 / 6}, {5.0 / 6, 1.0 / 3}};
    for (const auto* table : {&c3v::fouri6d, &c6v::fouri6d}) {
        // Exact entries: the integer table times the factor of its row.
        EXPECT_EQ((*table)[0][0], 1.0 / 12.0);
        EXPECT_EQ((*table)[1][1], -2.0 / 12.0);
        // This is sqrt(3) / 12, and the 0.0481... below is sqrt(3) / 36. They are written out in
        // full because the entries are compared exactly.
        EXPECT_EQ((*table)[4][2], 0.14433756729740646);
        EXPECT_EQ((*table)[6][2], -0.14433756729740646);
        EXPECT_EQ((*table)[10][0], 2.0 / 36.0);
        EXPECT_EQ((*table)[11][3], -0.04811252243246882);
        EXPECT_EQ((*table)[11][0], 0.0);
        // A unit site value at cell point i is reproduced there and vanishes at the others.
        for (int i = 0; i < 12; ++i) {
            // One row per cell point with five components each. Component 0 comes out as v and
            // component 3 as vphi.
            double site[12][5] = {};
            site[i][0] = 1.0;
            // A different number in a second component shows that each component is interpolated
            // by itself: a mix-up would put 1 where 2 is expected.
            site[i][3] = 2.0;
            for (int j = 0; j < 12; ++j) {
                const double a = 5.0;
                // The same mapping from (u, v) to a position as site_position uses. Point 2, (1/3,
                // 1/3), lies at x = 0.5 a, y of about 0.289 a.
                const double x = a * (points[j][0] + points[j][1] / 2), y = a * points[j][1] * std::sqrt(3.0) / 2;
                moleculesurface::Remainder out;
                moleculesurface::hexagonal_fourier(*table, site, a, x, y, out);
                // Summed over the basis functions, the table must act as the identity on the
                // twelve points: 1 at the point that carries the value and 0 at the other eleven.
                EXPECT_NEAR(out.v, i == j ? 1.0 : 0.0, 1e-14) << i << " at " << j;
                EXPECT_NEAR(out.vphi, i == j ? 2.0 : 0.0, 1e-14) << i << " at " << j;
            }
        }
    }
}

// Uses only the values of the interpolation to check its analytic x and y derivatives, and then
// its periodicity along both lattice vectors.
TEST_F(MoleculeSurface, FourierGradientMatchesDifferencesAndIsLatticePeriodic)
{
    double site[12][5];
    // Arbitrary site values without any symmetry between the points, so that an error in one term
    // is not cancelled by another.
    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 5; ++c) site[i][c] = std::sin(1.0 + i * 0.7 + c * 1.3);
    // For central differences a step of 1e-6 leaves a truncation error near 1e-12 and a rounding
    // error near 1e-10, both far below the tolerance of 1e-7.
    const double a = 4.7, h = 1e-6;
    for (double x : {0.3, 1.7, -2.2}) {
        for (double y : {0.1, 2.9}) {
            moleculesurface::Remainder o, px, mx, py, my, t1, t2;
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x, y, o);
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x + h, y, px);
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x - h, y, mx);
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x, y + h, py);
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x, y - h, my);
            EXPECT_NEAR(o.vx, (px.v - mx.v) / (2 * h), 1e-7);
            EXPECT_NEAR(o.vy, (py.v - my.v) / (2 * h), 1e-7);
            // t1 is one step along the first lattice vector (a, 0), and t2 one along the second,
            // (a / 2, a sqrt(3) / 2), which also moves x.
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x + a, y, t1);
            moleculesurface::hexagonal_fourier(c3v::fouri6d, site, a, x + a / 2, y + a * std::sqrt(3.0) / 2, t2);
            EXPECT_NEAR(o.v, t1.v, 1e-12);
            EXPECT_NEAR(o.v, t2.v, 1e-12);
            EXPECT_NEAR(o.vtheta, t2.vtheta, 1e-12);
        }
    }
}

// A round trip: setup subtracts the atom energies from each cut, evaluation interpolates the
// remainder and adds them back, so at a cut's own site and orientation the model energy must
// return.
TEST_F(MoleculeSurface, EvaluationReproducesEveryRequiredCutAtItsSite)
{
    for (int symmetry : {3, 4, 6}) {
        const MoleculeDatasetModel model = vantor_test::molecule_model(symmetry);
        const std::string folder = vantor_test::write_molecule_dataset(dir, "rep" + std::to_string(symmetry), model);
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
        const double a = pes.slab.latticeconstant;
        for (std::size_t k = 0; k < model.cuts.size(); ++k) {
            const vantor_test::MoleculeCutSpec& c = model.cuts[k];
            double xs, ys;
            moleculesurface::site_position(c.u, c.v, a, static_cast<Symmetry>(symmetry), xs, ys);
            for (double r : {1.2, 1.8, 2.2}) {
                // Zs is the lower end of the switch, 5.5. The full surface value must still hold
                // there, without any gas-phase share.
                for (double z : {3.5, 4.5, 5.5}) {  // the last one is Zs itself
                    const auto pos = molecule_array(xs, ys, z, r, c.theta, c.phi);
                    double v, f[6];
                    // Starts at a value that is neither of the two expected statuses, so a call
                    // that forgets to write the status is noticed.
                    int status = -1;
                    calculate_vantor_moleculesurface_pes(pes, pos.data(), v, f, internal_units_value, 1, 1, &status);
                    EXPECT_EQ(status, 0);
                    EXPECT_NEAR(v, vantor_test::model_molecule_cut(static_cast<int>(k), r, z), 1e-10)
                        << "symmetry " << symmetry << " cut " << k + 1 << " r " << r << " Z " << z;
                }
            }
        }
    }
}

// Moves a molecule by whole lattice vectors and compares what is left after removing the atom
// energies, so that the test looks at the molecular interpolation by itself.
TEST_F(MoleculeSurface, LatticeTranslationsLeaveTheInterpolatedRemainderUnchanged)
{
    for (int symmetry : {3, 4, 6}) {
        const std::string folder =
            vantor_test::write_molecule_dataset(dir, "tr" + std::to_string(symmetry), vantor_test::molecule_model(symmetry));
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
        const double a = pes.slab.latticeconstant;
        // remainder = E - VA - VB and its gradient
        auto remainder = [&](const std::array<double, 6>& r, double g[6]) {
            double v, f[6], va, vb, ga[3], gb[3];
            calculate_vantor_moleculesurface_pes(pes, r.data(), v, f, internal_units_value);
            // The molecule array is ordered z, x, y for each atom, whereas the atom-surface call
            // takes x, y, z.
            const double pa[3] = {r[1], r[2], r[0]}, pb[3] = {r[4], r[5], r[3]};
            calculate_vantor_atomsurface_pes(pes.atomsurface, pa, va, ga, internal_units_value);
            calculate_vantor_atomsurface_pes(pes.atomsurface, pb, vb, gb, internal_units_value);
            for (int k = 0; k < 3; ++k) {
                // Unlike the positions, the molecular gradient is ordered x, y, z for each atom,
                // so it lines up with the atom gradients without reordering.
                g[k] = f[k] - ga[k];
                g[k + 3] = f[k + 3] - gb[k];
            }
            return v - va - vb;
        };
        // Two primitive vectors and a combination of them: minus their sum for the square lattice,
        // the second minus the first for the hexagonal ones.
        const std::vector<std::array<double, 2>> vectors =
            symmetry == 4 ? std::vector<std::array<double, 2>>{{a, 0.0}, {0.0, a}, {-a, -a}}
                          : std::vector<std::array<double, 2>>{{a, 0.0}, {a / 2, a * std::sqrt(3.0) / 2}, {-a / 2, a * std::sqrt(3.0) / 2}};
        for (int i = 0; i < 12; ++i) {
            // Over the twelve geometries the height runs from 3.3 to 5.5 and the bond from 1.1 to
            // 2.2, so they stay in the surface region and within the cut grids, while site and
            // orientation change each time.
            const auto r = molecule_array(0.41 * i, 0.29 * i, 3.3 + 0.2 * i, 1.1 + 0.1 * i, 13.0 * i, 37.0 * i);
            double g[6];
            const double v = remainder(r, g);
            for (const auto& t : vectors) {
                auto moved = r;
                // Indices 1 and 4 are the x of A and B, 2 and 5 their y. The heights at 0 and 3
                // stay untouched, so the molecule moves rigidly along the surface.
                moved[1] += t[0];
                moved[4] += t[0];
                moved[2] += t[1];
                moved[5] += t[1];
                double g2[6];
                EXPECT_NEAR(remainder(moved, g2), v, 1e-12) << symmetry << " " << i;
                for (int k = 0; k < 6; ++k) EXPECT_NEAR(g2[k], g[k], 1e-11) << symmetry << " " << i << " " << k;
            }
        }
    }
}

// Walks through the height regions and checks which table limits the bond length in each, that a
// refused point returns zeros, and that energies stay finite and flat beyond the last far-field
// knot.
TEST_F(MoleculeSurface, OutsideTheDataGivesZerosAndStatusOne)
{
    const std::string folder = vantor_test::write_molecule_dataset(dir, "out", vantor_test::molecule_model(3));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    struct Case {
        double z, r;
        int status;
    };
    // Between 5.5 and 6.5 both the cuts and the isolated-molecule table take part, so the narrower
    // cut range decides. That is why r = 2.6 is refused at height 6.0 but accepted at 6.5, where
    // the gas phase stands alone.
    const Case cases[] = {
        {4.0, 1.5, 0},   // surface region
        {2.9, 1.5, 1},   // below the first Z of the cuts
        {4.0, 0.95, 1},  // r below the cut grids
        {4.0, 2.45, 1},  // r above the cut grids
        {6.0, 1.5, 0},   // switch region
        {6.0, 2.6, 1},   // switch region, r outside the cut grids
        {6.5, 2.6, 0},   // Ze: gas phase alone, r inside the isolated-molecule table
        {6.5, 4.1, 1},   // Ze: r beyond the isolated-molecule table
        {9.0, 0.45, 1},  // far: r below the isolated-molecule table
        {20.0, 1.4, 0},  // far above the last far-field knot
    };
    for (const Case& c : cases) {
        const auto pos = molecule_array(0.3, 0.7, c.z, c.r, 90, 20);
        // Filled with nonzero numbers first, so the zeros expected for a refused point must have
        // been written by the call.
        double v = 99.0, f[6] = {9, 9, 9, 9, 9, 9};
        int status = -1;
        calculate_vantor_c3v_moleculesurface_pes_array(pes, pos.data(), v, f, internal_units_value, &status);
        EXPECT_EQ(status, c.status) << c.z << " " << c.r;
        if (c.status == 1) {
            EXPECT_EQ(v, 0.0);
            for (double g : f) EXPECT_EQ(g, 0.0);
        } else {
            EXPECT_NE(v, 0.0);
        }
    }
    // Far above the table: the last far-field value plus the isolated molecule, no Z slope.
    const auto pos = molecule_array(0.3, 0.7, 20.0, 1.5, 90, 20);  // r on a knot of the molecule table
    double v, f[6];
    calculate_vantor_c3v_moleculesurface_pes_array(pes, pos.data(), v, f, internal_units_value);
    EXPECT_NEAR(v, vantor_test::far_field_energy(12.0) + vantor_test::model_bond(1.5), 1e-12);
    // Elements 2 and 5 are the z derivatives of A and B. Their sum is the derivative with respect
    // to the height of the whole molecule, and the bond's own forces cancel in it.
    EXPECT_NEAR(f[2] + f[5], 0.0, 1e-14);
}

// With both atoms at one point the bond has no direction and the angles are undefined. This is
// reported as an error and not through status 1, which stands for points outside the data.
TEST_F(MoleculeSurface, CoincidingAtomsStop)
{
    const std::string folder = vantor_test::write_molecule_dataset(dir, "r0", vantor_test::molecule_model(4));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    const double r[6] = {4.0, 1.0, 1.0, 4.0, 1.0, 1.0};
    double v, f[6];
    EXPECT_EQ(vantor_test::error_message([&] {
                  calculate_vantor_c4v_moleculesurface_pes_array(pes, r, v, f, internal_units_value);
              }),
              "ERROR, r=0");
}

// Compares the two call forms bit for bit in angstrom and eV, then checks the converted results
// against an evaluation in internal units.
TEST_F(MoleculeSurface, ScalarFormAgreesWithTheArrayFormAndConvertsInPlace)
{
    const std::string folder = vantor_test::write_molecule_dataset(dir, "sc", vantor_test::molecule_model(6));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    const Units angstrom_ev{1, 3, 7, 12};
    const auto bohr = molecule_array(1.1, 0.4, 4.2, 1.6, 70, -35);
    double r[6];
    // 0.529177249 is the length of one bohr in angstrom, so r describes the same geometry as bohr
    // in the other unit.
    for (int k = 0; k < 6; ++k) r[k] = bohr[k] * 0.529177249;
    double v, f[6];
    calculate_vantor_c6v_moleculesurface_pes_array(pes, r, v, f, angstrom_ev);
    // The scalar form takes x, y, z for each atom, so the height moves from first to last place.
    // Named variables are needed because the call overwrites them.
    double xa = r[1], ya = r[2], za = r[0], xb = r[4], yb = r[5], zb = r[3];
    double vs, g[6];
    int status = -1;
    calculate_vantor_c6v_moleculesurface_pes_scalar(pes, xa, ya, za, xb, yb, zb, vs, g[0], g[1], g[2], g[3], g[4],
                                                    g[5], angstrom_ev, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vs, v);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g[k], f[k]);
    // The factor is 1 / 0.529177249. After the call the coordinates are in bohr, so a caller that
    // passes the same variables again with angstrom units would convert them twice.
    EXPECT_EQ(za, r[0] * 1.8897259885789233);  // converted in place
    EXPECT_EQ(yb, r[5] * 1.8897259885789233);

    double vi, fi[6];
    calculate_vantor_c6v_moleculesurface_pes_array(pes, bohr.data(), vi, fi, internal_units_value);
    // One hartree is 27.2113961 eV. The gradient is an energy per length, so it is multiplied by
    // that factor and divided by the bohr length in angstrom.
    EXPECT_NEAR(v, vi * 27.2113961, 1e-12);
    EXPECT_NEAR(f[0], fi[0] * 27.2113961 / 0.529177249, 1e-10);
}

// Four threads evaluate one constant record at the same time. Hidden scratch data shared between
// calls would show up as a value that differs from the serial run.
TEST_F(MoleculeSurface, ConcurrentEvaluationsAgreeWithSerialOnes)
{
    const std::string folder = vantor_test::write_molecule_dataset(dir, "th", vantor_test::molecule_model(3));
    Vantor_moleculesurface_pes pes;
    setup_vantor_moleculesurface_pes(folder, pes);
    const Vantor_moleculesurface_pes& shared = pes;
    std::vector<std::array<double, 6>> geometries;
    // Heights from 3.2 to 6.35 and bonds from 1.1 to about 2.05 take the threads through both the
    // surface and the switch region.
    for (int i = 0; i < 64; ++i)
        geometries.push_back(molecule_array(0.37 * i, 0.23 * i, 3.2 + 0.05 * i, 1.1 + 0.015 * i, 3.0 * i, 11.0 * i));
    std::vector<double> serial(geometries.size());
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        double f[6];
        calculate_vantor_c3v_moleculesurface_pes_array(shared, geometries[i].data(), serial[i], f,
                                                       internal_units_value);
    }
    // A separate row for each thread: they write to distinct elements and need no lock.
    std::vector<std::vector<double>> results(4, std::vector<double>(geometries.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Repeating the list makes it more likely that the threads really overlap, as a single
            // pass could be over before the next thread starts.
            for (int rep = 0; rep < 20; ++rep)
                for (std::size_t i = 0; i < geometries.size(); ++i) {
                    double f[6];
                    calculate_vantor_c3v_moleculesurface_pes_array(shared, geometries[i].data(), results[t][i], f,
                                                                   internal_units_value);
                }
        });
    for (std::thread& t : threads) t.join();
    // Evaluation is deterministic, so the results are compared exactly. The joins above must come
    // first, since they make the threads' writes visible here.
    for (const auto& r : results) EXPECT_EQ(r, serial);
}

}  // namespace

TEST_F(MoleculeSurface, RecordsOwnTheirTablesThroughSetupMoveAndDestroy)
{
    // Setup builds the evaluation's tables, a move hands the very same tables to
    // the new record (which then evaluates bit for bit as the old one did), and
    // destroy releases them.
    for (int symmetry : {3, 4, 6}) {
        const std::string folder =
            vantor_test::write_molecule_dataset(dir, "own" + std::to_string(symmetry), vantor_test::molecule_model(symmetry));
        Vantor_moleculesurface_pes built;
        setup_vantor_moleculesurface_pes(folder, built);
        ASSERT_NE(built.accelerators, nullptr) << symmetry;
        ASSERT_NE(built.atomsurface.accelerators, nullptr) << symmetry;
        // The node tables belong to the C4v atom surface, which is a periodic 3D spline; for the
        // hexagonal symmetries the pointer stays null.
        EXPECT_EQ(built.atomsurface.interp3d.tables != nullptr, symmetry == 4);
        // Plain copies of the addresses, held to test identity after the move. They do not own
        // anything and must not be used once the record is destroyed.
        const auto* molecule_tables = built.accelerators.get();
        const auto* atom_tables = built.atomsurface.accelerators.get();
        const auto* node_tables = built.atomsurface.interp3d.tables.get();
        const double a = built.slab.latticeconstant;
        const std::array<double, 6> r = molecule_array(0.31 * a, 0.17 * a, 4.2, 1.45, 60.0, 30.0);
        double v_before, f_before[6], v_after, f_after[6];
        int status = -1;
        calculate_vantor_moleculesurface_pes(built, r.data(), v_before, f_before, internal_units_value, 1, 1, &status);
        ASSERT_EQ(status, 0) << symmetry;  // inside the data: the tables took part

        Vantor_moleculesurface_pes moved(std::move(built));
        EXPECT_EQ(moved.accelerators.get(), molecule_tables);
        EXPECT_EQ(moved.atomsurface.accelerators.get(), atom_tables);
        EXPECT_EQ(moved.atomsurface.interp3d.tables.get(), node_tables);
        // The source must be left empty, so that each table has a single owner and destroying both
        // records releases it once.
        EXPECT_EQ(built.accelerators, nullptr);
        EXPECT_EQ(built.atomsurface.accelerators, nullptr);
        calculate_vantor_moleculesurface_pes(moved, r.data(), v_after, f_after, internal_units_value);
        // Compares the bytes and not the numbers, so even a change in the sign of a zero would be
        // noticed.
        EXPECT_EQ(std::memcmp(&v_after, &v_before, sizeof v_before), 0) << symmetry;
        EXPECT_EQ(std::memcmp(f_after, f_before, sizeof f_before), 0) << symmetry;

        destroy_vantor_moleculesurface_pes(moved);
        EXPECT_EQ(moved.accelerators, nullptr);
        EXPECT_EQ(moved.atomsurface.accelerators, nullptr);
        EXPECT_EQ(moved.atomsurface.interp3d.tables, nullptr);
    }
}
