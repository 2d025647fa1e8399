// The uplink at fleet scale: one process hosting many unit identities, each an Uplink with a
// connection and a spool of its own, publishing readings to one local mosquitto; a
// subscriber in a child process measures what arrives. Prints messages per second, the
// end-to-end latency (median and 99th percentile, from the reading handed to the uplink to
// its arrival at the subscriber, spool included), the CPU of the broker and of the units,
// and then the spool's cost per message against publishing without it.
//   bench_uplink [--units 200] [--signals 10] [--rounds 30] [--interval 0.2]
#include <json/reader.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/local_broker.h"
#include "uplink.h"
#include "uplink_settings.h"
#include "uplink_spool.h"

namespace {

using Clock = std::chrono::steady_clock;
using qxr::test::Accepts;
using qxr::test::FreePort;
using qxr::test::SpawnMosquitto;

// Wall-clock time rather than Clock, because the stamp crosses from the publishing process to the
// subscriber inside a payload and is subtracted there; the latencies hold only while the system
// clock isn't stepped during the run.
std::int64_t WallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// User plus system CPU time a process has used so far, from /proc/<pid>/stat. It gives 0 when the
// file can't be read, so the process must not have been reaped yet.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'.
    std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skipping ") " makes fields[0] the state, field 3 of the stat line; utime and stime, fields
    // 14 and 15, are therefore at indexes 11 and 12.
    std::size_t at = close_paren + 2;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fields.size() < 13) return 0;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF covers all threads of this process but not its children, so the forked subscriber
// and the broker stay out of the units' figure.
double SelfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The subscriber: counts readings and their latencies until it has `expected` or falls
// idle, then writes "count seconds median_ms p99_ms" to result.
int Subscribe(unsigned short port, std::size_t expected, const std::string& result) {
    mosquitto_lib_init();
    struct State {
        std::vector<double> latencies_ms;
        // first is the send time carried by the first message to arrive, last the arrival time of
        // the latest one; their difference is the span used for throughput.
        std::int64_t first = 0, last = 0;
        bool subscribed = false;
    } state;
    state.latencies_ms.reserve(expected);
    mosquitto* m = mosquitto_new("fleet-centre", true, &state);
    mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
        // Subscribing waits for the broker to accept the connection. The filter matches topics of
        // exactly four levels, such as fleet/unit/1001/010101001001.
        if (rc == 0) mosquitto_subscribe(mq, nullptr, "fleet/+/+/+", 1);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* s, int, int, const int*) {
        static_cast<State*>(s)->subscribed = true;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* s, const mosquitto_message* msg) {
        auto* st = static_cast<State*>(s);
        std::string payload(static_cast<const char*>(msg->payload),
                            static_cast<std::size_t>(msg->payloadlen));
        std::size_t at = payload.find("\"meaning\":\"");
        if (at == std::string::npos) return;
        // The searched text is 11 characters long, so this points at the first digit of the send
        // time; atoll stops at the closing quote.
        std::int64_t sent = std::atoll(payload.c_str() + at + 11);
        std::int64_t now = WallNanos();
        if (!st->first) st->first = sent;
        st->last = now;
        st->latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return 1;
    while (!state.subscribed) mosquitto_loop(m, 100, 1);
    // Written only after the subscription is acknowledged: the parent waits for this file, so no
    // reading is published before there is a subscriber to count it.
    std::ofstream(result + ".ready") << "1";
    auto idle_since = Clock::now();
    std::size_t seen = 0;
    // Each arrival restarts the 20-second idle limit, so a slow run goes on while messages still
    // come, and a lost message can't keep the loop running forever.
    while (state.latencies_ms.size() < expected) {
        mosquitto_loop(m, 100, 1);
        if (state.latencies_ms.size() != seen) {
            seen = state.latencies_ms.size();
            idle_since = Clock::now();
        } else if (Clock::now() - idle_since > std::chrono::seconds(20)) {
            break;
        }
    }
    std::vector<double>& l = state.latencies_ms;
    std::sort(l.begin(), l.end());
    double median = l.empty() ? 0 : l[l.size() / 2];
    // With 60000 sorted latencies the median is the one at index 30000 and p99 the one at index
    // 59400.
    double p99 = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
    double seconds = static_cast<double>(state.last - state.first) / 1e9;
    // The temporary stream is flushed and closed at the end of this statement, which matters
    // because the child leaves through _exit.
    std::ofstream(result) << l.size() << " " << seconds << " " << median << " " << p99 << "\n";
    mosquitto_destroy(m);
    return 0;
}

// Average cost of a message's whole life in the spool: written in one transaction, removed as
// delivered in the next. A batch of 1 shows the cost of a transaction per message. It returns 0 if
// the spool can't be opened.
double SpoolMicrosPerMessage(const std::string& path, std::size_t batch, std::size_t total) {
    qxr::site::UplinkSpool spool;
    std::string error;
    if (!spool.Open(path, 1ull << 30, &error)) {
        std::fprintf(stderr, "spool: %s\n", error.c_str());
        return 0;
    }
    std::string payload(150, 'x');  // a reading's JSON is about this long
    auto start = Clock::now();
    std::vector<std::uint64_t> delivered;
    for (std::size_t done = 0; done < total; done += batch) {
        std::vector<qxr::site::SpoolMessage> added;
        for (std::size_t i = 0; i < batch; ++i) {
            qxr::site::SpoolMessage m;
            m.seq = spool.TakeSeq();
            m.topic = "fleet/unit/1001/010101001001";
            m.payload = payload;
            added.push_back(std::move(m));
        }
        // Written, then acknowledged in the next transaction, as the uplink does.
        spool.Write(added, delivered, &error);
        delivered.clear();
        for (const auto& m : added) delivered.push_back(m.seq);
    }
    // The last batch has no following write to carry its acknowledgements, so an empty one does,
    // inside the timed span.
    spool.Write({}, delivered, &error);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
           static_cast<double>(total);
}

}  // namespace

int main(int argc, char** argv) {
    int units = 200, signals = 10, rounds = 30;
    double interval = 0.2;
    // Options are read in pairs: a last option without a value is ignored, as is an unknown name
    // with its value. Text that isn't a number reads as 0, and the counts are then raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--units")
            units = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--signals")
            signals = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--interval")
            interval = std::max(0.0, std::atof(argv[i + 1]));
    }
    char pattern[] = "/tmp/qxr-bench-uplink-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    unsigned short port = FreePort();
    {
        // The enclosing block closes the stream, so the configuration is complete before the
        // broker starts and reads it.
        std::ofstream conf(dir + "/mosquitto.conf");
        // The three limits are lifted so that the broker doesn't turn units away or drop queued
        // messages at fleet scale, which would show up as lost readings.
        conf << "user root\nlistener " << port << " 127.0.0.1\nallow_anonymous true\n"
             << "max_connections -1\nmax_queued_messages 0\nmax_inflight_messages 0\n";
    }
    pid_t broker = SpawnMosquitto(dir + "/mosquitto.conf");
    // Waits up to 5 seconds, 200 tries of 25 ms, for the broker to listen.
    for (int i = 0; i < 200 && !Accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The defaults give 200 * 10 * 30 = 60000 readings.
    std::size_t expected = static_cast<std::size_t>(units) * signals * rounds;
    std::string result = dir + "/result";
    // Forked before any uplink exists, so the child inherits none of their connections or spools.
    pid_t centre = fork();
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (centre == 0) _exit(Subscribe(port, expected, result));
    while (access((result + ".ready").c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<std::unique_ptr<qxr::site::Uplink>> fleet;
    for (int u = 0; u < units; ++u) {
        qxr::site::UplinkSettings s;
        s.host = "127.0.0.1";
        s.port = port;
        s.unit = "unit-" + std::to_string(u);
        s.prefix = "fleet";
        s.refresh_seconds = 0;
        s.spool_path = dir + "/" + s.unit + ".db";
        auto uplink = std::make_unique<qxr::site::Uplink>(s, nullptr, [](const std::string&) {});
        std::string error;
        if (!uplink->Start(&error)) {
            std::fprintf(stderr, "unit %d: %s\n", u, error.c_str());
            return 1;
        }
        fleet.push_back(std::move(uplink));
    }
    auto connected = [&] {
        for (auto& u : fleet)
            if (!u->stats().connected) return false;
        return true;
    };
    // Connecting is kept out of the measurement. After about 30 seconds the run starts even if
    // some units are still not connected.
    for (int i = 0; i < 600 && !connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    double broker_cpu = ProcessCpuSeconds(broker), unit_cpu = SelfCpuSeconds();
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        auto round_start = Clock::now();
        for (auto& u : fleet) {
            std::vector<rule_value> batch(static_cast<std::size_t>(signals));
            // One stamp per unit and round, taken just before the hand-over, so a reading's
            // latency includes any wait behind the others in its batch.
            std::string now = std::to_string(WallNanos());
            for (int s = 0; s < signals; ++s) {
                batch[s].kind = 0;
                batch[s].signal_id = "0101010010" + std::to_string(10 + s);
                batch[s].meaning = now;  // the send time, read back by the subscriber
                // The value differs from the same signal's value in the round before.
                batch[s].value = static_cast<float>(r + s);
            }
            u->OnBatch(1001, batch);
        }
        // Measured from the start of the round, so publishing time counts towards the interval; a
        // round that overruns it is followed at once by the next.
        std::this_thread::sleep_until(round_start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(interval)));
    }
    int status = 0;
    // The subscriber ends once it has every reading or has been idle for 20 seconds; in the second
    // case elapsed includes that wait, which lowers the CPU percentages.
    waitpid(centre, &status, 0);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Both CPU figures are taken before the shutdown: tearing down the uplinks isn't counted, and
    // the broker's /proc entry is still there.
    broker_cpu = ProcessCpuSeconds(broker) - broker_cpu;
    unit_cpu = SelfCpuSeconds() - unit_cpu;
    fleet.clear();
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);

    // These zeros remain if the subscriber left no result, and the run then ends with status 1.
    std::size_t count = 0;
    double seconds = 0, median = 0, p99 = 0;
    std::ifstream(result) >> count >> seconds >> median >> p99;
    std::printf(
        "fleet: %d units x %d signals x %d rounds every %.3g s -> one mosquitto on "
        "127.0.0.1 (QoS 1, a spool per unit)\n",
        units, signals, rounds, interval);
    std::printf("  delivered   %zu of %zu readings\n", count, expected);
    // Uses the subscriber's own span, from first send to last arrival, not elapsed, which also
    // covers its idle wait and exit.
    std::printf("  throughput  %.0f messages/s\n", seconds > 0 ? count / seconds : 0.0);
    std::printf("  latency     median %.2f ms, p99 %.2f ms (reading handed over -> subscriber)\n",
                median, p99);
    std::printf(
        "  CPU         broker %.2f s (%.0f%% of a core), units %.2f s (%.0f%% of a core) "
        "over %.1f s\n",
        broker_cpu, 100 * broker_cpu / elapsed, unit_cpu, 100 * unit_cpu / elapsed, elapsed);

    const std::size_t total = 20000;
    double one = SpoolMicrosPerMessage(dir + "/spool-1.db", 1, 2000);
    double batched = SpoolMicrosPerMessage(dir + "/spool-64.db", 64, total);
    // Everything the publishing process spent during the run, spool work included, spread over the
    // delivered readings, to set beside the two spool figures.
    double per_unit_cpu_us = count ? unit_cpu * 1e6 / static_cast<double>(count) : 0;
    std::printf(
        "spool: %.1f us per message written alone, %.1f us in transactions of 64; "
        "the units' whole CPU per delivered message: %.1f us\n",
        one, batched, per_unit_cpu_us);
    std::system(("rm -rf '" + dir + "'").c_str());
    return count == expected ? 0 : 1;
}
