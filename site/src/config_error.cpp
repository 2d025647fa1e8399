/*
 * Turns faults in a site file into one-line messages and, for an unknown key, proposes the nearest
 * known one. UnknownKeyMessage asks ClosestKey, which ranks the known keys by an edit distance
 * blind to letter case. Line escapes path and message together, so both may hold raw key
 * characters until then.
 */
#include "config_error.h"

#include <algorithm>
#include <cctype>

#include "console.h"

namespace qxr::site {
namespace {

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous row's value; saved before the overwrite, it is the
            // next column's diagonal.
            std::size_t above = row[j];
            bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string ClosestKey(const std::string& key, const std::vector<std::string>& known) {
    // Up to a third of the key's letters may be wrong (at least one, at most three).
    std::size_t allowed = std::clamp<std::size_t>(key.size() / 3, 1, 3);
    std::string best;
    // Starting one past the limit makes the strict < reject far keys and keep the first of equals:
    // "chanels" allows 7 / 3 = 2 edits, and "channels" is 1 away.
    std::size_t best_distance = allowed + 1;
    for (const std::string& candidate : known) {
        std::size_t d = EditDistance(key, candidate);
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

std::string ConfigError::Line() const {
    return EscapeControl(path.empty() ? message : path + ": " + message);
}

std::string UnknownKeyMessage(const std::string& key, const std::vector<std::string>& known) {
    std::string message = "unknown key \"" + key + "\"";
    std::string close = ClosestKey(key, known);
    if (!close.empty()) message += ", did you mean \"" + close + "\"?";
    return message;
}

}  // namespace qxr::site
