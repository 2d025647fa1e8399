/*
 * Keeps simulated I/O channels and a text cache in maps, each object guarded by its own mutex.
 * Setters create or replace an entry, while readers use find, so asking for an absent channel
 * yields a fallback and adds nothing. The cache stores text alone and parses integers on request.
 */
#include "io_board.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qxr::site {

void IoBoard::SetDigitalInput(int channel, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    di_[channel] = value;
}

void IoBoard::SetAnalogInput(int channel, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ai_[channel] = value;
}

int IoBoard::ReadDigitalInput(int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = di_.find(channel);
    return it == di_.end() ? -1 : it->second;
}

float IoBoard::ReadAnalogInput(int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ai_.find(channel);
    return it == ai_.end() ? 0.0f : it->second;
}

int IoBoard::WriteDigitalOutput(int channel, int value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        do_[channel] = value;
    }
    // Runs after the lock is released, so the callback may call back into the board without
    // deadlocking on the non-recursive mutex.
    if (on_output) on_output(channel, value);
    return 1;
}

int IoBoard::DigitalOutput(int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = do_.find(channel);
    return it == do_.end() ? -1 : it->second;
}

int HostCache::Save(const std::string& key, const char* data, unsigned int length) {
    // Null data stores an empty value, which GetText still reports as found but GetInt rejects.
    std::string value = data ? std::string(data, length) : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = std::move(value);
    return 1;
}

int HostCache::GetText(const std::string& key, std::string& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    value = it->second;
    return 1;
}

int HostCache::GetInt(const std::string& key, int& value) const {
    std::string text;
    if (!GetText(key, text) || text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    // Trailing characters fail the end test, so "12x" gives 0. Where long is wider than int,
    // "3000000000" parses but fails the range test.
    if (errno != 0 || end != text.c_str() + text.size() || parsed < INT_MIN || parsed > INT_MAX)
        return 0;
    value = static_cast<int>(parsed);
    return 1;
}

}  // namespace qxr::site
