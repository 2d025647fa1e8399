// A running Site tells its observers what happens, and takes run-time threshold updates on
// the device's own thread: the analog-input example plug-in on the simulated I/O board.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "qxrdevice/ReportPath.h"
#include "site.h"
#include "test_util.h"
#include "web_console.h"

namespace qxr::site {
namespace {

class Recorder : public SiteObserver {
  public:
    void OnDeviceStarted(const DeviceSpec& spec) override {
        std::lock_guard<std::mutex> lock(mutex_);
        started.push_back(spec.data_id);
    }
    void OnBatch(unsigned int id, const std::vector<rule_value>& rules) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const rule_value& r : rules) batch.push_back({id, r.signal_id, r.value});
    }
    void OnAlarm(const AlarmEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        alarms.push_back(e);
    }
    void OnRound(int round, const std::vector<RoundOutcome>& outcomes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rounds.push_back({round, outcomes.size()});
        for (const RoundOutcome& o : outcomes) done += o.result == "done";
    }
    // A condition on the record, read under its lock: what a test runs rounds until.
    std::function<bool()> Holds(std::function<bool(const Recorder&)> what) {
        return [this, what] {
            std::lock_guard<std::mutex> lock(mutex_);
            return what(*this);
        };
    }
    struct Reading {
        unsigned int id;
        std::string signal;
        float value;
    };
    std::mutex mutex_;
    std::vector<unsigned int> started;
    std::vector<Reading> batch;
    std::vector<AlarmEvent> alarms;
    std::vector<std::pair<int, std::size_t>> rounds;
    int done = 0;  // device rounds ended "done": all they had to tell is told
};

class SiteObserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        std::string text = R"({"interval": 0.05, "history_file": ")" + dir_.File("h.bin") +
                           R"(", "io_board": {"ai": {"1": 20}}, "devices": [
            {"name": "temp", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
             "data_id": 4001, "channels": [1],
             "config": {"thresholdSetting": {"040101001001": {"HLimit": 30, "AlarmLevel": 2}}}}]})";
        SiteFilePaths paths{dir_.path(), QXR_DRIVER_DIR};
        std::string error;
        ASSERT_TRUE(ParseSiteFile(text, paths, &config_, &error)) << error;
    }
    void TearDown() override {
        if (!out_) return;
        if (HasFailure()) {  // the host's account tells why
            std::rewind(out_);
            char line[512];
            while (std::fgets(line, sizeof line, out_)) std::fputs(line, stderr);
        }
        std::fclose(out_);
    }
    test::TempDir dir_;
    std::FILE* out_ = nullptr;
    SiteConfig config_;
};

TEST_F(SiteObserverTest, ObserversSeeDevicesBatchesRoundsAndAlarmsOfALimitChangedAtRunTime) {
    Console console(out_);
    Site site(console, config_);
    Recorder recorder;
    site.AddObserver(&recorder);
    ASSERT_TRUE(site.Start());
    EXPECT_EQ(recorder.started, std::vector<unsigned int>{4001});

    ASSERT_EQ(site.Run(2, {}), 2);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_EQ(recorder.rounds.size(), 2u);
        EXPECT_EQ(recorder.rounds[1].first, 2);
        EXPECT_EQ(recorder.rounds[1].second, 1u);
    }
    ASSERT_TRUE(test::RunRoundsUntil(
        site, recorder.Holds([](const Recorder& r) { return !r.batch.empty(); })));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        EXPECT_EQ(recorder.batch[0].id, 4001u);
        EXPECT_EQ(recorder.batch[0].signal, "040101001001");
        EXPECT_FLOAT_EQ(recorder.batch[0].value, 20.0f);
        EXPECT_TRUE(recorder.alarms.empty());  // 20 is under the limit of 30
    }

    // The limit drops below the reading: the next round raises the alarm.
    EXPECT_EQ(site.UpdateThresholds(4001, 310, R"({"040101001001": {"HLimit": 15}})"), 0);
    ASSERT_TRUE(test::RunRoundsUntil(
        site, recorder.Holds([](const Recorder& r) { return !r.alarms.empty(); })));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_EQ(recorder.alarms.size(), 1u);
        EXPECT_TRUE(recorder.alarms[0].raised);
        EXPECT_EQ(recorder.alarms[0].signal_id, "040101001001");
        EXPECT_FLOAT_EQ(recorder.alarms[0].value, 20.0f);
    }
    site.Stop();
}

TEST_F(SiteObserverTest, ThresholdUpdatesThatCannotApplySayWhyInTheirResult) {
    Console console(out_);
    Site site(console, config_);
    ASSERT_TRUE(site.Start());
    struct Case {
        unsigned int id;
        int code;
        const char* text;
        int expected;
    } cases[] = {
        {4001, 310, "not json", -1},
        {9999, 310, R"({"040101001001": {"HLimit": 15}})", -2},
        {4001, 320, R"({"040101001001": {"HLimit": 15}})", -3},
        // Checked as a site file's settings are: the library would apply a limit of 0.
        {4001, 310, R"({"040101001001": {"HLimit": "hot"}})", -1},
        {4001, 310, R"({"040101001001": {"Hlimit": 15}})", -1},
        {4001, 330, R"({"040101001001": {"Threshold": -1}})", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(site.UpdateThresholds(c.id, c.code, c.text), c.expected) << c.text;
    site.Run(2, {});
    EXPECT_EQ(site.alarms().Active().size(), 0u);  // the limit of 30 stands
    site.Stop();
    std::fflush(out_);
    std::rewind(out_);
    std::string account;
    char line[512];
    while (std::fgets(line, sizeof line, out_)) account += line;
    EXPECT_NE(account.find("threshold update for device 4001 refused: "
                           "[\"040101001001\"].HLimit: must be a number, not \"hot\""),
              std::string::npos)
        << account;
}

// The status line the site's report receiver answers to one GET of path.
std::string ReportStatus(unsigned short port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "connect failed";
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[1024];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(SiteObserverTest, ReportsOnlyOfDeclaredSignalsOfConfiguredDevicesAreKept) {
    Console console(out_);
    Site site(console, config_);
    ASSERT_TRUE(site.Start());
    auto path = [](unsigned int id, const std::string& signal) {
        qxr::ReportPath p;
        p.analog = true;
        p.data_id = id;
        p.signal_id = signal;
        p.value = 21.5f;
        return p.Encode();
    };
    EXPECT_EQ(ReportStatus(site.web_port(), path(4001, "040101001001")), "HTTP/1.1 200 OK");
    // 300 invented signals of the device and of a device the site does not have.
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(ReportStatus(site.web_port(), path(4001, "invented" + std::to_string(i))),
                  "HTTP/1.1 404 Not Found");
        EXPECT_EQ(ReportStatus(site.web_port(), path(7777, "040101001001")),
                  "HTTP/1.1 404 Not Found");
    }
    EXPECT_EQ(site.refused_reports(), 300u);
    auto latest = site.web().Latest();
    EXPECT_EQ(latest.size(), 1u);
    EXPECT_EQ(site.web().ReportCount(), 1u);
    site.Stop();
    std::fflush(out_);
    std::rewind(out_);
    int told = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out_))
        if (std::strstr(line, "report   refused: ")) ++told;
    EXPECT_EQ(told, static_cast<int>(ReportGate::kLoggedRefusals));
}

// The alarms active when a site stops stay in its store: the next start takes them over
// without raising them again, and clears them through the normal path.
TEST_F(SiteObserverTest, AlarmsActiveAtExitAreKeptAndNotRaisedTwice) {
    config_.analog_inputs[1] = 40.0f;  // above the limit of 30
    {
        Console console(out_);
        Site site(console, config_);
        Recorder recorder;
        site.AddObserver(&recorder);
        ASSERT_TRUE(site.Start());
        site.Run(2, {});
        site.Stop();
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_EQ(recorder.alarms.size(), 1u);
        EXPECT_TRUE(recorder.alarms[0].raised);
    }
    Console console(out_);
    Site site(console, config_);
    Recorder recorder;
    site.AddObserver(&recorder);
    ASSERT_TRUE(site.Start());
    EXPECT_EQ(site.alarms().Active().size(), 1u) << "the active alarm was forgotten";
    // Two rounds that read 40 to their end: a raise would have been told by then.
    ASSERT_TRUE(
        test::RunRoundsUntil(site, recorder.Holds([](const Recorder& r) { return r.done >= 2; })));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        EXPECT_TRUE(recorder.alarms.empty()) << "raised a second time";
    }
    site.board().SetAnalogInput(1, 20.0f);
    ASSERT_TRUE(test::RunRoundsUntil(
        site, recorder.Holds([](const Recorder& r) { return !r.alarms.empty(); })));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_EQ(recorder.alarms.size(), 1u);
        EXPECT_FALSE(recorder.alarms[0].raised);
    }
    site.Stop();
    ASSERT_NE(site.store(), nullptr);
    auto journal = site.store()->JournalEntries({});
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_FALSE(journal[0].event.raised);
    EXPECT_TRUE(journal[1].event.raised);
    EXPECT_TRUE(site.store()->ActiveAlarms().empty());
}

// A limit alarm taken over from the store whose limit the site file no longer sets could
// never clear: the start clears it, marked, and the store keeps no active state of it.
TEST_F(SiteObserverTest, RestoredAlarmOfALimitNoLongerSetClearsAtStart) {
    config_.analog_inputs[1] = 40.0f;  // above the limit of 30
    {
        Console console(out_);
        Site site(console, config_);
        ASSERT_TRUE(site.Start());
        site.Run(2, {});
        site.Stop();
        ASSERT_EQ(site.store()->ActiveAlarms().size(), 1u);
    }
    config_.devices[0].config["thresholdSetting"]["040101001001"].removeMember("HLimit");
    Console console(out_);
    Site site(console, config_);
    Recorder recorder;
    site.AddObserver(&recorder);
    ASSERT_TRUE(site.Start());
    EXPECT_TRUE(site.alarms().Active().empty()) << "an alarm that can never clear stays";
    site.Run(2, {});
    site.Stop();
    {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_EQ(recorder.alarms.size(), 1u);
        EXPECT_FALSE(recorder.alarms[0].raised);
        EXPECT_EQ(recorder.alarms[0].info, "[limit removed]");
    }
    EXPECT_TRUE(site.store()->ActiveAlarms().empty());
    auto journal = site.store()->JournalEntries({});
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_FALSE(journal[0].event.raised);  // newest first
    EXPECT_EQ(journal[0].event.info, "[limit removed]");
}

// The console's history and journal come from the site's store: what an earlier run of the
// site stored is there for a console that started after it.
TEST_F(SiteObserverTest, ConsoleHistoryAndJournalComeFromTheStore) {
    config_.analog_inputs[1] = 40.0f;  // above the limit of 30: an alarm for the journal
    {
        Console console(out_);
        Site site(console, config_);
        ASSERT_TRUE(site.Start());
        site.Run(3, {});
        site.Stop();
    }
    Console console(out_);
    ConsoleSettings settings;
    settings.port = 0;
    std::unique_ptr<WebConsole> web;  // outlives the site, which tells it of every event
    Site site(console, config_);
    web = std::make_unique<WebConsole>(site, settings);
    std::string error;
    ASSERT_TRUE(web->Start(&error)) << error;
    ASSERT_TRUE(site.Start());
    const std::string address = web->Address();
    const unsigned short port =
        static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto get = [&](const std::string& path) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string request =
                "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };
    // No round of this run yet: every point and the raise are the earlier run's.
    std::string history = get("/api/history?device=4001&signal=040101001001");  // the last hour
    EXPECT_NE(history.find(",40]"), std::string::npos) << history;
    std::string alarms = get("/api/alarms?device=4001");
    EXPECT_NE(alarms.find("\"raised\":true"), std::string::npos) << alarms;
    // Still above its limit when that run stopped, the alarm is active here too, since its
    // raise: the console's active list is not only this run's raises.
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(alarms, parsed)) << alarms;
    auto journal = site.store()->JournalEntries({});
    ASSERT_EQ(journal.size(), 1u);
    ASSERT_EQ(parsed["active"].size(), 1u) << alarms;
    EXPECT_EQ(parsed["active"][0]["since"].asInt64(), journal[0].time_ms);
    web->Stop();
    site.Stop();
}

}  // namespace
}  // namespace qxr::site
