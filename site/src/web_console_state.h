#pragma once
#include <json/value.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "alarm_evaluator.h"
#include "site_observer.h"

namespace qxr::site {

/// One point of a signal's history.
struct ConsoleHistoryPoint {
    std::int64_t time_ms = 0;  ///< wall clock, milliseconds since 1970 (UTC)
    float value = 0.0f;
};

/// One alarm transition of the journal.
struct ConsoleJournalEntry {
    std::int64_t time_ms = 0;
    AlarmEvent event;
};

/// What the journal view asks for; 0 / -1 / empty: no filter.
struct ConsoleJournalFilter {
    unsigned int data_id = 0;
    bool has_data_id = false;
    int level = -1;
    std::int64_t from_ms = 0;
    std::int64_t to_ms = INT64_MAX;
    std::size_t limit = 500;
};

/// Where the console reads history and the alarm journal from: the site's store, or the
/// recent past the console keeps itself when the site has none. Thread-safe.
class ConsoleHistorySource {
  public:
    virtual ~ConsoleHistorySource() = default;
    /// Points of one signal in [from_ms, to_ms], oldest first, at most max_points (the most
    /// recent ones when there are more). false with *error when the source cannot answer.
    virtual bool History(unsigned int data_id, const std::string& signal_id, std::int64_t from_ms,
                         std::int64_t to_ms, std::size_t max_points,
                         std::vector<ConsoleHistoryPoint>* out, std::string* error) = 0;
    /// Journal entries that pass the filter, newest first, at most filter.limit.
    virtual bool Journal(const ConsoleJournalFilter& filter, std::vector<ConsoleJournalEntry>* out,
                         std::string* error) = 0;
};

/// The latest state of one signal as the console shows it.
struct ConsoleSignal {
    std::string signal_id;
    std::string meaning;
    int kind = 0;  ///< 0 an analog reading, 1 an alarm state
    bool has_value = false;
    float value = 0.0f;
    std::int64_t time_ms = 0;                 ///< when the host last got it
    int level = 0;                            ///< alarm states: the level the device gave
    std::string info;                         ///< alarm states: the name or value text
    Json::Value settings{Json::objectValue};  ///< limits, levels, delays, report rules
    std::deque<ConsoleHistoryPoint> recent;   ///< bounded, for a site without a store
};

/// One device as the console shows it.
struct ConsoleDevice {
    unsigned int data_id = 0;
    std::string name, type, plugin, where;
    std::int64_t started_ms = 0;
    std::int64_t last_traffic_ms = 0;  ///< last batch or last round done; 0 never
    std::string problem;               ///< the last port or connection problem, "" none
    std::int64_t problem_ms = 0;
    int last_round = 0;
    std::string last_result;  ///< "done", "stalled", "cut", "failed: ..."
    double last_seconds = 0.0;
    std::map<std::string, ConsoleSignal> signals;
};

/// An alarm raised and not cleared.
struct ConsoleActiveAlarm {
    AlarmEvent event;
    std::int64_t since_ms = 0;
};

/// Everything ConsoleState keeps, read under its lock through ConsoleState::Read.
struct ConsoleData {
    std::vector<ConsoleDevice> devices;         ///< in the site's order
    std::map<unsigned int, std::size_t> index;  ///< data identifier -> position in devices
    std::map<std::tuple<unsigned int, std::string, std::string, int>, ConsoleActiveAlarm> active;
    std::deque<ConsoleJournalEntry> journal;  ///< newest last, bounded
    int round = 0;
    double round_seconds = 0.0;  ///< the longest device round of the last round
    std::int64_t round_ms = 0;   ///< when the last round ended
    std::int64_t started_ms = 0;
};

/// The console's picture of a running site, kept from what the Site tells its observers:
/// devices, the latest value and time of each signal, alarms, rounds, problems. It tells
/// subscribers (the live pages) of each change as a ready Server-Sent-Events frame.
/// Thread-safe; every observer call is quick (a subscriber must only queue the frame).
class ConsoleState : public SiteObserver, public ConsoleHistorySource {
  public:
    using Frame = std::shared_ptr<const std::string>;
    using Subscriber = std::function<void(const Frame&)>;
    using Clock = std::function<std::int64_t()>;

    static constexpr std::size_t kRecentPoints = 256;  ///< per signal, without a store
    static constexpr std::size_t kJournalEntries = 2000;
    static constexpr std::size_t kMaxSignalsPerDevice = 1000;

    /// clock: wall time in ms since 1970; empty for the system clock.
    explicit ConsoleState(Clock clock = {});

    void OnDeviceStarted(const DeviceSpec& spec) override;
    /// The device leaves the list (its journal entries stay); pages are told by a "device"
    /// frame with "removed": true.
    void OnDeviceRemoved(unsigned int data_id) override;
    void OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnAlarmTakenOver(const AlarmEvent& event, std::int64_t since_ms) override;
    void OnProblem(unsigned int data_id, const std::string& problem) override;
    void OnRound(int round, const std::vector<RoundOutcome>& outcomes) override;

    bool History(unsigned int data_id, const std::string& signal_id, std::int64_t from_ms,
                 std::int64_t to_ms, std::size_t max_points, std::vector<ConsoleHistoryPoint>* out,
                 std::string* error) override;
    bool Journal(const ConsoleJournalFilter& filter, std::vector<ConsoleJournalEntry>* out,
                 std::string* error) override;

    /// Merges settings a threshold update applied into the signal's settings (creating the
    /// signal when the device has not reported it yet). false when the device is unknown.
    bool MergeSettings(unsigned int data_id, const std::string& signal_id,
                       const Json::Value& settings);

    /// Calls reader with the data under the lock; reader must not call back into the state.
    void Read(const std::function<void(const ConsoleData&)>& reader) const;
    bool HasDevice(unsigned int data_id) const;

    /// Registers a subscriber of live frames; returns its ticket for Unsubscribe.
    int Subscribe(Subscriber subscriber);
    void Unsubscribe(int ticket);

    std::int64_t Now() const { return clock_(); }

  private:
    void Publish(const std::string& event, const std::string& data);
    ConsoleDevice* Find(unsigned int data_id);

    Clock clock_;
    mutable std::mutex mutex_;
    ConsoleData data_;
    std::mutex subscribers_mutex_;
    std::map<int, Subscriber> subscribers_;
    int next_ticket_ = 1;
};

/// One alarm event as a JSON object (data_id, signal_id, alarm_id, level, meaning, info,
/// value, raised).
void WriteAlarmEvent(class JsonOut& out, const AlarmEvent& event);

}  // namespace qxr::site
