#pragma once
// A minimal driver over the base device, with the engine's protected state open: settings,
// thresholds, alarm levels, report rules and the values last checked. For trying a driver's
// configuration and its threshold updates against RecordingController.
#include <string>
#include <utility>
#include <vector>

#include "qxrdevice/QXRVDevice.h"

namespace qxr::testkit {

class DeviceProbe : public QXRVDevice {
  public:
    explicit DeviceProbe(std::string type = "") { device_type_ = std::move(type); }

    /// Records what the base hands its abstract cache operation; answers cache_result.
    int LoadFromCacheData(const char* data, unsigned int length) override {
        cache_loads.emplace_back(data, length);
        return cache_result;
    }

    void SetTypeForTest(const std::string& type) { device_type_ = type; }

    std::vector<std::string> cache_loads;
    int cache_result = 0;

    using QXRVDevice::alarm_levels_;
    using QXRVDevice::alarm_thresholds_;
    using QXRVDevice::ao_report_settings_;
    using QXRVDevice::ao_signal_ids_;
    using QXRVDevice::check_changes_only_;
    using QXRVDevice::controller_;
    using QXRVDevice::force_save2_;
    using QXRVDevice::force_save_;
    using QXRVDevice::last_check_values_;
    using QXRVDevice::last_save_time_;
    using QXRVDevice::last_send_time_;
    using QXRVDevice::ruleValueVec;
    using QXRVDevice::save_interval_;
};

}  // namespace qxr::testkit
