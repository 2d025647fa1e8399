// The power-monitoring protocol's hot paths: a reply of about 200 characters checked and
// decoded from one chunk and from one byte per chunk, a command with 32 INFO bytes built, and
// beside them the same check and decode done with one sscanf("%2x") per pair. Ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_run.h"
#include "pmbus_codec_internal.h"
#include "qxrdevice/testkit/PowerProtocolProbe.h"
#include "qxrdevice/testkit/PowerRectifierSimulator.h"

namespace {

using qxr::testkit::PowerRectifierSimulator;

// Counts replies without keeping them, so that the loop measures the protocol alone.
struct BenchDriver : qxr::testkit::PowerProtocolProbe {
    BenchDriver() { keep_replies = false; }
    const std::uint8_t* Decoded() const { return frame_; }
};

// 91 INFO bytes: 18 + 2 * 91 = 200 characters.
std::vector<unsigned char> Reply200() {
    std::vector<unsigned char> info(91);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(i * 37);
    const std::string text = PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x00, info);
    return {text.begin(), text.end()};
}

std::map<std::string, double>& NanosPerOp() {
    static std::map<std::string, double> m;
    return m;
}

void Record(const std::string& name, std::chrono::steady_clock::duration d, std::int64_t ops) {
    if (ops > 0)
        NanosPerOp()[name] = std::chrono::duration<double, std::nano>(d).count() / double(ops);
}

void BM_ProcessReplyOneChunk(benchmark::State& state) {
    BenchDriver driver;
    std::vector<unsigned char> reply = Reply200();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            driver.process(reply.data(), static_cast<unsigned int>(reply.size())));
    }
    Record("process, one chunk", std::chrono::steady_clock::now() - start, state.iterations());
    if (driver.data_calls != state.iterations()) state.SkipWithError("reply not accepted");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_ProcessReplyOneChunk);

void BM_ProcessReplyBytePerChunk(benchmark::State& state) {
    BenchDriver driver;
    std::vector<unsigned char> reply = Reply200();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (unsigned char& byte : reply) benchmark::DoNotOptimize(driver.process(&byte, 1));
    }
    Record("process, byte per chunk", std::chrono::steady_clock::now() - start, state.iterations());
    if (driver.data_calls != state.iterations()) state.SkipWithError("reply not accepted");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_ProcessReplyBytePerChunk);

// No host is attached: the frame is built whole and SendData gives 0 without a call, so this
// is the cost of building the command.
void BM_WriteCommand32InfoBytes(benchmark::State& state) {
    BenchDriver driver;
    unsigned char info[32];
    for (int i = 0; i < 32; ++i) info[i] = static_cast<unsigned char>(i * 11);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(driver.write_pmbus_cmd(0x41, 0x42, info, 32));
    Record("write_pmbus_cmd, 32 INFO bytes", std::chrono::steady_clock::now() - start,
           state.iterations());
}
BENCHMARK(BM_WriteCommand32InfoBytes);

// The same check and decode of a complete frame as process() does, the pairs read the way
// the C library reads them: a NUL-terminated copy and one sscanf per pair.
int CheckAndDecodeByScan(const unsigned char* frame, int n, unsigned char* text,
                         std::uint8_t* decoded) {
    std::memcpy(text, frame, static_cast<std::size_t>(n));
    text[n] = '\0';
    const std::uint16_t checksum = qxr::detail::FrameChecksum(text + 1, text + n - 5);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04X", checksum);
    if (std::memcmp(expected, text + n - 5, 4) != 0) return 1;
    for (int i = 0; i < n - 2; i += 2) {
        const char* pair = reinterpret_cast<const char*>(text + i + 1);
        unsigned value = 0;
        if (pair[0] == ' ' && pair[1] == ' ')
            value = 0;
        else if (std::sscanf(pair, "%2x", &value) != 1)
            value = 0;
        decoded[i / 2] = static_cast<std::uint8_t>(value);
    }
    return 0;
}

void BM_CheckAndDecodeScanPerPair(benchmark::State& state) {
    const std::vector<unsigned char> reply = Reply200();
    std::vector<unsigned char> text(reply.size() + 1);
    std::uint8_t decoded[4096];
    const int n = static_cast<int>(reply.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckAndDecodeByScan(reply.data(), n, text.data(), decoded));
        benchmark::ClobberMemory();
    }
    Record("check and decode, sscanf per pair", std::chrono::steady_clock::now() - start,
           state.iterations());
    // Both ways must agree, or the comparison means nothing.
    BenchDriver driver;
    std::vector<unsigned char> copy = reply;
    driver.process(copy.data(), static_cast<unsigned int>(copy.size()));
    // From byte 6: bytes 4 and 5 are rewritten as the host-order LENID.
    for (int i = 6; i < (n - 2) / 2; ++i)
        if (decoded[i] != driver.Decoded()[i]) state.SkipWithError("decoders disagree");
}
BENCHMARK(BM_CheckAndDecodeScanPerPair);

}  // namespace

int main(int argc, char** argv) {
    if (!qxr::bench::RunBenchmarks(argc, argv)) return 1;
    const auto& m = NanosPerOp();
    for (const auto& [name, ns] : m) std::printf("%-36s %10.1f ns\n", name.c_str(), ns);
    const char* ours = "process, one chunk";
    const char* scan = "check and decode, sscanf per pair";
    if (auto ratio = qxr::bench::Ratio(m, ours, scan))
        std::printf("process one chunk / sscanf per pair: %.3f (goal: at most 0.1)\n", *ratio);
    if (m.count(ours))
        std::printf("200-character reply in one chunk: %.3f us (goal: under 1 us)\n",
                    m.at(ours) / 1000.0);
    return 0;
}
