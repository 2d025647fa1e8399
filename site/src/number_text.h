#pragma once
#include <string>

namespace qxr::site {

/// The shortest decimal text that reads back to the same value: "55", "-5", "53.5", "0.1",
/// "2097159", "1e+30"; "inf", "-inf", "nan". The one way the host writes a number into its
/// account, its records and what it serves. A float reading is given as a float: widened to
/// double first it would show the float's binary error ("0.10000000149011612").
std::string FormatNumber(float value);
std::string FormatNumber(double value);

/// A count with its noun, plural unless one: "1 round", "2 rounds", "0 records".
std::string Counted(unsigned long long n, const std::string& what);

}  // namespace qxr::site
