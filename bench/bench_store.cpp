// What keeping history in the SQLite store costs next to the old history file: records per
// second through each writer, and alarm transitions per second (each one a synced commit).
// Run on a real disk; the figures depend on it more than on the code.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench_run.h"
#include "history_file.h"
#include "site_store.h"

namespace {

using qxr::site::HistoryFile;
using qxr::site::HistoryRecord;
using qxr::site::SiteStore;
using qxr::site::StoreSettings;

// Records per second of each writer, filled by the benchmarks below.
std::map<std::string, double>& RecordsPerSecond() {
    static std::map<std::string, double> rates;
    return rates;
}

std::string ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxr-bench-store-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
}

HistoryRecord Sample(std::uint64_t i) {
    HistoryRecord r;
    r.unix_time = 1797984000 + i;
    r.data_id = 1001;
    r.device_type = "YDT1363Rectifier";
    r.payload.assign(64, static_cast<unsigned char>(i));  // a rectifier's analog block
    return r;
}

void Rate(benchmark::State& state, const std::string& name,
          std::chrono::steady_clock::duration total) {
    double seconds = std::chrono::duration<double>(total).count();
    if (seconds <= 0) return;
    double rate = static_cast<double>(state.iterations()) / seconds;
    RecordsPerSecond()[name] = rate;
    state.counters["records/s"] = rate;
}

void BM_HistoryFileAppend(benchmark::State& state) {
    std::string dir = ScratchDir();
    std::string path = dir + "/history.bin";
    std::uint64_t i = 0;
    auto start = std::chrono::steady_clock::now();
    {
        HistoryFile file(path);
        std::string error;
        for (auto _ : state)
            if (!file.Append(Sample(i++), &error)) state.SkipWithError(error.c_str());
    }
    Rate(state, "history file", std::chrono::steady_clock::now() - start);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// Queued writes, committed in batches; the time includes the commit of the last batch.
void BM_StoreAddHistory(benchmark::State& state) {
    std::string dir = ScratchDir();
    StoreSettings settings;
    settings.path = dir + "/site.db";
    std::string error;
    std::uint64_t i = 0;
    auto start = std::chrono::steady_clock::now();
    {
        auto store = SiteStore::Open(settings, &error);
        if (!store) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (auto _ : state) store->AddHistory(Sample(i++));
        if (!store->Flush()) state.SkipWithError(store->last_error().c_str());
    }
    Rate(state, "store", std::chrono::steady_clock::now() - start);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((settings.path + suffix).c_str());
    rmdir(dir.c_str());
}

// One alarm transition at a time, each waited for until it is synced.
void BM_StoreJournal(benchmark::State& state) {
    std::string dir = ScratchDir();
    StoreSettings settings;
    settings.path = dir + "/site.db";
    std::string error;
    auto store = SiteStore::Open(settings, &error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    qxr::site::AlarmEvent event;
    event.data_id = 1001;
    event.signal_id = "010101001001";
    event.alarm_id = "010201003001";
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        event.raised = !event.raised;
        if (!store->Journal(event, SiteStore::NowMs(), &error)) state.SkipWithError(error.c_str());
    }
    Rate(state, "alarm journal", std::chrono::steady_clock::now() - start);
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((settings.path + suffix).c_str());
    rmdir(dir.c_str());
}

BENCHMARK(BM_HistoryFileAppend)->Iterations(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAddHistory)->Iterations(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreJournal)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qxr::bench::RunBenchmarks(argc, argv)) return 1;
    const auto& r = RecordsPerSecond();
    for (const auto& [name, rate] : r) std::printf("%-14s %12.0f records/s\n", name.c_str(), rate);
    if (auto ratio = qxr::bench::Ratio(r, "store", "history file"))
        std::printf(
            "store / history file: %.2f (history records per second; a site saves a "
            "few a minute)\n",
            *ratio);
    return 0;
}
