#include "console.h"

#include <ctime>

namespace qxr::site {

std::string Console::WallTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void Console::Line(const std::string& text) {
    std::string stamp = WallTime().substr(11);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s %s\n", stamp.c_str(), text.c_str());
    std::fflush(out_);
}

void Console::Raw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

}  // namespace qxr::site
