// A driver built against the installed package alone: initialised from its configuration
// against a recording host, it must reach the host with exactly the calls below.
#include <json/json.h>
#include <qxrdevice/QXR3rdController.h>
#include <qxrdevice/QXRVDevice.h>
#include <qxrdevice/testkit/RecordingController.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs a small driver and a small external controller against the installed headers and library,
// with a recording host in place of a real one. The configuration goes in through Init and a later
// change through DeviceIoControl, and the calls that reach the host are compared as text. The
// steps in main build on each other, because the host keeps its recorded calls from one step to
// the next. Expect counts failures, and main turns the count into the exit code.
int failures = 0;

// A failed check does not stop the program, so one run reports every result; conditions that index
// a list must therefore test its size first.
void Expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

class RoomSensor : public QXRVDevice {
  public:
    // Both values are set here so that they are in place before Init: the type name answers
    // IsSupportDevice, and the nine-character prefix selects the analog signals when the
    // configuration is applied.
    RoomSensor() {
        device_type_ = "RoomSensor";
        ao_signal_ids_.push_back("101001001");
    }
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        // Must come before InitSetting, which sends limits and delays to the host under the data
        // id that this call stores.
        QXRVDevice::Init(std::move(host), dataId, config);
        return InitSetting(config);
    }
    int LoadFromCacheData(const char*, unsigned int length) override {
        return static_cast<int>(length);
    }
    int SaveInterval() const { return save_interval_; }
};

}  // namespace

// The host's own I/O-control interface: the library only names it.
class QXRDeviceIoControl {
  public:
    int requests = 0;
};

namespace {

class SiteController : public QXR3rdController {
  public:
    using QXR3rdController::QXR3rdController;
    int Start() override { return io_control_ ? 1 : 0; }
    void Stop() override {}
    int ControlRequest(int code, const std::string&, std::string& reply) override {
        // Needs a controller built with a non-null interface, which Start reports by returning 1.
        ++io_control_->requests;
        reply = std::to_string(code);
        return 0;
    }
};

}  // namespace

int main() {
    auto host = std::make_shared<qxr::testkit::RecordingController>();
    auto sensor = std::make_shared<RoomSensor>();
    // The type is set as RoomSensor, so the match on ROOMSENSOR shows that case is ignored.
    Expect(sensor->DataId() == 0 && sensor->IsSupportDevice("ROOMSENSOR"), "identity before Init");

    Json::Value config;
    config["appSetting"]["SaveInterval"] = "600";
    config["thresholdSetting"]["101001001001"]["HLimit"] = 55;
    config["thresholdSetting"]["101001001001"]["BDelay"] = "10";
    Expect(sensor->Init(host, 7, config) == 1, "Init returns 1");
    Expect(sensor->DataId() == 7 && sensor->SaveInterval() == 600, "data id and save interval");

    auto limits = host->Calls("SetDeviceThreshold");
    // The key starts with the listed 101001001 and so counts as analog. For HLimit its fourth
    // character becomes 2 and its eighth and ninth become 03, giving 101201003001.
    Expect(limits.size() == 1 &&
               limits[0].ToString() ==
                   "SetDeviceThreshold(7, 101001001001, upper, 2, 101201003001, , 55)",
           "high limit registered with the host");
    auto delays = host->Calls("SetAlarmBDelay");
    Expect(delays.size() == 1 && delays[0].ToString() == "SetAlarmBDelay(7, 101001001001, 10)",
           "begin delay registered with the host");

    const char update[] = R"({"101001001001": {"SLLimit": "-5"}})";
    int returned = 0;
    // Request 310 takes a map like thresholdSetting as text; the length leaves out the closing
    // zero byte.
    Expect(
        sensor->DeviceIoControl(310, update, int(std::strlen(update)), nullptr, 0, returned) == 0,
        "threshold update applied");
    // Read again because limits is a separate copy; the call made during Init is still the first
    // entry.
    limits = host->Calls("SetDeviceThreshold");
    Expect(
        limits.size() == 2 && limits[1].args[2] == "lower" && limits[1].args[4] == "101201002001",
        "low limit registered after the update");
    Expect(sensor->DeviceIoControl(310, "{", 1, nullptr, 0, returned) == -1,
           "an update that does not parse is refused");

    host->SetResult("SendDoData", -4);
    Expect(sensor->SendDoData(3, 1) == -4 &&
               host->Calls("SendDoData").back().ToString() == "SendDoData(3, 1)",
           "host result passed through");
    bool threw = false;
    try {
        sensor->Get_Value(1, "x");
    } catch (const std::out_of_range&) {
        threw = true;
    }
    Expect(threw, "Get_Value reports data not ready");

    // Drops the only owning pointer, since the sensor holds the host weakly. SendDoData then gives
    // 0 instead of the -4 set earlier.
    host.reset();
    Expect(sensor->ReadDi(1) == -1 && sensor->SendDoData(3, 1) == 0, "no-host results");

    boost::asio::io_context context;
    auto ioControl = std::make_shared<QXRDeviceIoControl>();
    std::vector<boost::shared_ptr<device>> devices;
    {
        SiteController controller(ioControl, context, devices);
        std::string reply;
        // The operands run from left to right, so reply is filled before it is compared. The count
        // of 2 is this function's pointer plus the controller's.
        Expect(controller.Start() == 1 && controller.ControlRequest(5, "{}", reply) == 0 &&
                   reply == "5" && ioControl.use_count() == 2,
               "external controller shares the I/O-control interface");
    }
    // The controller was destroyed at the end of the block above, which brings the count back to
    // 1. The single request shows that it worked on this same object.
    Expect(ioControl.use_count() == 1 && ioControl->requests == 1,
           "external controller released it");

    std::printf("%s\n", failures ? "consumer: FAILED" : "consumer: all checks passed");
    return failures ? 1 : 0;
}
