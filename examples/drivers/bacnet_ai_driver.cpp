// Example driver: analog inputs of a BACnet/IP controller, on QXRBacNetDevice.
//
// Each round (RefreshStatus, called by the host) reads the present value of every analog
// input listed in "appSetting"."instances" (default: instance 1) with one ReadProperty each
// and queues it as the signal "030101001" + the instance in three digits. The BACnet client
// does its own UDP traffic, so no host connection is opened. An instance that gives no value
// (no answer, or an answer without one: the device may not have it) is told once in the log,
// and once more when it gives values again. "instances" that is not an array, or holds
// anything but whole numbers from 0 to 999 (three digits of a signal identifier), fails Init
// with the key and the value: a site that reads an instance it did not ask for looks
// configured while it is not.
//
// A request whose answer does not come (a datagram lost on the way) is sent again, "retries"
// times (1 by default, at most 5).
//
// Device type: "BacnetAnalogInput". Configuration: "appSetting" "ip", "port" (47808 by
// default), "device_id", "instances", "retries"; "thresholdSetting".
#include <json/writer.h>
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <cstdio>
#include <set>
#include <stdexcept>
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

// A configuration value as it stands in the site file, for an error line.
std::string AsWritten(const Json::Value& value) {
    if (value.isNumeric() && !value.isBool()) return Shown(value);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
}

// The "instances" of "appSetting"; absent: instance 1. Throws on anything else than an array
// of whole numbers from 0 to kMaxInstance.
std::vector<unsigned int> Instances(const Json::Value& app) {
    if (!app.isObject() || !app.isMember("instances")) return {1};
    const Json::Value& list = app["instances"];
    if (!list.isArray())
        throw std::invalid_argument("appSetting.instances must be an array of instances, not " +
                                    AsWritten(list));
    std::vector<unsigned int> instances;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& instance = list[i];
        // isUInt holds for 2.0 but not for 2.5 or "2"; a bool is not an instance.
        if (instance.isBool() || !instance.isUInt() || instance.asUInt() > kMaxInstance)
            throw std::invalid_argument("appSetting.instances[" + std::to_string(i) +
                                        "] must be a whole number from 0 to " +
                                        std::to_string(kMaxInstance) + ", not " +
                                        AsWritten(instance));
        instances.push_back(instance.asUInt());
    }
    return instances;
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
        silent_.clear();
        const Json::Value& app = config["appSetting"];
        instances_ = Instances(app);
        retries_ = 1;
        if (app.isObject() && app.isMember("retries")) {
            if (app["retries"].isUInt() && app["retries"].asUInt() <= 5)
                retries_ = static_cast<int>(app["retries"].asUInt());
            else
                InfoLog("retries {} left at 1: a whole number from 0 to 5", Shown(app["retries"]));
        }
        return InitSetting(config);  // the BACnet base reads no thresholds itself
    }

    // The host's poll: read every instance now, on the host's thread for this device.
    int RefreshStatus() override {
        for (unsigned int instance : instances_) {
            bool sent = false, answered = false;
            for (int attempt = 0; attempt <= retries_ && !answered; ++attempt) {
                property_value_.tag = BACNET_APPLICATION_TAG_NULL;  // tells a fresh answer apart
                sent = Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, instance,
                                                          PROP_PRESENT_VALUE, kWholeProperty);
                if (!sent) break;
                answered = Receive() == 1;
            }
            const char* missing = nullptr;
            if (!sent)
                missing = "the request could not be sent";
            else if (!answered)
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
    int retries_ = 1;
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (device_type && strcasecmp(device_type, "BacnetAnalogInput") == 0)
        return new BacnetAnalogInputDriver();
    return nullptr;
}
