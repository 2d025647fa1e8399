// Devices sharing one serial line: two Modbus meters (the test kit's slave simulator at two
// addresses) and a YD/T rectifier (its simulator) behind one pseudo-terminal, run by a whole
// Site with the example plug-ins. The line's far end records every request and answer with
// its time, so the tests can tell overlapping exchanges, the pace of each slave and where
// the bytes of a late answer went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qxrdevice/testkit/ModbusSlaveSimulator.h"
#include "qxrdevice/testkit/PowerRectifierSimulator.h"
#include "site.h"
#include "test_util.h"

namespace qxr::site {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::ModbusSlaveSimulator;
using testkit::PowerRectifierSimulator;

/// The far end of one shared line: slaves by address, one rectifier; answers after a delay
/// of their own (per slave), written from the line's thread.
class SharedLine {
  public:
    static constexpr int kRectifier = 100;  // the rectifier's key in the per-slave tables

    SharedLine() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        path_ = name;
        thread_ = std::thread([this] { Serve(); });
    }
    ~SharedLine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    const std::string& path() const { return path_; }

    void AddSlave(int address) {
        std::lock_guard<std::mutex> lock(mutex_);
        slaves_.emplace(address, ModbusSlaveSimulator(address));
    }
    // The simulators, to be changed inside With() only: the line's thread uses them.
    ModbusSlaveSimulator& Slave(int address) { return slaves_.at(address); }
    PowerRectifierSimulator& rectifier() { return rectifier_; }
    /// How long the slave (or kRectifier) waits before answering; a negative delay: silent.
    void SetDelay(int who, std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        delays_[who] = delay;
    }
    template <typename F>
    auto With(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    /// Requests that arrived while an answer was still due (a request sent before the
    /// exchange under way ended).
    int overlaps() const { return overlaps_; }
    std::map<int, int> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    /// The slave answers every other request (the first included) with an exception.
    void AlternateExceptions(int address) {
        std::lock_guard<std::mutex> lock(mutex_);
        alternating_[address] = true;
    }
    /// The rectifier answers every command with a frame that never ends: a chunk every
    /// 20 ms for 1.5 s.
    void SetChatter(bool chatter) { chatter_ = chatter; }
    /// Answers written later than the slave's late_after (as the tests set it).
    int late_answers() const { return late_answers_; }
    void SetLateAfter(std::chrono::milliseconds late) {
        std::lock_guard<std::mutex> lock(mutex_);
        late_after_ = late;
    }

  private:
    struct Pending {
        Clock::time_point at;
        std::vector<std::uint8_t> bytes;
        bool late;
    };

    void Serve() {
        std::vector<std::uint8_t> input;
        std::vector<Pending> pending;
        while (!stop_) {
            int wait = 20;
            Clock::time_point now = Clock::now();
            for (const Pending& p : pending)
                wait = std::min<int>(
                    wait, static_cast<int>(std::max<long long>(
                              0, std::chrono::duration_cast<std::chrono::milliseconds>(p.at - now)
                                     .count())));
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, wait) > 0 && (p.revents & POLLIN)) {
                std::uint8_t chunk[512];
                ssize_t n = read(master_, chunk, sizeof chunk);
                if (n > 0) input.insert(input.end(), chunk, chunk + n);
            }
            Frame(input, pending);
            now = Clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                ssize_t ignored = write(master_, it->bytes.data(), it->bytes.size());
                (void)ignored;
                if (it->late) ++late_answers_;
                it = pending.erase(it);
            }
        }
    }

    // Takes the complete requests off the front of input and schedules their answers.
    void Frame(std::vector<std::uint8_t>& input, std::vector<Pending>& pending) {
        while (!input.empty()) {
            std::vector<std::uint8_t> frame;
            int who = 0;
            if (input[0] == '~') {
                auto cr = std::find(input.begin(), input.end(), '\r');
                if (cr == input.end()) return;
                frame.assign(input.begin(), cr + 1);
                who = kRectifier;
            } else {
                std::size_t need = ModbusSlaveSimulator::RequestLength(input.data(), input.size());
                if (need == 0 || input.size() < need) return;
                frame.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(need));
                who = frame[0];
            }
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frame.size()));
            // An answer still due (not a late one the host has given up on) means the host
            // did not wait for the end of the exchange.
            for (const Pending& p : pending)
                if (!p.late) ++overlaps_;
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_[who];
            std::chrono::milliseconds delay =
                delays_.count(who) ? delays_[who] : std::chrono::milliseconds(5);
            if (delay.count() < 0) continue;
            if (who == kRectifier && chatter_) {
                // The head of a frame for the command's address, then digits that never
                // end it: every byte reaches the driver.
                pending.push_back({Clock::now(), {'~', '2', '0', '0', '1'}, true});
                for (int i = 1; i < 75; ++i)
                    pending.push_back({Clock::now() + std::chrono::milliseconds(20 * i),
                                       {'4', '1', '4', '2'},
                                       true});
                continue;
            }
            std::vector<std::uint8_t> answer;
            if (who == kRectifier) {
                for (const auto& chunk : rectifier_.Feed(frame.data(), frame.size()))
                    answer.insert(answer.end(), chunk.begin(), chunk.end());
            } else if (slaves_.count(who)) {
                if (alternating_[who]) {
                    if (requests_[who] % 2 == 1)
                        slaves_.at(who).SetException(frame[1], 0x04);
                    else
                        slaves_.at(who).ClearException(frame[1]);
                }
                for (const auto& chunk : slaves_.at(who).Handle(frame.data(), frame.size()))
                    answer.insert(answer.end(), chunk.bytes.begin(), chunk.bytes.end());
            }
            if (!answer.empty())
                pending.push_back({Clock::now() + delay, answer, delay > late_after_});
        }
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    std::mutex mutex_;
    std::map<int, ModbusSlaveSimulator> slaves_;
    PowerRectifierSimulator rectifier_{1};
    std::map<int, std::chrono::milliseconds> delays_;
    std::map<int, int> requests_;
    std::map<int, bool> alternating_;
    std::atomic<int> overlaps_{0};
    std::atomic<int> late_answers_{0};
    std::chrono::milliseconds late_after_{1000};
    std::atomic<bool> stop_{false};
    std::atomic<bool> chatter_{false};
    std::thread thread_;
};

/// What the site tells: readings by device, round outcomes, problems and alarms.
class Account : public SiteObserver {
  public:
    void OnBatch(unsigned int id, const std::vector<rule_value>& rules) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const rule_value& r : rules)
            if (r.kind == 0) readings[id][r.signal_id].push_back(r.value);
    }
    void OnRound(int, const std::vector<RoundOutcome>& outcomes) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const RoundOutcome& o : outcomes) results[o.data_id].push_back(o.result);
    }
    void OnProblem(unsigned int id, const std::string& problem) override {
        std::lock_guard<std::mutex> lock(mutex);
        problems[id].push_back(problem);
    }
    void OnAlarm(const AlarmEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        alarms.push_back(e);
    }
    int Count(unsigned int id, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& r : results[id]) n += r.rfind(prefix, 0) == 0;
        return n;
    }
    // Rounds that showed no fault: a round still running when its line was written ("busy",
    // as a loaded machine can make it) is slowness, not a reply gone astray.
    int Clean(unsigned int id) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& r : results[id]) n += r == "done" || r.rfind("busy (", 0) == 0;
        return n;
    }
    std::mutex mutex;
    std::map<unsigned int, std::map<std::string, std::vector<float>>> readings;
    std::map<unsigned int, std::vector<std::string>> results;
    std::map<unsigned int, std::vector<std::string>> problems;
    std::vector<AlarmEvent> alarms;
};

constexpr unsigned int kMeter1 = 2001, kMeter2 = 2002, kRectifier = 1001;
const char* const kVoltage = "020101001001";

class SiteBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        ASSERT_FALSE(line_.path().empty());
        // The meters tell apart by their voltage register: 230.0 V and 111.1 V.
        std::uint16_t registers[2][6] = {{2300, 500, 1150, 0, 42, 5000},
                                         {1111, 100, 111, 0, 7, 5000}};
        for (int slave = 1; slave <= 2; ++slave) line_.AddSlave(slave);
        line_.With([&] {
            for (int slave = 1; slave <= 2; ++slave)
                for (std::uint16_t r = 0; r < 6; ++r)
                    line_.Slave(slave).SetHoldingRegister(r, registers[slave - 1][r]);
            line_.rectifier().SetAnalogValues({5350, 120, 250});
            line_.rectifier().SetAlarmStates({0, 0});
        });
    }
    void TearDown() override {
        if (!out_) return;
        if (HasFailure()) {  // the host's account tells why
            std::rewind(out_);
            char text[1024];
            while (std::fgets(text, sizeof text, out_)) std::fputs(text, stderr);
        }
        std::fclose(out_);
    }
    std::string SiteText(const std::string& extra = "", const std::string& interval = "0.3") {
        const std::string port = line_.path();
        return R"({"interval": )" + interval +
               R"(, "reply_timeout": 0.1, "no_valid_data_rounds": 3, )" + extra +
               R"("history_file": ")" + dir_.File("h.bin") + R"(", "devices": [
            {"name": "meter-2", "plugin": "libqxr_example_modbus_meter.so", "type": "ModbusMeter",
             "data_id": 2002, "port": ")" +
               port + R"(",
             "config": {"appSetting": {"addr": 2, "baud_rate": 19200}}},
            {"name": "meter-1", "plugin": "libqxr_example_modbus_meter.so", "type": "ModbusMeter",
             "data_id": 2001, "port": ")" +
               port + R"(",
             "config": {"appSetting": {"addr": 1, "baud_rate": 19200}}},
            {"name": "rectifier", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
             "data_id": 1001, "port": ")" +
               port + R"(",
             "config": {"appSetting": {"addr": 1, "baud_rate": 19200}}}]})";
    }
    void RunSite(int rounds, const std::string& extra = "", const Site::Hooks& hooks = {},
                 const std::string& interval = "0.3", bool summary = false) {
        SiteConfig config;
        std::string error;
        ASSERT_TRUE(ParseSiteFile(SiteText(extra, interval), {dir_.path(), QXR_DRIVER_DIR}, &config,
                                  &error))
            << error;
        Console console(out_);
        Site site(console, config);
        site.AddObserver(&account_);
        ASSERT_TRUE(site.Start());
        site.Run(rounds, hooks);
        if (summary) site.WriteSummary("at the end");
        site.Stop();
    }
    // Runs the site without back-off and with the summary at the end; the host's account.
    std::string RunWithSummary(int rounds, const Site::Hooks& hooks,
                               const std::string& interval = "0.3") {
        RunSite(rounds, R"("backoff_max_rounds": 0, )", hooks, interval, true);
        return test::ReadAll(out_);
    }
    // The one value a steady signal was told with (NaN when not exactly one).
    float Told(unsigned int id, const char* signal) {
        std::vector<float> values = Readings(id, signal);
        return values.size() == 1 ? values[0] : std::nanf("");
    }
    std::vector<float> Readings(unsigned int id, const char* signal) {
        std::lock_guard<std::mutex> lock(account_.mutex);
        return account_.readings[id][signal];
    }

    test::TempDir dir_;
    std::FILE* out_ = nullptr;
    SharedLine line_;
    Account account_;
};

TEST_F(SiteBusTest, ThreeSlavesOnOneLineGetTheirOwnRepliesOneExchangeAtATime) {
    // Every slave takes a while to answer, so an exchange that did not wait would show.
    for (int who : {1, 2, SharedLine::kRectifier})
        line_.SetDelay(who, std::chrono::milliseconds(15));
    RunSite(6);
    EXPECT_EQ(line_.overlaps(), 0);
    std::map<int, int> requests = line_.requests();
    EXPECT_GE(requests[1], 5);
    EXPECT_GE(requests[2], 5);
    EXPECT_GE(requests[SharedLine::kRectifier], 10);     // two commands a round
    EXPECT_NEAR(Told(kMeter1, kVoltage), 230.0f, 1e-3);  // steady: told once
    EXPECT_NEAR(Told(kMeter2, kVoltage), 111.1f, 1e-3);
    EXPECT_NEAR(Told(kRectifier, "010101001001"), 53.5f, 1e-3);
    for (unsigned int id : {kMeter1, kMeter2, kRectifier}) EXPECT_EQ(account_.Clean(id), 6) << id;
}

TEST_F(SiteBusTest, ASilencedSlaveBacksOffWhileTheOthersKeepTheirRate) {
    line_.SetDelay(2, std::chrono::milliseconds(-1));
    RunSite(12, R"("backoff_max_rounds": 4, )");
    EXPECT_EQ(line_.overlaps(), 0);
    std::map<int, int> requests = line_.requests();
    EXPECT_EQ(requests[1], 12);
    EXPECT_EQ(requests[SharedLine::kRectifier], 24);
    // Stalled twice, then skipped 1, 2, 4, 4 rounds between tries: 12 rounds, 5 requests.
    EXPECT_LE(requests[2], 6);
    EXPECT_GE(requests[2], 3);
    EXPECT_GE(account_.Count(kMeter2, "skipped"), 6);
    EXPECT_EQ(account_.Clean(kMeter1), 12);
    // No valid data for three rounds: one problem line and the host's own alarm.
    std::lock_guard<std::mutex> lock(account_.mutex);
    ASSERT_EQ(account_.problems[kMeter2].size(), 1u);
    EXPECT_NE(account_.problems[kMeter2][0].find("no valid data for 3 rounds"), std::string::npos);
    ASSERT_EQ(account_.alarms.size(), 1u);
    EXPECT_EQ(account_.alarms[0].data_id, kMeter2);
    EXPECT_EQ(account_.alarms[0].signal_id, "129900010010");
    EXPECT_TRUE(account_.alarms[0].raised);
}

// The host's no-valid-data alarm, active when the site stopped, is taken over by the next
// start: the device's first valid round must still clear it.
TEST_F(SiteBusTest, ANoValidDataAlarmTakenOverFromTheStoreClearsWhenDataComes) {
    line_.SetDelay(2, std::chrono::milliseconds(-1));
    RunSite(6);
    {
        std::lock_guard<std::mutex> lock(account_.mutex);
        ASSERT_EQ(account_.alarms.size(), 1u);
        ASSERT_TRUE(account_.alarms[0].raised);
        account_.alarms.clear();
    }
    line_.SetDelay(2, std::chrono::milliseconds(5));
    RunSite(2);
    std::lock_guard<std::mutex> lock(account_.mutex);
    ASSERT_EQ(account_.alarms.size(), 1u) << "the alarm stays active for ever";
    EXPECT_EQ(account_.alarms[0].data_id, kMeter2);
    EXPECT_EQ(account_.alarms[0].signal_id, "129900010010");
    EXPECT_FALSE(account_.alarms[0].raised);
}

TEST_F(SiteBusTest, BytesOfALateAnswerNeverReachAnotherDevice) {
    // Meter 2 answers after its reply timeout (0.1 s): its answer comes during meter 1's
    // exchange (its turn is next), and must not be taken for meter 1's reply.
    line_.SetDelay(2, std::chrono::milliseconds(130));
    line_.SetDelay(1, std::chrono::milliseconds(40));
    line_.SetDelay(SharedLine::kRectifier, std::chrono::milliseconds(40));
    line_.SetLateAfter(std::chrono::milliseconds(100));
    RunSite(8, R"("backoff_max_rounds": 0, )");
    EXPECT_GE(line_.late_answers(), 4);
    for (unsigned int id : {kMeter1, kRectifier}) {
        EXPECT_EQ(account_.Clean(id), 8) << id;
        std::lock_guard<std::mutex> lock(account_.mutex);
        EXPECT_TRUE(account_.problems[id].empty()) << id;
    }
    EXPECT_NEAR(Told(kMeter1, kVoltage), 230.0f, 1e-3);
    EXPECT_NEAR(Told(kRectifier, "010101001001"), 53.5f, 1e-3);
    EXPECT_TRUE(Readings(kMeter2, kVoltage).empty());
    EXPECT_EQ(account_.Count(kMeter2, "stalled"), 8);
}

// A line that carries only bad frames, then only noise: the library counts every byte as
// traffic, so the host's own check must tell.
TEST_F(SiteBusTest, ANoisyLineGivesNoValidDataAProblemLineAndTheHostsAlarm) {
    line_.SetDelay(1, std::chrono::milliseconds(-1));
    line_.SetDelay(2, std::chrono::milliseconds(-1));
    line_.With([&] { line_.rectifier().faults.wrong_checksum = true; });
    Site::Hooks hooks;
    hooks.before_round = [this](int round) {
        if (round == 5) line_.With([&] { line_.rectifier().faults.wrong_checksum = false; });
    };
    // Rounds of 1 s: the round that raises the host's alarm waits for the store's synced
    // commit, which on a busy disk outlasts a 0.3 s round, and each round's outcome counts here.
    std::string text;
    ASSERT_NO_FATAL_FAILURE(text = RunWithSummary(6, hooks, "1"));
    // The summary at the end shows the frame check's counts.
    EXPECT_NE(text.find("summary  1001 'rectifier': rounds 2 done, 4 no valid data"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("replies 4 valid, 0 error answers, 4 checksum errors, 0 format errors"),
              std::string::npos);
    std::lock_guard<std::mutex> lock(account_.mutex);
    const std::vector<std::string>& results = account_.results[kRectifier];
    ASSERT_EQ(results.size(), 6u);
    for (int round = 0; round < 4; ++round)
        EXPECT_EQ(
            results[static_cast<std::size_t>(round)].rfind("no valid data (1 checksum error)", 0),
            0u)
            << results[static_cast<std::size_t>(round)];
    EXPECT_EQ(results[4].rfind("done", 0), 0u) << results[4];
    ASSERT_EQ(account_.problems[kRectifier].size(), 1u);
    EXPECT_NE(
        account_.problems[kRectifier][0].find(
            "no valid data for 3 rounds (valid replies 0, error answers 0, checksum errors 3, "
            "format errors 0)"),
        std::string::npos)
        << account_.problems[kRectifier][0];
    // Raised after the third round without valid data, cleared by the first valid reply.
    std::vector<AlarmEvent> host_alarms;
    for (const AlarmEvent& e : account_.alarms)
        if (e.data_id == kRectifier && e.signal_id == "129900010010") host_alarms.push_back(e);
    ASSERT_EQ(host_alarms.size(), 2u);
    EXPECT_TRUE(host_alarms[0].raised);
    EXPECT_FALSE(host_alarms[1].raised);
}

// Well-framed error answers (an RTN other than 0x00, a Modbus exception) carry no reading:
// a device that gives nothing else has no valid data, while one that mixes them with
// readings stays valid.
TEST_F(SiteBusTest, ErrorAnswersAloneAreNoValidData) {
    line_.With([&] {
        line_.rectifier().faults.error_rtn = 0x04;
        line_.Slave(1).SetException(3, 0x02);
    });
    line_.AlternateExceptions(2);
    std::string text;
    ASSERT_NO_FATAL_FAILURE(text = RunWithSummary(6, {}));
    // The host's alarm has no detail beyond its meaning: the line says it once.
    EXPECT_NE(text.find("ALARM RAISED  "), std::string::npos) << text;
    EXPECT_NE(text.find("signal 129900010010 alarm 129900010010 level 2: no valid data\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(no valid data)"), std::string::npos) << text;
    std::size_t summary = text.find("summary  1001 'rectifier': rounds");
    ASSERT_NE(summary, std::string::npos) << text;
    std::string rectifier = text.substr(summary, text.find('\n', summary) - summary);
    EXPECT_EQ(rectifier.find(" done"), std::string::npos) << rectifier;
    EXPECT_NE(rectifier.find("latest reading: none; replies 0 valid, "), std::string::npos)
        << rectifier;
    EXPECT_NE(rectifier.find(" error answers, 0 checksum errors, 0 format errors"),
              std::string::npos)
        << rectifier;
    std::lock_guard<std::mutex> lock(account_.mutex);
    for (unsigned int id : {kRectifier, kMeter1}) {
        const std::vector<std::string>& results = account_.results[id];
        ASSERT_EQ(results.size(), 6u) << id;
        for (const std::string& r : results)  // a round late on a loaded machine is "busy"
            EXPECT_TRUE(r == "no valid data (1 error answer)" || r.rfind("busy (", 0) == 0)
                << id << ": " << r;
        ASSERT_EQ(account_.problems[id].size(), 1u) << id;
        EXPECT_NE(account_.problems[id][0].find("no valid data for 3 rounds (valid replies 0, "
                                                "error answers 3, checksum errors 0, "
                                                "format errors 0)"),
                  std::string::npos)
            << account_.problems[id][0];
    }
    // Meter 2 answers every other request with an exception: never three rounds without data.
    EXPECT_TRUE(account_.problems[kMeter2].empty());
    EXPECT_FALSE(account_.readings[kMeter2][kVoltage].empty());
    std::set<unsigned int> raised;
    for (const AlarmEvent& e : account_.alarms)
        if (e.signal_id == "129900010010" && e.raised) raised.insert(e.data_id);
    EXPECT_EQ(raised, (std::set<unsigned int>{kMeter1, kRectifier}));
}

TEST_F(SiteBusTest, TheReplyTimeoutRunsFromTheRequestWhateverNoiseArrives) {
    // Noise keeps coming for 1.5 s after each command; the exchange still ends 0.1 s after
    // the command, within its round (0.3 s), not once the line falls quiet.
    line_.SetChatter(true);
    RunSite(2, R"("backoff_max_rounds": 0, )");
    std::lock_guard<std::mutex> lock(account_.mutex);
    const std::vector<std::string>& results = account_.results[kRectifier];
    ASSERT_EQ(results.size(), 2u);
    for (const std::string& r : results)
        EXPECT_EQ(r.rfind("stalled (no complete reply)", 0), 0u) << r;
}

// A reload restarts one device of a line and removes another: the line's runner and bus stay
// for the device kept, which polls on without a gap, and for the restarted one.
TEST_F(SiteBusTest, AReloadRestartsOneDeviceOfALineWhileTheOtherKeepsPolling) {
    SiteConfig config;
    std::string error;
    ASSERT_TRUE(ParseSiteFile(SiteText(), {dir_.path(), QXR_DRIVER_DIR}, &config, &error)) << error;
    SiteConfig next = config;
    next.devices[0].name = "meter-2-renamed";  // 2002 changed
    next.devices.pop_back();                   // 1001 gone
    Console console(out_);
    Site site(console, config);
    site.AddObserver(&account_);
    ASSERT_TRUE(site.Start());
    std::weak_ptr<QXRVDevice> kept = site.DeviceObject(2001);
    site.Run(3, {});
    Site::ReloadOutcome outcome = site.Reload(next);
    EXPECT_EQ(outcome.kept, std::vector<unsigned int>{2001});
    EXPECT_EQ(outcome.restarted, std::vector<unsigned int>{2002});
    EXPECT_EQ(outcome.removed, std::vector<unsigned int>{1001});
    EXPECT_EQ(site.DeviceObject(2001).lock(), kept.lock());
    site.Run(3, {});
    site.Stop();
    EXPECT_EQ(account_.Clean(2001), 6);
    EXPECT_EQ(account_.Clean(1001), 3);
    // The restarted meter polls again on the same line, its exchanges one at a time with
    // the kept one's.
    {
        std::lock_guard<std::mutex> lock(account_.mutex);
        ASSERT_EQ(account_.results[2002].size(), 6u);
        for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(account_.results[2002][i], "done") << i;
    }
    EXPECT_EQ(line_.overlaps(), 0);
}

TEST(SiteBusFileTest, DevicesOnOneLineMustAgreeOnItsSettings) {
    struct Case {
        const char* name;
        std::string site;
        const char* error;  // "" : accepted
    } cases[] = {
        {"same settings",
         R"("devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1",
             "config": {"appSetting": {"baud_rate": 19200}}},
            {"plugin": "p", "type": "T", "data_id": 2, "port": "/dev/ttyS1",
             "config": {"appSetting": {"baud_rate": "19200"}}}])",
         ""},
        {"baud rates differ",
         R"("devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1",
             "config": {"appSetting": {"baud_rate": 19200}}},
            {"plugin": "p", "type": "T", "data_id": 2, "port": "/dev/ttyS1"}])",
         "devices[1].config.appSetting.baud_rate: 9600 disagrees with 19200 of devices[0]"},
        {"parity differs from the bus",
         R"("buses": {"/dev/ttyS1": {"parity": 2}},
            "devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1",
             "config": {"appSetting": {"parity": 0}}}])",
         "devices[0].config.appSetting.parity: 0 disagrees with buses[\"/dev/ttyS1\"].parity 2"},
        {"the bus sets what the devices leave out",
         R"("buses": {"/dev/ttyS1": {"baud_rate": 38400, "gap_ms": 2}},
            "devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1"},
            {"plugin": "p", "type": "T", "data_id": 2, "port": "/dev/ttyS1"}])",
         ""},
        {"different lines may differ",
         R"("devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1"},
            {"plugin": "p", "type": "T", "data_id": 2, "port": "/dev/ttyS2",
             "config": {"appSetting": {"baud_rate": 19200}}}])",
         ""},
        {"a bus setting that cannot work",
         R"("buses": {"/dev/ttyS1": {"baud_rate": 12345}},
            "devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1"}])",
         "buses[\"/dev/ttyS1\"].baud_rate: must be one of the line speeds"},
        {"a misspelled bus key",
         R"("buses": {"/dev/ttyS1": {"gap_msec": 2}},
            "devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1"}])",
         "buses[\"/dev/ttyS1\"].gap_msec: unknown key \"gap_msec\", did you mean \"gap_ms\"?"},
        {"a reply timeout of 0",
         R"("devices": [{"plugin": "p", "type": "T", "data_id": 1, "port": "/dev/ttyS1",
             "reply_timeout": 0}])",
         "devices[0].reply_timeout: must be a number of seconds greater than 0"},
        {"too many threads",
         R"("pool_threads": 300, "devices": [{"plugin": "p", "type": "T", "data_id": 1}])",
         "pool_threads: must be a whole number from 0 to 256"},
    };
    for (const Case& c : cases) {
        SiteConfig config;
        std::string error;
        bool ok = ParseSiteFile("{" + c.site + "}", {"/tmp", "/tmp"}, &config, &error);
        std::string problem = error;
        for (const DeviceSpec& d : config.devices)
            if (!d.error.empty()) problem = d.error;
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(ok && problem.empty()) << c.name << ": " << problem;
        } else {
            EXPECT_NE(problem.find(c.error), std::string::npos) << c.name << ": " << problem;
        }
    }
}

}  // namespace
}  // namespace qxr::site
