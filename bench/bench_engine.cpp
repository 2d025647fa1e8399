// The engine's hot paths beside the plain way of doing the same, with allocation counts.
// Prints ns per operation, heap allocations per operation, and the ratio to the plain way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocation_counting.h"
#include "qxrdevice/QXRVDevice.h"

using qxr::test::g_allocations;

namespace {

// Reports allocations per iteration of the timed loop.
class AllocationCounter {
  public:
    // The count starts at construction, so declare the counter after the set-up and directly
    // before the timed loop.
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations) {}
    ~AllocationCounter() {
        // The library divides by the iterations when it reports: 500 allocations over 1000
        // iterations show as 0.5. The right side is evaluated first, so the allocation for this
        // map entry is not counted. Being declared last in its function, the counter is destroyed
        // before the other locals.
        state_.counters["allocs/op"] = benchmark::Counter(
            static_cast<double>(g_allocations - start_), benchmark::Counter::kAvgIterations);
    }

  private:
    benchmark::State& state_;
    long long start_;
};

// A host that only counts the batches it receives.
class CountingHost : public QXRController {
  public:
    long long batches = 0;
    long long records = 0;
    int DoCheckThreshold(unsigned int, const std::string&, float, int) override { return 0; }
    // Accepts whatever it gets. ResetFlush compares the records total with what it queued.
    bool DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) override {
        ++batches;
        records += static_cast<long long>(rules.size());
        return true;
    }
    void SaveDeviceHistory(unsigned int, const std::string&, const unsigned char*,
                           unsigned int) override {}
    void SetDeviceThreshold(unsigned int, const std::string&, const std::string&, int,
                            const std::string&, const std::string&, float) override {}
    void SetAlarmBDelay(unsigned int, const std::string&, float) override {}
    void SetAlarmEDelay(unsigned int, const std::string&, float) override {}
    int OpenPort(unsigned int, int, int, int) override { return 0; }
    int ClosePort(unsigned int) override { return 0; }
    int SendDelayData(unsigned int, int) override { return 0; }
    int SendData(unsigned int, const unsigned char*, unsigned int, EnumParity) override {
        return 0;
    }
    int SendDoData(int, char) override { return 0; }
    int ReadDi(int) override { return 0; }
    float ReadAi(int) override { return 0; }
    float Get_SP_Value(unsigned int, const std::string&) override { return 0; }
    int SendSP(unsigned int, int, const unsigned char*, unsigned int, bool) override { return 0; }
    int SaveCache(const std::string&, const char*, unsigned int, unsigned int) override {
        return 0;
    }
    int SaveCache(const std::string&, const std::string&, unsigned int) override { return 0; }
    int GetCacheValue(const std::string&, std::string&) override { return 0; }
    int GetCacheInt(const std::string&, int&) override { return 0; }
    // The work handed over is dropped without being run.
    void CheckThresholdWork(std::function<void()>) override {}
    int StartSocket(unsigned int, std::string, unsigned short) override { return -1; }
    int CloseSocket(unsigned int, int) override { return 0; }
    int SendSocketData(unsigned int, int, const unsigned char*, unsigned int) override { return 0; }
    int SendSocketData(unsigned int, int, const std::vector<boost::asio::const_buffer>&) override {
        return 0;
    }
};

// The using lines make these members public, so that benchmarks can prepare and inspect the
// device's state without going through its interface.
class BenchDevice : public QXRVDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    using QXRVDevice::alarm_levels_;
    using QXRVDevice::ao_report_settings_;
    using QXRVDevice::last_send_time_;
    using QXRVDevice::ruleValueVec;
};

// Also the number of records per round in ResetFlush, whose final check multiplies by it.
constexpr int kSignals = 500;

// Twelve-digit identifiers as a device of 500 signals has them.
std::vector<std::string> SignalIds() {
    std::vector<std::string> ids;
    for (int i = 0; i < kSignals; ++i) {
        char id[16];
        // The tens and units go into separate fields, so each index gives a different identifier:
        // 123 becomes 1201 012 03 010 without the spaces.
        std::snprintf(id, sizeof id, "1201%03d%02d010", i / 10, i % 10);
        ids.emplace_back(id);
    }
    return ids;
}

// index 1 gives 14-character keys (within the short-string buffer), index 1000 gives 17.
void DropPath(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = SignalIds();
    BenchDevice device;
    // Gives each signal its first reading, so that in the timed loop the same value comes again
    // and counts as unchanged.
    for (const std::string& id : ids) device.CheckThreshold(id, "m", 1.0f, index);
    // Throws away what the first readings queued. The check after the loop then speaks for the
    // loop alone.
    device.ruleValueVec.clear();
    std::size_t i = 0;
    const float value = 1.0f;
    AllocationCounter count(state);
    for (auto _ : state) {
        device.CheckThreshold(ids[i], "m", value, index);
        // Wrapping by comparison avoids a division in the timed loop.
        if (++i == ids.size()) i = 0;
    }
    // A queued reading would mean that another path than the unchanged one was timed, so the
    // result is marked as an error.
    if (!device.ruleValueVec.empty()) state.SkipWithError("a reading was queued");
}
// The library appends each argument to the name, giving CheckThreshold/unchanged/1 and
// CheckThreshold/unchanged/1000, the keys used in main.
BENCHMARK(DropPath)->Name("CheckThreshold/unchanged")->Arg(1)->Arg(1000);

// The plain way: a map keyed by a string freshly concatenated for every reading.
void PlainDropPath(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = SignalIds();
    std::map<std::string, float> last;
    for (const std::string& id : ids) last[id + "_" + std::to_string(index)] = 1.0f;
    std::size_t i = 0, queued = 0;
    const float value = 1.0f;
    AllocationCounter count(state);
    for (auto _ : state) {
        // Building this key for each reading is the cost under comparison. With index 1000 it has
        // 12 + 1 + 4 = 17 characters, too long for the 15 that libstdc++ keeps inside the string,
        // so it needs the heap.
        const std::string key = ids[i] + "_" + std::to_string(index);
        auto it = last.find(key);
        // Never true here, as each key was stored with the same value before the loop; the test
        // stands for the decision the device has to make.
        if (it == last.end() || it->second != value) ++queued;
        if (++i == ids.size()) i = 0;
    }
    // Using the result keeps the compiler from dropping the lookups as dead code.
    benchmark::DoNotOptimize(queued);
}
BENCHMARK(PlainDropPath)->Name("plain/unchanged")->Arg(1)->Arg(1000);

// The floor under both: the lookup alone, with keys built once before the loop.
void MapFindFloor(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    std::vector<std::string> keys;
    for (const std::string& id : SignalIds()) keys.push_back(id + "_" + std::to_string(index));
    // std::less<> lets find compare a string_view with the stored keys directly. With the default
    // comparison a std::string would have to be built for each lookup.
    std::map<std::string, float, std::less<>> last;
    for (const std::string& key : keys) last[key] = 1.0f;
    std::size_t i = 0, queued = 0;
    for (auto _ : state) {
        auto it = last.find(std::string_view(keys[i]));
        if (it == last.end() || it->second != 1.0f) ++queued;
        if (++i == keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(queued);
}
BENCHMARK(MapFindFloor)->Name("floor/map_find_prebuilt_key")->Arg(1);

// Times readings that differ from the last one stored, the opposite case to DropPath. The first
// pass sends 2.0 for the 500 signals, the second 3.0, and so on.
void ChangedReading(benchmark::State& state) {
    const std::vector<std::string> ids = SignalIds();
    BenchDevice device;
    for (const std::string& id : ids) device.CheckThreshold(id, "m", 1.0f, 1);
    std::size_t i = 0;
    float value = 2.0f;
    AllocationCounter count(state);
    for (auto _ : state) {
        device.CheckThreshold(ids[i], "m", value, 1);
        if (++i == ids.size()) {
            i = 0;
            // Raised once per pass, so each signal sees a new value on its next turn. Steps of 1.0
            // stay exact in a float up to 16777216, which is over 8 billion readings away.
            value += 1.0f;
            device.ruleValueVec.clear();  // what Reset does once per round
        }
    }
}
BENCHMARK(ChangedReading)->Name("CheckThreshold/changed");

// The counterpart of DropPath for on/off states: each state is sent once as true before the loop
// and then repeated unchanged.
void BoolDropPath(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = SignalIds();
    BenchDevice device;
    for (const std::string& id : ids)
        device.CheckThresholdBool(2, id, id, "info", "m", true, static_cast<unsigned short>(index));
    // As in DropPath, the list is emptied so that a non-empty one after the loop can come only
    // from the timed calls.
    device.ruleValueVec.clear();
    std::size_t i = 0;
    AllocationCounter count(state);
    for (auto _ : state) {
        device.CheckThresholdBool(2, ids[i], ids[i], "info", "m", true,
                                  static_cast<unsigned short>(index));
        if (++i == ids.size()) i = 0;
    }
    if (!device.ruleValueVec.empty()) state.SkipWithError("a state was queued");
}
BENCHMARK(BoolDropPath)->Name("CheckThresholdBool/unchanged")->Arg(1);

// Repeats BoolDropPath with a concatenated key. The identifier appears twice in it because the
// device call above is also given it twice.
void PlainBoolDropPath(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = SignalIds();
    std::map<std::string, float> last;
    for (const std::string& id : ids)
        last[std::to_string(2) + "_" + id + id + "_" + std::to_string(index)] = 1.0f;
    std::size_t i = 0, queued = 0;
    AllocationCounter count(state);
    for (auto _ : state) {
        // The key has 2 + 24 + 2 = 28 characters, as in 2_120100000010120100000010_1, so even with
        // index 1 it does not fit a short-string buffer.
        const std::string key =
            std::to_string(2) + "_" + ids[i] + ids[i] + "_" + std::to_string(index);
        auto it = last.find(key);
        if (it == last.end() || it->second != 1.0f) ++queued;
        if (++i == ids.size()) i = 0;
    }
    benchmark::DoNotOptimize(queued);
}
BENCHMARK(PlainBoolDropPath)->Name("plain/bool_unchanged")->Arg(1);

// Reset's console lines go to /dev/null while it is measured.
class QuietStdout {
  public:
    // The duplicate keeps the real output reachable while descriptor 1 points elsewhere. Working
    // on the descriptor silences printf as well as std::cout.
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        // Text still buffered from before belongs to the real output, so it is flushed before the
        // switch.
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // Descriptor 1 now refers to the null device by itself, so the extra one can go.
        close(null);
    }
    ~QuietStdout() {
        // The reverse case: lines buffered during the measurement must go to the null device
        // before the real output is back, or they would appear in the results.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Times Reset with 500 queued records on a device that has a host attached, then checks with the
// host that the records arrived.
void ResetFlush(benchmark::State& state) {
    auto host = std::make_shared<CountingHost>();
    BenchDevice device;
    device.Init(host, 7, Json::Value());
    // None of these five equals a generated identifier, which all begin with 1201, so no queued
    // record has an entry in this table.
    for (const char* id :
         {"121230280010", "120910010010", "121200010010", "12044010001", "121220060010"})
        device.alarm_levels_[id] = 1;
    device.last_send_time_ = boost::posix_time::second_clock::local_time();
    const std::vector<std::string> ids = SignalIds();
    rule_value record;
    record.meaning = "m";
    // Lives until the function returns. The library prints its result after that, so the table
    // still reaches the console.
    QuietStdout quiet;
    for (auto _ : state) {
        // Refilling the list is set-up for the next Reset, so the clock is stopped while 500
        // records are copied in.
        state.PauseTiming();
        for (const std::string& id : ids) {
            record.signal_id = id;
            device.ruleValueVec.push_back(record);
        }
        state.ResumeTiming();
        device.Reset();
    }
    // 1000 iterations must have delivered at least 500000 records. Without this check a Reset that
    // sent nothing would look very fast.
    if (host->records < static_cast<long long>(state.iterations()) * kSignals)
        state.SkipWithError("records did not reach the host");
}
BENCHMARK(ResetFlush)->Name("Reset/500_records_5_listed");

// Times the case in which a reading gives no cause for a report, with the same rule for each of
// the 500 signals.
void AOReportQuiet(benchmark::State& state) {
    BenchDevice device;
    QXRVDevice::BAOSetting rule{true, 0.5f, true, 10.0f, true, 5.0f, 0, 10.0f};
    // Stamped with the current time in seconds, so the signals start out as just reported.
    rule.last_report_time = static_cast<std::uint32_t>(std::time(nullptr));
    const std::vector<std::string> ids = SignalIds();
    for (const std::string& id : ids) device.ao_report_settings_[id] = rule;
    std::size_t i = 0;
    int reports = 0;
    AllocationCounter count(state);
    for (auto _ : state) {
        // The results are summed, which costs little in the loop and lets one test at the end show
        // whether a call reported something.
        reports += device.CheckAOReport(ids[i], 10.2f);
        if (++i == ids.size()) i = 0;
    }
    if (reports) state.SkipWithError("a report was started");
}
BENCHMARK(AOReportQuiet)->Name("CheckAOReport/no_report");

// Keeps every run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // No benchmark in this program sets a unit, so the library's default of nanoseconds applies to
    // these times.
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keyed by the full name including the argument; a later run with the same name replaces
        // the earlier one.
        for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each pair sets a device path against its plain counterpart with the same argument. The texts
    // must match the registered names plus the argument, or the pair is passed over silently.
    const std::pair<const char*, const char*> pairs[] = {
        {"CheckThreshold/unchanged/1", "plain/unchanged/1"},
        {"CheckThreshold/unchanged/1000", "plain/unchanged/1000"},
        {"CheckThresholdBool/unchanged/1", "plain/bool_unchanged/1"},
    };
    for (const auto& [ours, plain] : pairs) {
        const auto a = reporter.ns.find(ours), b = reporter.ns.find(plain);
        // Skips a pair when a filter left out either side, and keeps a zero time from becoming the
        // divisor.
        if (a == reporter.ns.end() || b == reporter.ns.end() || b->second <= 0) continue;
        // Below 1.00 the device's path is the faster one: 60 ns against 120 ns prints 0.50.
        std::printf("ratio %-32s / %-24s = %.2f (%.1f ns / %.1f ns)\n", ours, plain,
                    a->second / b->second, a->second, b->second);
    }
    benchmark::Shutdown();
    return 0;
}
