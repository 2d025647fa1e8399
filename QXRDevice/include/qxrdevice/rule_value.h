#pragma once
#include <cstdint>
#include <string>

#include "qxrdevice/qxr_export.h"

/// One check record queued by the threshold engine and handed to the host in a batch
/// (QXRController::DoBatchCheckThreshold). A plain copyable value.
///  - kind 0: an analog reading (CheckThreshold): value is the reading, level 0,
///    alarm_id and alarm_info empty, index the caller's instance number.
///  - kind 1: an alarm state (CheckThresholdBool): value 1.0 present / 0.0 absent,
///    level the alarm level, alarm_id the alarm signal, alarm_info its name or value text.
/// A default-constructed record has four empty strings and zeroed numbers.
struct QXR_API rule_value {
    std::uint8_t kind = 0;
    std::string signal_id;
    std::string meaning;
    float value = 0.0f;
    std::int32_t level = 0;
    std::string alarm_id;
    std::string alarm_info;
    std::int32_t index = 0;
};
