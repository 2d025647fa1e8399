#pragma once
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace qxr::site {

/// Importance of a line of the account; lines below the console's level are not written.
enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };
/// "text": "HH:MM:SS " and the line; "json": one JSON object per line.
enum class LogFormat { kText, kJson };

/// "debug", "info", "warning", "error".
const char* LevelName(LogLevel level);
/// Reads a level or format name as above; false (out untouched) for anything else.
bool ParseLogLevel(const std::string& name, LogLevel* out);
bool ParseLogFormat(const std::string& name, LogFormat* out);

/// The host's account of the run: whole lines, each written at once, from any thread.
///
/// Text format: "HH:MM:SS " (local wall time; not for Raw), then "debug ", "warning " or
/// "error " for a level other than info, then "<source>: " for a source other than "site",
/// then the text, with every control character escaped ("\n", "\t", "\xHH") so that no text
/// (a device name, a library line) can start a line of its own.
/// JSON format: {"time":"YYYY-MM-DDTHH:MM:SS","level":"info","source":"site","message":"..."}
/// per line; a Raw line is a record like any other, an empty Raw line is left out.
///
/// A write that fails because the reader is gone (EPIPE: `qxr-site | head -1`) closes the
/// console: nothing more is written and the flag given to StopWhenClosed is set.
class Console {
  public:
    /// Writes to out (not owned; stays open). out must outlive the console.
    explicit Console(std::FILE* out, LogFormat format = LogFormat::kText,
                     LogLevel level = LogLevel::kInfo)
        : out_(out), format_(format), level_(level) {}

    /// An info line of the site, with the time.
    void Line(const std::string& text) { Log(LogLevel::kInfo, "site", text); }
    /// An info line of the site without the time prefix (headings, blank separators).
    void Raw(const std::string& text);
    /// A line at level from source ("site", "library", ...).
    void Log(LogLevel level, const std::string& source, const std::string& text);

    /// Whether a line at level would be written.
    bool Enabled(LogLevel level) const { return level >= level_; }
    /// stop becomes true when the output closes (not owned; must outlive the console).
    void StopWhenClosed(std::atomic<bool>* stop) { stop_ = stop; }
    /// True once a write found the reader gone.
    bool closed() const { return closed_; }

    /// The local wall time as "YYYY-MM-DD HH:MM:SS".
    static std::string WallTime();

  private:
    void Write(const std::string& line);

    std::mutex mutex_;
    std::FILE* out_;
    LogFormat format_;
    LogLevel level_;
    std::atomic<bool> closed_{false};
    std::atomic<bool>* stop_ = nullptr;
};

/// text with every control character (below 0x20, and 0x7F) written as "\n", "\r", "\t"
/// or "\xHH", so that the result is one line.
std::string EscapeControl(const std::string& text);

}  // namespace qxr::site
