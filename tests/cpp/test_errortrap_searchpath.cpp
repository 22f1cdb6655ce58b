/*
 * Checks how warnings and errors are printed or thrown, and how the search path for potential data
 * is filled and searched. Two small helpers turn an action into a value to compare: its printed
 * text or the Error it throws. The setup counter and the search path are global state, so the
 * tests that use them reset them first. The environment is changed through a scoped guard, which
 * must be in place before the standard folders are set up, because that is when the variables are
 * read.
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

// The action must not throw: the capture would then stay open, and GoogleTest allows only one
// capture of stdout at a time.
std::string printed(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Returns a copy, so a test can look at both the text and the layout afterwards. Exceptions of
// other types pass through and fail the test.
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
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The text is copied into old_ before the variable is changed, because setenv may
        // invalidate the pointer from getenv. had_ keeps an unset variable apart from one set to
        // an empty string.
        const char* old = std::getenv(name);
        had_ = old != nullptr;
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
    // The layout travels with the Error: one from abortwitherror is rendered with the ERROR frame,
    // a plain one with a leading blank and a single newline.
    EXPECT_EQ(render_error(e), "\nERROR: it broke\n\n");
    EXPECT_EQ(render_error(Error("Unknown symmetry")), " Unknown symmetry\n");
}

TEST(ErrorTrap, SetupFlagCounts)
{
    errortrapmodulesetupflag = 0;
    // Disposing at zero leaves the count at zero; it must not become negative, or the next setup
    // would not count as the first.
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
    const char* expected[] = {"", ".", "/home/h/Kelvon", "/home/h/.Kelvon", "/home/h/PESDATA", "/home/h/.PESDATA"};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].size(), potential_data_width);
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].substr(0, std::string(expected[k]).size()), expected[k]);
        // No character other than a blank may follow the expected text. For the empty first entry
        // this means that the whole field is blank.
        EXPECT_EQ(entries[static_cast<std::size_t>(k)].find_first_not_of(' ', std::string(expected[k]).size()),
                  std::string::npos);
    }
    // Six entries are in use and the counter reads 7, so it gives the next free place, counted
    // from one. The four additions below take places 7 to 10.
    EXPECT_EQ(potential_data_currentlocation(), 7);
    // Four more fit; the fifth is refused.
    for (int k = 0; k < 4; ++k) add_potential_data_folder("/extra" + std::to_string(k));
    const Error full = caught([] { add_potential_data_folder("/one-too-many"); });
    EXPECT_STREQ(full.what(), "Could not add location of potential data, array is full.");
    EXPECT_EQ(full.layout(), ErrorLayout::trap);
    reset_potential_data_folders();
}

TEST(PotentialDataSearchPath, FindsTheFirstFolderHoldingTheFile)
{
    reset_potential_data_folders();
    // An empty path has its own message, different from that for a file which none of the folders
    // holds.
    EXPECT_STREQ(caught([] { test_potential_data("x"); }).what(), "The potential data search path was not set up.");
    vantor_test::TempDir first, second;
    second.write("pot.dat", "1\n");
    first.write("pot.dat", "1\n");
    second.write("only-second.dat", "1\n");
    ScopedEnv pesdata("PESDATA", first.str().c_str());
    ScopedEnv home("HOME", second.str().c_str());
    standard_potential_data_folders();
    add_potential_data_folder(second.str());
    // The entry is returned (blank padded to 200), not the path of the file.
    EXPECT_EQ(test_potential_data("pot.dat"), fixed_field(first.str(), 200));
    // The blanks after the name are ignored in the search, but the message for a missing file
    // below keeps them, hence its two spaces before "in".
    EXPECT_EQ(test_potential_data("only-second.dat  "), fixed_field(second.str(), 200));
    EXPECT_STREQ(caught([] { test_potential_data("nowhere.dat "); }).what(),
                 "Could not find potential data nowhere.dat  in the potential data search path.");
    reset_potential_data_folders();
}

TEST(PotentialDataSearchPath, LongEntriesAreCutTo200Characters)
{
    reset_potential_data_folders();
    add_potential_data_folder(std::string(250, 'a'));
    // Of the 250 characters the last 50 are dropped without an error.
    EXPECT_EQ(potential_data_locations()[0], std::string(200, 'a'));
    reset_potential_data_folders();
}
