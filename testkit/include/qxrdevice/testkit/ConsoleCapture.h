#pragma once
// Standard output (std::cout) captured for a scope, to check or silence a device's console
// lines.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace qxr::testkit {

class ConsoleCapture {
  public:
    ConsoleCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~ConsoleCapture() { std::cout.rdbuf(old_); }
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
    std::ostringstream out_;
    std::streambuf* old_;
};

}  // namespace qxr::testkit
