#pragma once
// A minimal driver over the base device: it opens the protected state the tests look at
// and records what the base hands to its abstract cache operation.
#include <string>
#include <vector>

#include "qxrdevice/QXRVDevice.h"

class TestDevice : public QXRVDevice {
public:
    explicit TestDevice(std::string type = "") { device_type_ = std::move(type); }

    int LoadFromCacheData(const char* data, unsigned int length) override {
        cache_loads.emplace_back(data, length);
        return cache_result;
    }

    std::vector<std::string> cache_loads;
    int cache_result = 0;

    using QXRVDevice::alarm_levels_;
    using QXRVDevice::ao_signal_ids_;
    using QXRVDevice::last_check_values_;
    using QXRVDevice::last_send_time_;
    using QXRVDevice::save_interval_;
};
