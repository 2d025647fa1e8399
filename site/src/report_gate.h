#pragma once
#include <json/value.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "web_service.h"

namespace qxr::site {

/// Which reports the web service keeps: those of the configured devices, for the signals
/// their drivers declare (the thresholdSetting entries of the device's configuration, and
/// the signals of the records its driver hands over). Anything else is refused and counted,
/// so that a process inventing identifiers cannot grow the host's memory. Thread-safe.
class ReportGate {
  public:
    static constexpr std::size_t kMaxSignalsPerDevice = 4096;
    /// Refusals logged one by one; after that, one line every kLogEvery refusals.
    static constexpr std::uint64_t kLoggedRefusals = 20;
    static constexpr std::uint64_t kLogEvery = 1000;

    /// A started device and the signals its configuration names.
    void Declare(unsigned int data_id, const Json::Value& device_config);
    /// A signal the device's driver handed over a record of.
    void Note(unsigned int data_id, const std::string& signal_id);

    /// True when the report belongs to a declared signal. A refusal counts; *log is set when
    /// this refusal should be told (the first ones, then every kLogEvery-th).
    bool Admit(const WebReport& report, bool* log);
    std::uint64_t refused() const;

  private:
    mutable std::mutex mutex_;
    std::map<unsigned int, std::set<std::string>> signals_;
    std::uint64_t refused_ = 0;
};

}  // namespace qxr::site
