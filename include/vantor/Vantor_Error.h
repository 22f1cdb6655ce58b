// The one error type of the library.
//
// Every fatal condition inside the C++ core throws vantor::Error.  The core never
// prints and never ends the process; the boundary decides what happens:
//   - the embedding operations (include/libvantor.h) print the message in the
//     layout the error carries and exit with a non-zero status;
//   - the Python layer raises libvantor.error with the message text.
#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// How a message is written when the embedding boundary reports it.
enum class ErrorLayout {
    message,  // one line: a leading blank, then the text
    trap,     // error-trap layout: empty line, "ERROR: " + text, empty line
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text, ErrorLayout layout = ErrorLayout::message)
        : std::runtime_error(text), layout_(layout) {}
    ErrorLayout layout() const noexcept { return layout_; }

private:
    ErrorLayout layout_;
};

// Throws Error(text) in the message layout.
[[noreturn]] void fail(const std::string& text);

// Throws Error(text + " " + number) in the message layout; the number is written
// in the shortest decimal form that reads back to the same double.
[[noreturn]] void fail_with_number(const std::string& text, double number);

// The shortest decimal text that reads back to the same double (free numeric format).
std::string format_number(double value);

// The text the embedding boundary writes to standard output for an error.
std::string render_error(const Error& error);

}  // namespace vantor
