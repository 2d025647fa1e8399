#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "alarm_evaluator.h"
#include "qxrdevice/rule_value.h"
#include "web_service.h"

namespace qxr::site {

struct DeviceSpec;
struct RoundOutcome;

/// What a running Site tells the parts that keep or forward its state (the store, the web
/// console, the uplink). Every operation has an empty default, so a part overrides only
/// what it needs. Calls come from the device threads, the web service's thread and the
/// round loop: an observer is thread-safe, returns quickly (queue anything slow) and never
/// calls back into the Site from inside a call.
class SiteObserver {
  public:
    virtual ~SiteObserver() = default;

    /// A device was started (after Init), in the site's order.
    virtual void OnDeviceStarted(const DeviceSpec& /*spec*/) {}
    /// A device left the site (a reload removed it, or it changed and did not start again).
    /// Its active alarms were cleared through OnAlarm before this call.
    virtual void OnDeviceRemoved(unsigned int /*data_id*/) {}
    /// A batch of checked records a device handed over: readings (kind 0) and alarm states
    /// (kind 1), with the values the library checked. Called before the alarm evaluation.
    virtual void OnBatch(unsigned int /*data_id*/, const std::vector<rule_value>& /*rules*/) {}
    /// A report the library uploaded to the web service.
    virtual void OnReport(const WebReport& /*report*/) {}
    /// An alarm raised or cleared.
    virtual void OnAlarm(const AlarmEvent& /*event*/) {}
    /// An alarm active when the site last stopped, which this one carries on without raising
    /// it again: told at start, before any device starts, with the time of its raise in ms
    /// since 1970 (0 when the journal no longer has it). Its clear comes through OnAlarm.
    virtual void OnAlarmTakenOver(const AlarmEvent& /*event*/, std::int64_t /*since_ms*/) {}
    /// A history record a device saved, with its bytes (error empty when stored).
    virtual void OnHistory(unsigned int /*data_id*/, const std::string& /*device_type*/,
                           const unsigned char* /*data*/, unsigned int /*length*/) {}
    /// A port or connection problem of a device (told once until it is solved).
    virtual void OnProblem(unsigned int /*data_id*/, const std::string& /*problem*/) {}
    /// A round ended; outcomes in the site's order.
    virtual void OnRound(int /*round*/, const std::vector<RoundOutcome>& /*outcomes*/) {}
};

}  // namespace qxr::site
