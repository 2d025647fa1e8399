// A first driver: a room sensor with one temperature and one humidity signal. It is
// initialised from its JSON configuration against a recording host, receives a run-time
// threshold update, and every call the host received is printed as it arrives.
#include <json/json.h>
#include <qxrdevice/QXRVDevice.h>
#include <qxrdevice/testkit/RecordingController.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

class RoomSensor : public QXRVDevice {
  public:
    RoomSensor() {
        device_type_ = "RoomSensor";
        // Analog signals that take alarm limits and report rules: one by its full
        // identifier, the other by the 9-character prefix shared by its instances.
        ao_signal_ids_ = {"101001001001", "101002001"};
    }

    // The base Init only keeps the host and the data identifier; a driver reads its own
    // configuration and then the engine's settings.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        QXRVDevice::Init(std::move(host), dataId, config);
        return InitSetting(config);
    }

    // This driver keeps no state across restarts.
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
};

const char kConfiguration[] = R"({
  "appSetting": { "SaveInterval": "600" },
  "thresholdSetting": {
    "101001001001": { "HLimit": 35, "LLimit": "5", "Threshold": "0.5", "BDelay": 30, "EDelay": "" },
    "101002001001": { "SHLimit": 90, "IntervalTime": 15, "AlarmLevel": "2" }
  }
})";

// The host's run-time update: a new high limit and a longer begin delay for the temperature.
const char kThresholdUpdate[] = R"({ "101001001001": { "HLimit": "38.5", "BDelay": "60" } })";

Json::Value Parse(const char* text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text, text + std::strlen(text), &value, &errors))
        throw std::runtime_error("configuration does not parse: " + errors);
    return value;
}

}  // namespace

int main() {
    auto host = std::make_shared<qxr::testkit::RecordingController>();
    host->echo = true;
    auto sensor = std::make_shared<RoomSensor>();

    std::cout << "== Init of data id 1001 from its configuration\n";
    int init = sensor->Init(host, 1001, Parse(kConfiguration));
    std::cout << "Init returned " << init << "\n";
    const std::size_t calls_after_init = host->Calls().size();

    std::cout << "== DeviceIoControl 310: run-time threshold update\n";
    int returned = 0;
    int update = sensor->DeviceIoControl(310, kThresholdUpdate,
                                         static_cast<int>(std::strlen(kThresholdUpdate)), nullptr,
                                         0, returned);
    std::cout << "DeviceIoControl returned " << update << "\n";

    std::cout << "== the host received " << host->Calls().size() << " calls (" << calls_after_init
              << " from Init)\n";
    // Init registers two limits and a delay pair for the temperature, one limit for the
    // humidity; the update one limit and one delay.
    const bool ok = init == 1 && update == 0 && host->Count("SetDeviceThreshold") == 4 &&
                    host->Count("SetAlarmBDelay") == 2 && host->Count("SetAlarmEDelay") == 1;
    if (!ok) std::cout << "unexpected result: see the calls above\n";
    return ok ? 0 : 1;
}
