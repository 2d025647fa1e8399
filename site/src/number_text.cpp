/*
 * Formats numbers through std::to_chars without a precision, which picks the shortest digits that
 * round-trip for the argument's own type, so 0.1f gives "0.1".
 */
#include "number_text.h"

#include <charconv>
#include <system_error>

namespace qxr::site {

namespace {

template <typename T>
std::string Shortest(T value) {
    char text[64];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    if (end.ec != std::errc()) return "?";  // cannot happen for 64 characters
    // to_chars writes no terminating NUL, so end.ptr marks where the text stops.
    return std::string(text, end.ptr);
}

}  // namespace

std::string FormatNumber(float value) { return Shortest(value); }
std::string FormatNumber(double value) { return Shortest(value); }

std::string Counted(unsigned long long n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace qxr::site
