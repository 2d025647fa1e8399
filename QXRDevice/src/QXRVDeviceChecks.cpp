// Threshold evaluation and the device reset: readings and alarm states that changed are
// queued as check records; Reset adds the communication-status alarm and hands the queue to
// the host in one batch. The library never compares a reading with a limit itself.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

#include "host_call_internal.h"
#include "log_internal.h"
#include "qxrdevice/QXRVDevice.h"

namespace {

// The check key of the reading being decided, built in a buffer that each thread keeps: its
// capacity stays, so an unchanged reading is dropped without touching the heap once the
// thread has seen a key that long. std::less<std::string> has no lookup by string_view, and
// the map's declared type is part of the binary contract, so the key must be a std::string.
std::string& KeyBuffer() {
    thread_local std::string key;
    key.clear();
    return key;
}

void AppendDecimal(std::string& to, long long n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    to.append(digits, end);
}

// True when value equals what last_check_values_ holds under key (the record is dropped);
// otherwise stores value under key. The map is read as it is now, whatever a driver did to
// it since the last check.
bool SameAsLastQueued(std::map<std::string, float>& last, const std::string& key, float value) {
    const auto it = last.find(key);
    if (it == last.end()) {
        last.emplace(key, value);
        return false;
    }
    if (it->second == value) return true;
    it->second = value;
    return false;
}

// The communication-status alarm signals, in the order they are checked. Rows 5 and 31, 6
// and 42 repeat, and row 27 is one character short: hosts are configured with these exact
// texts, so they stay as they are.
const std::string kCommStatusIds[] = {
    "121230280010", "120200570010", "120800010010", "121100330010", "120910010010", "121200010010",
    "120800940010", "120730470010", "120820010010", "120920010010", "121520140010", "121530010010",
    "121560010010", "121540010010", "121500160010", "121550010010", "121510430010", "121210010010",
    "120230070010", "121110100010", "120700230010", "120500230010", "120500320010", "120610290010",
    "120600040010", "120600180010", "12044010001",  "120430380010", "120410330010", "120401330010",
    "120910010010", "120910020010", "120910030010", "120910040010", "120900010010", "120900020010",
    "120900030010", "120200960010", "220100340010", "120120120010", "120300610010", "121200010010",
    "121220060010",
};
static_assert(sizeof kCommStatusIds / sizeof kCommStatusIds[0] == 43);

const std::string kCommAlarmInfo = "设备智能口通信状态告警";
const std::string kCommMeaning = "通信异常";

// Drops the queue on every way out of the flush, a host exception included.
struct ClearOnExit {
    std::vector<rule_value>& queue;
    ~ClearOnExit() { queue.clear(); }
};

}  // namespace

void QXRVDevice::CheckThreshold(const std::string& signalId, const std::string& meaning,
                                const float& value, int index) {
    if (check_changes_only_) {
        std::string& key = KeyBuffer();
        key.append(signalId).push_back('_');
        AppendDecimal(key, index);
        if (SameAsLastQueued(last_check_values_, key, value)) return;
    }
    ruleValueVec.push_back(rule_value{0, signalId, meaning, value, 0, {}, {}, index});
}

void QXRVDevice::CheckThresholdBool(int level, const std::string& signalId,
                                    const std::string& alarmId, const std::string& alarmInfo,
                                    const std::string& meaning, bool alarm, unsigned short index) {
    const float state = alarm ? 1.0f : 0.0f;
    if (check_changes_only_) {
        std::string& key = KeyBuffer();
        AppendDecimal(key, level);
        key.append("_").append(signalId).append(alarmId).push_back('_');
        AppendDecimal(key, index);
        if (SameAsLastQueued(last_check_values_, key, state)) return;
    }
    ruleValueVec.push_back(
        rule_value{1, signalId, meaning, state, level, alarmId, alarmInfo, index});
}

void QXRVDevice::CheckThresholdBoolRule(int level, const std::string& signalId, unsigned char value,
                                        std::tuple<unsigned char, std::string, std::string> rule,
                                        int index) {
    const std::string alarmInfo = std::to_string(static_cast<unsigned>(value));
    CheckThresholdBool(level, signalId, std::get<1>(rule), alarmInfo, std::get<2>(rule),
                       value == std::get<0>(rule), static_cast<unsigned short>(index));
}

void QXRVDevice::CheckAlertMap(unsigned char value, int level, const std::string& signalId,
                               const std::string& alarmId, const std::string& alarmInfo,
                               const std::string& meaningPrefix,
                               const std::map<unsigned char, std::string>& states,
                               unsigned short index) {
    const auto found = states.find(value);
    if (found == states.end()) return;
    const bool alarm = found != states.begin();
    CheckThresholdBool(level, signalId, alarmId, alarmInfo, meaningPrefix + found->second, alarm,
                       index);
}

int QXRVDevice::DoCheckThreshold(const std::string& signalId, const float& value, int index) {
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        return host.DoCheckThreshold(DataId(), signalId, value, index);
    });
}

bool QXRVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    return qxr::detail::CallHost(controller_, false, [&](QXRController& host) {
        return host.DoBatchCheckThreshold(DataId(), rules);
    });
}

void QXRVDevice::CheckThresholdWork(std::function<void()> job) {
    bool had_owner = false;
    if (std::shared_ptr<QXRController> host = qxr::detail::LockHost(controller_, &had_owner)) {
        host->CheckThresholdWork(job);
    } else if (!had_owner && job) {
        job();  // no host: the job runs here; a host that went away in between drops it
    }
}

int QXRVDevice::Reset() {
    const unsigned int id = DataId();
    qxr::detail::ConsoleLine() << "data_id:" << id << " reset called";

    const boost::posix_time::time_duration since =
        boost::posix_time::second_clock::local_time() - last_send_time_;
    // A special duration (a driver put not-a-date-time in last_send_time_) counts as no
    // traffic at all.
    const bool silent = since.is_special() || since.total_seconds() >= 120;

    for (const std::string& signal : kCommStatusIds) {
        const auto level = alarm_levels_.find(signal);
        if (level == alarm_levels_.end() || level->second == 0) continue;
        qxr::detail::ConsoleLine()
            << "data_id:" << id << (silent ? " reset from refreshstatus" : " reset from rounddone");
        CheckThresholdBool(level->second, signal, signal, kCommAlarmInfo, kCommMeaning, silent, 1);
    }

    qxr::detail::ConsoleLine() << "data_id:" << id
                               << " reset ruleValueVec size is :" << ruleValueVec.size();
    if (!ruleValueVec.empty()) {
        ClearOnExit clear{ruleValueVec};
        DoBatchCheckThreshold(ruleValueVec);
    }
    return 1;
}
