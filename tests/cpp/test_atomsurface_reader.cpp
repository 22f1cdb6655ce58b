// Reading of atom-surface datasets: the site list, the pair potential and the
// cuts, unit conversion, the pair sum subtracted at the knots, and every refusal.
#include "dataset_writer.h"

#include "atomsurface/Vantor_AtomSurface_Accelerators.h"
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "foundations/Vantor_Reader.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace vantor;
using vantor_test::AtomDatasetModel;
using vantor_test::error_message;
using vantor_test::TempDir;

namespace {

// Reads the whole file through its stream buffer, line ends included. A file that cannot be opened
// gives an empty string rather than an error, so a wrong path would show up later, when the search
// for a site name finds nothing and the replace throws.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(AtomSurfaceReader, SiteListAndKnotValuesMinusThePairSum)
{
    TempDir dir;
    // The three symmetries share one temporary directory but write to folders of their own, m3, m4
    // and m6, so no dataset overwrites another.
    for (int s : {3, 4, 6}) {
        const AtomDatasetModel m = vantor_test::atom_model(s);
        const std::string folder = vantor_test::write_atom_dataset(dir, "m" + std::to_string(s), m);
        // Further words after the file name are ignored.
        std::string sites = read_file(folder + "/VantorData.3D");
        // The dot keeps the search from stopping at a longer name: "site1.dat" does not match
        // inside "site10.dat", which matters for C3v with its ten sites. The added words contain a
        // comma and a number, so a reader that went on parsing the line would be caught.
        const std::string first = "site1.dat";
        sites.replace(sites.find(first), first.size(), first + " further words, 7");
        // The changed list must replace the written one before the setup call below, which reads
        // it from disk.
        dir.write("m" + std::to_string(s) + "/VantorData.3D", sites);

        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(folder, pes);
        // Fatal on mismatch, because the loop below indexes pes.cuts with the model's number of
        // sites.
        ASSERT_EQ(pes.numcuts, static_cast<int>(m.sites.size()));
        EXPECT_EQ(pes.symmetry, s);
        EXPECT_EQ(pes.isallocated, 1);
        // The stored name has the fixed length filename_width, so it is trimmed before the
        // comparison. Equality with the bare name also shows that the further words on the line
        // did not get into it.
        EXPECT_EQ(trim_trailing(pes.cuts[0].filename), "site1.dat");
        EXPECT_EQ(pes.cuts[0].filename.size(), filename_width);
        // Sites are stored as fractions of the lattice constant while the pair sum takes lengths,
        // hence the products with a in the calls below.
        const double a = pes.slab.latticeconstant;
        for (std::size_t k = 0; k < m.sites.size(); ++k) {
            const Pescut3d& cut = pes.cuts[k];
            EXPECT_EQ(cut.sitex, m.sites[k][0]);
            EXPECT_EQ(cut.sitey, m.sites[k][1]);
            // The files are written in internal units with round-trip decimals: exact.
            for (int j = 0; j < cut.zspline.n; ++j) {
                const double z = m.cut_z[k][static_cast<std::size_t>(j)];
                EXPECT_EQ(cut.zspline.x[static_cast<std::size_t>(j)], z);
                double vp, gx, gy, gz;
                // The pair sum has its own function for each symmetry, and exactly one of the
                // three calls runs, which fills vp and the gradient. A symmetry added to the outer
                // loop without a branch here would leave vp uninitialised.
                if (s == 3) c3v::murii(cut.sitex * a, cut.sitey * a, z, vp, gx, gy, gz, pes);
                if (s == 4) c4v::muro(cut.sitex * a, cut.sitey * a, z, vp, gx, gy, gz, pes);
                if (s == 6) c6v::murii(cut.sitex * a, cut.sitey * a, z, vp, gx, gy, gz, pes);
                // Exact equality needs the reader to evaluate the same pair sum at the same
                // coordinates and subtract it in the same way. A reordered sum in either place can
                // change the last bit and fail this line.
                EXPECT_EQ(cut.zspline.y[static_cast<std::size_t>(j)], m.cut_e(static_cast<int>(k), z) - vp);
            }
            // The clamped end slopes are those of the file minus the pair sum's dV/dZ.
            const double z0 = cut.zspline.x.front();
            // The pair sum is evaluated again at the first knot, this time for gz, its derivative
            // along the height. A tolerance is used below because the slope comes out of
            // evaluating the spline rather than from a stored number.
            double vp, gx, gy, gz;
            if (s == 3) c3v::murii(cut.sitex * a, cut.sitey * a, z0, vp, gx, gy, gz, pes);
            if (s == 4) c4v::muro(cut.sitex * a, cut.sitey * a, z0, vp, gx, gy, gz, pes);
            if (s == 6) c6v::murii(cut.sitex * a, cut.sitey * a, z0, vp, gx, gy, gz, pes);
            EXPECT_NEAR(evaluate_spline1d_derivative(cut.zspline, z0), m.cut_de(static_cast<int>(k), z0) - gz, 1e-12);
        }
    }
}

// Checks the periodic 3D grid built for C4v. Its 25 lateral nodes are filled from the few cuts in
// the dataset through the owner table, so each node must carry the knot values and end slopes of
// the cut that owns it.
TEST(AtomSurfaceReader, SquareGridIsFilledFromTheOwnerSites)
{
    TempDir dir;
    const AtomDatasetModel m = vantor_test::atom_model(4);
    Vantor_atomsurface_pes pes;
    setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "c4", m), pes);
    const Spline3dperiodic& sp = pes.interp3d;
    // The grid sizes are asserted first because the loops below index x, y, f and the slope arrays
    // with fixed bounds of 5 and 25.
    ASSERT_EQ(sp.nx, 5);
    ASSERT_EQ(sp.ny, 5);
    ASSERT_EQ(sp.nz, pes.cuts[0].zspline.n);
    const double a = pes.slab.latticeconstant;
    for (int i = 0; i < 5; ++i) {
        // Nodes lie at quarter steps of the lattice constant: 0, a/4, a/2, 3a/4 and a. Both edges
        // of the cell are therefore nodes of the grid.
        EXPECT_EQ(sp.x[static_cast<std::size_t>(i)], (a * i) * 0.25);
        EXPECT_EQ(sp.y[static_cast<std::size_t>(i)], (a * i) * 0.25);
    }
    // One height axis serves the whole grid, taken from the first cut. This is why the C4v cuts
    // may not have knots of their own.
    EXPECT_EQ(sp.z, pes.cuts[0].zspline.x);
    for (int iy = 0; iy < 5; ++iy)
        for (int ix = 0; ix < 5; ++ix) {
            // The owner table is indexed row first, [iy][ix], and counts sites from 1, so 1 is
            // taken off before indexing the cuts.
            const int site = c4v::owner[iy][ix] - 1;
            const Pescut3d& cut = pes.cuts[static_cast<std::size_t>(site)];
            // In f the x index runs fastest, then y, then the height. For ix = 2, iy = 1 and k = 3
            // the node is 7 and the value sits at 7 + 75 = 82.
            const std::size_t node = static_cast<std::size_t>(ix + 5 * iy);
            for (int k = 0; k < sp.nz; ++k)
                EXPECT_EQ(sp.f[node + 25 * static_cast<std::size_t>(k)], cut.zspline.y[static_cast<std::size_t>(k)]);
            double vp, gx, gy, gz;
            c4v::muro(cut.sitex * a, cut.sitey * a, cut.zspline.x.front(), vp, gx, gy, gz, pes);
            // The end slopes are stored per node, so they are compared exactly: the file's slope
            // minus the pair sum's derivative at the same height. The heights of cut 0 stand for
            // those of every cut here, since they are shared.
            EXPECT_EQ(sp.dfdzfirst[node], m.cut_de(site, m.cut_z[0].front()) - gz);
            c4v::muro(cut.sitex * a, cut.sitey * a, cut.zspline.x.back(), vp, gx, gy, gz, pes);
            EXPECT_EQ(sp.dfdzlast[node], m.cut_de(site, m.cut_z[0].back()) - gz);
        }
}

TEST(AtomSurfaceReader, FilesInAngstromAndElectronvolt)
{
    TempDir dir;
    AtomDatasetModel m = vantor_test::atom_model(6, 1, 3);
    // The dataset is written first and its pair potential then replaced. The file holds the slope
    // at the first knot, the slope at the last, the number of knots, and then one distance and
    // energy per line.
    const std::string folder = vantor_test::write_atom_dataset(dir, "ev", m);
    // A pair potential written by hand in angstrom and eV.
    dir.write("ev/Atom/intrep.dat", "-3.0\n-0.01\n5\n0.5 2.0\n1.0 1.0\n2.0 0.5\n3.0 0.2\n4.0 0.1\n");
    Vantor_atomsurface_pes pes;
    setup_vantor_atomsurface_pes(folder, pes);
    const Spline1d& pp = pes.pairpotential;
    ASSERT_EQ(pp.n, 5);
    // The second knot is 1.0 angstrom and 1.0 eV, so x[1] and y[1] are the bare conversion
    // factors. The knots at 3.0 angstrom and 0.5 eV then check that the factor multiplies each
    // value once.
    EXPECT_EQ(pp.x[1], 1.8897259885789233);
    EXPECT_EQ(pp.x[3], 3.0 * 1.8897259885789233);
    EXPECT_EQ(pp.y[1], 0.03674930886769165);
    EXPECT_EQ(pp.y[2], 0.5 * 0.03674930886769165);
    // The end slopes in eV/angstrom are stored as hartree/bohr.
    double v, dv;
    // Evaluating at the first knot returns the clamped end slope in dv. A slope of -3 eV/angstrom
    // becomes about -0.0583 hartree/bohr, so both the energy and the length factor have to be
    // applied.
    splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, pp.x[0], v, dv);
    EXPECT_NEAR(dv, convert_force_units(-3.0, Units{1, 3, 0, 0}, Units{0, 2, 0, 0}), 1e-12);
    splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, pp.x[4], v, dv);
    EXPECT_NEAR(dv, -0.01 * 0.03674930886769165 / 1.8897259885789233, 1e-12);
    // Site positions stay in units of the lattice constant.
    EXPECT_EQ(pes.cuts[2].sitey, m.sites[2][1]);
    EXPECT_NEAR(pes.slab.latticeconstant, 5.0, 1e-14);
}

// A C4v cut is compared with the first cut knot by knot and without tolerance, because its values
// go onto a common grid. C3v and C6v accept the same disturbance.
TEST(AtomSurfaceReader, SquareCutsMustShareTheFirstCutsKnots)
{
    TempDir dir;
    // The second cut's third knot differs in its last digit.
    const auto perturbed = [](int symmetry) {
        AtomDatasetModel m = vantor_test::atom_model(symmetry);
        // Moves the knot up by the smallest step a double allows. The decimals written to the file
        // reproduce the double, so the difference survives the way through the file.
        m.cut_z[1][2] = std::nextafter(m.cut_z[1][2], 100.0);
        return m;
    };
    Vantor_atomsurface_pes c4;
    EXPECT_EQ(error_message([&] { setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "c4", perturbed(4)), c4); }),
              "Input error in file " + dir.str() + "/c4/Atom/site2.dat, line 6: Error in data for site 2");
    EXPECT_EQ(c4.symmetry, 0);
    Vantor_atomsurface_pes c3;
    EXPECT_EQ(error_message([&] { setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "c3", perturbed(3)), c3); }),
              "(no error)");
    EXPECT_EQ(c3.symmetry, 3);
    // Hexagonal cuts may even have knot counts of their own.
    AtomDatasetModel m = vantor_test::atom_model(6);
    // Only the fifth cut is cut down to 12 knots. The check below confirms that its own count is
    // kept instead of being taken from the first cut.
    m.cut_z[4].resize(12);
    Vantor_atomsurface_pes c6;
    EXPECT_EQ(error_message([&] { setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "c6", m), c6); }),
              "(no error)");
    EXPECT_EQ(c6.cuts[4].zspline.n, 12);
}

// Each case builds a good dataset, spoils it in one way and looks for the telling parts of the
// message. The spoiling happens either in the model before writing or in the files after it, which
// allows faults the writer itself cannot produce.
TEST(AtomSurfaceReader, RefusalsNameTheFile)
{
    struct Case {
        const char* what;
        int symmetry;
        std::function<void(AtomDatasetModel&)> change;                    // of the model
        std::function<void(const TempDir&, const std::string&)> corrupt;  // of the written files
        std::vector<std::string> expected;                                // parts of the message
    };
    const auto none = [](AtomDatasetModel&) {};
    const auto untouched = [](const TempDir&, const std::string&) {};
    // The sites, file names and knot lists are parallel, so all three lose their last entry. The
    // count in the written list then agrees with its lines, and only the number required by the
    // symmetry is violated.
    const auto drop_site = [](AtomDatasetModel& m) {
        m.sites.pop_back();
        m.filenames.pop_back();
        m.cut_z.pop_back();
    };
    const Case cases[] = {
        {"nine C3v sites", 3, drop_site, untouched, {"VantorData.3D", "line 1", "exactly 10 sites, found 9"}},
        {"six C6v sites", 6, drop_site, untouched, {"VantorData.3D", "exactly 7 sites, found 6"}},
        {"no C4v sites", 4, none,
         [](const TempDir& d, const std::string& n) { d.write(n + "/VantorData.3D", "0\n"); },
         {"VantorData.3D", "exactly 6 sites, found 0"}},
        {"C4v cut with fewer knots", 4, [](AtomDatasetModel& m) { m.cut_z[2].pop_back(); }, untouched,
         {"site3.dat", "line 1", "30 knots", "31 knots of the first cut"}},
        {"C4v cut with more knots", 4, [](AtomDatasetModel& m) { m.cut_z[1].push_back(13.0); }, untouched,
         {"site2.dat", "32 knots"}},
        {"cut of one knot", 6, [](AtomDatasetModel& m) { m.cut_z[0].resize(1); }, untouched,
         {"site1.dat", "at least 2 knots", "found 1"}},
        {"pair potential of one knot", 3, [](AtomDatasetModel& m) { m.pair_r.resize(1); }, untouched,
         {"intrep.dat", "line 3", "at least 2 knots"}},
        {"C4v slab of one layer", 4, [](AtomDatasetModel& m) { m.layerspacing.clear(); }, untouched,
         {"VantorData", "at least 2 layers", "found 1"}},
        {"missing cut file", 3, none,
         [](const TempDir& d, const std::string& n) { std::filesystem::remove(d.path() / n / "Atom" / "site7.dat"); },
         {"Cannot open data file", "site7.dat"}},
        {"missing pair potential", 6, none,
         [](const TempDir& d, const std::string& n) { std::filesystem::remove(d.path() / n / "Atom" / "intrep.dat"); },
         {"Cannot open data file", "intrep.dat"}},
        {"missing site list", 4, none,
         [](const TempDir& d, const std::string& n) { std::filesystem::remove(d.path() / n / "VantorData.3D"); },
         {"Cannot open data file", "VantorData.3D"}},
        {"truncated cut file", 3, none,
         [](const TempDir& d, const std::string& n) { d.write(n + "/Atom/site2.dat", "31\n0.1\n0.0\n1.5 0.1\n1.85 0.2\n"); },
         {"site2.dat", "too short"}},
        {"cut file ending inside a knot", 6, none,
         [](const TempDir& d, const std::string& n) { d.write(n + "/Atom/site2.dat", "2\n0.1\n0.0\n1.5 0.1\n1.85\n"); },
         {"site2.dat", "ends after line 5", "E of knot 2"}},
        {"text where a number belongs", 6, none,
         [](const TempDir& d, const std::string& n) { d.write(n + "/Atom/site4.dat", "2\n0.1\n0.0\n1.5 0.1\n12.0 abc\n"); },
         {"site4.dat", "line 5", "E of knot 2", "abc"}},
        {"site position that is no number", 6, none,
         [](const TempDir& d, const std::string& n) {
             std::string text = "7\n0.0 zero site1.dat\n";
             for (int k = 2; k <= 7; ++k) text += "0.5 0.0 site" + std::to_string(k) + ".dat\n";
             d.write(n + "/VantorData.3D", text);
         },
         {"VantorData.3D", "line 2", "Y of site 1"}},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps removed or overwritten files from affecting the next
        // one.
        TempDir dir;
        AtomDatasetModel m = vantor_test::atom_model(c.symmetry);
        c.change(m);
        const std::string folder = vantor_test::write_atom_dataset(dir, "ds", m);
        c.corrupt(dir, "ds");
        Vantor_atomsurface_pes pes;
        const std::string message = error_message([&] { setup_vantor_atomsurface_pes(folder, pes); });
        // Parts are searched for instead of whole messages, so the temporary path does not have to
        // be spelled out.
        for (const std::string& part : c.expected)
            EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
        // Nothing of a failed setup survives.
        EXPECT_EQ(pes.symmetry, 0) << c.what;
        EXPECT_TRUE(pes.cuts.empty()) << c.what;
        EXPECT_EQ(pes.pairpotential.n, 0) << c.what;
    }
}

// A record used for C3v, destroyed and set up for C4v must give the same bits as one that only
// ever held C4v. Any value left from the first dataset would show as a difference.
TEST(AtomSurfaceReader, SetUpAgainAfterDestroy)
{
    TempDir dir;
    const std::string c3 = vantor_test::write_atom_dataset(dir, "c3", vantor_test::atom_model(3));
    const std::string c4 = vantor_test::write_atom_dataset(dir, "c4", vantor_test::atom_model(4));
    Vantor_atomsurface_pes reused, fresh;
    setup_vantor_atomsurface_pes(c3, reused);
    destroy_vantor_atomsurface_pes(reused);
    setup_vantor_atomsurface_pes(c4, reused);
    setup_vantor_atomsurface_pes(c4, fresh);
    // The position is x, y and height in internal units.
    const double r[3] = {1.2, 2.1, 2.6};
    double v1, g1[3], v2, g2[3];
    const Units internal{0, 2, 7, 11};
    calculate_vantor_atomsurface_pes(reused, r, v1, g1, internal);
    calculate_vantor_atomsurface_pes(fresh, r, v2, g2, internal);
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(g1[0], g2[0]);
    // The derived tables are compared as well, since stale pair atoms could go unnoticed in a
    // single energy.
    EXPECT_EQ(atomsurface::accelerators(reused).pairatomx, atomsurface::accelerators(fresh).pairatomx);
}
