// A running Site takes a new configuration between rounds: the devices whose entry changed
// start afresh, new ones start, removed ones stop, and the others keep running untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "site.h"
#include "test_util.h"

namespace qxr::site {
namespace {

class Recorder : public SiteObserver {
  public:
    void OnDeviceStarted(const DeviceSpec& spec) override {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(spec.data_id);
    }
    void OnAlarm(const AlarmEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        alarms.push_back(e);
    }
    void OnRound(int, const std::vector<RoundOutcome>& outcomes) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<unsigned int> ids;
        for (const RoundOutcome& o : outcomes) ids.push_back(o.data_id);
        rounds.push_back(ids);
    }
    std::mutex mutex;
    std::vector<unsigned int> started;
    std::vector<AlarmEvent> alarms;
    std::vector<std::vector<unsigned int>> rounds;
};

class SiteReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        if (HasFailure()) {  // the host's account tells why
            std::rewind(out_);
            char line[512];
            while (std::fgets(line, sizeof line, out_)) std::fputs(line, stderr);
        }
        std::fclose(out_);
    }
    // 4001 reads 40 on channel 1 against an upper limit of 30: an alarm that stays active.
    SiteConfig Parse(const std::string& devices) {
        std::string text = R"({"interval": 0.05, "history_file": ")" + dir_.File("h.bin") +
                           R"(", "io_board": {"ai": {"1": 40, "2": 10, "3": 12}}, "devices": [
            {"name": "temp", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
             "data_id": 4001, "channels": [1],
             "config": {"thresholdSetting": {"040101001001": {"HLimit": 30, "AlarmLevel": 2}}}})" +
                           devices + "]}";
        SiteConfig config;
        std::string error;
        EXPECT_TRUE(ParseSiteFile(text, {dir_.path(), QXR_DRIVER_DIR}, &config, &error)) << error;
        return config;
    }
    static std::string Input(unsigned int id, int channel, const std::string& app = "{}") {
        return R"(, {"plugin": "libqxr_example_inputs.so", "type": "AnalogInput", "data_id": )" +
               std::to_string(id) + R"(, "channels": [)" + std::to_string(channel) +
               R"(], "config": {"appSetting": )" + app + "}}";
    }
    test::TempDir dir_;
    std::FILE* out_ = nullptr;
};

TEST_F(SiteReloadTest, UnchangedDevicesKeepTheirObjectAndAlarmsChangedOnesStartAfresh) {
    Console console(out_);
    Site site(console, Parse(Input(4002, 2) + Input(4004, 3)));
    Recorder recorder;
    site.AddObserver(&recorder);
    ASSERT_TRUE(site.Start());
    ASSERT_EQ(site.Run(3, {}), 3);
    std::weak_ptr<QXRVDevice> kept = site.DeviceObject(4001);
    std::weak_ptr<QXRVDevice> changed = site.DeviceObject(4002);
    std::weak_ptr<QXRVDevice> removed = site.DeviceObject(4004);
    ASSERT_FALSE(kept.expired());
    ASSERT_FALSE(changed.expired());
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_EQ(recorder.alarms.size(), 1u);  // 4001's limit alarm
        EXPECT_TRUE(recorder.alarms[0].raised);
        recorder.started.clear();
    }

    // Reloaded between rounds, from the idle hook, as the service does on SIGHUP.
    SiteConfig next = Parse(Input(4002, 2, R"({"a": 0.5})") + Input(4003, 3));
    bool reloaded = false;
    Site::ReloadOutcome outcome;
    Site::Hooks hooks;
    hooks.idle = [&] {
        if (reloaded) return;
        reloaded = true;
        outcome = site.Reload(next);
    };
    ASSERT_EQ(site.Run(3, hooks), 3);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(outcome.kept, std::vector<unsigned int>{4001});
    EXPECT_EQ(outcome.restarted, std::vector<unsigned int>{4002});
    EXPECT_EQ(outcome.removed, std::vector<unsigned int>{4004});
    EXPECT_EQ(outcome.added, std::vector<unsigned int>{4003});
    EXPECT_TRUE(outcome.not_applied.empty());

    EXPECT_EQ(site.DeviceObject(4001).lock(), kept.lock());
    EXPECT_TRUE(changed.expired());
    EXPECT_TRUE(removed.expired());
    EXPECT_FALSE(site.DeviceObject(4002).expired());
    EXPECT_FALSE(site.DeviceObject(4003).expired());
    EXPECT_TRUE(site.DeviceObject(4004).expired());
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.started, (std::vector<unsigned int>{4002, 4003}));
        // The kept device's alarm neither cleared nor raised again.
        EXPECT_EQ(recorder.alarms.size(), 1u);
        ASSERT_EQ(recorder.rounds.size(), 6u);
        EXPECT_EQ(recorder.rounds[0], (std::vector<unsigned int>{4001, 4002, 4004}));
        EXPECT_EQ(recorder.rounds[5], (std::vector<unsigned int>{4001, 4002, 4003}));
    }
    EXPECT_EQ(site.alarms().Active().size(), 1u);
    site.Stop();
}

TEST_F(SiteReloadTest, SettingsThatNeedARestartAreNamedAndADeviceLeftOutIsTriedAgain) {
    Console console(out_);
    // 4002 names a plug-in that is not there yet: left out at start.
    std::string missing = R"(, {"plugin": ")" + dir_.File("libqxr_later.so") +
                          R"(", "type": "AnalogInput", "data_id": 4002, "channels": [2]})";
    Site site(console, Parse(missing));
    ASSERT_TRUE(site.Start());
    EXPECT_EQ(site.failed_devices(), 1);
    SiteConfig next = Parse(Input(4002, 2));
    next.history_file = dir_.File("other.bin");
    next.interval = 0.02;
    Site::ReloadOutcome outcome = site.Reload(next);
    EXPECT_EQ(outcome.added, std::vector<unsigned int>{4002});
    EXPECT_EQ(outcome.kept, std::vector<unsigned int>{4001});
    EXPECT_EQ(outcome.not_applied, std::vector<std::string>{"history_file"});
    EXPECT_EQ(site.failed_devices(), 0);
    EXPECT_EQ(site.Run(2, {}), 2);
    site.Stop();
}

}  // namespace
}  // namespace qxr::site
