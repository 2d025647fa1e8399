#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qxr::site {

/// The controller's simulated digital and analog I/O board. Inputs exist once a site file
/// or a scene sets them; outputs are created by the first write. Thread-safe.
class IoBoard {
  public:
    /// Called after every digital output write (channel, value).
    std::function<void(int, int)> on_output;

    void SetDigitalInput(int channel, int value);
    void SetAnalogInput(int channel, float value);

    /// The digital input's value, or -1 for a channel the board does not have.
    int ReadDigitalInput(int channel) const;
    /// The analog input's value, or 0 for a channel the board does not have.
    float ReadAnalogInput(int channel) const;
    /// Sets a digital output; returns 1.
    int WriteDigitalOutput(int channel, int value);
    /// The output's last written value, or -1 when never written.
    int DigitalOutput(int channel) const;

  private:
    mutable std::mutex mutex_;
    std::map<int, int> di_;
    std::map<int, float> ai_;
    std::map<int, int> do_;
};

/// The host's in-memory cache. Thread-safe.
class HostCache {
  public:
    /// Stores bytes under key (replacing an earlier value); returns 1.
    int Save(const std::string& key, const char* data, unsigned int length);
    /// 1 and *value filled when key is stored, else 0 and *value untouched.
    int GetText(const std::string& key, std::string& value) const;
    /// 1 and *value filled when key holds a whole decimal integer that fits an int, else 0
    /// and *value untouched.
    int GetInt(const std::string& key, int& value) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace qxr::site
