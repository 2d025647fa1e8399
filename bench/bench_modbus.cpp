// Modbus RTU: the CRC (sliced, against the byte-at-a-time two-table way) and reply handling.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qxrdevice/testkit/ModbusMasterProbe.h"
#include "qxrdevice/vorn_modbus.h"

namespace {

// The classic form: one table for each byte of the CRC register, one byte per step, the
// two bytes kept apart so the result comes out already exchanged.
struct TwoTables {
    std::array<std::uint8_t, 256> hi{};
    std::array<std::uint8_t, 256> lo{};
    TwoTables() {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned crc = b;
            for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            // hi: what the step XORs into the register's low byte; lo: its new high byte.
            hi[b] = static_cast<std::uint8_t>(crc & 0xFF);
            lo[b] = static_cast<std::uint8_t>(crc >> 8);
        }
    }
};

const TwoTables kTwoTables;

unsigned short Crc16TwoTables(const unsigned char* buffer, unsigned short length) {
    std::uint8_t crc_hi = 0xFF;  // the register's low byte, sent first
    std::uint8_t crc_lo = 0xFF;  // the register's high byte
    while (length--) {
        const unsigned i = crc_hi ^ *buffer++;
        crc_hi = static_cast<std::uint8_t>(crc_lo ^ kTwoTables.hi[i]);
        crc_lo = kTwoTables.lo[i];
    }
    return static_cast<unsigned short>((crc_hi << 8) | crc_lo);
}

std::vector<unsigned char> Data(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void BM_Crc16Sliced(benchmark::State& state) {
    std::vector<unsigned char> data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(crc16(data.data(), static_cast<unsigned short>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16Sliced)->Arg(8)->Arg(256);

void BM_Crc16TwoTables(benchmark::State& state) {
    std::vector<unsigned char> data = Data(static_cast<std::size_t>(state.range(0)));
    if (Crc16TwoTables(data.data(), static_cast<unsigned short>(data.size())) !=
        crc16(data.data(), static_cast<unsigned short>(data.size())))
        state.SkipWithError("the two CRC forms disagree");
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(
            Crc16TwoTables(data.data(), static_cast<unsigned short>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16TwoTables)->Arg(8)->Arg(256);

std::vector<unsigned char> RegistersReply(int count) {
    std::vector<unsigned char> reply = {1, 3, static_cast<unsigned char>(2 * count)};
    for (int i = 0; i < 2 * count; ++i) reply.push_back(static_cast<unsigned char>(i));
    reply.resize(reply.size() + 2);
    _vorn_modbus_rtu_backend.append_crc(reply.data(), static_cast<int>(reply.size() - 2));
    return reply;
}

// One reply per iteration: after a confirmed reply the device waits for the next one to the
// same request, so the request is sent once.
void BM_ProcessRegistersReply(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool bytewise = state.range(1) != 0;
    qxr::testkit::ModbusMasterProbe device;
    device.data_result = count;
    device.modbus_read_registers(0, count);
    std::vector<unsigned char> reply = RegistersReply(count);
    for (auto _ : state) {
        int result = 0;
        device.ClearCalls();  // keeps its capacity: no allocation in the loop
        if (bytewise) {
            for (unsigned char& byte : reply) result = device.process(&byte, 1);
        } else {
            result = device.process(reply.data(), static_cast<unsigned int>(reply.size()));
        }
        if (result != count) {
            state.SkipWithError("reply not decoded");
            break;
        }
    }
    state.SetLabel(std::to_string(reply.size()) +
                   (bytewise ? " B, byte per chunk" : " B, one chunk"));
}
BENCHMARK(BM_ProcessRegistersReply)->Args({1, 0})->Args({1, 1})->Args({125, 0})->Args({125, 1});

// Prints the run as usual, then the sliced CRC's speed-up over the two-table way.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* size : {"8", "256"}) {
            const auto sliced = times_.find(std::string("BM_Crc16Sliced/") + size);
            const auto tables = times_.find(std::string("BM_Crc16TwoTables/") + size);
            if (sliced == times_.end() || tables == times_.end() || sliced->second <= 0) continue;
            std::printf("crc16 over %s bytes: sliced %.1f ns, two tables %.1f ns, ratio %.2f\n",
                        size, sliced->second, tables->second, tables->second / sliced->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
