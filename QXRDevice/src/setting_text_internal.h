#pragma once
// Conversions of configuration values. A setting is read through its JSON text form (a
// number and a numeric string both work, a boolean gives "true"/"false") and then its
// leading decimal number is taken, as C atoi/atof would, 0 when there is none. Unlike the
// bare C calls these never overflow: results are clamped to the target type.
#include <json/value.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qxr::detail {

/// The JSON text form of a setting; throws Json::LogicError for an array or an object.
inline std::string SettingText(const Json::Value& v) { return v.asString(); }

/// A member read by name: null when absent. Throws Json::LogicError when v is neither an
/// object nor null (the JSON library's own check).
inline const Json::Value& Member(const Json::Value& v, const char* key) { return v[key]; }

/// atoi of the text, clamped to the int range instead of overflowing.
inline int LeadingInt(const std::string& text) {
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

/// A double narrowed to float; magnitudes beyond float become infinities (no undefined
/// conversion), NaN stays NaN.
inline float NarrowToFloat(double d) {
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
}

/// atof of the text narrowed to float.
inline float LeadingFloat(const std::string& text) {
    return NarrowToFloat(std::atof(text.c_str()));
}

/// A double truncated toward zero into an int: clamped to the int range, NaN gives 0.
inline int TruncateToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

}  // namespace qxr::detail
