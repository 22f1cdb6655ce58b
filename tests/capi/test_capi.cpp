// The C interface: opening datasets in the caller's units, batches in the
// documented layout, statuses and codes, thread-local messages, and handles
// evaluated from many threads at once.
#include "libvantor_c.h"

#include "test_molecule_writer.h"
#include "test_support.h"

#include "vantor/Vantor_UnitConversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using vantor_test::TempDir;

// Both factors come from the library's own conversion, where length code 0 is bohr and 1 angstrom,
// and energy code 2 is hartree and 3 eV. Dividing bohr by the first gives angstrom; multiplying
// hartree by the second gives eV.
const double bohr_per_angstrom = vantor::convert_length_units_int(1.0, 1, 0);
const double ev_per_hartree = vantor::convert_energy_units_int(1.0, 2, 3);

// Owns one open handle and closes it at the end of the scope, also when a failed ASSERT leaves the
// test early. After a failed open the destructor passes NULL to vantor_pes_close, so the tests
// rely on that being accepted.
struct Handle {
    explicit Handle(vantor_pes* p) : pes(p) {}
    ~Handle() { vantor_pes_close(pes); }
    // A copy would hold the same pointer and close it a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    vantor_pes* pes;
};

// A molecule centred at (x, y, z) with bond r and angles in degrees, as
// (xA, yA, zA, xB, yB, zB).
std::array<double, 6> molecule(double x, double y, double z, double r, double theta, double phi)
{
    const double t = theta * M_PI / 180.0, p = phi * M_PI / 180.0;
    // Half the bond vector, with theta measured from the surface normal and phi from x. The cosine
    // of 90 degrees is about 6e-17 in doubles, so the flat case is set to exactly zero to keep
    // both atoms at one height.
    const double hx = 0.5 * r * std::sin(t) * std::cos(p), hy = 0.5 * r * std::sin(t) * std::sin(p),
                 hz = theta == 90.0 ? 0.0 : 0.5 * r * std::cos(t);
    // A lies half a bond before the centre and B half a bond after it: r = 1.2 upright at z = 3.5
    // puts A at 2.9 and B at 4.1.
    return {x - hx, y - hy, z - hz, x + hx, y + hy, z + hz};
}

// Each test gets a fresh fixture and so its own temporary directory, which lets one test damage
// its files without touching another's.
class CApi : public ::testing::Test {
protected:
    TempDir dir;
    std::string molecule_folder(int symmetry = 3)
    {
        // The folder is named after the symmetry, for example mol3. The test that damages a file
        // spells that name out, so the two must change together.
        return vantor_test::write_molecule_dataset(dir, "mol" + std::to_string(symmetry),
                                                   vantor_test::molecule_model(symmetry));
    }
    std::string atom_folder(int symmetry = 3)
    {
        return vantor_test::write_atom_dataset(dir, "atom" + std::to_string(symmetry),
                                               vantor_test::atom_model(symmetry));
    }
};

// Checks a batch against the analytic model in internal units first, then uses that result as the
// reference for a second handle with the default units.
TEST_F(CApi, MoleculeDatasetReproducesItsCutsInTheCallersLayoutAndUnits)
{
    const std::string folder = molecule_folder(3);
    Handle h(vantor_pes_open(folder.c_str(), "bohr", "hartree"));
    ASSERT_NE(h.pes, nullptr) << vantor_last_error();
    EXPECT_EQ(vantor_pes_is_molecule(h.pes), 1);
    const double a = 5.0;
    // Cut 1: upright above the top site; cut 5: flat along x above the bridge
    // (0.5, 0); cut 6: flat at 60 degrees there.
    struct Case {
        int cut;
        double x, y, theta, phi;
    };
    // Cuts are counted from 0 here and from 1 in the failure text, so Case{4, ...} is cut 5.
    for (const Case& c : {Case{0, 0.0, 0.0, 0.0, 0.0}, Case{4, 0.5 * a, 0.0, 90.0, 0.0},
                          Case{5, 0.5 * a, 0.0, 90.0, 60.0}}) {
        std::vector<double> xyz;
        std::vector<double> expected;
        // Three bonds at two heights make a batch of 6 geometries, or 36 coordinates, with the
        // expected energies appended in the same order.
        for (double r : {1.2, 1.8, 2.2})
            for (double z : {3.5, 4.5}) {
                const auto g = molecule(c.x, c.y, z, r, c.theta, c.phi);
                xyz.insert(xyz.end(), g.begin(), g.end());
                expected.push_back(vantor_test::model_molecule_cut(c.cut, r, z));
            }
        const std::size_t n = expected.size();
        std::vector<double> energy(n), gradient(6 * n);
        // Starting from -1 makes an entry the call never wrote show up as a mismatch.
        std::vector<int> status(n, -1);
        ASSERT_EQ(vantor_pes_evaluate(h.pes, n, xyz.data(), energy.data(), gradient.data(), status.data(), 1),
                  VANTOR_OK);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(status[i], VANTOR_INSIDE);
            EXPECT_NEAR(energy[i], expected[i], 1e-10) << "cut " << c.cut + 1 << " geometry " << i;
        }
    }

    // The same geometry in angstrom and eV gives the converted energy and gradient.
    Handle friendly(vantor_pes_open(folder.c_str(), nullptr, nullptr));  // angstrom, eV
    ASSERT_NE(friendly.pes, nullptr) << vantor_last_error();
    // A tilted molecule away from the symmetric sites, so that the comparison does not rest on
    // gradient components that vanish by symmetry.
    const auto g = molecule(1.1, 0.7, 4.2, 1.5, 35.0, 20.0);
    std::array<double, 6> in_angstrom;
    for (int k = 0; k < 6; ++k) in_angstrom[k] = g[k] / bohr_per_angstrom;
    double e_au, e_ev, g_au[6], g_ev[6];
    ASSERT_EQ(vantor_pes_evaluate(h.pes, 1, g.data(), &e_au, g_au, nullptr, 1), VANTOR_OK);
    ASSERT_EQ(vantor_pes_evaluate(friendly.pes, 1, in_angstrom.data(), &e_ev, g_ev, nullptr, 1), VANTOR_OK);
    EXPECT_NEAR(e_ev, e_au * ev_per_hartree, 1e-12);
    // A gradient is energy over length, so going from bohr to angstrom in the denominator
    // multiplies by bohr per angstrom: 1 hartree/bohr is about 27.21 * 1.890 = 51.4 eV/angstrom.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(g_ev[k], g_au[k] * ev_per_hartree * bohr_per_angstrom, 1e-11) << k;
}

// Compares each of the six gradient components with a central difference of energies from the same
// call, which would expose swapped atoms or axes as well as wrong values.
TEST_F(CApi, GradientIsTheDerivativeOfTheEnergyInTheSameLayout)
{
    const std::string folder = molecule_folder(4);
    Handle h(vantor_pes_open(folder.c_str(), "bohr", "hartree"));
    ASSERT_NE(h.pes, nullptr) << vantor_last_error();
    const auto g = molecule(1.3, 0.9, 4.1, 1.6, 50.0, 110.0);
    double e, grad[6];
    ASSERT_EQ(vantor_pes_evaluate(h.pes, 1, g.data(), &e, grad, nullptr, 1), VANTOR_OK);
    // The truncation error of the central difference scales with step squared, about 1e-10, and
    // rounding in the energies adds roughly 1e-16 / 1e-5 = 1e-11, both well under the 1e-7
    // tolerance.
    const double step = 1e-5;
    for (int k = 0; k < 6; ++k) {
        std::array<double, 12> pair;
        std::copy(g.begin(), g.end(), pair.begin());
        std::copy(g.begin(), g.end(), pair.begin() + 6);
        // The batch holds the same geometry twice: coordinate k moves up in the first copy and
        // down in the second, six places further on. For k = 2 these are entries 2 and 8, both zA.
        pair[k] += step;
        pair[6 + k] -= step;
        double ep[2], gp[12];
        ASSERT_EQ(vantor_pes_evaluate(h.pes, 2, pair.data(), ep, gp, nullptr, 1), VANTOR_OK);
        EXPECT_NEAR(grad[k], (ep[0] - ep[1]) / (2 * step), 1e-7) << "coordinate " << k;
    }
}

// An atom takes three coordinates and three gradient components per geometry instead of six. The
// same interface serves atom datasets and the atomic part of a molecule dataset.
TEST_F(CApi, AtomDatasetsAndTheAtomPesOfAMoleculeDataset)
{
    const std::string atom = atom_folder(6);
    Handle h(vantor_pes_open(atom.c_str(), "bohr", "hartree"));
    ASSERT_NE(h.pes, nullptr) << vantor_last_error();
    EXPECT_EQ(vantor_pes_is_molecule(h.pes), 0);
    // Above the top site (site 1) at knots of its cut.
    for (double z : {1.5 + 0.35 * 4, 1.5 + 0.35 * 9}) {
        const double xyz[3] = {0.0, 0.0, z};
        double e, grad[3];
        int status = -1;
        ASSERT_EQ(vantor_pes_evaluate(h.pes, 1, xyz, &e, grad, &status, 1), VANTOR_OK);
        EXPECT_EQ(status, VANTOR_INSIDE);
        EXPECT_NEAR(e, vantor_test::model_cut_e(0, z), 1e-10) << z;
    }
    // The last knot a few units in the last place off, as a unit conversion leaves
    // it, is on the knot; clearly above it is outside.
    for (double z : {(1.5 + 0.35 * 30) * (1 + 4e-16), (1.5 + 0.35 * 30) * (1 + 1e-9)}) {
        // The last knot is 1.5 + 0.35 * 30 = 12. The first factor lands about 5e-15 above it, a
        // few spacings of a double, and the second about 1.2e-8 above.
        const double xyz[3] = {0.0, 0.0, z};
        double e, grad[3];
        int status = -1;
        ASSERT_EQ(vantor_pes_evaluate(h.pes, 1, xyz, &e, grad, &status, 1), VANTOR_OK);
        // The bound 12 + 1e-12 lies between the two heights and so tells which of them this pass
        // is checking.
        if (z < 12.0 + 1e-12) {
            EXPECT_EQ(status, VANTOR_INSIDE);
            // The expected energy is taken at the knot itself, since the height counts as being on
            // it.
            EXPECT_NEAR(e, vantor_test::model_cut_e(0, 12.0), 1e-10);
        } else {
            EXPECT_EQ(status, VANTOR_OUTSIDE);
        }
    }
    // The gradient of an atom: x, y, z derivatives in that order.
    const double at[3] = {0.8, 1.1, 3.3}, step = 1e-5;
    double e0, g0[3];
    ASSERT_EQ(vantor_pes_evaluate(h.pes, 1, at, &e0, g0, nullptr, 1), VANTOR_OK);
    for (int k = 0; k < 3; ++k) {
        // Two copies of the point, displaced in opposite directions as in the molecule's gradient
        // test, but with a stride of three.
        double pair[6] = {at[0], at[1], at[2], at[0], at[1], at[2]}, ep[2], gp[6];
        pair[k] += step;
        pair[3 + k] -= step;
        ASSERT_EQ(vantor_pes_evaluate(h.pes, 2, pair, ep, gp, nullptr, 1), VANTOR_OK);
        EXPECT_NEAR(g0[k], (ep[0] - ep[1]) / (2 * step), 1e-7) << "coordinate " << k;
    }

    const std::string mol = molecule_folder(3);
    Handle whole(vantor_pes_open(mol.c_str(), "bohr", "hartree"));
    // The same folder opened through the other entry point gives an atom handle, independent of
    // the whole molecule's, and its energies follow the first site's cut of the atom model.
    Handle part(vantor_pes_open_atom(mol.c_str(), "bohr", "hartree"));
    ASSERT_NE(part.pes, nullptr) << vantor_last_error();
    EXPECT_EQ(vantor_pes_is_molecule(whole.pes), 1);
    EXPECT_EQ(vantor_pes_is_molecule(part.pes), 0);
    const double xyz[3] = {0.0, 0.0, 1.5 + 0.35 * 6};
    double e, grad[3];
    ASSERT_EQ(vantor_pes_evaluate(part.pes, 1, xyz, &e, grad, nullptr, 1), VANTOR_OK);
    EXPECT_NEAR(e, vantor_test::model_cut_e(0, xyz[2]), 1e-10);
}

// The cell is returned as two vectors one after the other, (x1, y1, x2, y2), and follows the
// length unit of the handle.
TEST_F(CApi, LatticeVectorsInTheLengthUnit)
{
    // s is the sine of 60 degrees, so the hexagonal cells have their second vector at (2.5, 4.33)
    // bohr, while the square cell has it at (0, 5).
    const double a = 5.0, s = 0.5 * std::sqrt(3.0);
    struct Case {
        int symmetry;
        const char* unit;
        std::array<double, 4> cell;
    };
    const double aa = a / bohr_per_angstrom;
    // The capital in "Angstrom" is deliberate input: the unit must be accepted although the error
    // message spells it in lower case.
    for (const Case& c : {Case{3, "bohr", {a, 0.0, 0.5 * a, s * a}}, Case{4, "bohr", {a, 0.0, 0.0, a}},
                          Case{6, "Angstrom", {aa, 0.0, 0.5 * aa, s * aa}}}) {
        const std::string folder = atom_folder(c.symmetry);
        Handle h(vantor_pes_open(folder.c_str(), c.unit, "eV"));
        ASSERT_NE(h.pes, nullptr) << vantor_last_error();
        // Zero is a correct value for some entries, so the array starts at -1 to show that the
        // call really wrote them.
        double cell[4] = {-1, -1, -1, -1};
        ASSERT_EQ(vantor_pes_lattice(h.pes, cell), VANTOR_OK);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(cell[k], c.cell[k], 1e-12) << "C" << c.symmetry << "v " << k;
    }
}

TEST_F(CApi, OutsideGeometriesGetAStatusOrMakeTheCallFail)
{
    const std::string folder = molecule_folder(3);
    Handle h(vantor_pes_open(folder.c_str(), "bohr", "hartree"));
    ASSERT_NE(h.pes, nullptr) << vantor_last_error();
    std::vector<double> xyz;
    for (double r : {1.5, 9.0, 1.6, 1.4}) {  // the second bond lies beyond the data (r up to 2.4)
        const auto g = molecule(0.3, 0.2, 4.0, r, 0.0, 0.0);
        xyz.insert(xyz.end(), g.begin(), g.end());
    }
    // Six coordinates per molecule put xA of the fourth geometry at 6 * 3 = 18.
    xyz[18] = std::nan("");  // the fourth geometry has no usable x
    double energy[4], gradient[24];
    int status[4] = {-1, -1, -1, -1};
    // With a status array the call succeeds even though two geometries cannot be evaluated; the
    // caller has to read the statuses.
    ASSERT_EQ(vantor_pes_evaluate(h.pes, 4, xyz.data(), energy, gradient, status, 1), VANTOR_OK);
    EXPECT_EQ(status[0], VANTOR_INSIDE);
    EXPECT_EQ(status[1], VANTOR_OUTSIDE);
    EXPECT_EQ(status[2], VANTOR_INSIDE);
    EXPECT_EQ(status[3], VANTOR_UNUSABLE);
    // Refused geometries get NaN in the energy and all six gradient components, so their results
    // cannot be mistaken for real ones.
    for (int i : {1, 3}) {
        EXPECT_TRUE(std::isnan(energy[i]));
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(std::isnan(gradient[6 * i + k]));
    }
    EXPECT_TRUE(std::isfinite(energy[0]) && std::isfinite(energy[2]));

    // Without a status array the call says so, and still evaluates the others.
    double again[4], gradient2[24];
    // The message names the first refused geometry, counted from 0, and its total covers both the
    // one outside the data and the one with the NaN coordinate.
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 4, xyz.data(), again, gradient2, nullptr, 1), VANTOR_ERROR_OUTSIDE);
    EXPECT_NE(std::strstr(vantor_last_error(), "geometry 1 of the batch"), nullptr) << vantor_last_error();
    EXPECT_NE(std::strstr(vantor_last_error(), "(2 of 4 geometries)"), nullptr) << vantor_last_error();
    // Exact equality is meant: neither the refused neighbours nor the missing status array may
    // change the results of the good geometries.
    EXPECT_EQ(again[0], energy[0]);
    EXPECT_EQ(again[2], energy[2]);
}

TEST_F(CApi, FailuresReturnNullOrACodeWithAMessage)
{
    const std::string folder = molecule_folder(3);
    struct OpenCase {
        const char* path;
        const char* length;
        const char* energy;
        std::string message;
    };
    const std::string missing = dir.str() + "/no-such-dataset";
    const std::string blank = folder + " ";  // the folder is opened as named, blanks included
    // Each case spoils a single argument, so the expected message can only come from that one. The
    // text is searched for as a part of the whole message.
    for (const OpenCase& c : {OpenCase{nullptr, "bohr", "eV", "the dataset path is NULL"},
                              OpenCase{blank.c_str(), "bohr", "eV", "Dataset " + blank + " does not exist"},
                              OpenCase{missing.c_str(), "bohr", "eV", "Dataset " + missing + " does not exist"},
                              OpenCase{folder.c_str(), "furlong", "eV",
                                       "unknown length unit 'furlong'; choose one of 'bohr', 'angstrom'"},
                              OpenCase{folder.c_str(), "bohr", "erg", "unknown energy unit 'erg'"}}) {
        EXPECT_EQ(vantor_pes_open(c.path, c.length, c.energy), nullptr);
        EXPECT_NE(std::string(vantor_last_error()).find(c.message), std::string::npos) << vantor_last_error();
    }
    // A damaged file is refused naming the file.
    dir.write("mol3/Molecule/VH2.dat", "3\n1.0 oops\n");
    EXPECT_EQ(vantor_pes_open(folder.c_str(), "bohr", "eV"), nullptr);
    EXPECT_NE(std::string(vantor_last_error()).find("VH2.dat"), std::string::npos) << vantor_last_error();

    const std::string atom = atom_folder(3);
    Handle h(vantor_pes_open(atom.c_str(), "bohr", "hartree"));
    ASSERT_NE(h.pes, nullptr) << vantor_last_error();
    // The point lies within the cuts' heights, which run from 1.5 to 12 bohr, so the refusals
    // below come from the arguments and not from the geometry.
    double xyz[3] = {0, 0, 4}, e, g[3], cell[4];
    // The answer for NULL is distinct from 0 for an atom and 1 for a molecule, so it must not be
    // used as a plain truth value.
    EXPECT_EQ(vantor_pes_is_molecule(nullptr), -1);
    EXPECT_EQ(vantor_pes_evaluate(nullptr, 1, xyz, &e, g, nullptr, 1), VANTOR_ERROR_ARGUMENT);
    EXPECT_STREQ(vantor_last_error(), "vantor_pes_evaluate: the handle is NULL");
    // Coordinates, energies and gradients are each required when there is a geometry to evaluate;
    // only the status array may be left out.
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 1, nullptr, &e, g, nullptr, 1), VANTOR_ERROR_ARGUMENT);
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 1, xyz, nullptr, g, nullptr, 1), VANTOR_ERROR_ARGUMENT);
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 1, xyz, &e, nullptr, nullptr, 1), VANTOR_ERROR_ARGUMENT);
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 1, xyz, &e, g, nullptr, -2), VANTOR_ERROR_ARGUMENT);
    EXPECT_STREQ(vantor_last_error(),
                 "vantor_pes_evaluate: threads must be 0 (every processor) or a positive count, not -2");
    // An empty batch succeeds, and then none of the arrays is needed.
    EXPECT_EQ(vantor_pes_evaluate(h.pes, 0, nullptr, nullptr, nullptr, nullptr, 1), VANTOR_OK);
    EXPECT_EQ(vantor_pes_lattice(nullptr, cell), VANTOR_ERROR_ARGUMENT);
    EXPECT_EQ(vantor_pes_lattice(h.pes, nullptr), VANTOR_ERROR_ARGUMENT);
    vantor_pes_close(nullptr);
}

TEST_F(CApi, LastErrorBelongsToTheCallingThread)
{
    // Leaves a message on the main thread, which the failure on the other thread must not
    // overwrite.
    EXPECT_EQ(vantor_pes_open(nullptr, nullptr, nullptr), nullptr);
    std::string other;
    std::thread([&] {
        other = vantor_last_error();  // nothing failed on this thread yet
        EXPECT_EQ(vantor_pes_open("/no/such/dataset", nullptr, nullptr), nullptr);
    }).join();
    // The join has finished the worker before its string is read here.
    EXPECT_EQ(other, "");
    EXPECT_STREQ(vantor_last_error(), "the dataset path is NULL");
}

TEST_F(CApi, HandlesEvaluatedFromManyThreadsAgreeBitForBitWithOneThread)
{
    const std::string mol = molecule_folder(3), atom = atom_folder(4);
    Handle m(vantor_pes_open(mol.c_str(), "angstrom", "eV"));
    Handle a(vantor_pes_open(atom.c_str(), "angstrom", "eV"));
    ASSERT_NE(m.pes, nullptr);
    ASSERT_NE(a.pes, nullptr);
    const std::size_t n = 200;
    std::vector<double> mxyz, axyz;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / n;
        // Heights run from 1.8 to just under 2.6 angstrom and bonds from 0.8 to just under 1.1,
        // with the angles sweeping nearly their full ranges. All must stay inside the data,
        // because without a status array one outside geometry would fail the call.
        const auto g = molecule(3.0 * t, 1.0 + t, 1.8 + 0.8 * t, 0.8 + 0.3 * t, 180.0 * t, 360.0 * t);
        mxyz.insert(mxyz.end(), g.begin(), g.end());
        axyz.insert(axyz.end(), {4.0 * t, 2.0 - t, 1.5 + t});
    }
    // The one-thread reference is finished before the workers start, and afterwards they only read
    // it.
    std::vector<double> me(n), mg(6 * n), ae(n), ag(3 * n);
    ASSERT_EQ(vantor_pes_evaluate(m.pes, n, mxyz.data(), me.data(), mg.data(), nullptr, 1), VANTOR_OK)
        << vantor_last_error();
    ASSERT_EQ(vantor_pes_evaluate(a.pes, n, axyz.data(), ae.data(), ag.data(), nullptr, 1), VANTOR_OK)
        << vantor_last_error();
    // One int per worker gives each its own memory location to write. A std::vector<bool> may pack
    // flags into shared words, where such writes would race.
    std::vector<int> agree(8, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            // Handles and coordinates are shared between the workers, but every worker has its own
            // output arrays.
            std::vector<double> e(n), g(6 * n), e2(n), g2(3 * n);
            // Workers 0, 3 and 6 ask for every processor, so calls that start threads of their own
            // overlap with single-threaded ones on the same handles.
            const int threads = t % 3;  // 0 (every processor), 1, 2
            const bool ok = vantor_pes_evaluate(m.pes, n, mxyz.data(), e.data(), g.data(), nullptr, threads) == 0 &&
                            vantor_pes_evaluate(a.pes, n, axyz.data(), e2.data(), g2.data(), nullptr, threads) == 0;
            // Comparing bytes is stricter than comparing values: even 0.0 against -0.0 would count
            // as a difference.
            agree[t] = ok && std::memcmp(e.data(), me.data(), n * sizeof(double)) == 0 &&
                       std::memcmp(g.data(), mg.data(), 6 * n * sizeof(double)) == 0 &&
                       std::memcmp(e2.data(), ae.data(), n * sizeof(double)) == 0 &&
                       std::memcmp(g2.data(), ag.data(), 3 * n * sizeof(double)) == 0;
        });
    // Joining comes before the flags are read, and before the locals captured by reference go out
    // of scope.
    for (std::thread& worker : pool) worker.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(agree[t], 1) << "thread " << t;
}

}  // namespace
