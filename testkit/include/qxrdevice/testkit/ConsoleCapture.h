#pragma once
// The console lines of a scope captured, to check or silence them: the library's lines
// (through its log sink) and what the driver writes to std::cout, in the order written.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qxrdevice/QXRLog.h"

namespace qxr::testkit {

/// Installs a log sink and redirects std::cout for its lifetime; restores std::cout and the
/// library's standard streams (no sink) at the end. Each library console line is captured
/// followed by a line end; trace lines still go to their stream, device lines nowhere.
/// One at a time, on the thread that makes it.
class ConsoleCapture {
  public:
    ConsoleCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {
        qxr_set_log_sink(&ConsoleCapture::Sink, this);
    }
    ~ConsoleCapture() {
        qxr_set_log_sink(nullptr, nullptr);
        std::cout.rdbuf(old_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string Text() const { return out_.str(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    static void Sink(int level, const char* line, size_t length, void* context) {
        if (level != QXR_LOG_CONSOLE) {
            qxr_log_write(level, line, length);  // from inside a sink: to its stream
            return;
        }
        auto* self = static_cast<ConsoleCapture*>(context);
        self->out_.write(line, static_cast<std::streamsize>(length));
        self->out_.put('\n');
    }

    std::ostringstream out_;
    std::streambuf* old_;
};

}  // namespace qxr::testkit
