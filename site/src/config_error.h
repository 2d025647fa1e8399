#pragma once
#include <string>
#include <vector>

namespace qxr::site {

/// One fault of a site file: where (a JSON path such as `devices[2].config.appSetting.baud_rate`
/// or `store.retention_days`) and why, in words a person acts on.
struct ConfigError {
    std::string path;
    std::string message;
    /// "PATH: MESSAGE", the line qxr-site prints, control characters escaped (a key of the
    /// file may hold any character).
    std::string Line() const;
};
using ConfigErrors = std::vector<ConfigError>;

/// The known key closest to key when it is a likely misspelling (a small edit distance,
/// letter case ignored), or "" when none is close.
std::string ClosestKey(const std::string& key, const std::vector<std::string>& known);

/// "unknown key \"chanels\"" plus ", did you mean \"channels\"?" when one is close.
std::string UnknownKeyMessage(const std::string& key, const std::vector<std::string>& known);

}  // namespace qxr::site
