// The web console's API cost on a large site: 500 devices of 30 signals each. Prints the
// server time of the site page's answer (the goal is under 5 ms), a device's signals, the
// same site answer written the plain way (a Json::Value tree and its writer) with the ratio,
// and whole requests over loopback through the server (the page, its script, the site).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "site_file.h"
#include "web_console_api.h"
#include "web_console_auth.h"
#include "web_console_server.h"
#include "web_console_state.h"

namespace {

using namespace qxr::site;

// Device ids run from 10000 to 10499. The signals benchmark asks for 10250, so this count must
// stay above 250.
constexpr int kDevices = 500;
constexpr int kSignals = 30;

struct LargeSite {
    LargeSite() {
        for (int d = 0; d < kDevices; ++d) {
            DeviceSpec spec;
            spec.data_id = 10000 + static_cast<unsigned>(d);
            spec.name = "device-" + std::to_string(d);
            spec.type = "ModbusMeter";
            spec.plugin = "libqxr_example_modbus_meter.so";
            // Eight ports are shared by the devices in turn: device 10 is on /dev/ttyS2.
            spec.port = "/dev/ttyS" + std::to_string(d % 8);
            for (int s = 0; s < kSignals; ++s) {
                // Keyed by the same SignalId as the batch below, so each reading has its limits in
                // the device's configuration.
                Json::Value& t = spec.config["thresholdSetting"][SignalId(s)];
                t["HLimit"] = 250;
                t["LLimit"] = 200;
                t["BDelay"] = 5;
            }
            // The device is announced before its readings because OnBatch names it by data_id
            // alone.
            state.OnDeviceStarted(spec);
            std::vector<rule_value> batch(kSignals);
            for (int s = 0; s < kSignals; ++s) {
                batch[static_cast<std::size_t>(s)].signal_id = SignalId(s);
                batch[static_cast<std::size_t>(s)].meaning = "reading " + std::to_string(s);
                // Values run from 230.0 to 237.25 for signal 29, inside the limits of 200 and 250
                // set above.
                batch[static_cast<std::size_t>(s)].value = 230.0f + static_cast<float>(s) * 0.25f;
            }
            state.OnBatch(spec.data_id, batch);
        }
        // Built last, once the state is filled. The same state object is passed for two of the
        // parameters.
        api = std::make_unique<ConsoleApi>(state, auth, state, nullptr,
                                           ConsoleApi::Options{"bench", false, {}});
    }
    static std::string SignalId(int s) {
        // Twelve characters and the terminator fit in 16 bytes. Signal 7 becomes 020107001001; two
        // digits keep the length fixed for indexes up to 99.
        char id[16];
        std::snprintf(id, sizeof id, "0201%02d001001", s);
        return id;
    }
    // Calls the handler directly, without a socket, so the benchmarks using it see the server's
    // own work and not the network's.
    ConsoleResponse Get(const std::string& target) {
        ConsoleRequest r;
        r.method = "GET";
        r.target = target;
        r.host = "127.0.0.1";
        return api->Handle(r);
    }
    ConsoleState state;
    ConsoleAuth auth{""};
    // Declared after the state and auth it is built from, so it is destroyed before them.
    std::unique_ptr<ConsoleApi> api;
};

LargeSite& Site() {
    // Filled on first use. The benchmarks fetch it before their timed loops, so building 500
    // devices is not counted, and they share the one site.
    static LargeSite site;
    return site;
}

void SiteAnswer(benchmark::State& state) {
    LargeSite& site = Site();
    std::size_t bytes = 0;
    for (auto _ : state) {
        ConsoleResponse r = site.Get("/api/site");
        bytes = r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SiteAnswer)->Name("api/site")->Unit(benchmark::kMicrosecond);

void DeviceSignals(benchmark::State& state) {
    LargeSite& site = Site();
    // This is the device with index 250, in the middle of the site.
    for (auto _ : state) benchmark::DoNotOptimize(site.Get("/api/devices/10250/signals"));
}
BENCHMARK(DeviceSignals)->Name("api/device_signals")->Unit(benchmark::kMicrosecond);

// The same site answer as a document tree and the library's writer.
void PlainSiteAnswer(benchmark::State& state) {
    LargeSite& site = Site();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    for (auto _ : state) {
        // The tree is built anew in each iteration, since building it is part of the cost being
        // compared.
        Json::Value root(Json::objectValue);
        // The tree is filled inside the Read callback, while the text is written after Read has
        // returned.
        site.state.Read([&](const ConsoleData& data) {
            root["unit"] = "bench";
            Json::Value& devices = root["devices"] = Json::Value(Json::arrayValue);
            for (const ConsoleDevice& d : data.devices) {
                Json::Value device(Json::objectValue);
                device["data_id"] = d.data_id;
                device["name"] = d.name;
                device["type"] = d.type;
                device["plugin"] = d.plugin;
                device["where"] = d.where;
                device["comm"]["state"] = "ok";
                device["comm"]["last_traffic"] = static_cast<Json::Int64>(d.last_traffic_ms);
                device["last_round"]["number"] = d.last_round;
                device["last_round"]["seconds"] = d.last_seconds;
                device["signal_count"] = static_cast<Json::UInt64>(d.signals.size());
                Json::Value& values = device["values"] = Json::Value(Json::arrayValue);
                int shown = 0;
                for (const auto& entry : d.signals) {
                    // The counter is compared before it is raised, so the fifth entry ends the
                    // loop and at most four values go out. With 500 devices that makes 2000
                    // values, while signal_count still says 30 for each.
                    if (shown++ == 4) break;
                    Json::Value v(Json::objectValue);
                    v["signal_id"] = entry.second.signal_id;
                    v["meaning"] = entry.second.meaning;
                    v["value"] = entry.second.value;
                    v["time"] = static_cast<Json::Int64>(entry.second.time_ms);
                    values.append(v);
                }
                // Appending a named value copies its whole subtree, as does the append of v above.
                // These copies belong to the price of the plain way.
                devices.append(device);
            }
        });
        benchmark::DoNotOptimize(Json::writeString(writer, root));
    }
}
BENCHMARK(PlainSiteAnswer)->Name("plain/site_json_value")->Unit(benchmark::kMicrosecond);

// Whole requests over loopback through the console's server, one connection kept alive.
class Loopback {
  public:
    // Calling Site() here completes the site's static before this object is complete, so at exit
    // the server is destroyed before the state it serves.
    Loopback() : server_(*Site().api, Site().state, {}) {
        std::string error;
        // A failed start is only printed here; the benchmarks then report it through Get returning
        // 0.
        if (!server_.Start(&error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
    }
    ~Loopback() {
        if (fd_ >= 0) close(fd_);
        server_.Stop();
    }
    // Sends one GET and reads its whole answer; its size, 0 on a failure.
    std::size_t Get(const std::string& path) {
        // Connects on the first call and keeps the socket for later ones, so the connection set-up
        // falls into a single request.
        if (fd_ < 0) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(server_.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
        }
        // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is
        // needed.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
        // SIGPIPE would end the process.
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) <= 0) return 0;
        std::string got;
        char buffer[65536];
        // npos is larger than any size reached, so the loop goes on reading until the header has
        // given the real total.
        std::size_t want = std::string::npos;
        while (got.size() < want) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            got.append(buffer, static_cast<std::size_t>(n));
            std::size_t head = got.find("\r\n\r\n");
            if (want == std::string::npos && head != std::string::npos) {
                std::size_t at = got.find("Content-Length: ");
                // The header must be spelled exactly like this, and a match beyond the blank line
                // belongs to the body and does not count.
                if (at == std::string::npos || at > head) return 0;
                // 16 is the length of "Content-Length: ", and stoul stops at the line end. With
                // the blank line at offset 120 and a length of 5000, the answer is complete at 120
                // + 4 + 5000 = 5124 bytes.
                want = head + 4 + std::stoul(got.substr(at + 16));
            }
        }
        return got.size();
    }

  private:
    ConsoleServer server_;
    int fd_ = -1;
};

void LoopbackRequest(benchmark::State& state, const char* path) {
    // One server and one connection serve the three benchmarks below. The static is built before
    // the loop, so starting the server is not timed.
    static Loopback loopback;
    for (auto _ : state)
        if (loopback.Get(path) == 0) state.SkipWithError("request failed");
}
// The names given here and below are the keys that main looks up. A name changed in one place only
// makes the matching result line vanish without an error.
BENCHMARK_CAPTURE(LoopbackRequest, site, "/api/site")
    ->Name("loopback/api_site")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoopbackRequest, page, "/")->Name("loopback/page")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoopbackRequest, script, "/app.js")
    ->Name("loopback/app_js")
    ->Unit(benchmark::kMicrosecond);

// Keeps the time of each run by benchmark name for main's summary, then lets the base class print
// its usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> us;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The adjusted time is in the unit each benchmark was registered with. Microseconds are
        // set throughout this program, and main's conversions to milliseconds rely on it.
        for (const Run& run : runs) us[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // --serve SECONDS: only serve the large site on 127.0.0.1 for that long (its address on
    // the first line), for a browser to time the page (bench/console_page_time.py).
    if (argc == 3 && std::string(argv[1]) == "--serve") {
        ConsoleServer server(*Site().api, Site().state, {});
        std::string error;
        if (!server.Start(&error)) {
            std::fprintf(stderr, "bench_console: %s\n", error.c_str());
            return 1;
        }
        std::printf("serving http://127.0.0.1:%u/\n", server.port());
        // Output to a pipe is held back in a buffer, so without the flush a waiting script would
        // get the address only after the sleep.
        std::fflush(stdout);
        // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all serve for one
        // second.
        sleep(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
        server.Stop();
        return 0;
    }
    // Initialize takes the library's own flags out of argv, so the check after it sees only what
    // is left over.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a filter has no entry. The -1 stands for that, and the tests for
    // more than 0 below skip the line that needs it.
    auto at = [&](const char* name) {
        auto it = reporter.us.find(name);
        return it == reporter.us.end() ? -1.0 : it->second;
    };
    // Below 1 means the console's own writer is faster: 900 us against 3000 us prints 0.30.
    const double ours = at("api/site"), plain = at("plain/site_json_value");
    if (ours > 0 && plain > 0)
        std::printf("ratio api/site / plain/site_json_value = %.2f (%.0f us / %.0f us)\n",
                    ours / plain, ours, plain);
    if (ours > 0)
        std::printf(
            "goal: the site answer of %d devices x %d signals in under 5 ms of server "
            "time: %.2f ms\n",
            kDevices, kSignals, ours / 1000.0);
    const double page = at("loopback/page"), script = at("loopback/app_js"),
                 site = at("loopback/api_site");
    // All three must be there, or a -1 would slip into the sum. Times of 100, 200 and 1700 us
    // print as 2.00 ms.
    if (page > 0 && script > 0 && site > 0)
        std::printf(
            "page, script and site answer over loopback: %.2f ms in all (goal: usable "
            "within 300 ms)\n",
            (page + script + site) / 1000.0);
    benchmark::Shutdown();
    return 0;
}
