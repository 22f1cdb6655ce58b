/*
 * Writes small dataset files into a temporary folder, reads them back through the library and
 * compares the parsed values or the exact error text. The first tests call the descriptor and info
 * readers directly; the later ones go through the two setup functions, which use the same file and
 * add the symmetry check. Records that were never filled are then destroyed and evaluated, to pin
 * down what the empty state means. The last test starts the example program as its own process,
 * because it checks an exit status.
 */
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "foundations/Vantor_Reader.h"
#include "test_support.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/wait.h>

using namespace vantor;


TEST(Descriptor, ReadsAndConvertsTheSlab)
{
    vantor_test::TempDir dir;
    dir.write("VantorData", "C3v  first word only\n1, 3\n2.5\n4\n1.0 2.0\n3.0\n0.0 1.0 ignored\n");
    const Descriptor d = read_descriptor(dir.str(), true);
    EXPECT_EQ(d.symmetryname, fixed_field("C3v", 50));
    EXPECT_EQ(d.units.length, 1);
    EXPECT_EQ(d.units.energy, 3);
    // Length code 1 multiplies lengths by this factor, while code 0 in the next test leaves 5.0 as
    // it is. The comparison is exact, so even a last-bit change in how the product is formed fails
    // here.
    EXPECT_EQ(d.slab.latticeconstant, 2.5 * 1.8897259885789233);
    EXPECT_EQ(d.slab.numlayers, 4);
    ASSERT_EQ(d.slab.layerspacing.size(), 3u);  // the spacings continue onto the next line
    EXPECT_EQ(d.slab.layerspacing[2], 3.0 * 1.8897259885789233);
    EXPECT_EQ(d.slab.isallocated, 1);
    EXPECT_EQ(d.displacement[0], 0.0);
    // The displacement stays 1.0 although the length code is 1, so it must not go through the
    // length conversion.
    EXPECT_EQ(d.displacement[1], 1.0);
}

TEST(Descriptor, OneLayerStillConsumesTheSpacingLineAndDisplacementIsOptional)
{
    vantor_test::TempDir dir;
    dir.write("one/VantorData", "C4v\n0 2\n5.0\n1\n\n0.25 0.5\n");
    const Descriptor one = read_descriptor(dir.str() + "/one", true);
    EXPECT_TRUE(one.slab.layerspacing.empty());
    EXPECT_EQ(one.displacement[0], 0.25);
    EXPECT_EQ(one.displacement[1], 0.5);
    EXPECT_EQ(one.slab.latticeconstant, 5.0);
    for (const char* tail : {"", "\n", "  \n\n \t\n"}) {  // absent: the file ends, or only blank lines follow
        dir.write("d/VantorData", std::string("C6v\n0 2\n5.0\n2\n1.0\n") + tail);
        const Descriptor d = read_descriptor(dir.str() + "/d", true);
        EXPECT_EQ(d.displacement[0], 0.0) << tail;
        EXPECT_EQ(d.displacement[1], 0.0) << tail;
    }
    // A displacement line that is present must hold two finite numbers.
    const std::string file = dir.str() + "/d/VantorData";
    const std::pair<const char*, std::string> refused[] = {
        {"x y\n", file + ", line 6: expected the first displacement (a number), found 'x'"},
        {"nan 0\n", file + ", line 6: expected the first displacement (a finite number), found 'nan'"},
        {"1.0\n", file + ": the file ends after line 6, expected the second displacement"},
        {"\n1.0 garbage\n", file + ", line 7: expected the second displacement (a number), found 'garbage'"},
    };
    for (const auto& [tail, expected] : refused) {
        dir.write("d/VantorData", std::string("C6v\n0 2\n5.0\n2\n1.0\n") + tail);
        EXPECT_EQ(vantor_test::error_message([&] { read_descriptor(dir.str() + "/d", true); }), "Input error in file " + expected);
        // The molecule setup does not read the displacement.
        EXPECT_NO_THROW(read_descriptor(dir.str() + "/d", false));
    }
}

TEST(Descriptor, MalformedFilesNameTheFileLineAndValue)
{
    vantor_test::TempDir dir;
    struct Case {
        const char* content;
        std::string expected;
    };
    const std::string file = dir.str() + "/VantorData";
    // Text that is no finite number is quoted as written ('four', 'inf'), while a number that
    // parses but is out of range is printed as a value (0.0, 1e+308). With length code 1, 1e308 is
    // finite when read but becomes about 1.89e308 in internal units, above the largest double of
    // about 1.80e308. Four layers with two spacings leave spacing 3 missing. A count of 2000000000
    // layers must be refused because the file is too short for it.
    const Case cases[] = {
        {"C3v\n0 2\n", "Input error in file " + file + ": the file ends after line 2, expected the lattice constant"},
        {"C3v\n0 eV\n5.0\n4\n1 1 1\n",
         "Input error in file " + file + ", line 2: expected the energy unit code (an integer), found 'eV'"},
        {"C3v\n0 2\n5.0\nfour\n", "Input error in file " + file + ", line 4: expected the number of layers (an integer), found 'four'"},
        {"C3v\n0 2\n5.0\n4\n1.0 1.0\n",
         "Input error in file " + file + ": the file ends after line 5, expected layer spacing 3"},
        {"C3v\n3 2\n5.0\n4\n1 1 1\n", "Input error in file " + file + ", line 2: Unknown input units"},
        {"C3v\n0 9\n5.0\n4\n1 1 1\n", "Input error in file " + file + ", line 2: Unknown input units"},
        {"C3v\n0 2\n0.0\n4\n1 1 1\n",
         "Input error in file " + file + ", line 3: expected the lattice constant (a positive length), found 0.0"},
        {"C3v\n0 2\n-2.5\n4\n1 1 1\n",
         "Input error in file " + file + ", line 3: expected the lattice constant (a positive length), found -2.5"},
        {"C3v\n1 2\n1e308\n4\n1 1 1\n", "Input error in file " + file + ", line 3: expected the lattice constant (a "
                                             "number that stays finite in internal units), found 1e+308"},
        {"C3v\n1 2\n5.0\n4\n1 1e308 1\n", "Input error in file " + file + ", line 5: expected layer spacing 2 (a "
                                               "number that stays finite in internal units), found 1e+308"},
        {"C3v\n0 2\ninf\n4\n1 1 1\n",
         "Input error in file " + file + ", line 3: expected the lattice constant (a finite number), found 'inf'"},
        {"C3v\n0 2\n5.0\n2000000000\n1\n", "too short"},
    };
    for (const Case& c : cases) {
        dir.write("VantorData", c.content);
        const std::string message = vantor_test::error_message([&] { read_descriptor(dir.str(), false); });
        // A substring search, since the last case gives only a fragment of its message.
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
}

TEST(Descriptor, InfoLinesAreCutAndPadded)
{
    vantor_test::TempDir dir;
    InfoLines info = blank_info();
    read_info(dir.str(), info);  // no info file: nothing changes
    EXPECT_EQ(info, blank_info());
    dir.write("VantorData.info", std::string(300, 'x') + "\n");
    read_info(dir.str(), info);
    EXPECT_EQ(info[0], std::string(255, 'x'));
    EXPECT_EQ(info[1], std::string(255, ' '));
    dir.write("VantorData.info", "a\nb\nc\nd\n");
    read_info(dir.str(), info);
    EXPECT_EQ(info[2], fixed_field("c", 255));
}

TEST(Setup, MissingDatasetAndUnknownSymmetry)
{
    Vantor_moleculesurface_pes pes;
    // The blanks around the name are trimmed before the folder is looked up and before it appears
    // in the message.
    EXPECT_EQ(vantor_test::error_message([&] { setup_vantor_moleculesurface_pes("  no/such/folder  ", pes); }),
              "ERROR: Dataset no/such/folder does not exist?");
    vantor_test::TempDir dir;
    dir.write("VantorData", "c3v\n0 2\n5.0\n4\n1 1 1\n");  // names are case-sensitive
    const std::string unknown = "Input error in file " + dir.str() + "/VantorData, line 1: Unknown symmetry";
    EXPECT_EQ(vantor_test::error_message([&] { setup_vantor_moleculesurface_pes(dir.str(), pes); }), unknown);
    Vantor_atomsurface_pes atom;
    EXPECT_EQ(vantor_test::error_message([&] { setup_vantor_atomsurface_pes(dir.str(), atom); }), unknown);
    // Nothing half set up survives a failed setup.
    EXPECT_EQ(pes.symmetry, 0);
    EXPECT_EQ(pes.datasetname, std::string(50, ' '));
    EXPECT_EQ(pes.setupmark, 0.0);
    EXPECT_TRUE(pes.slab.layerspacing.empty());
    EXPECT_EQ(atom.symmetry, 0);
}

// The record's name field holds 50 characters and the folder name alone has more than 60, so the
// path to open must come from the caller's string and not from the stored field.
TEST(Setup, LongDatasetNamesAreUsedInFull)
{
    vantor_test::TempDir dir;
    // Two folders whose names agree in their first 50 characters.
    const std::string stem = dir.str() + "/" + std::string(60, 'd');
    dir.write(std::string(60, 'd') + "-a/VantorData", "c3v\n0 2\n5.0\n4\n1 1 1\n");
    Vantor_moleculesurface_pes pes;
    // The full name finds its own folder (and fails on its content), the other
    // name does not silently open the first folder.
    EXPECT_EQ(vantor_test::error_message([&] { setup_vantor_moleculesurface_pes(stem + "-a", pes); }),
              "Input error in file " + stem + "-a/VantorData, line 1: Unknown symmetry");
    EXPECT_EQ(vantor_test::error_message([&] { setup_vantor_moleculesurface_pes(stem + "-b", pes); }),
              "ERROR: Dataset " + stem + "-b does not exist?");
}

TEST(Records, DestroyingAnEmptyRecordIsHarmless)
{
    Vantor_moleculesurface_pes pes;
    // Values other than zero, so that a destroy that also reset the units would show up below.
    pes.units = Units{1, 3, 0, 0};
    destroy_vantor_moleculesurface_pes(pes);
    destroy_vantor_moleculesurface_pes(pes);
    EXPECT_EQ(pes.symmetry, 0);
    EXPECT_EQ(pes.units.length, 1);  // units survive destroy
    Vantor_atomsurface_pes atom;
    destroy_vantor_atomsurface_pes(atom);
    EXPECT_EQ(atom.datasetname, std::string(50, ' '));
    Slab_geometry slab;
    // The layer count must be set before allocation, which makes one spacing fewer than layers.
    // Here that is zero, so only the flag tells an allocated slab from a released one.
    slab.numlayers = 1;
    allocate_slab_geometry(slab);
    EXPECT_EQ(slab.isallocated, 1);
    EXPECT_TRUE(slab.layerspacing.empty());
    deallocate_slab_geometry(slab);
    EXPECT_EQ(slab.isallocated, 0);
    EXPECT_EQ(slab.numlayers, 1);
}

TEST(Dispatch, EmptyRecordLeavesResultsUntouched)
{
    Vantor_moleculesurface_pes pes;
    const double r[6] = {1, 2, 3, 4, 5, 6};
    double v = 42.0;
    double f[12];
    // The sentinels 7, 42 and 99 reveal any write to the outputs. The record has symmetry 0, so
    // there is nothing to evaluate.
    for (double& x : f) x = 7.0;
    int status = 99;
    calculate_vantor_moleculesurface_pes(pes, r, v, f, Units{1, 3, 7, 12}, 1, 2, &status);
    EXPECT_EQ(v, 42.0);
    EXPECT_EQ(status, 99);
    for (double x : f) EXPECT_EQ(x, 7.0);
    Vantor_atomsurface_pes atom;
    calculate_vantor_atomsurface_pes(atom, r, v, f, Units{1, 3, 7, 12});
    EXPECT_EQ(v, 42.0);
    EXPECT_EQ(vantor_wrapper_module_setup, 1);  // evaluation initialised the library
}

TEST(Embedding, FatalErrorsPrintTheMessageAndExitNonZero)
{
    // The single quotes carry the blanks around the name through the shell, and standard error is
    // discarded, so only standard output is compared.
    const std::string command = std::string(VANTOR_EXAMPLE_BINARY) + " '  /no/such/dataset ' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose waits for the program and returns a wait status, not the exit code. WEXITSTATUS has a
    // meaning only after WIFEXITED has confirmed a normal exit.
    const int status = ::pclose(pipe);
    EXPECT_EQ(output, " ERROR: Dataset /no/such/dataset does not exist?\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}
