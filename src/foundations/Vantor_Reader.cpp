#include "foundations/Vantor_Reader.h"

#include "vantor/Vantor_Error.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace vantor {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool ends_word(char c) { return is_blank(c) || c == ',' || c == '/'; }

std::string quoted(const std::string& token) { return "'" + token + "'"; }

// Largest file the reader accepts: far beyond any dataset, small enough that a
// wrongly named device or huge file cannot exhaust memory.
constexpr std::streamoff max_file_size = std::streamoff(1) << 30;

}  // namespace

bool file_exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string trim_trailing(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    return text.substr(0, end);
}

std::string trim_blanks(const std::string& text)
{
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    return trim_trailing(text.substr(begin));
}

std::string fixed_field(const std::string& text, std::size_t width)
{
    std::string field = text.substr(0, width);
    field.resize(width, ' ');
    return field;
}

FreeFormatReader::FreeFormatReader(const std::string& path) : path_(path)
{
    if (!file_exists(path)) throw Error("Cannot open data file " + path + ": no such file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Cannot open data file " + path + ": the file cannot be read");
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > max_file_size) throw Error("Cannot read data file " + path + ": the file is too large");
    in.seekg(0, std::ios::beg);
    std::string content(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), size);
    if (!in && size > 0) throw Error("Cannot read data file " + path + ": read error");
    if (content.find('\0') != std::string::npos)
        throw Error("Cannot read data file " + path + ": it is not a text file (it holds a NUL byte)");
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t stop = content.find('\n', start);
        if (stop == std::string::npos) stop = content.size();
        lines_.push_back(content.substr(start, stop - start));
        start = stop + 1;
    }
    bytes_after_.assign(lines_.size(), 0);
    for (std::size_t k = lines_.size(); k-- > 1;) bytes_after_[k - 1] = bytes_after_[k] + lines_[k].size() + 1;
}

void FreeFormatReader::require_count(long long count, int values_each, const std::string& what) const
{
    if (count < 0) fail_here("expected " + what + " to be zero or more, found " + std::to_string(count));
    // Characters from the reading position to the end of the file.
    std::size_t room = 0;
    if (open_)
        room = lines_[line_].size() - pos_ + bytes_after_[line_];
    else if (next_line_ < lines_.size())
        room = lines_[next_line_].size() + 1 + bytes_after_[next_line_];
    const long double needed = static_cast<long double>(count) * values_each;
    if (needed > static_cast<long double>(room) / 2.0L + 1.0L)
        fail_here(what + " is " + std::to_string(count) + ", but the rest of the file is too short to hold that many");
}

void FreeFormatReader::fail_here(const std::string& problem) const
{
    throw Error("Input error in file " + path_ + ", line " + std::to_string(line_number()) + ": " + problem);
}

void FreeFormatReader::begin(const std::string& what)
{
    if (next_line_ >= lines_.size()) {
        line_ = lines_.size();
        throw Error("Input error in file " + path_ + ": the file ends after line " + std::to_string(lines_.size()) +
                    ", expected " + what);
    }
    line_ = next_line_++;
    pos_ = 0;
    open_ = true;
}

void FreeFormatReader::end() noexcept { open_ = false; }

void FreeFormatReader::seek_value(const std::string& what)
{
    if (!open_) begin(what);
    for (;;) {
        const std::string& line = lines_[line_];
        while (pos_ < line.size() && is_blank(line[pos_])) ++pos_;
        if (pos_ < line.size()) return;
        // The line ran out: the read continues on the next line.
        if (next_line_ >= lines_.size())
            throw Error("Input error in file " + path_ + ": the file ends after line " +
                        std::to_string(lines_.size()) + ", expected " + what);
        line_ = next_line_++;
        pos_ = 0;
    }
}

std::string FreeFormatReader::take_word()
{
    const std::string& line = lines_[line_];
    std::size_t start = pos_;
    while (pos_ < line.size() && !ends_word(line[pos_])) ++pos_;
    std::string word = line.substr(start, pos_ - start);
    // Consume one separating comma (with the blanks around it).
    std::size_t p = pos_;
    while (p < line.size() && is_blank(line[p])) ++p;
    if (p < line.size() && line[p] == ',') pos_ = p + 1;
    return word;
}

double FreeFormatReader::number(const std::string& what)
{
    seek_value(what);
    if (lines_[line_][pos_] == ',' || lines_[line_][pos_] == '/')
        fail_here("expected " + what + " (a number), found " + quoted(std::string(1, lines_[line_][pos_])));
    std::string word = take_word();
    std::string text = word;
    for (char& c : text)
        if (c == 'D' || c == 'd') c = 'e';
    const char* begin = text.c_str();
    if (*begin == '+') ++begin;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(begin, text.c_str() + text.size(), value);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && ptr == text.c_str() + text.size() && !std::isfinite(value)))
        fail_here("expected " + what + " (a finite number), found " + quoted(word));
    if (ec != std::errc() || ptr != text.c_str() + text.size() || !std::isfinite(value))
        fail_here("expected " + what + " (a number), found " + quoted(word));
    return value;
}

int FreeFormatReader::integer(const std::string& what)
{
    seek_value(what);
    std::string word = take_word();
    const char* begin = word.c_str();
    if (*begin == '+') ++begin;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(begin, word.c_str() + word.size(), value);
    if (ec != std::errc() || ptr != word.c_str() + word.size() || value < INT_MIN || value > INT_MAX || word.empty())
        fail_here("expected " + what + " (an integer), found " + quoted(word));
    return static_cast<int>(value);
}

bool FreeFormatReader::truth(const std::string& what)
{
    seek_value(what);
    std::string word = take_word();
    std::size_t k = (!word.empty() && word[0] == '.') ? 1 : 0;
    if (k < word.size()) {
        char c = word[k];
        if (c == 'T' || c == 't') return true;
        if (c == 'F' || c == 'f') return false;
    }
    fail_here("expected " + what + " (a truth value T or F), found " + quoted(word));
}

std::string FreeFormatReader::text(const std::string& what, std::size_t width)
{
    seek_value(what);
    const std::string& line = lines_[line_];
    char c = line[pos_];
    std::string value;
    if (c == '\'' || c == '"') {
        const char quote = c;
        ++pos_;
        for (;;) {
            if (pos_ >= line.size()) fail_here("expected " + what + ": the quoted text is not closed");
            if (line[pos_] == quote) {
                if (pos_ + 1 < line.size() && line[pos_ + 1] == quote) {  // doubled quote stands for itself
                    value += quote;
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                break;
            }
            value += line[pos_++];
        }
        std::size_t p = pos_;
        while (p < line.size() && is_blank(line[p])) ++p;
        if (p < line.size() && line[p] == ',') pos_ = p + 1;
    } else {
        if (c == ',' || c == '/') fail_here("expected " + what + " (a text), found " + quoted(std::string(1, c)));
        value = take_word();
    }
    return fixed_field(value, width);
}

bool FreeFormatReader::whole_line(std::string& line)
{
    open_ = false;
    if (next_line_ >= lines_.size()) return false;
    line_ = next_line_++;
    line = lines_[line_];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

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

}  // namespace vantor
