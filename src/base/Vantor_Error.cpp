/*
 * Throws the library's errors and turns them, and the numbers they quote, into text. Both fail
 * functions throw with the message layout, which render_error prints as one indented line, while
 * the trap layout gets a blank line on either side.
 */
#include "vantor/Vantor_Error.h"

#include <charconv>
#include <cmath>

namespace vantor {

void fail(const std::string& text) { throw Error(text, ErrorLayout::message); }

void fail_with_number(const std::string& text, double number)
{
    throw Error(text + " " + format_number(number), ErrorLayout::message);
}

std::string format_number(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which always fits this buffer.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Keep the value recognisable as a real number: "3" is written "3.0".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string render_error(const Error& error)
{
    if (error.layout() == ErrorLayout::trap) return std::string("\nERROR: ") + error.what() + "\n\n";
    return std::string(" ") + error.what() + "\n";
}

}  // namespace vantor
