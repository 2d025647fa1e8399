#pragma once
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace qxr::site::test {

/// Runs io until done() holds, for at most limit (a bound on a hung test, not a timing check).
inline bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// Runs site's rounds, one Run at a time, until done() holds, for at most limit (a bound on a
/// hung test, not a timing check). Under load a device's round can outlast the interval and
/// the Run that started it (an alarm waits for the store's synced commit): what the round
/// tells the observers comes after that Run returned. A test waits for what it checks, not
/// for a count of rounds.
template <typename Site>
bool RunRoundsUntil(Site& site, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        site.Run(1, {});
        // A device still busy makes Run return at once: no spinning on busy round lines.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// The whole of a file written so far (a captured account, say), read from its start (the
/// rewind writes out what is still buffered); left at its end, so that writing may go on.
inline std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fseek(file, 0, SEEK_END);
    return text;
}

/// How many times what occurs in text (overlapping occurrences counted).
inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/// A fresh directory under the build tree's temporary area, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern = std::string(::testing::TempDir()) + "qxr-site-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace qxr::site::test
