// Run-time threshold updates as the host sends them: any bytes, any length. The documented
// outcomes are 0, -1, or the JSON library's logic error for a value of the wrong shape.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qxrdevice/testkit/DeviceProbe.h"
#include "qxrdevice/testkit/RecordingController.h"

namespace {

struct FuzzDevice : qxr::testkit::DeviceProbe {
    FuzzDevice() { ao_signal_ids_ = {"101001001001", "101002001"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto host = std::make_shared<qxr::testkit::RecordingController>();
    host->Clear();
    FuzzDevice device;
    device.Init(host, 1, Json::Value());
    int returned = 0;
    try {
        const int result =
            device.DeviceIoControl(310, data, static_cast<int>(size), nullptr, 0, returned);
        if (result != 0 && result != -1) __builtin_trap();
    } catch (const Json::LogicError&) {
    }
    return 0;
}
