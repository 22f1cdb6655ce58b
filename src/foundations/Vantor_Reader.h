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
//
// Every failure throws vantor::Error naming the file, the line and what was
// expected; nothing is ever read past the end of the file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantor {

class FreeFormatReader {
public:
    // Opens an existing text file.  Throws Error when it does not exist or cannot be read.
    explicit FreeFormatReader(const std::string& path);

    const std::string& path() const noexcept { return path_; }
    // 1-based number of the line the reader stands on (0 before the first read).
    int line_number() const noexcept { return static_cast<int>(line_) + 1; }
    // True when every line has been consumed.
    bool at_end() const noexcept { return next_line_ >= lines_.size(); }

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

    // Convenience: one read of exactly one value.
    double read_number(const std::string& what);
    int read_integer(const std::string& what);

    // Refuses a count read from the file that the rest of the file cannot hold
    // (count items of values_each values each; every value takes at least two
    // characters with its separator), before anything is allocated for it.
    void require_count(long long count, int values_each, const std::string& what) const;

    // Throws Error("<file>, line <n>: <problem>").
    [[noreturn]] void fail_here(const std::string& problem) const;

private:
    // Moves to the next value, crossing line ends; throws at the end of the file.
    void seek_value(const std::string& what);
    // Takes the next unquoted word (ends at blank, comma, slash or line end).
    std::string take_word();

    std::string path_;
    std::vector<std::string> lines_;
    std::vector<std::size_t> bytes_after_;  // characters in the lines after line k
    std::size_t line_ = 0;       // index of the current line while a read is open
    std::size_t pos_ = 0;        // position inside the current line
    std::size_t next_line_ = 0;  // index of the next unread line
    bool open_ = false;          // a read is in progress
};

// True when a file (not a folder) of that name exists.
bool file_exists(const std::string& path);

// Name with leading and trailing blanks removed.
std::string trim_blanks(const std::string& text);
// Name with trailing blanks removed.
std::string trim_trailing(const std::string& text);
// Text cut or blank-padded to width.
std::string fixed_field(const std::string& text, std::size_t width);

}  // namespace vantor
