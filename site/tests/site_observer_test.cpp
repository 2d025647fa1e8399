// A running Site tells its observers what happens, and takes run-time threshold updates on
// the device's own thread: the analog-input example plug-in on the simulated I/O board.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "site.h"
#include "test_util.h"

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
        ASSERT_FALSE(recorder.batch.empty());
        EXPECT_EQ(recorder.batch[0].id, 4001u);
        EXPECT_EQ(recorder.batch[0].signal, "040101001001");
        EXPECT_FLOAT_EQ(recorder.batch[0].value, 20.0f);
        EXPECT_TRUE(recorder.alarms.empty());  // 20 is under the limit of 30
    }

    // The limit drops below the reading: the next round raises the alarm.
    EXPECT_EQ(site.UpdateThresholds(4001, 310, R"({"040101001001": {"HLimit": 15}})"), 0);
    site.Run(2, {});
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

}  // namespace
}  // namespace qxr::site
