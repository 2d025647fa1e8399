#include "library_log.h"

#include <cerrno>
#include <cstring>

#include "qxrdevice/QXRLog.h"

namespace qxr::site {

LibraryLog::LibraryLog(Console& console, const std::string& path) : console_(console) {
    if (!path.empty()) {
        file_ = std::fopen(path.c_str(), "we");
        if (!file_) {
            ok_ = false;
            error_ = "cannot write " + path + ": " + std::strerror(errno);
            return;
        }
    }
    // Only the levels that go somewhere: the library then neither composes nor serialises
    // the others (at scale, the BACnet clients' lines of every exchange).
    unsigned int levels = QXR_LOG_ALL_LEVELS;
    if (!file_) {
        levels = 0;
        if (console_.Enabled(LogLevel::kDebug))
            levels |= QXR_LOG_LEVEL_BIT(QXR_LOG_CONSOLE) | QXR_LOG_LEVEL_BIT(QXR_LOG_TRACE);
        if (console_.Enabled(LogLevel::kInfo)) levels |= QXR_LOG_LEVEL_BIT(QXR_LOG_DEVICE);
    }
    qxr_set_log_sink_levels(&LibraryLog::Sink, this, levels);
}

LibraryLog::~LibraryLog() {
    if (!ok_) return;
    // After this returns no library thread is inside Sink any more.
    qxr_set_log_sink(nullptr, nullptr);
    if (file_) std::fclose(file_);
}

void LibraryLog::Sink(int level, const char* line, std::size_t length, void* context) {
    // The library serialises these calls: the file needs no lock of its own.
    auto* self = static_cast<LibraryLog*>(context);
    if (self->file_) {
        std::fwrite(line, 1, length, self->file_);
        std::fputc('\n', self->file_);
        std::fflush(self->file_);
    }
    LogLevel shown = level == QXR_LOG_DEVICE ? LogLevel::kInfo : LogLevel::kDebug;
    if (self->console_.Enabled(shown))
        self->console_.Log(shown, "library", std::string(line, length));
}

}  // namespace qxr::site
