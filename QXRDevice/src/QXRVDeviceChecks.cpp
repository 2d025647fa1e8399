// Threshold evaluation and the device reset: readings and alarm states that changed are
// queued as check records; Reset adds the communication-status alarm and hands the queue to
// the host in one batch. The library never compares a reading with a limit itself.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

#include "check_index_internal.h"
#include "host_call_internal.h"
#include "log_internal.h"
#include "qxrdevice/QXRVDevice.h"

namespace {

// Copies n bytes with at most two fixed-size moves when n is small (identifiers are), which
// the compiler inlines where a call for a variable size would not be.
inline void CopyBytes(char* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// A check key built on the stack, so that a reading that did not change is dropped without
// touching the heap. Keys longer than the buffer (identifiers far beyond their usual 12
// characters) spill into a string.
class CheckKey {
public:
    CheckKey& Append(std::string_view text) {
        if (spill_.empty() && text.size() <= sizeof buffer_ - length_) {
            CopyBytes(buffer_ + length_, text.data(), text.size());
            length_ += text.size();
        } else {
            if (spill_.empty()) spill_.assign(buffer_, length_);
            spill_.append(text);
        }
        return *this;
    }
    CheckKey& Append(long long n) {
        constexpr std::size_t kDigits = 24;  // a sign and 19 digits fit
        if (spill_.empty() && sizeof buffer_ - length_ >= kDigits) {
            const auto result = std::to_chars(buffer_ + length_, buffer_ + sizeof buffer_, n);
            length_ = static_cast<std::size_t>(result.ptr - buffer_);
            return *this;
        }
        char digits[kDigits];
        const auto result = std::to_chars(digits, digits + sizeof digits, n);
        return Append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
    }
    std::string_view View() const {
        return spill_.empty() ? std::string_view(buffer_, length_) : std::string_view(spill_);
    }

private:
    char buffer_[160];
    std::size_t length_ = 0;
    std::string spill_;
};

// "_" and the decimal index: the tail of every check key.
class IndexTail {
public:
    explicit IndexTail(long long index) {
        text_[0] = '_';
        length_ = static_cast<std::size_t>(
            std::to_chars(text_ + 1, text_ + sizeof text_, index).ptr - text_);
    }
    std::string_view View() const { return std::string_view(text_, length_); }

private:
    char text_[24];  // "_", a sign and 19 digits
    std::size_t length_;
};

// True when value equals what was last queued under the key head + tail (the record is
// dropped); otherwise stores value under the key. The index answers the drop when it mirrors
// the map; everything else is decided by the map, and the index follows it.
bool SameAsLastQueued(std::map<std::string, float, std::less<>>& last,
                      qxr::detail::CheckIndex* index, std::string_view head,
                      std::string_view tail, float value) {
    if (index && !index->Mirrors(last.size()) && !index->Rebuild(last)) index = nullptr;
    const std::uint64_t hash = index ? qxr::detail::HashCheckKey(head, tail) : 0;
    if (index) {
        const float* stored = index->Find(head, tail, hash);
        if (stored && *stored == value) return true;
    }
    CheckKey key;
    key.Append(head).Append(tail);
    bool same = false;
    auto it = last.find(key.View());
    if (it == last.end()) {
        last.emplace(std::string(key.View()), value);
    } else if (it->second == value) {
        same = true;
    } else {
        it->second = value;
    }
    // A key the map had but the index lacked (or the reverse) leaves the sizes apart, and the
    // next check rebuilds.
    if (index) index->Store(key.View(), hash, value);
    return same;
}

// The communication-status alarm signals, in the order they are checked. Rows 5 and 31, 6
// and 42 repeat, and row 27 is one character short: hosts are configured with these exact
// texts, so they stay as they are.
const std::string kCommStatusIds[] = {
    "121230280010", "120200570010", "120800010010", "121100330010", "120910010010",
    "121200010010", "120800940010", "120730470010", "120820010010", "120920010010",
    "121520140010", "121530010010", "121560010010", "121540010010", "121500160010",
    "121550010010", "121510430010", "121210010010", "120230070010", "121110100010",
    "120700230010", "120500230010", "120500320010", "120610290010", "120600040010",
    "120600180010", "12044010001",  "120430380010", "120410330010", "120401330010",
    "120910010010", "120910020010", "120910030010", "120910040010", "120900010010",
    "120900020010", "120900030010", "120200960010", "220100340010", "120120120010",
    "120300610010", "121200010010", "121220060010",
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
        if (SameAsLastQueued(last_check_values_, check_index_.Get(), signalId,
                             IndexTail(index).View(), value))
            return;
    }
    ruleValueVec.push_back(rule_value{0, signalId, meaning, value, 0, {}, {}, index});
}

void QXRVDevice::CheckThresholdBool(int level, const std::string& signalId,
                                    const std::string& alarmId, const std::string& alarmInfo,
                                    const std::string& meaning, bool alarm,
                                    unsigned short index) {
    const float state = alarm ? 1.0f : 0.0f;
    if (check_changes_only_) {
        CheckKey head;
        head.Append(level).Append("_").Append(signalId).Append(alarmId);
        if (SameAsLastQueued(last_check_values_, check_index_.Get(), head.View(),
                             IndexTail(index).View(), state))
            return;
    }
    ruleValueVec.push_back(
        rule_value{1, signalId, meaning, state, level, alarmId, alarmInfo, index});
}

void QXRVDevice::CheckThresholdBoolRule(int level, const std::string& signalId,
                                        unsigned char value,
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
    if (controller_.use_count() == 0) {
        if (job) job();
        return;
    }
    // A host that went away between the two steps drops the job.
    if (std::shared_ptr<QXRController> host = controller_.lock()) host->CheckThresholdWork(job);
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
        CheckThresholdBool(level->second, signal, signal, kCommAlarmInfo, kCommMeaning, silent,
                           1);
    }

    qxr::detail::ConsoleLine() << "data_id:" << id
                               << " reset ruleValueVec size is :" << ruleValueVec.size();
    if (!ruleValueVec.empty()) {
        ClearOnExit clear{ruleValueVec};
        DoBatchCheckThreshold(ruleValueVec);
    }
    return 1;
}
