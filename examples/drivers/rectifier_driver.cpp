// Example driver: a rectifier speaking the YD/T 1363 ASCII-hex protocol, on PMBusProtocol.
//
// One polling round is a short conversation started by RefreshStatus:
//   CID2 0x42 (analog values)  -> output voltage, output current, temperature
//   CID2 0x44 (alarm states)   -> AC input failure, module fault
// after which the driver ends the exchange (processing_ = 0) and the host resets the device,
// which hands the queued checks to the host. Readings go through CheckThreshold (alarm
// limits, evaluated by the host) and CheckAOReport (web reports); the states through
// CheckThresholdBool; one history record per round is offered with SaveDeviceHistory.
//
// Device type: "YDT1363Rectifier". Configuration: the serial keys of "appSetting" ("addr",
// "baud_rate", ...; "version"), "SaveInterval" and "thresholdSetting".
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "qxrdevice/PMBusProtocol.h"

namespace {

constexpr unsigned char kCid1Rectifier = 0x41;
constexpr unsigned char kCid2AnalogValues = 0x42;
constexpr unsigned char kCid2AlarmStates = 0x44;

struct Analog {
    const char* signal;
    const char* meaning;
    float scale;  // the rectifier sends fixed-point integers
};
const Analog kAnalogs[] = {
    {"010101001001", "output voltage", 0.01f},
    {"010102001001", "output current", 0.1f},
    {"010103001001", "module temperature", 0.1f},
};

struct State {
    const char* signal;
    const char* meaning;
};
const State kStates[] = {
    {"010301001001", "AC input failure"},
    {"010302001001", "rectifier module fault"},
};

class RectifierDriver : public PMBusProtocol {
  public:
    RectifierDriver() {
        device_type_ = "YDT1363Rectifier";
        // Limits and report rules of "thresholdSetting" apply to the analog signals only.
        ao_signal_ids_ = {"010101001", "010102001", "010103001"};
    }

    int RefreshStatus() override {
        PMBusProtocol::RefreshStatus();  // opens the port, starts the exchange
        step_ = kCid2AnalogValues;
        return write_pmbus_cmd(kCid1Rectifier, kCid2AnalogValues);
    }

    int process_data() override {
        const unsigned char* info = frame_ + 6;
        int info_bytes = (frame_[4] | frame_[5] << 8) / 2;  // LENID counts characters
        if (step_ == kCid2AnalogValues) {
            ReadAnalogs(info, info_bytes);
            step_ = kCid2AlarmStates;
            return write_pmbus_cmd(kCid1Rectifier, kCid2AlarmStates);
        }
        ReadStates(info, info_bytes);
        SaveDeviceHistory(history_, sizeof history_);
        processing_ = 0;  // the round's conversation is over
        return 1;
    }

    int process_error() override {
        processing_ = 0;  // an error answer ends the round; the next one starts afresh
        return 1;
    }

    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

  private:
    // INFO: DATAFLAG, count, then count signed 16-bit values, most significant byte first.
    void ReadAnalogs(const unsigned char* info, int bytes) {
        int count = bytes >= 2 ? info[1] : 0;
        for (int i = 0; i < count && i < 3 && 2 + 2 * i + 1 < bytes; ++i) {
            auto raw = static_cast<std::int16_t>(info[2 + 2 * i] << 8 | info[3 + 2 * i]);
            float value = raw * kAnalogs[i].scale;
            CheckThreshold(kAnalogs[i].signal, kAnalogs[i].meaning, value, 1);
            CheckAOReport(kAnalogs[i].signal, value);
            std::memcpy(history_ + 4 * i, &value, sizeof value);
        }
    }

    // INFO: DATAFLAG, count, then one byte per state (0 normal).
    void ReadStates(const unsigned char* info, int bytes) {
        int count = bytes >= 2 ? info[1] : 0;
        for (int i = 0; i < count && i < 2 && 2 + i < bytes; ++i) {
            bool alarm = info[2 + i] != 0;
            auto level = alarm_levels_.find(kStates[i].signal);
            CheckThresholdBool(level == alarm_levels_.end() ? 2 : level->second, kStates[i].signal,
                               kStates[i].signal, "state " + std::to_string(info[2 + i]),
                               kStates[i].meaning, alarm, 1);
            history_[12 + i] = info[2 + i];
        }
    }

    unsigned char step_ = 0;
    unsigned char history_[14] = {};  // three floats and two states of the last round
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (device_type && strcasecmp(device_type, "YDT1363Rectifier") == 0)
        return new RectifierDriver();
    return nullptr;
}
