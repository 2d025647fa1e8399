// Example drivers: the controller's own analog and digital inputs, on QXRAIDevice and
// QXRDIDevice. The host reads the I/O board for the channels the site gives the device and
// hands each value over every round (ProcessAiValue / ProcessDiValue).
//
// "AnalogInput": value = a * raw + b ("appSetting" "a", "b"), queued as the signal
// "040101001" + the channel in three digits, with its alarm limits and report rules.
// "DigitalInput": the state differs from the configured normal state (top-level "value",
// true by default) -> the alarm of signal "040301001" + the channel in three digits is
// present; every change is reported to the web service as a digital report.
// Channels 0 to 999 have a signal each; another channel is left out with one log line.
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "qxrdevice/QXRAIDevice.h"
#include "qxrdevice/QXRDIDevice.h"

namespace {

constexpr int kMaxChannel = 999;  // the three digits of a signal identifier's index

std::string Signal(const char* prefix, int channel) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%03d", prefix, channel);
    return text;
}

// Whether channel has a signal identifier; says once per channel when it has none.
template <typename Device>
bool HasSignal(Device& device, std::set<int>& told, int channel) {
    if (channel >= 0 && channel <= kMaxChannel) return true;
    if (told.insert(channel).second)
        device.InfoLog("channel {} left out: signals exist for channels 0 to {}", channel,
                       kMaxChannel);
    return false;
}

class AnalogInputDriver : public QXRAIDevice {
  public:
    AnalogInputDriver() {
        device_type_ = "AnalogInput";
        ao_signal_ids_ = {"040101001"};
    }

    int ProcessAiValue(int channel, float raw) override {
        if (!HasSignal(*this, told_, channel)) return 0;
        float value = a_ * raw + b_;
        std::string signal = Signal("040101001", channel);
        CheckThreshold(signal, "analog input " + std::to_string(channel), value, 1);
        CheckAOReport(signal, value);
        return 1;
    }

    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

  private:
    std::set<int> told_;
};

class DigitalInputDriver : public QXRDIDevice {
  public:
    DigitalInputDriver() { device_type_ = "DigitalInput"; }

    int ProcessDiValue(int channel, bool state) override {
        if (!HasSignal(*this, told_, channel)) return 0;
        std::string signal = Signal("040301001", channel);
        auto level = alarm_levels_.find(signal);
        bool alarm = state != value_;
        CheckThresholdBool(level == alarm_levels_.end() ? 2 : level->second, signal, signal,
                           state ? "closed" : "open", "digital input " + std::to_string(channel),
                           alarm, static_cast<unsigned short>(channel));
        auto last = last_state_.find(channel);
        if (last == last_state_.end() || last->second != state) CheckDIReport(signal);
        last_state_[channel] = state;
        return 1;
    }

    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

  private:
    std::map<int, bool> last_state_;
    std::set<int> told_;
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (!device_type) return nullptr;
    if (strcasecmp(device_type, "AnalogInput") == 0) return new AnalogInputDriver();
    if (strcasecmp(device_type, "DigitalInput") == 0) return new DigitalInputDriver();
    return nullptr;
}
