// Threshold and report settings: read once from the device configuration and again on each
// run-time threshold update. Limits and delays go to the host, which evaluates them; the
// report rules, alarm levels and thresholds stay in the device.
#include <algorithm>
#include <boost/algorithm/string/trim.hpp>

#include "host_call_internal.h"
#include "qxrdevice/QXRVDevice.h"
#include "setting_text_internal.h"

using qxr::detail::LeadingFloat;
using qxr::detail::LeadingInt;
using qxr::detail::Member;
using qxr::detail::SettingText;

namespace {

bool Present(const Json::Value& v) { return !v.isNull(); }

struct LimitKey {
    const char* key;
    const char* bound;
    int level;
    char alarm_digit;
};

// Order matters: the host receives the limits in this order.
constexpr LimitKey kLimitKeys[] = {
    {"HLimit", "upper", 2, '3'},
    {"SHLimit", "upper", 1, '4'},
    {"LLimit", "lower", 2, '1'},
    {"SLLimit", "lower", 1, '2'},
};

// The alarm signal a limit raises: positions 3, 7 and 8 of the analog identifier replaced.
std::string AlarmIdFor(const std::string& signalId, char alarm_digit) {
    std::string id = signalId;
    // Only 12-character identifiers reach here through UpdateThresholdSetting; a driver
    // calling SetAOAlarmRule directly with a shorter one gets the positions that exist.
    if (id.size() > 3) id[3] = '2';
    if (id.size() > 7) id[7] = '0';
    if (id.size() > 8) id[8] = alarm_digit;
    return id;
}

// One report rule: present and blank switches it off, present and not blank switches it on.
void ReadReportRule(const Json::Value& settings, const char* key, bool& on, float& value) {
    const Json::Value& item = Member(settings, key);
    if (!Present(item)) return;
    std::string text = SettingText(item);
    boost::algorithm::trim(text);
    if (text.empty()) {
        on = false;
        value = 0.0f;
    } else {
        on = true;
        value = LeadingFloat(text);
    }
}

}  // namespace

int QXRVDevice::InitSetting(const Json::Value& config) {
    const Json::Value& app = Member(config, "appSetting");
    if (app.isObject()) {
        const Json::Value& interval = app["SaveInterval"];
        if (Present(interval)) save_interval_ = LeadingInt(SettingText(interval));
    }
    const Json::Value& thresholds = Member(config, "thresholdSetting");
    if (Present(thresholds)) UpdateThresholdSetting(thresholds);
    return 1;
}

void QXRVDevice::UpdateThresholdSetting(const Json::Value& settings) {
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const std::string key = it.name();
        // Read by name, not through the iterator: a non-empty array here is a configuration
        // error the JSON library reports with its exception.
        const Json::Value& item = settings[key];
        if (key.size() == 12) {
            const auto listed = [this](const std::string& id) {
                return std::find(ao_signal_ids_.begin(), ao_signal_ids_.end(), id) !=
                       ao_signal_ids_.end();
            };
            if (listed(key) || listed(key.substr(0, 9))) {
                SetAOAlarmRule(key, item);
                SetAOReportSetting(key, item);
            }
        }
        if (item.isObject()) {
            const Json::Value& level = item["AlarmLevel"];
            if (Present(level)) alarm_levels_[key] = LeadingInt(SettingText(level));
            const Json::Value& threshold = item["AlarmThreshold"];
            if (Present(threshold)) alarm_thresholds_[key] = LeadingFloat(SettingText(threshold));
        }
        SetAlarmDelaySetting(key, item);
    }
}

void QXRVDevice::SetAOAlarmRule(const std::string& signalId, const Json::Value& settings) {
    if (!settings.isObject()) return;
    for (const LimitKey& limit : kLimitKeys) {
        const Json::Value& item = settings[limit.key];
        if (!Present(item)) continue;
        const std::string text = SettingText(item);  // deliberately not trimmed
        if (text.empty()) continue;
        SetDeviceThreshold(signalId, limit.bound, limit.level,
                           AlarmIdFor(signalId, limit.alarm_digit), "", LeadingFloat(text));
    }
}

void QXRVDevice::SetDeviceThreshold(const std::string& signalId, const std::string& bound,
                                    int level, const std::string& alarmId, const std::string& text,
                                    float value) {
    qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        host.SetDeviceThreshold(DataId(), signalId, bound, level, alarmId, text, value);
        return 0;
    });
}

void QXRVDevice::SetAOReportSetting(const std::string& signalId, const Json::Value& settings) {
    BAOSetting& rule = ao_report_settings_[signalId];
    ReadReportRule(settings, "Threshold", rule.threshold_on, rule.threshold);
    ReadReportRule(settings, "RelativeVal", rule.relative_on, rule.relative);
    ReadReportRule(settings, "IntervalTime", rule.interval_on, rule.interval);
}

void QXRVDevice::SetAlarmDelaySetting(const std::string& signalId, const Json::Value& settings) {
    if (!settings.isObject()) return;
    for (const char* key : {"BDelay", "EDelay"}) {
        const Json::Value& item = settings[key];
        if (!Present(item)) continue;
        std::string text = SettingText(item);
        boost::algorithm::trim(text);
        const float delay = text.empty() ? 0.0f : LeadingFloat(text);
        const bool begin = key[0] == 'B';
        qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
            if (begin)
                host.SetAlarmBDelay(DataId(), signalId, delay);
            else
                host.SetAlarmEDelay(DataId(), signalId, delay);
            return 0;
        });
    }
}
