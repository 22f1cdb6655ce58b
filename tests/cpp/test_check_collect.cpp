// The collecting mode of the setup (check_vantor_dataset) and the tables as
// written that the setup keeps for an export (read_dataset_files).
#include "test_molecule_writer.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_DatasetFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using vantor_test::TempDir;

namespace {

// The refusal of a molecule setup of folder ("(no error)" when it sets up).
std::string setup_refusal(const std::string& folder)
{
    // The record is local to the lambda, so each call starts from a fresh one and nothing left by
    // a refused setup reaches the next call.
    return vantor_test::error_message([&] {
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes, DatasetPath::as_given);
    });
}

// The folder with its name replaced, so messages of two copies compare.
std::string relative(std::string text, const std::string& folder)
{
    // Each round replaces the first occurrence left and searches again from the start of the text.
    // The loop ends because the replacement does not contain a real folder path; an empty folder
    // would match at position 0 for ever, so folder must not be empty.
    for (std::size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "{folder}");
    return text;
}

// One way to damage a dataset. The test applies each entry twice: alone in its own copy, and
// together with the others in a shared copy.
struct Damage {
    std::string file;  // under the folder
    std::string text;  // the new content ("" removes the file)
};

}  // namespace

TEST(CheckCollect, ReportsEveryDamagedFileAsTheSetupRefusesItAlone)
{
    for (int symmetry : {3, 4}) {
        TempDir dir;
        const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(symmetry);
        const std::string clean = vantor_test::write_molecule_dataset(dir, "clean", model);
        // The undamaged dataset must give an empty list, otherwise the problems found below could
        // not be put down to the damages.
        EXPECT_TRUE(check_vantor_dataset(clean, true).empty());
        const std::vector<Damage> damages = {
            {"Atom/intrep.dat", "2.0\n0.0\n3\n0.5 1.0\nx 0.5\n"},
            {"Atom/" + model.atom.filenames[1], "3\n0.0\n0.0\n1.0 2.0\n"},
            {"Molecule/VH2.dat", "2\n1.0 0.5\n"},
            {"Molecule/" + model.filenames[2], "2\n2\nq\n"},
            {"Molecule/" + model.filenames[5], ""},
        };
        std::vector<std::string> alone;
        for (std::size_t k = 0; k < damages.size(); ++k) {
            // Every damage gets a freshly written copy (one0, one1, ...), so the refusal recorded
            // for it cannot come from an earlier damage.
            const std::string one = vantor_test::write_molecule_dataset(dir, "one" + std::to_string(k), model);
            if (damages[k].text.empty())
                std::filesystem::remove(one + "/" + damages[k].file);
            else
                dir.write("one" + std::to_string(k) + "/" + damages[k].file, damages[k].text);
            const std::string refusal = setup_refusal(one);
            // A damage that the setup accepted would put "(no error)" into the expected list, so
            // the test stops here instead of comparing with it.
            ASSERT_NE(refusal, "(no error)");
            // The collected list must hold exactly one message, with the same text as the setup
            // throws. Both messages come from the same copy, so the paths in them can stay.
            EXPECT_EQ(check_vantor_dataset(one, true), std::vector<std::string>{refusal});
            // The copies lie in different folders; only with the folder replaced can this message
            // be compared with the one from the copy holding all damages.
            alone.push_back(relative(refusal, one));
        }
        const std::string every = vantor_test::write_molecule_dataset(dir, "every", model);
        for (const Damage& d : damages) {
            if (d.text.empty())
                std::filesystem::remove(every + "/" + d.file);
            else
                dir.write("every/" + d.file, d.text);
        }
        std::vector<std::string> found;
        for (const std::string& p : check_vantor_dataset(every, true)) found.push_back(relative(p, every));
        // Sorting both lists makes the comparison independent of the order in which problems are
        // collected, while a missing, additional or doubled message still makes them differ.
        std::sort(found.begin(), found.end());
        std::sort(alone.begin(), alone.end());
        EXPECT_EQ(found, alone) << "symmetry " << symmetry;
        // after the check the setup stops at its first problem again, one of those collected
        const std::string first = relative(setup_refusal(every), every);
        EXPECT_NE(std::find(found.begin(), found.end(), first), found.end()) << first;
    }
}

TEST(CheckCollect, CollectorsOfTwoThreadsKeepTheirOwnProblems)
{
    TempDir dir;
    const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(6);
    const std::string good = vantor_test::write_molecule_dataset(dir, "good", model);
    const std::string bad = vantor_test::write_molecule_dataset(dir, "bad", model);
    dir.write("bad/Molecule/VH2.dat", "2\n1.0 0.5\n");
    std::vector<std::string> a, b;
    // Each thread writes only its own vector, and both are read after the joins, so the vectors
    // need no lock. The 20 rounds make the checks overlap; each round replaces the result of the
    // one before. A problem landing in the wrong collector would show as an entry in a or a wrong
    // count in b.
    std::thread t1([&] { for (int k = 0; k < 20; ++k) a = check_vantor_dataset(good, true); });
    std::thread t2([&] { for (int k = 0; k < 20; ++k) b = check_vantor_dataset(bad, true); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a.empty());
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("VH2.dat"), std::string::npos);
}

TEST(CheckCollect, TheSetupKeepsTheTablesAsWritten)
{
    TempDir dir;
    // in angstrom and eV, so the values kept are those of the files, not the converted ones
    const vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(4, 1, 3);
    const std::string folder = vantor_test::write_molecule_dataset(dir, "ds", model);
    const DatasetFiles f = read_dataset_files(folder, true);
    EXPECT_EQ(f.symmetry, "C4v");
    EXPECT_EQ(f.length_unit, 1);
    EXPECT_EQ(f.energy_unit, 3);
    // The model holds its lengths in unit 0, so the expected value is converted to unit 1 here.
    // Exact equality also requires the number to survive being written and read back.
    EXPECT_EQ(f.lattice_constant, convert_length_units_int(model.atom.lattice, 0, 1));
    ASSERT_EQ(f.sites.size(), model.atom.sites.size());
    EXPECT_EQ(f.sites[1].filename, model.atom.filenames[1]);
    ASSERT_EQ(f.atom_cuts.size(), model.atom.sites.size());
    const std::vector<double>& z = model.atom.cut_z[2];
    ASSERT_EQ(f.atom_cuts[2].x.size(), z.size());
    EXPECT_EQ(f.atom_cuts[2].x[1], convert_length_units_int(z[1], 0, 1));
    ASSERT_EQ(f.grids.size(), model.cuts.size());
    const Grid2d& g = f.grids[3];
    ASSERT_TRUE(g.present);
    ASSERT_EQ(g.r.size(), model.r_grid[3].size());
    ASSERT_EQ(g.energy.size(), g.r.size() * g.z.size());
    const double e = vantor_test::model_molecule_cut(3, model.r_grid[3][2], model.z_grid[3][1]);
    // Energies are stored with r running fastest: the value at r index i and z index j is at i + j
    // * r.size(). Here i = 2 and j = 1, which matches r_grid[3][2] and z_grid[3][1] above.
    EXPECT_EQ(g.energy[2 + 1 * g.r.size()], convert_energy_units_int(e, 2, 3));  // before any subtraction
    EXPECT_EQ(f.isolated.x.size(), model.iso_r.size());
    EXPECT_EQ(f.far.x.size(), model.far_z.size());
    EXPECT_EQ(f.zswitchmin, convert_length_units_int(model.zswitchmin, 0, 1));
    // a dataset that does not set up gives no tables, only the setup's refusal
    dir.write("ds/Molecule/VH2.dat", "2\n1.0 0.5\n");
    EXPECT_NE(vantor_test::error_message([&] { read_dataset_files(folder, true); }).find("VH2.dat"),
              std::string::npos);
}
