#pragma once
// The library's one line writer: every console and trace line goes through it, so that a
// host's sink (qxr_set_log_sink) gets whole lines and the standard streams keep their bytes.
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>

#include "qxrdevice/QXRLog.h"

namespace qxr::detail {

/// Where a line goes when no sink is installed.
enum class LogStream { kStdout, kStderr, kNone };

/// Whether a line at level would be written now (qxr_log_enabled). Never throws.
bool LogEnabled(int level) noexcept;

/// One line, without its line end, to the sink or (without one) to stream followed by a line
/// end when ends_line. Never throws.
void WriteLogLine(int level, LogStream stream, std::string_view text,
                  bool ends_line = true) noexcept;

/// printf forms of WriteLogLine: a format ending in "\n" ends the line, any other leaves it
/// open on the stream. A console line goes to standard output; a trace line (a Modbus
/// context's debug output) to the stream given. Never throw.
void ConsoleLineF(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
void TraceLineF(LogStream stream, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

/// Collects one console line with operator<< and writes it when it goes out of scope:
///   ConsoleLine() << "data_id:" << id << " reset called";
/// When console lines are discarded (qxr_set_log_sink_levels), it composes nothing.
class ConsoleLine {
  public:
    ConsoleLine() {
        if (LogEnabled(QXR_LOG_CONSOLE)) text_.emplace();
    }
    ConsoleLine(const ConsoleLine&) = delete;
    ConsoleLine& operator=(const ConsoleLine&) = delete;
    ~ConsoleLine() {
        if (!text_) return;
        try {
            WriteLogLine(QXR_LOG_CONSOLE, LogStream::kStdout, text_->str());
        } catch (...) {
            // No memory for the line's text: the line is lost, the operation goes on.
        }
    }
    template <typename T>
    ConsoleLine& operator<<(const T& value) {
        if (text_) *text_ << value;
        return *this;
    }

  private:
    std::optional<std::ostringstream> text_;
};

}  // namespace qxr::detail
