/*
 * Checks how warnings and errors are printed and raised, how the error trap counts its set-ups,
 * and how potential data and dataset folders are found. The trap counter, the list of search
 * folders and the environment variables are global to the process, so the tests put them into a
 * known state first. The search path tests empty the list at the start and again at the end, and
 * set PESDATA and HOME through a guard that must be alive while the standard entries are built.
 * Output and exceptions are turned into plain values by two small helpers, so that the
 * expectations can compare exact text.
 */
#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_ErrorTrap.h"
#include "foundations/Vantor_Reader.h"
#include "test_support.h"
#include "vantor/Vantor_PotentialData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace vantor;

namespace {

// The action must return normally: an exception would skip the call that ends the capture, and
// stdout would stay redirected.
std::string printed(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Returns a copy of the error, so it outlives the handler. An action that does not throw yields
// the text "(no error)", which makes the caller's comparison fail with a readable message.
// Exceptions of other types pass through.
Error caught(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    return Error("(no error)");
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the lifetime of the object, which differs from setting
    // it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        // Kept apart from the text, because an empty old value must be restored as empty and an
        // absent one as absent.
        had_ = old != nullptr;
        // Copied before the change below, since setenv may invalidate the pointer that getenv
        // returned.
        if (had_) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace

TEST(ErrorTrap, LayoutOfWarningsAndErrors)
{
    EXPECT_EQ(printed([] { showwarning("disk almost full   "); }), "\nWARNING: disk almost full\n\n");
    // Trailing blanks are cut from the message only: the blank after the colon belongs to the
    // label and stays.
    EXPECT_EQ(printed([] { showwarning("    "); }), "\nWARNING: \n\n");
    EXPECT_EQ(printed([] { showerror("bad value"); }), "\nERROR: bad value\n\n");
    EXPECT_EQ(printed([] { warn(false, "x"); error(false, "y"); }), "");
    EXPECT_EQ(printed([] { warn(true, "x"); }), "\nWARNING: x\n\n");
    // abortwitherror never returns: it raises the error in the trap layout.
    bool after = false;
    const Error e = caught([&] {
        abortwitherror("it broke  ");
        after = true;
    });
    EXPECT_FALSE(after);
    EXPECT_STREQ(e.what(), "it broke");
    EXPECT_EQ(render_error(e), "\nERROR: it broke\n\n");
    // An error built directly from a text does not have the trap layout: it renders with one
    // leading blank and one newline, without the ERROR label.
    EXPECT_EQ(render_error(Error("Unknown symmetry")), " Unknown symmetry\n");
}

TEST(ErrorTrap, SetupFlagCounts)
{
    // Earlier tests may have printed and so raised the counter; the counts below need a start at
    // zero.
    errortrapmodulesetupflag = 0;
    // Disposing at zero must leave zero, not -1.
    disposeerrortrapmodule();
    EXPECT_EQ(errortrapmodulesetupflag, 0);
    setuperrortrapmodule();
    setuperrortrapmodule();
    EXPECT_EQ(errortrapmodulesetupflag, 2);
    disposeerrortrapmodule();
    EXPECT_EQ(errortrapmodulesetupflag, 1);
    errortrapmodulesetupflag = 0;
    printed([] { showerror("x"); });  // a print sets the module up
    EXPECT_EQ(errortrapmodulesetupflag, 1);
}

TEST(PotentialDataSearchPath, StandardEntriesFromTheEnvironment)
{
    reset_potential_data_folders();
    ScopedEnv pesdata("PESDATA", nullptr);
    ScopedEnv home("HOME", "/home/h");
    standard_potential_data_folders();
    const auto entries = potential_data_locations();
    // With PESDATA unset the first entry is blank but keeps its slot, so the HOME entries still
    // start at index 2.
    const char* expected[] = {"", ".", "/home/h/Kelvon", "/home/h/.Kelvon", "/home/h/PESDATA", "/home/h/.PESDATA"};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].size(), potential_data_width);
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].substr(0, std::string(expected[k]).size()), expected[k]);
        // Past the expected text only blanks may follow, up to the full width. For "." the search
        // starts at position 1.
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].find_first_not_of(' ', std::string(expected[k]).size()),
                  std::string::npos);
    }
    // The location is the one-based number of the next free slot: 7 after six entries, 1 for an
    // empty list.
    EXPECT_EQ(potential_data_currentlocation(), 7);
    // Four more fit; the fifth is refused.
    for (int k = 0; k < 4; ++k) add_potential_data_folder("/extra" + std::to_string(k));
    // Six standard entries and four extra ones fill the list at ten.
    const Error full = caught([] { add_potential_data_folder("/one-too-many"); });
    EXPECT_STREQ(full.what(), "Could not add location of potential data, array is full.");
    EXPECT_EQ(full.layout(), ErrorLayout::trap);
    reset_potential_data_folders();
}

TEST(PotentialDataSearchPath, FindsTheFirstFolderHoldingTheFile)
{
    reset_potential_data_folders();
    EXPECT_STREQ(caught([] { test_potential_data("x"); }).what(), "The potential data search path was not set up.");
    vantor_test::TempDir first, second;
    second.write("pot.dat", "1\n");
    first.write("pot.dat", "1\n");
    second.write("only-second.dat", "1\n");
    ScopedEnv pesdata("PESDATA", first.str().c_str());
    ScopedEnv home("HOME", second.str().c_str());
    standard_potential_data_folders();
    // The standard entries hold only subfolders of HOME, so the second folder itself has to be
    // added. It comes after PESDATA, which therefore wins for pot.dat, present in both.
    add_potential_data_folder(second.str());
    // The entry is returned (blank padded to 200), not the path of the file.
    EXPECT_EQ(test_potential_data("pot.dat"), fixed_field(first.str(), 200));
    // Trailing blanks of the file name are ignored in the search, but the message below quotes the
    // name with them, hence its two blanks before "in".
    EXPECT_EQ(test_potential_data("only-second.dat  "), fixed_field(second.str(), 200));
    EXPECT_STREQ(caught([] { test_potential_data("nowhere.dat "); }).what(),
                 "Could not find potential data nowhere.dat  in the potential data search path.");
    reset_potential_data_folders();
}

TEST(PotentialDataSearchPath, LongEntriesAreCutTo200Characters)
{
    reset_potential_data_folders();
    add_potential_data_folder(std::string(250, 'a'));
    // The last 50 of the 250 characters are dropped without an error.
    EXPECT_EQ(potential_data_locations()[0], std::string(200, 'a'));
    reset_potential_data_folders();
}

TEST(PotentialDataSearchPath, TheStandardEntriesAreThoseTheListGets)
{
    reset_potential_data_folders();
    ScopedEnv pesdata("PESDATA", "/data/pes");
    ScopedEnv home("HOME", "/home/h");
    const auto entries = standard_potential_data_entries();
    standard_potential_data_folders();
    // The entries come unpadded; the list holds the same texts padded to the fixed width.
    for (std::size_t k = 0; k < entries.size(); ++k)
        EXPECT_EQ(potential_data_locations()[k], fixed_field(entries[k], potential_data_width));
    EXPECT_EQ(entries[0], "/data/pes");
    EXPECT_EQ(entries[5], "/home/h/.PESDATA");
    reset_potential_data_folders();
}

// The PES objects' search: the name as given first, then the standard entries in
// their order; the list of the legacy routine is not touched.
TEST(PotentialDataSearchPath, LocatesADatasetAsGivenThenInTheStandardPlaces)
{
    reset_potential_data_folders();
    vantor_test::TempDir pes, home;
    const std::string name = "vantor-locate-set";  // relative: as given, it is in no working directory
    pes.write(name + "/VantorData", "C3v\n");
    home.write("Kelvon/" + name + "/VantorData", "C3v\n");
    home.write(".PESDATA/only-here/VantorData", "C3v\n");
    home.write("Kelvon/a-file", "x\n");
    ScopedEnv home_env("HOME", home.str().c_str());
    {
        ScopedEnv pes_env("PESDATA", pes.str().c_str());
        EXPECT_EQ(locate_dataset_folder(name), pes.str() + "/" + name);  // PESDATA before HOME/Kelvon
        EXPECT_EQ(locate_dataset_folder(pes.str() + "/" + name), pes.str() + "/" + name);
    }
    // The inner guard has already put back the earlier PESDATA, which may be set outside the test,
    // so it is removed explicitly here.
    ScopedEnv unset("PESDATA", nullptr);
    EXPECT_EQ(locate_dataset_folder(name), home.str() + "/Kelvon/" + name);
    EXPECT_EQ(locate_dataset_folder("only-here"), home.str() + "/.PESDATA/only-here");
    // Still the empty list's value: the lookups above added no entries.
    EXPECT_EQ(potential_data_currentlocation(), 1);

    const std::string missing = caught([] { locate_dataset_folder("vantor-no-such-set"); }).what();
    const std::string legacy = "ERROR: Dataset vantor-no-such-set does not exist? ";
    EXPECT_EQ(missing.substr(0, legacy.size()), legacy);
    // Each search begins at the previous match, so the places must appear in the message in this
    // order. A miss leaves npos here, and the later searches then fail too.
    std::size_t at = 0;
    for (const char* place : {"Kelvon", ".Kelvon", "PESDATA", ".PESDATA"}) {
        const std::size_t next = missing.find(home.str() + "/" + place + "/vantor-no-such-set", at);
        EXPECT_NE(next, std::string::npos) << place;
        at = next;
    }
    EXPECT_NE(missing.find("(the path as given) does not exist; searched also "), std::string::npos);
    EXPECT_NE(missing.find("(PESDATA is not set)"), std::string::npos);

    const std::string file = home.str() + "/Kelvon/a-file";
    EXPECT_EQ(std::string(caught([&] { locate_dataset_folder(file); }).what()),
              "ERROR: Dataset " + file + " does not exist? " + file +
                  " (the path as given; an absolute path is looked for nowhere else) is a file, not a dataset "
                  "folder (the folder that holds VantorData)");
    // This folder exists and holds a dataset one level down, but has no descriptor of its own, so
    // it is refused.
    EXPECT_EQ(std::string(caught([&] { locate_dataset_folder(home.str() + "/Kelvon"); }).what()),
              "ERROR: Dataset " + home.str() + "/Kelvon does not exist? " + home.str() +
                  "/Kelvon (the path as given; an absolute path is looked for nowhere else) is a folder without "
                  "the descriptor VantorData");
}
