/*
 * Keeps an in-memory picture of devices, signals, alarms and rounds from the observer callbacks,
 * and sends changes to subscribers as text frames. A callback usually reads the clock, changes the
 * data under mutex_, and calls Publish once that lock is released. Publish takes a second mutex
 * that guards the subscribers, so the code here never holds both at once. A device must be started
 * before its batches, problems and round results are kept, because those callbacks skip an unknown
 * identifier; alarms are kept without that check. Queries take the same data lock and copy results
 * out, or lend the data to a reader for the length of one call.
 */
#include "web_console_state.h"

#include <algorithm>
#include <chrono>

#include "site.h"
#include "web_console_json.h"

namespace qxr::site {

namespace {

std::int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "lib/a.so" gives "a.so"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WhereOf(const DeviceSpec& spec) {
    if (!spec.port.empty()) return spec.port;
    const Json::Value& app = spec.config["appSetting"];
    if (app.isObject() && app["ip"].isString()) {
        std::string where = app["ip"].asString();
        if (app["port"].isIntegral())
            where += ":" + std::to_string(app["port"].asInt());
        else if (app["port"].isString())
            where += ":" + app["port"].asString();
        return where;
    }
    if (!spec.channels.empty()) {
        std::string where = spec.channels.size() == 1 ? "channel " : "channels ";
        for (std::size_t i = 0; i < spec.channels.size(); ++i)
            where += (i ? "," : "") + std::to_string(spec.channels[i]);
        return where;
    }
    return "";
}

}  // namespace

void WriteAlarmEvent(JsonOut& out, const AlarmEvent& e) {
    out.BeginObject();
    out.Key("data_id").Int(e.data_id);
    out.Key("signal_id").String(e.signal_id);
    out.Key("alarm_id").String(e.alarm_id);
    out.Key("level").Int(e.level);
    out.Key("meaning").String(e.meaning);
    out.Key("info").String(e.info);
    out.Key("value").Number(e.value);
    out.Key("index").Int(e.index);
    out.Key("raised").Bool(e.raised);
    out.EndObject();
}

ConsoleState::ConsoleState(Clock clock) : clock_(clock ? std::move(clock) : Clock(SystemNow)) {
    data_.started_ms = clock_();
}

// Takes no lock itself, so the caller must hold mutex_. The pointer leads into the devices vector
// and is good only until that vector changes or the lock is released.
ConsoleDevice* ConsoleState::Find(unsigned int data_id) {
    auto it = data_.index.find(data_id);
    return it == data_.index.end() ? nullptr : &data_.devices[it->second];
}

// The new device is built in full before the lock is taken, which keeps the locked part down to a
// move and an index update.
void ConsoleState::OnDeviceStarted(const DeviceSpec& spec) {
    ConsoleDevice device;
    device.data_id = spec.data_id;
    device.name = spec.name.empty() ? "device " + std::to_string(spec.data_id) : spec.name;
    device.type = spec.type;
    device.plugin = BaseName(spec.plugin);
    device.where = WhereOf(spec);
    device.started_ms = clock_();
    // The configured limits and delays, so that a signal shows them before its first reading.
    const Json::Value& thresholds = spec.config["thresholdSetting"];
    if (thresholds.isObject()) {
        for (const std::string& id : thresholds.getMemberNames()) {
            if (device.signals.size() >= kMaxSignalsPerDevice) break;
            const Json::Value& settings = thresholds[id];
            if (!settings.isObject()) continue;
            ConsoleSignal& signal = device.signals[id];
            signal.signal_id = id;
            signal.settings = settings;
        }
    }
    JsonOut frame;
    frame.BeginObject()
        .Key("data_id")
        .Int(spec.data_id)
        .Key("name")
        .String(device.name)
        .EndObject();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = data_.index.find(spec.data_id);
        // A second start with the same identifier replaces the whole device at its old position.
        // Its earlier readings and recent points go, while the index entry stays right and the
        // order of the list does not change.
        if (it != data_.index.end()) {
            data_.devices[it->second] = std::move(device);
        } else {
            data_.index[spec.data_id] = data_.devices.size();
            data_.devices.push_back(std::move(device));
        }
    }
    Publish("device", frame.str());
}

void ConsoleState::OnDeviceRemoved(unsigned int data_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = data_.index.find(data_id);
        // An unknown identifier returns before any frame is sent, so pages hear only of devices
        // that really left the list.
        if (it == data_.index.end()) return;
        data_.devices.erase(data_.devices.begin() + static_cast<std::ptrdiff_t>(it->second));
        // Erasing moves each later device down one place, which makes their stored positions
        // stale. With devices 7, 8 and 9 at 0, 1 and 2, removing 8 puts 9 at 1, so the index is
        // rebuilt from the vector.
        data_.index.clear();
        for (std::size_t i = 0; i < data_.devices.size(); ++i)
            data_.index[data_.devices[i].data_id] = i;
    }
    JsonOut frame;
    frame.BeginObject().Key("data_id").Int(data_id).Key("removed").Bool(true).EndObject();
    Publish("device", frame.str());
}

// Values are applied and written to the frame in the same loop, so the frame lists just the
// readings that were kept. One clock reading stamps the whole batch. For an unknown device the
// half-built frame is dropped unsent.
void ConsoleState::OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) {
    const std::int64_t now = clock_();
    JsonOut frame;
    frame.BeginObject().Key("data_id").Int(data_id).Key("time").Int(now).Key("values").BeginArray();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ConsoleDevice* device = Find(data_id);
        if (!device) return;
        device->last_traffic_ms = now;
        // Arriving data ends the last reported problem, even when the batch holds no readings.
        device->problem.clear();
        for (const rule_value& r : rules) {
            // Kinds above 1 are neither stored nor published.
            if (r.kind > 1) continue;
            auto it = device->signals.find(r.signal_id);
            if (it == device->signals.end()) {
                // A driver that invents ids without end must not grow the console's memory.
                if (device->signals.size() >= kMaxSignalsPerDevice) continue;
                it = device->signals.emplace(r.signal_id, ConsoleSignal{}).first;
                it->second.signal_id = r.signal_id;
            }
            ConsoleSignal& s = it->second;
            s.kind = r.kind;
            s.meaning = r.meaning;
            s.has_value = true;
            s.value = r.value;
            s.time_ms = now;
            s.level = r.level;
            s.info = r.alarm_info;
            s.recent.push_back({now, r.value});
            // Pushing first and then trimming keeps the newest kRecentPoints: the 257th point
            // drives out the first.
            if (s.recent.size() > kRecentPoints) s.recent.pop_front();
            frame.BeginObject()
                .Key("signal_id")
                .String(r.signal_id)
                .Key("kind")
                .Int(r.kind)
                .Key("meaning")
                .String(r.meaning)
                .Key("value")
                .Number(r.value)
                .EndObject();
        }
    }
    frame.EndArray().EndObject();
    Publish("readings", frame.str());
}

void ConsoleState::OnAlarm(const AlarmEvent& event) {
    const std::int64_t now = clock_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The level is not part of the key, so raising the same alarm again replaces its entry and
        // restarts its since time. The same alarm at another index is an entry of its own.
        auto key = std::make_tuple(event.data_id, event.signal_id, event.alarm_id, event.index);
        if (event.raised)
            data_.active[key] = {event, now};
        else
            data_.active.erase(key);
        // Both raising and clearing are journaled, including a clear for an alarm that was not
        // active, where the erase above does nothing.
        data_.journal.push_back({now, event});
        if (data_.journal.size() > kJournalEntries) data_.journal.pop_front();
    }
    JsonOut frame;
    frame.BeginObject().Key("time").Int(now).Key("event");
    WriteAlarmEvent(frame, event);
    frame.EndObject();
    Publish("alarm", frame.str());
}

// Puts an alarm straight into the active set without a journal entry or a live frame, so it does
// not appear as a new transition. A since_ms of 0 means no start time was given, and the current
// time stands in. The clock may run under the lock here, so a supplied clock must not call back
// into this object.
void ConsoleState::OnAlarmTakenOver(const AlarmEvent& event, std::int64_t since_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.active[std::make_tuple(event.data_id, event.signal_id, event.alarm_id, event.index)] = {
        event, since_ms != 0 ? since_ms : clock_()};
}

// The text stays until the next OnBatch clears it, a later problem overwrites it or the device is
// started again.
void ConsoleState::OnProblem(unsigned int data_id, const std::string& problem) {
    const std::int64_t now = clock_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ConsoleDevice* device = Find(data_id);
        if (!device) return;
        device->problem = problem;
        device->problem_ms = now;
    }
    JsonOut frame;
    frame.BeginObject().Key("data_id").Int(data_id).Key("problem").String(problem).EndObject();
    Publish("device", frame.str());
}

void ConsoleState::OnRound(int round, const std::vector<RoundOutcome>& outcomes) {
    const std::int64_t now = clock_();
    JsonOut frame;
    frame.BeginObject().Key("round").Int(round).Key("time").Int(now).Key("devices").BeginArray();
    double longest = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const RoundOutcome& o : outcomes) {
            // Taken before the device lookup, so the longest time also counts outcomes of devices
            // that are not in the list. Outcomes of 1.2 and 3.5 seconds give 3.5; an empty round
            // gives 0.
            longest = std::max(longest, o.seconds);
            ConsoleDevice* device = Find(o.data_id);
            if (!device) continue;
            device->last_round = round;
            device->last_result = o.result;
            device->last_seconds = o.seconds;
            // Only a "done" round counts as traffic; after any other result the earlier time
            // stands, so a page can show how long the device has been silent.
            if (o.result == "done") device->last_traffic_ms = now;
            frame.BeginObject()
                .Key("data_id")
                .Int(o.data_id)
                .Key("result")
                .String(o.result)
                .Key("seconds")
                .Number(o.seconds)
                .EndObject();
        }
        data_.round = round;
        data_.round_seconds = longest;
        data_.round_ms = now;
    }
    frame.EndArray().Key("seconds").Number(longest).EndObject();
    Publish("round", frame.str());
}

// Answers from the recent points of each signal, so it reaches back at most kRecentPoints
// readings. The output is cleared first and is therefore empty on failure. Both ends of the time
// range are included.
bool ConsoleState::History(unsigned int data_id, const std::string& signal_id, std::int64_t from_ms,
                           std::int64_t to_ms, std::size_t max_points,
                           std::vector<ConsoleHistoryPoint>* out, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    ConsoleDevice* device = Find(data_id);
    if (!device) {
        if (error) *error = "unknown device";
        return false;
    }
    auto it = device->signals.find(signal_id);
    if (it == device->signals.end()) {
        if (error) *error = "unknown signal";
        return false;
    }
    for (const ConsoleHistoryPoint& p : it->second.recent)
        if (p.time_ms >= from_ms && p.time_ms <= to_ms) out->push_back(p);
    // Points are stored oldest first, so the surplus is cut from the front. With 256 matches and
    // max_points 100, the first 156 go and the newest 100 remain.
    if (out->size() > max_points)
        out->erase(out->begin(), out->end() - static_cast<long>(max_points));
    return true;
}

bool ConsoleState::Journal(const ConsoleJournalFilter& filter,
                           std::vector<ConsoleJournalEntry>* out, std::string*) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    // The journal holds its newest entry last, so walking it backwards gives newest first and lets
    // the loop stop as soon as the limit is reached. Only entries that pass the filter count
    // towards the limit; a limit of 0 returns none.
    for (auto it = data_.journal.rbegin(); it != data_.journal.rend(); ++it) {
        if (out->size() >= filter.limit) break;
        if (filter.has_data_id && it->event.data_id != filter.data_id) continue;
        if (filter.level >= 0 && it->event.level != filter.level) continue;
        if (it->time_ms < filter.from_ms || it->time_ms > filter.to_ms) continue;
        out->push_back(*it);
    }
    return true;
}

// Merges key by key: a setting not named in the argument keeps its old value. The argument must be
// an object or null, as other JSON types have no member names. It also returns false when a new
// signal would exceed kMaxSignalsPerDevice. No frame is sent.
bool ConsoleState::MergeSettings(unsigned int data_id, const std::string& signal_id,
                                 const Json::Value& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    ConsoleDevice* device = Find(data_id);
    if (!device) return false;
    auto it = device->signals.find(signal_id);
    if (it == device->signals.end()) {
        if (device->signals.size() >= kMaxSignalsPerDevice) return false;
        it = device->signals.emplace(signal_id, ConsoleSignal{}).first;
        it->second.signal_id = signal_id;
    }
    for (const std::string& key : settings.getMemberNames())
        it->second.settings[key] = settings[key];
    return true;
}

// The reference is protected only while the reader runs, so it must copy what it needs later.
// Observer callbacks wait meanwhile, so the reader should be short.
void ConsoleState::Read(const std::function<void(const ConsoleData&)>& reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    reader(data_);
}

bool ConsoleState::HasDevice(unsigned int data_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.index.count(data_id) != 0;
}

// Uses the subscribers' own mutex, so registering does not wait for someone reading the data.
// Tickets count up from 1 and are not handed back for reuse when a subscriber leaves.
int ConsoleState::Subscribe(Subscriber subscriber) {
    std::lock_guard<std::mutex> lock(subscribers_mutex_);
    int ticket = next_ticket_++;
    subscribers_[ticket] = std::move(subscriber);
    return ticket;
}

// Publish calls subscribers under this same mutex, so once this returns the subscriber is not
// running and gets no more frames. For the same reason a subscriber must not call this from inside
// its own callback: it would deadlock. An unknown ticket is ignored.
void ConsoleState::Unsubscribe(int ticket) {
    std::lock_guard<std::mutex> lock(subscribers_mutex_);
    subscribers_.erase(ticket);
}

// All subscribers share one immutable string, so a frame is built once however many pages are
// open. The blank line at the end closes the event, and the data must fit on one line, since a raw
// line break in it would split the field. Callers must have released mutex_, so that a slow
// subscriber does not hold up readers.
void ConsoleState::Publish(const std::string& event, const std::string& data) {
    auto frame =
        std::make_shared<const std::string>("event: " + event + "\ndata: " + data + "\n\n");
    std::lock_guard<std::mutex> lock(subscribers_mutex_);
    for (auto& entry : subscribers_) entry.second(frame);
}

}  // namespace qxr::site
