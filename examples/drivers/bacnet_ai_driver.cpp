// Example driver: analog inputs of a BACnet/IP controller, on QXRBacNetDevice.
//
// Each round (RefreshStatus, called by the host) reads the present value of every analog
// input listed in "appSetting"."instances" (default: instance 1) with one ReadProperty each
// and queues it as the signal "030101001" + the instance in three digits. The BACnet client
// does its own UDP traffic, so no host connection is opened. An instance that gives no value
// (no answer, or an answer without one: the device may not have it) is told once in the log,
// and once more when it gives values again; an instance outside 0 to 999 (no signal
// identifier) or not a whole number is left out with one line at Init.
//
// Device type: "BacnetAnalogInput". Configuration: "appSetting" "ip", "port" (47808 by
// default), "device_id", "instances"; "thresholdSetting".
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "qxrdevice/QXRBacNetDevice.h"

namespace {

constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;  // no array index
constexpr unsigned int kMaxInstance = 999;             // three digits of a signal identifier

std::string Shown(const Json::Value& value) {
    if (!value.isNumeric()) return "(not a number)";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value.asDouble());
    return text;
}

class BacnetAnalogInputDriver : public QXRBacNetDevice {
  public:
    BacnetAnalogInputDriver() {
        device_type_ = "BacnetAnalogInput";
        ao_signal_ids_ = {"030101001"};
    }

    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        QXRBacNetDevice::Init(host, dataId, config);  // stores the host: InfoLog works after it
        instances_ = {1};
        silent_.clear();
        const Json::Value& app = config["appSetting"];
        if (app.isObject() && app["instances"].isArray()) {
            instances_.clear();
            for (const Json::Value& instance : app["instances"]) {
                if (instance.isUInt() && instance.asUInt() <= kMaxInstance)
                    instances_.push_back(instance.asUInt());
                else
                    InfoLog("analog input {} left out: instances are whole numbers from 0 to {}",
                            Shown(instance), kMaxInstance);
            }
        }
        return InitSetting(config);  // the BACnet base reads no thresholds itself
    }

    // The host's poll: read every instance now, on the host's thread for this device.
    int RefreshStatus() override {
        for (unsigned int instance : instances_) {
            property_value_.tag = BACNET_APPLICATION_TAG_NULL;  // tells a fresh answer apart
            const char* missing = nullptr;
            if (!Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, instance,
                                                    PROP_PRESENT_VALUE, kWholeProperty))
                missing = "the request could not be sent";
            else if (Receive() != 1)
                missing = "no answer";
            else if (property_value_.tag != BACNET_APPLICATION_TAG_REAL)
                missing = "the answer holds no real value (the device may not have it)";
            if (missing) {
                if (silent_.insert(instance).second)
                    InfoLog("analog input {} gives no present value: {}", instance, missing);
                continue;
            }
            if (silent_.erase(instance) > 0)
                InfoLog("analog input {} gives its present value again", instance);
            char signal[16];
            std::snprintf(signal, sizeof signal, "030101001%03u", instance);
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
    std::set<unsigned int> silent_;  // instances told to give no value, until they do again
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (device_type && strcasecmp(device_type, "BacnetAnalogInput") == 0)
        return new BacnetAnalogInputDriver();
    return nullptr;
}
