#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "clock.h"
#include "number_text.h"
#include "qxrdevice/rule_value.h"

namespace qxr::site {

/// One alarm transition, as the host prints it.
struct AlarmEvent {
    bool raised = false;  ///< true: raised; false: cleared
    unsigned int data_id = 0;
    std::string signal_id;  ///< the reading's or the state's signal
    std::string alarm_id;   ///< the alarm signal (derived limit id, or the state's id)
    int level = 0;
    std::string meaning;  ///< what the alarm means, in words
    std::string info;     ///< the alarm name or value text of a state record
    float value = 0.0f;   ///< the reading (analog) or 1/0 (state) that decided it
    int index = 0;
};

/// info of the clear event of an alarm that ended because its device or limit went away
/// rather than because the value came back: the alarm's own info, then "; ", then the reason
/// in brackets ("[device removed]"); just the bracketed reason when the alarm had no info.
std::string MarkCleared(const std::string& info, const std::string& reason);

/// One alarm's state as it is saved across a restart: raised (active), and/or with a change
/// pending (a raise or clear waiting for its delay) that has held for held_seconds.
/// A state with neither active nor pending tells that the alarm is gone.
struct SavedAlarm {
    AlarmEvent event;  ///< the key (data_id, signal_id, alarm_id, index) and what is reported
    bool active = false;
    bool pending = false;
    double held_seconds = 0.0;  ///< how long the pending condition had held
    std::int64_t since_ms = 0;  ///< an active alarm's raise, from the journal (0: unknown)
};

/// Where the evaluator tells every change of an alarm's pending state (a raise or clear
/// starting or ending its delay; not the mere update of a value). A raise or clear itself is
/// not told here: it reaches the listener as an AlarmEvent, so that whoever keeps the state
/// can save it with the alarm's journal entry, in one step. Called under the evaluator's
/// lock, in the order of the changes: it must only queue, never call back.
class AlarmStateSink {
  public:
    virtual ~AlarmStateSink() = default;
    virtual void AlarmStateChanged(const SavedAlarm& state) = 0;
};

/// The host's alarm evaluation: the limits and delays that devices register
/// (SetDeviceThreshold, SetAlarmBDelay, SetAlarmEDelay) and the batches they hand over
/// (DoBatchCheckThreshold).
///  - An analog record (kind 0) beyond an "upper" limit (value > limit) or a "lower" limit
///    (value < limit) raises that limit's alarm once the condition has held for the signal's
///    begin delay, and clears it once the value has been back inside for the end delay.
///    A not-a-number reading is inside every limit.
///  - An alarm-state record (kind 1) raises (value non-zero) or clears (value 0) its alarm
///    identifier with the same delays, keyed by its signal.
///  - Delays are in seconds; a signal without a registered delay, or a negative or
///    not-a-number delay, acts at once. Records of any other kind are ignored.
///  - A condition that flips back before its delay has run out cancels the pending change.
/// Pending changes ripen in Evaluate and in Tick, which the host calls periodically.
/// Thread-safe; the listener runs on the calling thread, outside the evaluator's lock.
class AlarmEvaluator {
  public:
    using Listener = std::function<void(const AlarmEvent&)>;

    AlarmEvaluator(const Clock& clock, Listener listener);

    /// What SetThreshold did.
    enum class LimitChange { kAdded, kChanged, kUnchanged, kRefused };
    /// Registers or replaces (same signal and alarm identifier) one limit. A bound other than
    /// "upper" or "lower" is refused.
    LimitChange SetThreshold(unsigned int id, const std::string& signalId, const std::string& bound,
                             int level, const std::string& alarmId, float threshold);
    void SetBeginDelay(unsigned int id, const std::string& signalId, float seconds);
    void SetEndDelay(unsigned int id, const std::string& signalId, float seconds);

    /// Evaluates one batch; transitions whose delay is 0 are reported before it returns.
    void Evaluate(unsigned int id, const std::vector<rule_value>& rules);
    /// Number of the signal's registered limits that value is beyond (0 when none or no
    /// limits). Changes no alarm.
    int CheckNow(unsigned int id, const std::string& signalId, float value) const;
    /// Reports the pending transitions whose delay has run out.
    void Tick();

    /// Tells every later change of an alarm's state to sink (not owned; nullptr: none).
    /// Set before the devices run.
    void SetStateSink(AlarmStateSink* sink);
    /// Takes over saved states (from a previous run) before the devices run: an active
    /// alarm stays raised without being reported again, a pending change keeps the time its
    /// delay has held. Reports nothing and tells the sink nothing.
    void Restore(const std::vector<SavedAlarm>& saved);
    /// Every alarm active or pending now, in key order.
    std::vector<SavedAlarm> Snapshot() const;

    /// A device left the site: its limits and delays are forgotten, its pending changes are
    /// dropped (the sink is told each is gone) and each active alarm is cleared through the
    /// listener, its info marked with reason (see MarkCleared). Returns the alarms cleared.
    std::size_t ForgetDevice(unsigned int id, const std::string& reason);
    /// Forgets a device's limits and delays only, before it registers its new ones (a
    /// restart); its alarms stay until DropLimitless has seen the new limits.
    void ForgetLimits(unsigned int id);
    /// Clears (as ForgetDevice does) every alarm of a device that a limit raised and whose
    /// limit is no longer registered: it could never clear otherwise. Alarm states the
    /// device reports itself are kept. Returns the alarms cleared.
    std::size_t DropLimitless(unsigned int id, const std::string& reason);

    /// The alarms raised and not cleared, in key order.
    std::vector<AlarmEvent> Active() const;
    /// Number of limits registered for a signal.
    std::size_t LimitCount(unsigned int id, const std::string& signalId) const;

  private:
    struct Limit {
        bool upper = true;
        int level = 0;
        std::string alarm_id;
        float threshold = 0.0f;
    };
    struct Delays {
        float begin = 0.0f;
        float end = 0.0f;
    };
    struct State {
        bool active = false;
        bool pending = false;
        Clock::time_point since{};
        AlarmEvent event;    // what is reported at the next transition
        bool limit = false;  // raised by a registered limit (not a state record)
    };
    using SignalKey = std::pair<unsigned int, std::string>;
    using AlarmKey = std::tuple<unsigned int, std::string, std::string, int>;

    void Update(const AlarmKey& key, bool condition, AlarmEvent event,
                std::vector<AlarmEvent>& out);
    void Ripen(State& state, Clock::time_point now, std::vector<AlarmEvent>& out);
    float DelayOf(const State& state, bool raising) const;
    void Notify(const std::vector<AlarmEvent>& events);
    SavedAlarm Saved(const State& state, Clock::time_point now) const;
    void Persist(const State& state);
    template <typename Pred>
    std::size_t Drop(unsigned int id, const std::string& reason, Pred drop);

    const Clock& clock_;
    Listener listener_;
    mutable std::mutex mutex_;
    std::map<SignalKey, std::vector<Limit>> limits_;
    std::map<SignalKey, Delays> delays_;
    std::map<AlarmKey, State> alarms_;
    AlarmStateSink* sink_ = nullptr;
};

}  // namespace qxr::site
