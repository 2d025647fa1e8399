#pragma once
// The library's log lines and the sink a host installs to take them.
//
// Every line the library writes (the engine's and the bases' console lines, the Modbus
// context's trace lines, and the lines a device hands to QXRVDevice::InfoLog) goes through
// one writer. Without a sink the writer keeps the library's standard behaviour: console lines
// on standard output, trace lines on the stream their context uses (mostly standard error),
// device lines nowhere (the host interface's InfoLog discards them). With a sink installed,
// every line goes to the sink instead and nothing is written to any stream.
#include <stddef.h>

#include "qxrdevice/qxr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Level of a line handed to a sink.
enum qxr_log_level {
    /// A trace line of a Modbus context whose debug flag is set (framing, CRC, slave checks).
    QXR_LOG_TRACE = 0,
    /// A console line of the library: the engine's reset, report and history lines, the
    /// protocol bases' frame and checksum errors, the BACnet client's exchange lines.
    QXR_LOG_CONSOLE = 1,
    /// A line a device handed to QXRVDevice::InfoLog, its "{}" placeholders filled.
    QXR_LOG_DEVICE = 2
};

/// A host's sink: one call per line. line holds length bytes without the line end and is not
/// NUL-terminated; it is valid only during the call. One console line is a fragment that the
/// standard output keeps open for the driver to finish ("ProtocolDebug:PMBusProtocol process
/// error "): a sink gets it as a line of its own. context is the pointer given to
/// qxr_set_log_sink.
typedef void (*qxr_log_sink)(int level, const char* line, size_t length, void* context);

/// Installs sink (with its context) for every later line; a null sink restores the standard
/// behaviour above. Thread-safe: calls to the sink are serialised, so lines from different
/// threads never mix, and when this function returns no thread is still inside the previous
/// sink, so its context may be released. A sink must not block for long (it holds up every
/// thread that logs). A line that a sink itself writes through the library goes to the
/// standard streams, and a call of this function from inside a sink changes nothing.
/// Never throws.
QXR_API void qxr_set_log_sink(qxr_log_sink sink, void* context);

/// Every level, for qxr_set_log_sink_levels: what qxr_set_log_sink installs.
#define QXR_LOG_ALL_LEVELS 0xFFFFFFFFu
/// The bit of a level (QXR_LOG_TRACE..QXR_LOG_DEVICE) in the mask of qxr_set_log_sink_levels.
#define QXR_LOG_LEVEL_BIT(level) (1u << (level))

/// As qxr_set_log_sink, for the levels in levels only (QXR_LOG_LEVEL_BIT of each). A line
/// at a level without its bit, or at a level outside QXR_LOG_TRACE..QXR_LOG_DEVICE unless
/// levels is QXR_LOG_ALL_LEVELS, is discarded: it reaches neither the sink nor a stream, and
/// the library skips composing it and taking the sink's lock, so a host that shows only some
/// levels should say so here. A null sink restores the standard behaviour whatever levels
/// is. Thread-safe and never throws, as qxr_set_log_sink.
QXR_API void qxr_set_log_sink_levels(qxr_log_sink sink, void* context, unsigned int levels);

/// 1 when a line at level would be written now (to the installed sink, or without one to a
/// standard stream: QXR_LOG_CONSOLE and QXR_LOG_TRACE), 0 when it would be discarded. Lets a
/// caller skip composing a line nobody takes; qxr_log_write decides again. Thread-safe,
/// lock-free; never throws.
QXR_API int qxr_log_enabled(int level);

/// Writes one line (length bytes, without its line end) at level through the installed sink,
/// or, without one, to standard output for QXR_LOG_CONSOLE, to standard error for
/// QXR_LOG_TRACE, and nowhere for QXR_LOG_DEVICE and unknown levels. A null line with a
/// non-zero length writes nothing. Thread-safe; never throws.
QXR_API void qxr_log_write(int level, const char* line, size_t length);

#ifdef __cplusplus
}

#include <charconv>
#include <sstream>
#include <string>
#include <type_traits>

namespace qxr::log {

/// Text of one InfoLog argument: what operator<< writes, except that a floating-point value
/// is written in the shortest form that reads back to the same value and a char-sized
/// integer as a number.
template <typename T>
void AppendArgument(std::string& out, const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        char text[64];
        const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
        if (end.ec == std::errc()) {
            out.append(text, end.ptr);
        } else {
            std::ostringstream fallback;
            fallback << value;
            out += fallback.str();
        }
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char>) {
        out += std::to_string(static_cast<int>(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "1" : "0";
    } else {
        std::ostringstream text;
        text << value;
        out += text.str();
    }
}

inline void FillPlaceholders(std::string& out, const char*& format) {
    // No argument left: the rest of the format stays as it is, "{}" included.
    if (format) out += format;
    format = nullptr;
}

template <typename First, typename... Rest>
void FillPlaceholders(std::string& out, const char*& format, const First& first,
                      const Rest&... rest) {
    if (!format) return;
    const char* mark = format;
    while (*mark && !(mark[0] == '{' && mark[1] == '}')) ++mark;
    out.append(format, static_cast<size_t>(mark - format));
    if (!*mark) {
        format = nullptr;  // more arguments than placeholders: the rest are not shown
        return;
    }
    AppendArgument(out, first);
    format = mark + 2;
    FillPlaceholders(out, format, rest...);
}

/// format with each "{}" replaced by the next argument in turn; a "{}" without an argument
/// stays as it is, an argument without a "{}" is left out. A null format gives "".
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
    std::string out;
    FillPlaceholders(out, format, args...);
    return out;
}

}  // namespace qxr::log
#endif
