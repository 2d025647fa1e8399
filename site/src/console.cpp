/*
 * Formats the lines of the run and writes them to one stream. Log and Raw drop what is below the
 * level, build the complete line before any lock is taken, and hand it to Write, which holds the
 * mutex while it uses the stream. A broken pipe found there closes the console and sets the stop
 * flag if one was given, so later writes return at once.
 */
#include "console.h"

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <ctime>

namespace qxr::site {

namespace {

// Local time as "YYYY-MM-DD HH:MM:SS" or, with iso, "YYYY-MM-DDTHH:MM:SS".
std::string LocalTime(bool iso) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads logging at the same time do not share
    // the static buffer of localtime.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string JsonRecord(LogLevel level, const std::string& source, const std::string& text) {
    Json::Value record(Json::objectValue);
    record["time"] = LocalTime(true);
    record["level"] = LevelName(level);
    record["source"] = source;
    record["message"] = text;
    Json::StreamWriterBuilder builder;
    // Without indentation the record stays on one line. JSON escapes control characters itself, so
    // the text comes here without EscapeControl.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, record);
}

}  // namespace

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kError:
            return "error";
    }
    return "info";
}

bool ParseLogLevel(const std::string& name, LogLevel* out) {
    for (LogLevel level :
         {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError}) {
        if (name == LevelName(level)) {
            *out = level;
            return true;
        }
    }
    return false;
}

bool ParseLogFormat(const std::string& name, LogFormat* out) {
    if (name == "text")
        *out = LogFormat::kText;
    else if (name == "json")
        *out = LogFormat::kJson;
    else
        return false;
    return true;
}

std::string EscapeControl(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, the bytes of UTF-8 characters are 0x80 or more and pass unchanged; as
    // negative values they would fall below 0x20.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Two hex digits: 0x1B gives 1 and 11, written as \x1b.
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string Console::WallTime() { return LocalTime(false); }

void Console::Raw(const std::string& text) {
    if (!Enabled(LogLevel::kInfo)) return;
    if (format_ == LogFormat::kJson) {
        if (!text.empty()) Write(JsonRecord(LogLevel::kInfo, "site", text));
        return;
    }
    Write(EscapeControl(text));
}

void Console::Log(LogLevel level, const std::string& source, const std::string& text) {
    if (!Enabled(level)) return;
    if (format_ == LogFormat::kJson) {
        Write(JsonRecord(level, source, text));
        return;
    }
    // Skips the ten characters of the date and the blank, leaving "HH:MM:SS".
    std::string line = LocalTime(false).substr(11) + " ";
    if (level != LogLevel::kInfo) line += std::string(LevelName(level)) + " ";
    if (source != "site") line += source + ": ";
    line += EscapeControl(text);
    Write(line);
}

void Console::Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Cleared first so that an EPIPE left by an earlier call is not taken for this write's. The
    // error is seen only where SIGPIPE does not end the process first.
    errno = 0;
    bool ok = std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
              std::fputc('\n', out_) != EOF && std::fflush(out_) == 0;
    if (!ok && errno == EPIPE) {
        // The reader is gone: stop writing and end the run rather than run on unseen.
        closed_ = true;
        if (stop_) *stop_ = true;
    }
}

}  // namespace qxr::site
