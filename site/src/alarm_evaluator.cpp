/*
 * Turns readings and state records into raise and clear events, holding each change back until its
 * delay has passed. Evaluate works out a condition per alarm and passes it to Update, which starts
 * or cancels a pending change; Ripen, called from there and from Tick, completes it. All maps are
 * guarded by mutex_, and events are collected under the lock but handed to the listener after it
 * is released. An alarm stays in alarms_ only while it is active or pending. On a device restart
 * the order is ForgetLimits, the new SetThreshold calls, then DropLimitless.
 */
#include "alarm_evaluator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

namespace qxr::site {

namespace {

// A limit's alarm identifier: the reading's 12-character identifier with '2' at 3, '0' at 7
// and the limit's digit ('1'..'4') at 8. Tells a restored limit alarm from a state alarm.
bool IsLimitAlarm(const std::string& signal, const std::string& alarm) {
    // For signal 418101001001, the alarm 418201003001 matches: it differs only at positions 3, 7
    // and 8, which hold '2', '0' and '3'. With '5' at position 8 it would be refused.
    if (signal.size() != 12 || alarm.size() != 12) return false;
    for (std::size_t i = 0; i < 12; ++i) {
        if (i == 3 || i == 7 || i == 8) continue;
        if (signal[i] != alarm[i]) return false;
    }
    return alarm[3] == '2' && alarm[7] == '0' && alarm[8] >= '1' && alarm[8] <= '4';
}

}  // namespace

std::string MarkCleared(const std::string& info, const std::string& reason) {
    std::string mark = "[" + reason + "]";
    return info.empty() ? mark : info + "; " + mark;
}

// The clock is kept by reference, so it must outlive the evaluator.
AlarmEvaluator::AlarmEvaluator(const Clock& clock, Listener listener)
    : clock_(clock), listener_(std::move(listener)) {}

AlarmEvaluator::LimitChange AlarmEvaluator::SetThreshold(unsigned int id,
                                                         const std::string& signalId,
                                                         const std::string& bound, int level,
                                                         const std::string& alarmId,
                                                         float threshold) {
    // The bound is checked before limits_ is indexed, because operator[] would leave an empty list
    // behind for a refused call.
    if (bound != "upper" && bound != "lower") return LimitChange::kRefused;
    Limit limit{bound == "upper", level, alarmId, threshold};
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Limit>& limits = limits_[{id, signalId}];
    for (Limit& existing : limits) {
        if (existing.alarm_id == alarmId) {
            // Two not-a-number thresholds count as the same. NaN never equals itself, so without
            // the second test registering one again would report a change each time.
            bool same = existing.upper == limit.upper && existing.level == level &&
                        (existing.threshold == threshold ||
                         (std::isnan(existing.threshold) && std::isnan(threshold)));
            existing = limit;
            return same ? LimitChange::kUnchanged : LimitChange::kChanged;
        }
    }
    limits.push_back(limit);
    return LimitChange::kAdded;
}

// Delays belong to the signal, so its alarms share them. They are looked up when a change ripens,
// so a new delay also applies to a change already waiting.
void AlarmEvaluator::SetBeginDelay(unsigned int id, const std::string& signalId, float seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[{id, signalId}].begin = seconds;
}

void AlarmEvaluator::SetEndDelay(unsigned int id, const std::string& signalId, float seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[{id, signalId}].end = seconds;
}

// Reads delays_ without locking; the caller must hold mutex_.
float AlarmEvaluator::DelayOf(const State& state, bool raising) const {
    auto it = delays_.find({state.event.data_id, state.event.signal_id});
    if (it == delays_.end()) return 0.0f;
    float delay = raising ? it->second.begin : it->second.end;
    // A negative or not-a-number delay acts at once (the comparison below is false for NaN).
    return delay > 0.0f ? delay : 0.0f;
}

// A pending change leads to the opposite of the current state, so active alone tells a raise from
// a clear. With a delay of 5 s and since at 100 s, a call at 103 s returns and one at 105 s makes
// the transition. A delay of 0 passes at once, since 0 < 0 is false.
void AlarmEvaluator::Ripen(State& state, Clock::time_point now, std::vector<AlarmEvent>& out) {
    if (!state.pending) return;
    bool raising = !state.active;
    std::chrono::duration<double> held = now - state.since;
    if (held.count() < DelayOf(state, raising)) return;
    state.active = raising;
    state.pending = false;
    state.event.raised = raising;
    out.push_back(state.event);
}

// Moves one alarm on by one observation; the caller holds mutex_. With a begin delay of 5 s, a
// condition true at 0 s starts a pending raise, false at 3 s cancels it and erases the entry, and
// true at 4 s starts afresh, so the raise comes at 9 s at the earliest.
void AlarmEvaluator::Update(const AlarmKey& key, bool condition, AlarmEvent event,
                            std::vector<AlarmEvent>& out) {
    auto it = alarms_.find(key);
    if (it == alarms_.end()) {
        if (!condition) return;  // inside the limit and never raised: nothing to remember
        it = alarms_.emplace(key, State{}).first;
    }
    State& state = it->second;
    // The state before the change is copied so that the sink is told only when the pending part
    // changed and no raise or clear happened. A repeated reading with nothing new is not saved.
    const bool was_active = state.active, was_pending = state.pending;
    const Clock::time_point was_since = state.since;
    if (condition == state.active) {
        state.pending = false;
        // Keep the latest reading for the next report, but not the meaning of a raised alarm.
        state.event.value = event.value;
    } else {
        // since is set only when the wait begins. Setting it on each reading would restart the
        // delay, and a device polled faster than its delay would never raise an alarm.
        if (!state.pending) {
            state.pending = true;
            state.since = clock_.Now();
        }
        // A raise takes the whole new event. While a clear is waiting only the value is updated,
        // so the clear event keeps the meaning and level that were reported with the raise.
        if (condition)
            state.event = event;
        else
            state.event.value = event.value;
        Ripen(state, clock_.Now(), out);
    }
    // A raise or clear is saved with its event (see AlarmStateSink).
    if (state.active == was_active &&
        (state.pending != was_pending || (state.pending && state.since != was_since)))
        Persist(state);
    // Erasing comes last because state refers into the map, and the sink must first hear that a
    // cancelled raise is gone.
    if (!state.active && !state.pending) alarms_.erase(it);
}

void AlarmEvaluator::Evaluate(unsigned int id, const std::vector<rule_value>& rules) {
    std::vector<AlarmEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const rule_value& rule : rules) {
            if (rule.kind == 0) {
                auto limits = limits_.find({id, rule.signal_id});
                if (limits == limits_.end()) continue;
                // Each limit drives an alarm of its own. A reading of 72 with upper limits 60 and
                // 70 is beyond both, so two alarms start.
                for (const Limit& limit : limits->second) {
                    bool beyond =
                        limit.upper ? rule.value > limit.threshold : rule.value < limit.threshold;
                    AlarmEvent event;
                    event.data_id = id;
                    event.signal_id = rule.signal_id;
                    event.alarm_id = limit.alarm_id;
                    event.level = limit.level;
                    event.meaning = rule.meaning +
                                    (limit.upper ? " above upper limit " : " below lower limit ") +
                                    FormatNumber(limit.threshold);
                    event.value = rule.value;
                    event.index = rule.index;
                    AlarmKey key{id, rule.signal_id, limit.alarm_id, rule.index};
                    Update(key, beyond, event, events);
                    // Looked up again because Update may have erased the entry or never made one.
                    // The flag lets DropLimitless tell these alarms from states the device reports
                    // itself.
                    auto it = alarms_.find(key);
                    if (it != alarms_.end()) it->second.limit = true;
                }
            } else if (rule.kind == 1) {
                AlarmEvent event;
                event.data_id = id;
                event.signal_id = rule.signal_id;
                event.alarm_id = rule.alarm_id;
                event.level = rule.level;
                event.meaning = rule.meaning;
                event.info = rule.alarm_info;
                event.value = rule.value;
                event.index = rule.index;
                Update({id, rule.signal_id, rule.alarm_id, rule.index}, rule.value != 0.0f, event,
                       events);
            }
        }
    }
    // Called after the lock's scope has ended: the mutex is not recursive, so a listener that
    // calls back into the evaluator would otherwise deadlock.
    Notify(events);
}

// Compares the value with the limits as Evaluate does but ignores the delays. With upper limits 60
// and 70, a value of 65 gives 1 and 72 gives 2.
int AlarmEvaluator::CheckNow(unsigned int id, const std::string& signalId, float value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto limits = limits_.find({id, signalId});
    if (limits == limits_.end()) return 0;
    int beyond = 0;
    for (const Limit& limit : limits->second)
        if (limit.upper ? value > limit.threshold : value < limit.threshold) ++beyond;
    return beyond;
}

void AlarmEvaluator::Tick() {
    std::vector<AlarmEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One time is taken for the whole pass, so all alarms are measured against the same
        // moment.
        Clock::time_point now = clock_.Now();
        for (auto it = alarms_.begin(); it != alarms_.end();) {
            Ripen(it->second, now, events);  // a raise or clear: saved with its event
            // A completed clear leaves the alarm neither active nor pending, so its entry goes.
            // erase returns the next iterator, which keeps the loop valid.
            if (!it->second.active && !it->second.pending)
                it = alarms_.erase(it);
            else
                ++it;
        }
    }
    Notify(events);
}

void AlarmEvaluator::SetStateSink(AlarmStateSink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
}

// The start of a wait is rebuilt backwards from now: a raise saved after 7 s of a 10 s delay
// ripens 3 s after the restore. Time between the save and the restore does not count. If a key
// occurs twice, the later entry wins.
void AlarmEvaluator::Restore(const std::vector<SavedAlarm>& saved) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = clock_.Now();
    for (const SavedAlarm& s : saved) {
        if (!s.active && !s.pending) continue;
        State state;
        state.active = s.active;
        state.pending = s.pending;
        // Bounded so that the conversion to the clock's ticks cannot overflow.
        double held = std::isfinite(s.held_seconds) && s.held_seconds > 0
                          ? std::min(s.held_seconds, 1e8)
                          : 0.0;
        state.since = now - std::chrono::duration_cast<Clock::time_point::duration>(
                                std::chrono::duration<double>(held));
        state.event = s.event;
        state.event.raised = s.active;
        // SavedAlarm carries no limit flag, so it is worked out from the identifiers. Without it
        // DropLimitless would pass over restored alarms.
        state.limit = IsLimitAlarm(s.event.signal_id, s.event.alarm_id);
        alarms_[{s.event.data_id, s.event.signal_id, s.event.alarm_id, s.event.index}] = state;
    }
}

// held_seconds is filled only for a pending change, and since_ms keeps its default because the
// evaluator does not hold the raise time.
SavedAlarm AlarmEvaluator::Saved(const State& state, Clock::time_point now) const {
    SavedAlarm saved;
    saved.event = state.event;
    saved.active = state.active;
    saved.pending = state.pending;
    if (state.pending)
        saved.held_seconds = std::chrono::duration<double>(now - state.since).count();
    return saved;
}

void AlarmEvaluator::Persist(const State& state) {
    if (sink_) sink_->AlarmStateChanged(Saved(state, clock_.Now()));
}

std::vector<SavedAlarm> AlarmEvaluator::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SavedAlarm> out;
    Clock::time_point now = clock_.Now();
    for (const auto& entry : alarms_) out.push_back(Saved(entry.second, now));
    return out;
}

// Removes the alarms of one device that drop selects. The predicate runs with mutex_ held, so it
// may read the maps directly but must not call a method that locks.
template <typename Pred>
std::size_t AlarmEvaluator::Drop(unsigned int id, const std::string& reason, Pred drop) {
    std::vector<AlarmEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keys sort by device first, so a device's alarms lie side by side. Empty strings and
        // INT_MIN form the smallest key possible for id, so the search lands on its first alarm.
        for (auto it = alarms_.lower_bound({id, std::string(), std::string(), INT_MIN});
             it != alarms_.end() && std::get<0>(it->first) == id;) {
            State& state = it->second;
            if (!drop(state)) {
                ++it;
                continue;
            }
            if (state.active) {
                // Saved with its journal entry, as every clear (see AlarmStateSink).
                AlarmEvent event = state.event;
                event.raised = false;
                event.info = MarkCleared(event.info, reason);
                events.push_back(std::move(event));
            } else {
                // With active already false, this makes the saved state the one that means the
                // alarm is gone.
                state.pending = false;  // a raise that was waiting: the sink forgets it
                Persist(state);
            }
            it = alarms_.erase(it);
        }
    }
    Notify(events);
    // Dropped pending raises are not counted, as they were never reported as raised.
    return events.size();
}

std::size_t AlarmEvaluator::ForgetDevice(unsigned int id, const std::string& reason) {
    // Limits go first, in a lock of their own. A batch evaluated between the two steps then finds
    // no limit and cannot start a new limit alarm.
    ForgetLimits(id);
    return Drop(id, reason, [](const State&) { return true; });
}

void AlarmEvaluator::ForgetLimits(unsigned int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A generic lambda, since the two maps share the key type but not the value type.
    auto erase = [id](auto& map) {
        for (auto it = map.lower_bound({id, std::string()});
             it != map.end() && it->first.first == id;)
            it = map.erase(it);
    };
    erase(limits_);
    erase(delays_);
}

// Only the alarm identifier is compared, so a limit registered again with another threshold or
// level keeps its alarm. Called before the new limits are in, it would clear every limit alarm of
// the device.
std::size_t AlarmEvaluator::DropLimitless(unsigned int id, const std::string& reason) {
    return Drop(id, reason, [this, id](const State& state) {
        if (!state.limit) return false;
        auto limits = limits_.find({id, state.event.signal_id});
        if (limits == limits_.end()) return true;
        for (const Limit& limit : limits->second)
            if (limit.alarm_id == state.event.alarm_id) return false;
        return true;
    });
}

// An alarm waiting out its end delay is still listed; a raise still waiting is not.
std::vector<AlarmEvent> AlarmEvaluator::Active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AlarmEvent> out;
    for (const auto& entry : alarms_)
        if (entry.second.active) out.push_back(entry.second.event);
    return out;
}

std::size_t AlarmEvaluator::LimitCount(unsigned int id, const std::string& signalId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto limits = limits_.find({id, signalId});
    return limits == limits_.end() ? 0 : limits->second.size();
}

// Reads listener_ without the lock, which works because it is set only in the constructor. The
// check matters because calling an empty std::function throws.
void AlarmEvaluator::Notify(const std::vector<AlarmEvent>& events) {
    if (!listener_) return;
    for (const AlarmEvent& event : events) listener_(event);
}

}  // namespace qxr::site
