// Example driver: analog inputs of a BACnet/IP controller, on QXRBacNetDevice.
//
// Each round (RefreshStatus, called by the host) reads the present value of every analog
// input listed in "appSetting"."instances" (default: instance 1) with one ReadProperty each
// and queues it as the signal "0301010010" + the instance in two digits. The BACnet client
// does its own UDP traffic, so no host connection is opened.
//
// A request whose answer does not come (a datagram lost on the way) is sent again, "retries"
// times (1 by default, at most 5).
//
// Device type: "BacnetAnalogInput". Configuration: "appSetting" "ip", "port" (47808 by
// default), "device_id", "instances", "retries"; "thresholdSetting".
#include <cstdio>
#include <strings.h>
#include <vector>

#include "qxrdevice/QXRBacNetDevice.h"
#include <qxrdevice/qxr_site_plugin.h>

namespace {

constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;  // no array index

class BacnetAnalogInputDriver : public QXRBacNetDevice {
public:
    BacnetAnalogInputDriver() {
        device_type_ = "BacnetAnalogInput";
        ao_signal_ids_ = {"030101001"};
    }

    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        instances_ = {1};
        const Json::Value& app = config["appSetting"];
        if (app.isObject() && app["instances"].isArray()) {
            instances_.clear();
            for (const Json::Value& instance : app["instances"])
                if (instance.isUInt() && instance.asUInt() <= 99) instances_.push_back(instance.asUInt());
        }
        if (app.isObject() && app["retries"].isUInt() && app["retries"].asUInt() <= 5)
            retries_ = static_cast<int>(app["retries"].asUInt());
        QXRBacNetDevice::Init(host, dataId, config);
        return InitSetting(config);  // the BACnet base reads no thresholds itself
    }

    // The host's poll: read every instance now, on the host's thread for this device.
    int RefreshStatus() override {
        for (unsigned int instance : instances_) {
            bool answered = false;
            for (int attempt = 0; attempt <= retries_ && !answered; ++attempt) {
                property_value_.tag = BACNET_APPLICATION_TAG_NULL;  // tells a fresh answer apart
                if (!Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, instance,
                                                        PROP_PRESENT_VALUE, kWholeProperty))
                    break;
                answered = Receive() == 1;
            }
            if (!answered || property_value_.tag != BACNET_APPLICATION_TAG_REAL) continue;
            char signal[16];
            std::snprintf(signal, sizeof signal, "0301010010%02u", instance);
            float value = property_value_.type.Real;
            CheckThreshold(signal, "room temperature", value, 1);
            CheckAOReport(signal, value);
        }
        return 1;
    }

    int OnSocketData(int, unsigned char*, int) override { return 0; }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

private:
    std::vector<unsigned int> instances_;
    int retries_ = 1;
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (device_type && strcasecmp(device_type, "BacnetAnalogInput") == 0)
        return new BacnetAnalogInputDriver();
    return nullptr;
}
