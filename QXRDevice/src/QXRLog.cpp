// The line writer and the host's sink.
#include "qxrdevice/QXRLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "log_internal.h"

namespace {

// Guards the sink and serialises the calls into it. std::mutex is constant-initialised, so
// lines written during static initialisation or by report threads at exit find it ready.
std::mutex sink_mutex;
qxr_log_sink installed_sink = nullptr;
void* installed_context = nullptr;
unsigned int installed_levels = QXR_LOG_ALL_LEVELS;

// The levels that are written somewhere, read without the lock so that a discarded line
// costs neither its text nor the lock every logging thread contends for. Changed only under
// sink_mutex; the writer checks installed_levels again under it.
constexpr unsigned int kStreamLevels =
    QXR_LOG_LEVEL_BIT(QXR_LOG_CONSOLE) | QXR_LOG_LEVEL_BIT(QXR_LOG_TRACE);
std::atomic<unsigned int> written_levels{kStreamLevels};

// The bit of level in a mask: levels the header does not name share the top bit, which only
// QXR_LOG_ALL_LEVELS sets.
unsigned int LevelBit(int level) {
    return level >= QXR_LOG_TRACE && level <= QXR_LOG_DEVICE
               ? QXR_LOG_LEVEL_BIT(static_cast<unsigned int>(level))
               : 0x80000000u;
}
// Set on a thread while it is inside the sink: a line the sink writes through the library
// goes to the streams instead of waiting for the lock this thread holds.
thread_local bool inside_sink = false;

void WriteToStream(qxr::detail::LogStream stream, const char* text, std::size_t length,
                   bool ends_line) {
    std::FILE* file = stream == qxr::detail::LogStream::kStdout   ? stdout
                      : stream == qxr::detail::LogStream::kStderr ? stderr
                                                                  : nullptr;
    if (!file) return;
    // One fwrite per line, so that lines of different threads never mix.
    char small[512];
    std::string large;
    const std::size_t total = length + (ends_line ? 1 : 0);
    char* buffer = small;
    if (total > sizeof small) {
        try {
            large.resize(total);
        } catch (...) {
            // No memory for a copy: the line in two writes rather than not at all.
            std::fwrite(text, 1, length, file);
            if (ends_line) std::fputc('\n', file);
            std::fflush(file);
            return;
        }
        buffer = large.data();
    }
    if (length > 0) std::memcpy(buffer, text, length);
    if (ends_line) buffer[length] = '\n';
    if (total > 0) std::fwrite(buffer, 1, total, file);
    std::fflush(file);
}

qxr::detail::LogStream StreamOf(int level) {
    switch (level) {
        case QXR_LOG_CONSOLE:
            return qxr::detail::LogStream::kStdout;
        case QXR_LOG_TRACE:
            return qxr::detail::LogStream::kStderr;
        default:
            return qxr::detail::LogStream::kNone;
    }
}

}  // namespace

namespace qxr::detail {

bool LogEnabled(int level) noexcept {
    // A sink's own lines go to the streams (see WriteLogLine).
    if (inside_sink) return (kStreamLevels & LevelBit(level)) != 0;
    return (written_levels.load(std::memory_order_acquire) & LevelBit(level)) != 0;
}

void WriteLogLine(int level, LogStream stream, std::string_view text, bool ends_line) noexcept {
    // Callers set errno after a line (the Modbus checks do): writing must not change it.
    const int saved_errno = errno;
    struct RestoreErrno {
        int value;
        ~RestoreErrno() { errno = value; }
    } restore{saved_errno};
    if (!inside_sink) {
        if (!(written_levels.load(std::memory_order_acquire) & LevelBit(level))) return;
        std::lock_guard<std::mutex> lock(sink_mutex);
        if (installed_sink) {
            if (!(installed_levels & LevelBit(level))) return;
            inside_sink = true;
            try {
                installed_sink(level, text.data(), text.size(), installed_context);
            } catch (...) {
                // A sink that throws loses its line; the library's operation goes on.
            }
            inside_sink = false;
            return;
        }
    }
    WriteToStream(stream, text.data(), text.size(), ends_line);
}

namespace {

void WriteFormattedLine(int level, LogStream stream, const char* format, va_list args) noexcept {
    if (!LogEnabled(level)) return;
    char small[256];
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    std::string large;
    const char* text = small;
    if (static_cast<std::size_t>(needed) >= sizeof small) {
        try {
            large.resize(static_cast<std::size_t>(needed) + 1);
        } catch (...) {
            va_end(again);
            return;
        }
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    std::size_t length = static_cast<std::size_t>(needed);
    const bool ends_line = length > 0 && text[length - 1] == '\n';
    if (ends_line) --length;
    WriteLogLine(level, stream, std::string_view(text, length), ends_line);
}

}  // namespace

void ConsoleLineF(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    WriteFormattedLine(QXR_LOG_CONSOLE, LogStream::kStdout, format, args);
    va_end(args);
}

void TraceLineF(LogStream stream, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    WriteFormattedLine(QXR_LOG_TRACE, stream, format, args);
    va_end(args);
}

}  // namespace qxr::detail

extern "C" {

void qxr_set_log_sink(qxr_log_sink sink, void* context) {
    qxr_set_log_sink_levels(sink, context, QXR_LOG_ALL_LEVELS);
}

void qxr_set_log_sink_levels(qxr_log_sink sink, void* context, unsigned int levels) {
    if (inside_sink) return;
    std::lock_guard<std::mutex> lock(sink_mutex);
    installed_sink = sink;
    installed_context = sink ? context : nullptr;
    installed_levels = sink ? levels : QXR_LOG_ALL_LEVELS;
    written_levels.store(sink ? levels : kStreamLevels, std::memory_order_release);
}

int qxr_log_enabled(int level) { return qxr::detail::LogEnabled(level) ? 1 : 0; }

void qxr_log_write(int level, const char* line, size_t length) {
    if (!line && length > 0) return;
    qxr::detail::WriteLogLine(level, StreamOf(level),
                              std::string_view(line ? line : "", line ? length : 0));
}

}  // extern "C"
