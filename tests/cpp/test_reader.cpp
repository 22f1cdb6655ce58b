/*
 * Checks how FreeFormatReader takes numbers, text and truth values from a free-format text file,
 * and the wording of its errors. A read runs from begin, through typed getters called in file
 * order, to end, which drops the rest of the current line; read_number and read_integer do the
 * same for a single value. The tests write their input into a TempDir, and the failing cases
 * compare the text returned by error_message, so a reworded message breaks them. Two tests bound
 * peak memory, and the last one checks overflowing_knot, which works on plain arrays without a
 * reader.
 */
#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <limits>

#include <sys/resource.h>
#include <unistd.h>

using vantor::Error;
using vantor::FreeFormatReader;


TEST(FreeFormatReader, NumbersAcrossSeparatorsContinuationAndExponents)
{
    vantor_test::TempDir dir;
    // Commas, blanks and tabs separate values, and both e and d, in either case, mark an exponent:
    // 1.0D-3 is 0.001 and 5d2 is 500.
    const std::string path = dir.write("data.txt",
                                       "  1.5, 2.75E+00 1.0D-3 rest of line ignored\n"
                                       "4\t5d2\n"
                                       "\n"
                                       "-6e-1,\n"
                                       "+7 8\n");
    FreeFormatReader in(path);
    in.begin("three numbers");
    EXPECT_EQ(in.number("a"), 1.5);
    EXPECT_EQ(in.number("b"), 2.75);
    EXPECT_EQ(in.number("c"), 1.0e-3);
    in.end();
    // The next read starts on line 2 and continues over the blank line 3 onto line 4.
    in.begin("four numbers");
    EXPECT_EQ(in.integer("d"), 4);
    EXPECT_EQ(in.number("e"), 500.0);
    EXPECT_EQ(in.number("f"), -0.6);
    in.end();
    EXPECT_EQ(in.read_integer("g"), 7);  // "8" is skipped with the rest of the line
    EXPECT_TRUE(in.at_end());
}

TEST(FreeFormatReader, EmptyReadConsumesOneLine)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f", "\n3\n"));
    in.begin("nothing");
    in.end();
    EXPECT_EQ(in.read_integer("n"), 3);
}

// The second argument of text is a fixed width: the eight characters of cut1.dat come back padded
// with two blanks to 10, and 'quoted name' is cut to 5. The cut does not leave the remainder
// behind, since the following truth call finds f and not the tail of the name.
TEST(FreeFormatReader, TextAndTruthValues)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f",
                                  "29 .TRUE.\n"
                                  "0.5 0.0 cut1.dat further words\n"
                                  "'quoted name' f\n"
                                  "a/b,c\n"));
    in.begin("header");
    EXPECT_EQ(in.integer("n"), 29);
    EXPECT_TRUE(in.truth("flag"));
    in.end();
    in.begin("site");
    EXPECT_EQ(in.number("x"), 0.5);
    EXPECT_EQ(in.number("y"), 0.0);
    EXPECT_EQ(in.text("name", 10), "cut1.dat  ");
    in.end();
    in.begin("quoted");
    EXPECT_EQ(in.text("name", 5), "quote");
    EXPECT_FALSE(in.truth("flag"));
    in.end();
    in.begin("slash");
    EXPECT_EQ(in.text("name", 3), "a  ");  // a text ends at a slash
    in.end();
}

// Unlike the value getters, whole_line keeps commas and blanks; it removes the line ending,
// including the carriage return of a CRLF file, and returns false once no line is left.
TEST(FreeFormatReader, WholeLines)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f", "first line, with commas\r\nsecond\n"));
    std::string line;
    ASSERT_TRUE(in.whole_line(line));
    EXPECT_EQ(line, "first line, with commas");
    ASSERT_TRUE(in.whole_line(line));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(in.whole_line(line));
}

TEST(FreeFormatReader, ErrorsNameFileLineAndWhatWasExpected)
{
    vantor_test::TempDir dir;
    const std::string path = dir.write("bad.dat", "1.0\nabc\n2.5\n3\n");
    struct Case {
        const char* name;
        std::function<void(FreeFormatReader&)> action;
        std::string expected;
    };
    const Case cases[] = {
        {"not a number", [](FreeFormatReader& in) { in.read_number("x"); in.read_number("the energy"); },
         "Input error in file " + path + ", line 2: expected the energy (a number), found 'abc'"},
        {"not an integer", [](FreeFormatReader& in) { in.read_integer("the number of knots"); },
         "Input error in file " + path + ", line 1: expected the number of knots (an integer), found '1.0'"},
        {"not a truth value", [](FreeFormatReader& in) { in.read_number("x"); in.begin("t"); in.truth("the flag"); },
         "Input error in file " + path + ", line 2: expected the flag (a truth value T or F), found 'abc'"},
        {"file ends", [](FreeFormatReader& in) { for (int k = 0; k < 5; ++k) in.begin("knot " + std::to_string(k + 1)); },
         "Input error in file " + path + ": the file ends after line 4, expected knot 5"},
        {"value ends early", [](FreeFormatReader& in) { in.read_number("x"); in.begin("w"); in.text("w", 3); in.number("Z"); in.number("r"); in.number("E"); },
         "Input error in file " + path + ": the file ends after line 4, expected E"},
    };
    for (const Case& c : cases) {
        // A new reader for each case, so that one action does not start where the previous one
        // stopped.
        FreeFormatReader in(path);
        EXPECT_EQ(vantor_test::error_message([&] { c.action(in); }), c.expected) << c.name;
    }
}

TEST(FreeFormatReader, RefusesMissingFilesNonFiniteNumbersAndImpossibleCounts)
{
    vantor_test::TempDir dir;
    EXPECT_EQ(vantor_test::error_message([&] { FreeFormatReader in(dir.str() + "/absent"); }),
              "Cannot open data file " + dir.str() + "/absent: no such file");
    EXPECT_EQ(vantor_test::error_message([&] { FreeFormatReader in(dir.str()); }),  // a folder is not a data file
              "Cannot open data file " + dir.str() + ": a folder, expected a file");
    const std::string path = dir.write("f", "nan\n1e999\n2000000000\n");
    FreeFormatReader in(path);
    EXPECT_NE(vantor_test::error_message([&] { in.read_number("x"); }).find("line 1: expected x (a finite number), found 'nan'"),
              std::string::npos);
    EXPECT_NE(vantor_test::error_message([&] { in.read_number("y"); }).find("line 2: expected y (a finite number), found '1e999'"),
              std::string::npos);
    const int n = in.read_integer("the number of knots");
    // The count itself fits an int, but at 2 numbers per entry it asks for 4,000,000,000 numbers,
    // more than a 32-bit int holds and far more than this file has.
    EXPECT_NE(vantor_test::error_message([&] { in.require_count(n, 2, "the number of knots"); }).find("too short"),
              std::string::npos);
    EXPECT_NE(vantor_test::error_message([&] { in.require_count(-1, 2, "the number of knots"); }).find("zero or more"),
              std::string::npos);
}

TEST(FreeFormatReader, RequireCountAcceptsWhatTheFileCanHold)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f", "3\n1 2\n3 4\n5 6\n"));
    const int n = in.read_integer("n");
    // Three entries of 2 numbers need 6, exactly what follows the count, so the limit must not be
    // stricter than this.
    EXPECT_NO_THROW(in.require_count(n, 2, "n"));
    for (int k = 0; k < n; ++k) {
        in.begin("pair");
        EXPECT_EQ(in.number("a"), 2 * k + 1);
        EXPECT_EQ(in.number("b"), 2 * k + 2);
        in.end();
    }
}

TEST(FreeFormatReader, RefusesBinaryFilesAtTheLineOfTheirFirstNul)
{
    vantor_test::TempDir dir;
    // The explicit length of 9 keeps the bytes after the NUL, where a plain C string would end.
    // The error comes from the constructor, before a value is asked for.
    const std::string path = dir.write("bin", std::string("1\n2\n3\0 2\n", 9));
    EXPECT_EQ(vantor_test::error_message([&] { FreeFormatReader in(path); }),
              "Input error in file " + path + ", line 3: this is not a text file (it holds a NUL byte)");
}

TEST(FreeFormatReader, SkipsAByteOrderMarkAndQuotesOtherBytesEscaped)
{
    vantor_test::TempDir dir;
    // The literals are split because a hex escape takes in as many hex digits as follow: joined,
    // \xBF would swallow the C3 of C3v and \xFF the 2.
    FreeFormatReader in(dir.write("bom", "\xEF\xBB\xBF" "C3v\n4\xFF" "2 \xE9t\xC3\xA9\n"));
    in.begin("name");
    EXPECT_EQ(in.text("name", 3), "C3v");
    in.end();
    const std::string message = vantor_test::error_message([&] { in.read_integer("n"); });
    EXPECT_EQ(message, "Input error in file " + in.path() + ", line 2: expected n (an integer), found '4\\xff2'");
    // Only a mark at the very start is skipped; long tokens are shortened in messages.
    FreeFormatReader late(dir.write("late", "\n\xEF\xBB\xBF" "1\n" + std::string(500, '7') + "x\n"));
    late.begin("blank");
    late.end();
    EXPECT_NE(vantor_test::error_message([&] { late.read_integer("n"); }).find("found '\\xef\\xbb\\xbf1'"), std::string::npos);
    // The trailing x makes the 500 sevens an invalid number; the message quotes the first 60
    // characters and then three dots.
    const std::string long_token = vantor_test::error_message([&] { late.read_number("x"); });
    EXPECT_NE(long_token.find("found '" + std::string(60, '7') + "...'"), std::string::npos) << long_token;
}

TEST(FreeFormatReader, ConvertedValuesThatOverflowAreRefusedAtTheirLine)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f", "\n1.0 \n 1e308\n"));
    in.begin("two");
    // The first argument is the converted value, returned if finite; the second is the number as
    // read, which the error quotes.
    EXPECT_EQ(in.converted(in.number("a") * 2.0, 1.0, "a"), 2.0);
    const double b = in.number("b");
    in.end();
    EXPECT_EQ(vantor_test::error_message([&] { in.converted(b * 10.0, b, "the height"); }),
              "Input error in file " + in.path() +
                  ", line 3: expected the height (a number that stays finite in internal units), found 1e+308");
}

// Blanks, tabs, carriage returns and empty lines count as nothing left, but one x after an empty
// line does not.
TEST(FreeFormatReader, OnlyBlanksRemain)
{
    vantor_test::TempDir dir;
    FreeFormatReader in(dir.write("f", "1\n \t\r\n\n"));
    EXPECT_FALSE(in.only_blanks_remain());
    in.read_integer("n");
    EXPECT_TRUE(in.only_blanks_remain());
    FreeFormatReader more(dir.write("g", "1\n\n x\n"));
    more.read_integer("n");
    EXPECT_FALSE(more.only_blanks_remain());
}

// Peak resident memory of this process, bytes.
static long long peak_memory()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory
    // is freed, so callers compare two readings.
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

TEST(FreeFormatReader, AFileOfBlankLinesCostsLittleMoreThanItsSize)
{
    vantor_test::TempDir dir;
    const std::size_t size = std::size_t(48) << 20;
    const std::string path = dir.write("blank", std::string(size, '\n'));
    const long long before = peak_memory();
    {
        FreeFormatReader in(path);
        // One line per newline, 50,331,648 in all, which still fits an int.
        EXPECT_EQ(in.line_count(), static_cast<int>(size));
        EXPECT_EQ(vantor_test::error_message([&] { in.read_integer("n"); }),
                  "Input error in file " + path + ": the file ends after line " + std::to_string(size) + ", expected n");
    }
    // The text itself, and nothing per line (a string per line costs some 40 bytes each).
    EXPECT_LT(peak_memory() - before, static_cast<long long>(3 * size));
}

TEST(FreeFormatReader, RefusesAFileFarBeyondAnyDatasetBeforeReadingIt)
{
    vantor_test::TempDir dir;
    const std::string path = dir.write("huge", "");
    ASSERT_EQ(::truncate(path.c_str(), vantor::max_data_file_size + 1), 0);  // sparse: nothing is written
    const long long before = peak_memory();
    EXPECT_EQ(vantor_test::error_message([&] { FreeFormatReader in(path); }),
              "Cannot read data file " + path + ": the file holds 268435457 bytes, more than the 256 MiB that any "
              "dataset file may hold");
    // Memory has to be checked before the file is opened again below, as that attempt gets past
    // the size limit and could raise the peak.
    EXPECT_LT(peak_memory() - before, 16LL << 20);
    // Exactly the maximum size is accepted; the reader then stops at the content, because the
    // unwritten part of a sparse file reads as NUL bytes.
    ASSERT_EQ(::truncate(path.c_str(), vantor::max_data_file_size), 0);
    EXPECT_NE(vantor_test::error_message([&] { FreeFormatReader in(path); }).find("NUL byte"), std::string::npos);
}

TEST(FreeFormatReader, OverflowingKnotIsWhereTheSlopesOrSecondDifferencesOfATableOverflow)
{
    // Knots 1e-200 apart let modest table values overflow. The result is a zero-based index, or -1
    // if nothing overflows, whereas the comments below count knots from 1.
    const double x[] = {0.0, 1e-200, 2e-200, 1.0, 2.0};
    const double finite_y2[] = {0.0, 0.0, 0.0, 0.0, 0.0};
    const double flat[] = {1.0, 1.0, 1.0, 1.0, 1.0};
    EXPECT_EQ(vantor::overflowing_knot(x, flat, finite_y2, 5), -1);
    // a slope of 1e308 / 1e-200 between knots 1 and 2
    const double steep[] = {0.0, 1e308, 1e308, 1e308, 1e308};
    // The steep slope lies between x[0] and x[1], and the index of its right end is returned.
    EXPECT_EQ(vantor::overflowing_knot(x, steep, finite_y2, 5), 1);
    // slopes of 1e200 and -1e200 over 2e-200: the second difference of knots 1..3
    const double zigzag[] = {0.0, 1.0, 0.0, 0.0, 0.0};
    // Both slopes are finite, but their difference of -2e200 divided by 2e-200 is not; the index
    // is that of the last of the three knots.
    EXPECT_EQ(vantor::overflowing_knot(x, zigzag, finite_y2, 5), 2);
    // the differences finite, the coefficients not: the first of those
    const double y2[] = {0.0, 0.0, 0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(vantor::overflowing_knot(x, flat, y2, 5), 3);
    // taken every stride numbers: a column of a grid of width 2
    const double column[] = {0.0, 9.0, 1.0, 9.0, 0.0, 9.0, 0.0, 9.0, 0.0, 9.0};
    const double column_y2[10] = {};
    // With stride 2 the entries 0, 2, 4, 6 and 8 are used, which repeat the zigzag table and so
    // give the same knot.
    EXPECT_EQ(vantor::overflowing_knot(x, column, column_y2, 5, 2), 2);
}
