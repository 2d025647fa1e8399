#pragma once
#include <cstdio>
#include <mutex>
#include <string>

namespace qxr::site {

/// The host's account of the run: whole lines, each written at once, from any thread.
/// Lines are prefixed with the local wall time (HH:MM:SS) unless Raw is used.
class Console {
public:
    /// Writes to out (not owned; stays open). out must outlive the console.
    explicit Console(std::FILE* out) : out_(out) {}

    /// "HH:MM:SS " + text + newline.
    void Line(const std::string& text);
    /// text + newline, no time prefix.
    void Raw(const std::string& text);

    /// The local wall time as "YYYY-MM-DD HH:MM:SS".
    static std::string WallTime();

private:
    std::mutex mutex_;
    std::FILE* out_;
};

}  // namespace qxr::site
