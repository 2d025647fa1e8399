// ReadProperty round trips on loopback, side by side: our client against the simulated device,
// the npm package's own client against the same device, and a bare Asio UDP echo in the same
// deadline style; plus the decoding of a REAL acknowledgement. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <atomic>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "../tests/bacnet/node_peer.h"
#include "../tests/data/bacnet_frames.h"
#include "bench_run.h"
#include "qxrdevice/testkit/BacnetClientProbe.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"

namespace {

using boost::asio::ip::udp;
using qxr::testkit::BacnetDeviceSimulator;
using qxr::testkit::BacnetValue;

// Mean time per operation of each comparison, filled by the benchmarks below.
std::map<std::string, double>& MeanMicroseconds() {
    // Built on the first call and shared by the benchmarks and main. The library may call a
    // benchmark several times while it settles the iteration count; each completed call overwrites
    // its entry, so the last one stands.
    static std::map<std::string, double> means;
    return means;
}

// The client writes its diagnostic lines on every call; they are formatted but discarded here.
class NullBuffer : public std::streambuf {
  protected:
    // A result other than eof tells the stream that the character was taken. Reporting failure
    // would set badbit, and later output would then skip the formatting that is meant to stay in
    // the measured time.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietCout {
  public:
    QuietCout() : old_(std::cout.rdbuf(&null_)) {}
    ~QuietCout() { std::cout.rdbuf(old_); }

  private:
    // Members are built in this order, so null_ exists before its address goes to std::cout. The
    // destructor body puts the old buffer back before null_ is destroyed.
    NullBuffer null_;
    std::streambuf* old_;
};

struct BenchDevice : qxr::testkit::BacnetClientProbe {
    float Real() const { return property_value_.type.Real; }
    void DeliverApdu(const unsigned char* apdu, std::uint16_t length) {
        // The handler gets the client's own receive buffer, so no socket is involved and the
        // decoding benchmark's time includes this copy.
        std::memcpy(rx_buffer_, apdu, length);
        apdu_handler(rx_buffer_, length);
    }
};

BacnetDeviceSimulator& Simulator() {
    static BacnetDeviceSimulator simulator;
    // The lambda runs once, before the first return, so the property is in place before a caller
    // can learn the port.
    static const bool configured = [] {
        simulator.SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BacnetValue::Real(21.5f));
        return true;
    }();
    (void)configured;
    return simulator;
}

void Record(const std::string& name, std::chrono::steady_clock::duration total,
            benchmark::IterationCount iterations) {
    if (iterations == 0) return;
    // Converting to a floating duration keeps fractions of a microsecond: 150 ms over 1000
    // iterations is stored as 150.0.
    MeanMicroseconds()[name] =
        std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(iterations);
}

void BM_ReadPropertyRoundTrip_OurClient(benchmark::State& state) {
    // Declared before the device and so destroyed after it, which keeps the output of the device's
    // whole lifetime off the console.
    QuietCout quiet;
    BenchDevice device;
    Json::Value config;
    config["appSetting"]["ip"] = "127.0.0.1";
    config["appSetting"]["port"] = Simulator().Port();
    config["appSetting"]["device_id"] = 1;
    device.Init({}, 1, config);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                                                  0xFFFFFFFF);
        // 21.5 is exact in binary, so comparing with != is sound. After the first pass the device
        // may still hold the earlier 21.5, so a lost answer has to show in Receive's result.
        if (device.Receive() != 1 || device.Real() != 21.5f) {
            state.SkipWithError("no answer");
            return;
        }
    }
    Record("our client", std::chrono::steady_clock::now() - start, state.iterations());
}
BENCHMARK(BM_ReadPropertyRoundTrip_OurClient)->Unit(benchmark::kMicrosecond);

// The npm package's client, timed inside node; each iteration is one run of reads.
void BM_ReadPropertyRoundTrip_PeerClient(benchmark::State& state) {
    constexpr int kReads = 500;
    double sum = 0;
    int runs = 0;
    for (auto _ : state) {
        // Each iteration starts a new peer process. Only the mean that it prints is used, so its
        // start-up is not counted.
        qxr::test::NodePeer reader({"read", std::to_string(Simulator().Port()),
                                    std::to_string(qxr::test::FreeUdpPort()),
                                    std::to_string(kReads)});
        std::string line;
        if (!reader.Started() || !reader.WaitForLine("mean_us", std::chrono::seconds(60), &line)) {
            state.SkipWithError("the npm peer did not run (npm ci in tests/bacnet/peer)");
            return;
        }
        // "mean_us" has seven characters and one separator follows, so "mean_us 412.5" yields
        // 412.5. SetIterationTime wants seconds, which makes that 0.0004125.
        const double mean = std::stod(line.substr(8));
        state.SetIterationTime(mean * 1e-6);
        sum += mean;
        ++runs;
    }
    // An unweighted average is right because each run makes the same number of reads.
    if (runs) MeanMicroseconds()["peer client"] = sum / runs;
}
// The fixed count matters with manual time: at about 400 us reported per iteration, the library
// would start over a thousand node processes to collect half a second.
BENCHMARK(BM_ReadPropertyRoundTrip_PeerClient)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

// A bare UDP echo on loopback, driven like the client: send and run one handler, then a
// deadline timer and a receive, run until the datagram is in, cancel the timer.
void BM_BareUdpEchoRoundTrip(benchmark::State& state) {
    // The server side uses blocking calls on its own thread, so this context is never run. Port 0
    // lets the system choose a free port, read back below through local_endpoint.
    boost::asio::io_context server_io;
    udp::socket server(server_io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        unsigned char buffer[1506];
        udp::endpoint from;
        while (!stop) {
            boost::system::error_code error;
            const std::size_t n = server.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error || stop) break;
            server.send_to(boost::asio::buffer(buffer, n), from, 0, error);
        }
    });

    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    boost::asio::deadline_timer timer(io);
    const udp::endpoint target = server.local_endpoint();
    unsigned char rx[1506];
    const auto& frame = qxr::testdata::kReadAnalogInput1PresentValue;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool sent = false;
        socket.async_send_to(boost::asio::buffer(frame), target,
                             [&](const boost::system::error_code&, std::size_t) { sent = true; });
        while (!sent) {
            // An io_context that runs out of work is marked stopped, and run_one then returns at
            // once without running anything. restart clears that mark before each attempt.
            io.restart();
            io.run_one();
        }
        bool timed_out = false;
        std::size_t received = 0;
        udp::endpoint sender;
        timer.expires_from_now(boost::posix_time::seconds(5));
        timer.async_wait([&](boost::system::error_code e) {
            if (e != boost::asio::error::operation_aborted) timed_out = true;
        });
        socket.async_receive_from(
            boost::asio::buffer(rx), sender,
            [&](const boost::system::error_code&, std::size_t n) { received = n; });
        while (!timed_out && received == 0) {
            io.restart();
            io.run_one();
        }
        // Cancelling queues the wait handler with operation_aborted, and the run_one below
        // delivers it. It must run in this iteration: it refers to the local timed_out, and if
        // left queued it would use up a run_one of the next round.
        timer.cancel();
        io.restart();
        io.run_one();
        benchmark::DoNotOptimize(received);
    }
    Record("udp echo", std::chrono::steady_clock::now() - start, state.iterations());
    // The order matters. The flag is set first, then a datagram wakes the blocking receive_from,
    // and the thread sees the flag and leaves. The other way round it could echo the datagram and
    // block again, and join would never return.
    stop = true;
    boost::system::error_code ignored;
    udp::socket poke(server_io, udp::v4());
    poke.send_to(boost::asio::buffer(frame), target, 0, ignored);
    echo.join();
}
BENCHMARK(BM_BareUdpEchoRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DecodeRealAcknowledgement(benchmark::State& state) {
    BenchDevice device;
    const auto& apdu = qxr::testdata::kAckReal100Apdu;
    for (auto _ : state) {
        device.DeliverApdu(apdu.data(), static_cast<std::uint16_t>(apdu.size()));
        benchmark::DoNotOptimize(device.Real());
    }
    // Checked once after the loop to keep the comparison out of the measured time.
    if (device.Real() != 100.0f) state.SkipWithError("did not decode");
}
BENCHMARK(BM_DecodeRealAcknowledgement);

}  // namespace

int main(int argc, char** argv) {
    if (!qxr::bench::RunBenchmarks(argc, argv)) return 1;
    const auto& m = MeanMicroseconds();
    for (const auto& [name, us] : m)
        std::printf("mean round trip, %-11s %9.2f us\n", name.c_str(), us);
    // A benchmark that was filtered out or gave up has no entry in the map, so each ratio is
    // printed only if there is one.
    if (auto ratio = qxr::bench::Ratio(m, "peer client", "our client"))
        std::printf("peer client / our client: %.2f (goal: at least 3)\n", *ratio);
    if (auto ratio = qxr::bench::Ratio(m, "our client", "udp echo"))
        std::printf("our client / udp echo:    %.2f (goal: at most 2)\n", *ratio);
    return 0;
}
