// The one free-format reader of the library; every data file goes through it.
//
// A read starts at the beginning of the next unread line, takes as many values
// as it needs (separated by blanks, tabs, a comma or line ends, continuing onto
// the following lines when a line runs out) and skips the rest of the last line
// it touched.  A read that takes no values still consumes one line.
//
//   FreeFormatReader in(path);          // throws Error if the file cannot be opened
//   in.begin("the number of knots");    // start a read on the next unread line
//   int n = in.integer("the number of knots");
//   in.end();                           // skip the rest of the line
//
// Numbers accept exponents written with E, e, D or d (2.75E+00, 1.0D-3).
// Integers must be written as integers.  A truth value is a word whose first
// letter after an optional period is T or F (either case).  A text value is
// one word ending at a blank, comma, slash or line end, or a quoted string.
// A UTF-8 byte-order mark at the start of a file is skipped.
//
// The file is held as one block of text (no copy per line), so reading costs
// little more memory than the file's size; a file larger than max_data_file_size
// is refused before it is read.
//
// Every refusal of a data file goes through input_error(): it throws
// vantor::Error("Input error in file <file>, line <n>: <problem>") (without the
// line for a problem of the file as a whole).  Nothing is ever read past the end
// of the file.
#pragma once

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_UnitConversion.h"

#include <cstddef>
#include <string>

namespace vantor {

// Largest data file the reader accepts: far beyond any real dataset (the largest
// cut files hold a few megabytes), small enough that a wrong file cannot exhaust memory.
inline constexpr long long max_data_file_size = 256LL << 20;

// Largest magnitudes of the values of a data file, in internal units: far
// beyond any physical dataset (bond lengths and heights of a few bohr, energies
// of a few hartree, repulsive walls of some hundred hartree per bohr), yet small
// enough that the splines through such values, their sums and differences stay
// far from overflow.  A file in other units is held to the same bounds after its
// conversion (1e6 bohr is 529177 angstrom; 1e6 hartree is 2.72e7 eV).
inline constexpr double max_abs_length = 1e6;  // bohr: heights, bond lengths, distances, spacings
inline constexpr double max_abs_energy = 1e6;  // hartree
inline constexpr double max_abs_slope = 1e9;   // hartree/bohr: the end slopes of the cuts

// The one place where a data file is refused.  line 0: the file as a whole.
[[noreturn]] void input_error(const std::string& path, int line, const std::string& problem);

// True when text already is a refusal of a data file (it names its file).
bool is_input_error(const Error& error);

// Runs step(); a vantor::Error it throws (other than a refusal that names its
// own file) becomes a refusal at that line of the file, keeping its text.
template <class Step>
void with_input_context(const std::string& path, int line, Step&& step)
{
    try {
        step();
    } catch (const Error& error) {
        if (is_input_error(error)) throw;
        input_error(path, line, error.what());
    }
}

// A token of a data file as it is quoted in a message: between single quotes,
// bytes that are not printable ASCII written as \xHH, long tokens shortened.
std::string quote_token(const std::string& token);

class FreeFormatReader {
public:
    // Opens an existing text file.  Throws Error when it does not exist, cannot
    // be read, is larger than max_data_file_size or holds a NUL byte.
    explicit FreeFormatReader(const std::string& path);

    const std::string& path() const noexcept { return path_; }
    // 1-based number of the line the reader stands on (0 before the first read).
    int line_number() const noexcept { return line_no_; }
    // 1-based number of the line the last value was taken from (0 before the first value).
    int value_line() const noexcept { return value_line_; }
    // True when every line has been consumed.
    bool at_end() const noexcept { return next_ >= text_.size(); }
    // Number of lines of the file.
    int line_count() const noexcept { return lines_; }

    // Starts a read at the next unread line.  Throws when the file has no more lines.
    void begin(const std::string& what);
    // Ends the current read: the rest of the line is skipped.
    void end() noexcept;

    double number(const std::string& what);
    int integer(const std::string& what);
    bool truth(const std::string& what);
    // One text value, cut or blank-padded to width characters.
    std::string text(const std::string& what, std::size_t width);

    // Whole-line read: the next unread line as text.  Returns false at the end of the file.
    bool whole_line(std::string& line);
    // True when the rest of the file holds nothing but blanks and line ends.
    bool only_blanks_remain() const noexcept;

    // Convenience: one read of exactly one value.
    double read_number(const std::string& what);
    int read_integer(const std::string& what);

    // A value read from the line value_line() after its conversion to internal
    // units: refused there when the conversion made it infinite (a finite number
    // in the file, such as 1e308, that overflows in the conversion).
    double converted(double internal, double as_read, const std::string& what) const;

    // A length, energy or slope (energy per length) read from the line
    // value_line() in the units of the file, converted to internal units and
    // refused there when the conversion overflows (converted()) or when it
    // lies beyond max_abs_length, max_abs_energy or max_abs_slope.
    double length_value(double as_read, const Units& units, const std::string& what) const;
    double energy_value(double as_read, const Units& units, const std::string& what) const;
    double slope_value(double as_read, const Units& units, const std::string& what) const;

    // Refuses a count read from the file that the rest of the file cannot hold
    // (count items of values_each values each; every value takes at least two
    // characters with its separator), before anything is allocated for it.
    void require_count(long long count, int values_each, const std::string& what) const;

    // Refusals: at the current line, at a given line (0: the whole file).
    [[noreturn]] void fail_here(const std::string& problem) const;
    [[noreturn]] void fail_at(int line, const std::string& problem) const;

    // Runs step(); its vantor::Error becomes a refusal at that line of this file.
    template <class Step>
    void at_line(int line, Step&& step) const
    {
        with_input_context(path_, line, static_cast<Step&&>(step));
    }

private:
    // converted(), then a refusal of a value beyond bound (internal units; factor:
    // the number of the file's unit in one internal unit, for the message).
    double bounded(double internal, double as_read, double bound, double factor, const std::string& quantity,
                   const std::string& unit, const std::string& internal_unit, const std::string& what) const;
    // Moves to the next value, crossing line ends; throws at the end of the file.
    void seek_value(const std::string& what);
    // Takes the next unquoted word (ends at blank, comma, slash or line end).
    std::string take_word();
    // Makes the next unread line the current one.
    void next_line();
    [[noreturn]] void fail_end_of_file(const std::string& what) const;

    std::string path_;
    std::string text_;           // the whole file (without a leading byte-order mark)
    int lines_ = 0;              // number of lines
    std::size_t next_ = 0;       // offset of the next unread line
    int next_no_ = 1;            // its number
    std::size_t pos_ = 0;        // offset inside text_ while a read is open
    std::size_t line_end_ = 0;   // offset of the end of the current line (its '\n' or the end of text)
    int line_no_ = 0;            // number of the current line
    int value_line_ = 0;         // line of the last value taken
    bool open_ = false;          // a read is in progress
};

// Where a cubic spline through the values y of knots x (n of them; y and y2
// taken every stride numbers) first overflows, for a refusal that names the
// line of that knot: the first knot whose interval has a slope, or whose two
// intervals have a second divided difference, that is not finite; failing
// that (an overflow of the elimination or of an end condition) the first knot
// whose spline coefficient y2 is not finite.  0-based; -1 when all are finite.
int overflowing_knot(const double* x, const double* y, const double* y2, int n, std::ptrdiff_t stride = 1) noexcept;

// True when a file (not a folder) of that name exists.
bool file_exists(const std::string& path);

// Name with leading and trailing blanks removed.
std::string trim_blanks(const std::string& text);
// Name with trailing blanks removed.
std::string trim_trailing(const std::string& text);
// Text cut or blank-padded to width.
std::string fixed_field(const std::string& text, std::size_t width);

}  // namespace vantor
