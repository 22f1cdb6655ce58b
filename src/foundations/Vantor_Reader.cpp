/*
 * Loads a text file into memory and takes checked numbers, words and lines from it, refusing bad
 * input with the path and, where one applies, the line. After the constructor, reading only moves
 * offsets within text_: begin makes the next unread line current, seek_value finds the next value
 * across line ends, and take_word cuts out the word that number, integer and truth interpret.
 * While open_ is set the unread text starts at pos_, otherwise at next_. The unit conversions
 * report at value_line_, so they must be called before another value is read.
 */
#include "foundations/Vantor_Reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace vantor {

namespace {

// '\r' counts as a blank, so files with CRLF line ends read like the others. '\n' is left out
// because line ends are handled through line_end_ and next_.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool ends_word(char c) { return is_blank(c) || c == ',' || c == '/'; }

// input_error writes this prefix and is_input_error looks for it.
const char input_error_prefix[] = "Input error in file ";
const char utf8_bom[] = "\xEF\xBB\xBF";

// unique_ptr does not call its deleter for a null pointer, so a failed fopen closes nothing, and
// an opened file is closed when a refusal is thrown.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

void input_error(const std::string& path, int line, const std::string& problem)
{
    std::string text = input_error_prefix + path;
    if (line > 0) text += ", line " + std::to_string(line);
    throw Error(text + ": " + problem);
}

// Recognises a refusal by the start of its text, so these strings must match the messages of the
// constructor, and 22 is the length of either literal. If they drifted apart, with_input_context
// would wrap a message that already names its file.
bool is_input_error(const Error& error)
{
    const char* what = error.what();
    return std::strncmp(what, input_error_prefix, sizeof input_error_prefix - 1) == 0 ||
           std::strncmp(what, "Cannot open data file ", 22) == 0 || std::strncmp(what, "Cannot read data file ", 22) == 0;
}

std::string quote_token(const std::string& token)
{
    constexpr std::size_t longest = 60;
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    // The limit counts bytes of the token, not of the output, where an escaped byte takes four
    // characters.
    const std::size_t shown = std::min(token.size(), longest);
    for (std::size_t k = 0; k < shown; ++k) {
        // With a signed char a byte from 0x80 up would be negative and index outside hex.
        const unsigned char c = static_cast<unsigned char>(token[k]);
        // The backslash is escaped too (\x5c), so an escape in the message cannot be confused with
        // text from the file.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (shown < token.size()) out += "...";
    return out + "'";
}

// Only y and y2 are strided; x is contiguous. The differences are tested before y2 because one
// overflow in the elimination can spread to other coefficients, which would then point at the
// wrong knot. Values 1e308 and -1e308 at knots 0 and 1 give an infinite slope and the result 1.
int overflowing_knot(const double* x, const double* y, const double* y2, int n, std::ptrdiff_t stride) noexcept
{
    const auto at = [&](const double* v, int k) { return v[static_cast<std::ptrdiff_t>(k) * stride]; };
    double before = 0.0;  // the slope of the interval below knot k
    for (int k = 1; k < n; ++k) {
        const double slope = (at(y, k) - at(y, k - 1)) / (x[k] - x[k - 1]);
        if (!std::isfinite(slope)) return k;
        // Needs two intervals, hence k > 1; before still holds the slope from knot k-2 to k-1.
        if (k > 1 && !std::isfinite((slope - before) / (x[k] - x[k - 2]))) return k;
        before = slope;
    }
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(at(y2, k))) return k;
    return -1;
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string trim_trailing(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    return text.substr(0, end);
}

// Only the space character is removed; tabs stay.
std::string trim_blanks(const std::string& text)
{
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    return trim_trailing(text.substr(begin));
}

// "abc" becomes "ab" at width 2 and "abc" plus two blanks at width 5.
std::string fixed_field(const std::string& text, std::size_t width)
{
    std::string field = text.substr(0, width);
    field.resize(width, ' ');
    return field;
}

FreeFormatReader::FreeFormatReader(const std::string& path) : path_(path)
{
    // Kind and size are tested before fopen, since opening a pipe can wait for a writer and a
    // folder may open but not read.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw Error("Cannot open data file " + path + ": no such file");
    if (S_ISDIR(info.st_mode)) throw Error("Cannot open data file " + path + ": a folder, expected a file");
    if (!S_ISREG(info.st_mode)) throw Error("Cannot open data file " + path + ": not a regular file, expected a file");
    // A file of exactly max_data_file_size bytes is still accepted; the shift by 20 turns bytes
    // into MiB for the message.
    if (info.st_size < 0 || static_cast<long long>(info.st_size) > max_data_file_size)
        throw Error("Cannot read data file " + path + ": the file holds " + std::to_string(info.st_size) +
                    " bytes, more than the " + std::to_string(max_data_file_size >> 20) +
                    " MiB that any dataset file may hold");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Error("Cannot open data file " + path + ": the file cannot be read");
    // Read at most the size found above (a file growing meanwhile is cut there).
    text_.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    // fread may deliver less than asked, so the loop goes on until the block is full or nothing
    // more comes.
    while (got < text_.size()) {
        const std::size_t n = std::fread(text_.data() + got, 1, text_.size() - got, file.get());
        if (n == 0) break;
        got += n;
    }
    if (std::ferror(file.get())) throw Error("Cannot read data file " + path + ": read error");
    // Drops the unfilled tail when the file became shorter after stat.
    text_.resize(got);
    // Must come before any offset is used, as it shifts the whole text. compare copes with a text
    // shorter than three bytes.
    if (text_.compare(0, 3, utf8_bom) == 0) text_.erase(0, 3);
    const std::size_t zero = text_.find('\0');
    if (zero != std::string::npos)
        input_error(path_, 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(zero), '\n')),
                    "this is not a text file (it holds a NUL byte)");
    const std::size_t breaks = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
    // A last line without '\n' counts as well: "a\nb" and "a\nb\n" both have 2 lines, an empty
    // file has 0.
    const std::size_t lines = breaks + (!text_.empty() && text_.back() != '\n' ? 1 : 0);
    // Line numbers are kept as int.
    if (lines > static_cast<std::size_t>(INT_MAX)) input_error(path_, 0, "the file has too many lines");
    lines_ = static_cast<int>(lines);
}

// Call it right after reading the count, while the reader still stands where the counted values
// begin.
void FreeFormatReader::require_count(long long count, int values_each, const std::string& what) const
{
    if (count < 0) fail_here("expected " + what + " to be zero or more, found " + std::to_string(count));
    // Characters from the reading position to the end of the file.
    const std::size_t from = open_ ? pos_ : next_;
    const std::size_t room = text_.size() > from ? text_.size() - from : 0;
    // Floating point, so that a huge count times values_each cannot overflow an integer.
    const long double needed = static_cast<long double>(count) * values_each;
    // The extra 1 makes room for a last value without separator. 3 items of 2 values need 6, which
    // passes from 10 remaining characters on.
    if (needed > static_cast<long double>(room) / 2.0L + 1.0L)
        fail_here(what + " is " + std::to_string(count) + ", but the rest of the file is too short to hold that many");
}

void FreeFormatReader::fail_here(const std::string& problem) const { input_error(path_, line_no_, problem); }

void FreeFormatReader::fail_at(int line, const std::string& problem) const { input_error(path_, line, problem); }

// Reported for the file as a whole, because the missing value has no line of its own.
void FreeFormatReader::fail_end_of_file(const std::string& what) const
{
    input_error(path_, 0, "the file ends after line " + std::to_string(lines_) + ", expected " + what);
}

// The caller must have checked at_end(). With the text "1\n2" the first call gives pos_ 0,
// line_end_ 1, next_ 2 and the second gives 2, 3, 3, after which at_end() is true.
void FreeFormatReader::next_line()
{
    pos_ = next_;
    const void* stop = std::memchr(text_.data() + next_, '\n', text_.size() - next_);
    line_end_ = stop ? static_cast<std::size_t>(static_cast<const char*>(stop) - text_.data()) : text_.size();
    next_ = line_end_ < text_.size() ? line_end_ + 1 : text_.size();
    line_no_ = next_no_++;
}

// A read that is still open is dropped with the rest of its line, since next_ already lies beyond
// it.
void FreeFormatReader::begin(const std::string& what)
{
    if (at_end()) {
        line_no_ = lines_;
        fail_end_of_file(what);
    }
    next_line();
    open_ = true;
}

// Clearing the flag is enough: next_line moved next_ past the current line when it was entered.
void FreeFormatReader::end() noexcept { open_ = false; }

// Stops at the first character that is not a blank, which may be a comma or slash; the callers
// refuse those. Empty lines are passed over, and a read is opened if none is in progress.
void FreeFormatReader::seek_value(const std::string& what)
{
    if (!open_) begin(what);
    for (;;) {
        while (pos_ < line_end_ && is_blank(text_[pos_])) ++pos_;
        if (pos_ < line_end_) {
            // Set here rather than in begin, so a value found on a continuation line is reported
            // at that line.
            value_line_ = line_no_;
            return;
        }
        // The line ran out: the read continues on the next line.
        if (at_end()) fail_end_of_file(what);
        next_line();
    }
}

// Returns an empty word when pos_ stands on a comma or slash.
std::string FreeFormatReader::take_word()
{
    const std::size_t start = pos_;
    while (pos_ < line_end_ && !ends_word(text_[pos_])) ++pos_;
    std::string word = text_.substr(start, pos_ - start);
    // Consume one separating comma (with the blanks around it).
    std::size_t p = pos_;
    while (p < line_end_ && is_blank(text_[p])) ++p;
    // Just one comma is taken: in "1,,2" the second one stays and the next value is refused.
    // Without a comma pos_ stays directly behind the word.
    if (p < line_end_ && text_[p] == ',') pos_ = p + 1;
    return word;
}

double FreeFormatReader::number(const std::string& what)
{
    seek_value(what);
    // Tested before take_word, which would return an empty word and lose the character the message
    // quotes.
    if (text_[pos_] == ',' || text_[pos_] == '/')
        fail_here("expected " + what + " (a number), found " + quote_token(std::string(1, text_[pos_])));
    const std::string word = take_word();
    // from_chars knows only e as exponent letter. The change is made in a copy, so a refusal
    // quotes the word as written.
    std::string digits = word;
    for (char& c : digits)
        if (c == 'D' || c == 'd') c = 'e';
    const char* first = digits.c_str();
    const char* last = digits.c_str() + digits.size();
    // from_chars does not accept a leading plus. An empty word is no problem here, as c_str() ends
    // in a NUL.
    if (*first == '+') ++first;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Words such as "inf" and "nan" parse without error, so finiteness is tested as well as the
    // error code; 1e999 is caught by the code.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && ptr == last && !std::isfinite(value)))
        fail_here("expected " + what + " (a finite number), found " + quote_token(word));
    if (ec != std::errc() || ptr != last || !std::isfinite(value))
        fail_here("expected " + what + " (a number), found " + quote_token(word));
    return value;
}

int FreeFormatReader::integer(const std::string& what)
{
    seek_value(what);
    const std::string word = take_word();
    const char* first = word.c_str();
    const char* last = word.c_str() + word.size();
    if (*first == '+') ++first;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // "3.0" is refused because parsing stops at the period. 3000000000 fits a long long but not an
    // int and fails the range test, which makes the cast below lossless.
    if (ec != std::errc() || ptr != last || value < INT_MIN || value > INT_MAX || word.empty())
        fail_here("expected " + what + " (an integer), found " + quote_token(word));
    return static_cast<int>(value);
}

bool FreeFormatReader::truth(const std::string& what)
{
    seek_value(what);
    const std::string word = take_word();
    // Only the first letter after an optional period decides: "T", ".true." and "Tx" all mean
    // true, a lone "." is refused.
    const std::size_t k = (!word.empty() && word[0] == '.') ? 1 : 0;
    if (k < word.size()) {
        const char c = word[k];
        if (c == 'T' || c == 't') return true;
        if (c == 'F' || c == 'f') return false;
    }
    fail_here("expected " + what + " (a truth value T or F), found " + quote_token(word));
}

std::string FreeFormatReader::text(const std::string& what, std::size_t width)
{
    seek_value(what);
    const char c = text_[pos_];
    std::string value;
    // Inside quotes blanks, commas and slashes belong to the text, but the quote must close on the
    // same line.
    if (c == '\'' || c == '"') {
        const char quote = c;
        ++pos_;
        for (;;) {
            if (pos_ >= line_end_) fail_here("expected " + what + ": the quoted text is not closed");
            if (text_[pos_] == quote) {
                // 'it''s' gives it's. This must be tested before the closing quote, or the text
                // would end at the first of the two.
                if (pos_ + 1 < line_end_ && text_[pos_ + 1] == quote) {  // doubled quote stands for itself
                    value += quote;
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                break;
            }
            value += text_[pos_++];
        }
        // The same rule for one separating comma as in take_word, which the quoted branch does not
        // call.
        std::size_t p = pos_;
        while (p < line_end_ && is_blank(text_[p])) ++p;
        if (p < line_end_ && text_[p] == ',') pos_ = p + 1;
    } else {
        if (c == ',' || c == '/') fail_here("expected " + what + " (a text), found " + quote_token(std::string(1, c)));
        value = take_word();
    }
    return fixed_field(value, width);
}

bool FreeFormatReader::whole_line(std::string& line)
{
    // An open read is given up: the line returned is the next unread one, not the rest of the
    // current one.
    open_ = false;
    if (at_end()) return false;
    next_line();
    line.assign(text_, pos_, line_end_ - pos_);
    // line_end_ excludes only the '\n', so the '\r' of a CRLF line end is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    value_line_ = line_no_;
    return true;
}

bool FreeFormatReader::only_blanks_remain() const noexcept
{
    // '\n' needs its own test because is_blank does not include it.
    for (std::size_t k = open_ ? pos_ : next_; k < text_.size(); ++k)
        if (!is_blank(text_[k]) && text_[k] != '\n') return false;
    return true;
}

// The explicit begin starts on a new line even if a read was open, and end drops whatever follows
// the value.
double FreeFormatReader::read_number(const std::string& what)
{
    begin(what);
    double value = number(what);
    end();
    return value;
}

int FreeFormatReader::read_integer(const std::string& what)
{
    begin(what);
    int value = integer(what);
    end();
    return value;
}

// number returns finite values only, so for such a value an infinite result comes from the
// conversion. as_read is shown so the message matches the file.
double FreeFormatReader::converted(double internal, double as_read, const std::string& what) const
{
    if (!std::isfinite(internal))
        fail_at(value_line_, "expected " + what + " (a number that stays finite in internal units), found " +
                                 format_number(as_read));
    return internal;
}

namespace {

// The bound of a quantity written in the file's unit ("1e+06 bohr" or, in
// another unit, "529177.249 angstrom (1e+06 bohr)").
std::string bound_text(double bound, double factor, const std::string& unit, const std::string& internal_unit)
{
    const auto shown = [](double value) {
        char text[32];
        // Six significant digits: 1e6 prints as 1e+06.
        std::snprintf(text, sizeof text, "%.6g", value);
        return std::string(text);
    };
    const std::string internal = shown(bound) + " " + internal_unit;
    // File and internal unit are the same here, so the bound is given once.
    if (factor == 1.0) return internal;
    return shown(bound * factor) + " " + unit + " (" + internal + ")";
}

const char* unit_name(int code)
{
    constexpr int codes = static_cast<int>(sizeof unit_table / sizeof unit_table[0]);
    // A code outside unit_table yields a neutral word, so the message can still be built.
    return code >= 0 && code < codes ? unit_table[code].name : "units";
}

}  // namespace

double FreeFormatReader::bounded(double internal, double as_read, double bound, double factor,
                                  const std::string& quantity, const std::string& unit, const std::string& internal_unit,
                                  const std::string& what) const
{
    const double value = converted(internal, as_read, what);
    // A value equal to the bound is accepted, and the negated form would also refuse a NaN. The
    // test runs in internal units: 600000 angstrom is about 1.13e6 bohr and is refused.
    if (!(std::abs(value) <= bound))
        fail_at(value_line_, "expected " + what + " (" + quantity + " of at most " +
                                 bound_text(bound, factor, unit, internal_unit) +
                                 " in magnitude, far beyond any physical dataset), found " + format_number(as_read));
    return value;
}

double FreeFormatReader::length_value(double as_read, const Units& units, const std::string& what) const
{
    // The factor from unit_output_factor serves only to print the bound in the file's unit.
    return bounded(convert_length_units_type(as_read, units, internal_units_value), as_read, max_abs_length,
                   unit_output_factor(units.length), "a length", unit_name(units.length), "bohr", what);
}

double FreeFormatReader::energy_value(double as_read, const Units& units, const std::string& what) const
{
    return bounded(convert_energy_units_type(as_read, units, internal_units_value), as_read, max_abs_energy,
                   unit_output_factor(units.energy), "an energy", unit_name(units.energy), "hartree", what);
}

double FreeFormatReader::slope_value(double as_read, const Units& units, const std::string& what) const
{
    // A slope is energy per length, so its factor is the quotient of the two: about 27.2114 /
    // 0.529177 = 51.4 eV/angstrom for one hartree/bohr.
    return bounded(convert_force_units(as_read, units, internal_units_value), as_read, max_abs_slope,
                   unit_output_factor(units.energy) / unit_output_factor(units.length), "a slope",
                   std::string(unit_name(units.energy)) + "/" + unit_name(units.length), "hartree/bohr", what);
}

}  // namespace vantor
