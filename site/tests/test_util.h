#pragma once
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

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
