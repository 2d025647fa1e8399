/*
 * Keeps a set of permitted signal ids per device under one mutex: Declare creates the set, Note
 * extends it, and Admit looks each report up in it and counts the misses.
 */
#include "report_gate.h"

namespace qxr::site {

void ReportGate::Declare(unsigned int data_id, const Json::Value& device_config) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the set even when no thresholds follow, so that Note can still add signals for this
    // device.
    std::set<std::string>& signals = signals_[data_id];
    const Json::Value& thresholds = device_config["thresholdSetting"];
    if (!thresholds.isObject()) return;
    for (const std::string& id : thresholds.getMemberNames()) {
        if (signals.size() >= kMaxSignalsPerDevice) break;
        signals.insert(id);
    }
}

void ReportGate::Note(unsigned int data_id, const std::string& signal_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signals_.find(data_id);
    if (it == signals_.end() || it->second.size() >= kMaxSignalsPerDevice) return;
    it->second.insert(signal_id);
}

bool ReportGate::Admit(const WebReport& report, bool* log) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signals_.find(report.data_id);
    if (it != signals_.end() && it->second.count(report.signal_id)) return true;
    // Refusals 1 to 20 set *log, then 1000, 2000 and so on; an admitted report leaves *log
    // untouched.
    ++refused_;
    *log = refused_ <= kLoggedRefusals || refused_ % kLogEvery == 0;
    return false;
}

std::uint64_t ReportGate::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

}  // namespace qxr::site
