// A running Site takes a new configuration between rounds: the devices whose entry changed
// start afresh, new ones start, removed ones stop, and the others keep running untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "site.h"
#include "test_util.h"
#include "web_console_state.h"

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
    void OnDeviceRemoved(unsigned int data_id) override {
        std::lock_guard<std::mutex> lock(mutex);
        removed.push_back(data_id);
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
    std::vector<unsigned int> removed;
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
    // The raise comes with 4001's first round, which may end after the Run's last line.
    ASSERT_TRUE(test::RunRoundsUntil(site, [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return !recorder.alarms.empty();
    }));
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
        recorder.rounds.erase(recorder.rounds.begin() + 1, recorder.rounds.end());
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
        ASSERT_EQ(recorder.rounds.size(), 4u);  // the first round, and the three after the reload
        EXPECT_EQ(recorder.rounds[0], (std::vector<unsigned int>{4001, 4002, 4004}));
        EXPECT_EQ(recorder.rounds[3], (std::vector<unsigned int>{4001, 4002, 4003}));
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

// A device that leaves the site, or a limit that leaves a restarted device, takes its active
// alarms with it: they clear through the normal path, marked with why, in the store, the
// console and every observer; nothing of them is left to stay active for ever.
TEST_F(SiteReloadTest, AlarmsOfARemovedDeviceOrARemovedLimitClearWithTheReason) {
    Console console(out_);
    // 4004 reads 12 on channel 3 against an upper limit of 5.
    const std::string limited = R"(, {"name": "gone", "plugin": "libqxr_example_inputs.so",
        "type": "AnalogInput", "data_id": 4004, "channels": [3], "config": {"thresholdSetting":
        {"040101001003": {"HLimit": 5, "AlarmLevel": 2}}}})";
    Site site(console, Parse(limited));
    Recorder recorder;
    ConsoleState view;
    site.AddObserver(&recorder);
    site.AddObserver(&view);
    ASSERT_TRUE(site.Start());
    ASSERT_EQ(site.Run(3, {}), 3);
    ASSERT_TRUE(test::RunRoundsUntil(site, [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.alarms.size() == 2;
    }));
    ASSERT_EQ(site.alarms().Active().size(), 2u);
    ASSERT_TRUE(view.HasDevice(4004));

    // 4001 loses its limit (a restart), 4004 leaves.
    SiteConfig next = Parse("");
    next.devices[0].config["thresholdSetting"]["040101001001"].removeMember("HLimit");
    Site::ReloadOutcome outcome = site.Reload(next);
    EXPECT_EQ(outcome.restarted, std::vector<unsigned int>{4001});
    EXPECT_EQ(outcome.removed, std::vector<unsigned int>{4004});
    EXPECT_TRUE(site.alarms().Active().empty());
    EXPECT_EQ(site.alarms().LimitCount(4001, "040101001001"), 0u) << "old limit kept";
    EXPECT_EQ(site.alarms().LimitCount(4004, "040101001003"), 0u) << "old limit kept";
    ASSERT_EQ(site.Run(2, {}), 2);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.removed, std::vector<unsigned int>{4004});
        ASSERT_EQ(recorder.alarms.size(), 4u) << "two raised, two cleared, none raised again";
        std::map<unsigned int, std::string> cleared;
        for (const AlarmEvent& e : recorder.alarms)
            if (!e.raised) cleared[e.data_id] = e.info;
        EXPECT_EQ(cleared[4001], "[limit removed]");
        EXPECT_EQ(cleared[4004], "[device removed]");
    }
    EXPECT_FALSE(view.HasDevice(4004)) << "the console still lists a removed device";
    EXPECT_TRUE(view.HasDevice(4001));
    view.Read([](const ConsoleData& data) {
        ASSERT_EQ(data.devices.size(), 1u);
        EXPECT_EQ(data.devices[0].data_id, 4001u);
        EXPECT_EQ(data.index.at(4001), 0u);
        EXPECT_TRUE(data.active.empty());
    });
    site.Stop();
    ASSERT_NE(site.store(), nullptr);
    EXPECT_TRUE(site.store()->ActiveAlarms().empty());
    EXPECT_TRUE(site.store()->LoadAlarmState().empty());
    int marked = 0;
    for (const auto& entry : site.store()->JournalEntries({}))
        marked += !entry.event.raised && entry.event.info.find(" removed]") != std::string::npos;
    EXPECT_EQ(marked, 2);
}

}  // namespace
}  // namespace qxr::site
