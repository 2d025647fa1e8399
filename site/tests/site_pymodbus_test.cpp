// Two meters on one line against an independent Modbus RTU slave (Debian's python3-pymodbus)
// answering two unit ids. The host and the peer each open a pseudo-terminal of their own; the
// test relays between them and watches the requests go by.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "common/peer_check.h"
#include "common/pymodbus_slave.h"
#include "site.h"
#include "test_util.h"

namespace qxr::site {
namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    bool Open() { return qxr::test::OpenPeerPty(&master, &slave, &path); }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

/// Copies bytes both ways between the host's line and the peer's. A read-registers request
/// (8 bytes) is outstanding until its answer's bytes have come back; a request that arrives
/// while one is outstanding and young (under the reply timeout) overlaps it.
class Relay {
  public:
    Relay(int host, int peer, std::chrono::milliseconds reply_timeout)
        : host_(host), peer_(peer), reply_timeout_(reply_timeout), thread_([this] { Run(); }) {}
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    int overlaps() const { return overlaps_; }
    std::map<int, int> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void Run() {
        std::size_t request_bytes = 0;
        std::size_t awaited = 0;  // answer bytes still to come for the last request
        Clock::time_point asked{};
        while (!stop_) {
            pollfd p[2] = {{host_, POLLIN, 0}, {peer_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            unsigned char chunk[512];
            if (p[0].revents & POLLIN) {
                ssize_t n = read(host_, chunk, sizeof chunk);
                if (n > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        if (request_bytes++ % 8 != 0) continue;
                        // The first byte of a request: its slave address.
                        if (awaited > 0 && Clock::now() - asked < reply_timeout_) ++overlaps_;
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++requests_[chunk[i]];
                        awaited = 5 + 2 * 6;  // address, function, count, 6 registers, CRC
                        asked = Clock::now();
                    }
                    ssize_t ignored = write(peer_, chunk, static_cast<std::size_t>(n));
                    (void)ignored;
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(peer_, chunk, sizeof chunk);
                if (n > 0) {
                    awaited -= std::min(awaited, static_cast<std::size_t>(n));
                    ssize_t ignored = write(host_, chunk, static_cast<std::size_t>(n));
                    (void)ignored;
                }
            }
        }
    }

    int host_, peer_;
    std::chrono::milliseconds reply_timeout_;
    std::mutex mutex_;
    std::map<int, int> requests_;
    std::atomic<int> overlaps_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Readings : public SiteObserver {
  public:
    void OnBatch(unsigned int id, const std::vector<rule_value>& rules) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const rule_value& r : rules)
            if (r.kind == 0 && r.signal_id == "020101001001") voltages[id].push_back(r.value);
    }
    void OnRound(int, const std::vector<RoundOutcome>& outcomes) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const RoundOutcome& o : outcomes) done[o.data_id] += o.result == "done";
    }
    std::mutex mutex;
    std::map<unsigned int, std::vector<float>> voltages;
    std::map<unsigned int, int> done;
};

TEST(SitePymodbusTest, TwoUnitIdsOfOneSlaveOnOneLineEachGetTheirOwnReadings) {
    const std::string missing = qxr::test::MissingPeerParts("modbus");
    if (!missing.empty()) FAIL() << missing;
    Pty host_line, peer_line;
    ASSERT_TRUE(host_line.Open() && peer_line.Open());
    qxr::test::PymodbusSlave peer;
    ASSERT_TRUE(peer.Start(peer_line.path, "1,2"));
    auto deadline = Clock::now() + std::chrono::seconds(20);
    auto configured = [&] { return qxr::test::PeerConfigured(peer_line.slave); };
    while (!configured() && Clock::now() < deadline) {
        ASSERT_FALSE(peer.Exited()) << "the pymodbus slave ended before opening its end";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(configured()) << "the pymodbus slave did not open its end in 20 s";
    Relay relay(host_line.master, peer_line.master, std::chrono::milliseconds(500));

    test::TempDir dir;
    std::string text = R"({"interval": 0.2, "reply_timeout": 0.5, "history_file": ")" +
                       dir.File("h.bin") + R"(", "devices": [)";
    for (int unit : {1, 2})
        text +=
            std::string(unit == 1 ? "" : ", ") + R"({"name": "meter-)" + std::to_string(unit) +
            R"(", "plugin": "libqxr_example_modbus_meter.so", "type": "ModbusMeter", "data_id": )" +
            std::to_string(2000 + unit) + R"(, "port": ")" + host_line.path +
            R"(", "config": {"appSetting": {"addr": )" + std::to_string(unit) +
            R"(, "baud_rate": 115200}}})";
    text += "]}";
    SiteConfig config;
    std::string error;
    ASSERT_TRUE(ParseSiteFile(text, {dir.path(), QXR_DRIVER_DIR}, &config, &error)) << error;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Readings readings;
    {
        Console console(out);
        Site site(console, config);
        site.AddObserver(&readings);
        ASSERT_TRUE(site.Start());
        site.Run(10, {});
        site.Stop();
    }
    EXPECT_EQ(relay.overlaps(), 0);
    std::map<int, int> requests = relay.requests();
    EXPECT_GE(requests[1], 9);
    EXPECT_GE(requests[2], 9);
    {
        std::lock_guard<std::mutex> lock(readings.mutex);
        // Holding register 0 of unit u holds 0x1000 * u: 409.6 V and 819.2 V, each told once
        // (a reply of the other unit taken for its own would add a value).
        ASSERT_EQ(readings.voltages[2001].size(), 1u);
        EXPECT_NEAR(readings.voltages[2001][0], 409.6f, 1e-3);
        ASSERT_EQ(readings.voltages[2002].size(), 1u);
        EXPECT_NEAR(readings.voltages[2002][0], 819.2f, 1e-3);
        EXPECT_GE(readings.done[2001], 9);
        EXPECT_GE(readings.done[2002], 9);
    }
    if (HasFailure()) {
        std::rewind(out);
        char line[1024];
        while (std::fgets(line, sizeof line, out)) std::fputs(line, stderr);
    }
    std::fclose(out);
}

}  // namespace
}  // namespace qxr::site
