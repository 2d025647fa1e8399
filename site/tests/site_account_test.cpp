// What a person reads of a running Site: periodic summaries, one signal per channel, and a
// BACnet instance that gives no value told once. The example plug-ins, in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "library_log.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"
#include "site.h"
#include "test_util.h"

namespace qxr::site {
namespace {

using test::Count;

// Each test gives its Console a temporary file, runs a Site, and then searches the file's text for
// the expected lines.
class SiteAccountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        // Must come before fclose, since the account is read from the same file.
        if (HasFailure()) std::fputs(Account().c_str(), stderr);
        if (out_) std::fclose(out_);
    }
    // Builds the site file as text. The extra keys go in just before "devices", so they must end
    // with a comma. The history file lies in the test's own folder.
    SiteConfig Config(const std::string& devices, const std::string& extra = "") {
        std::string text = R"({"interval": 0.05, "history_file": ")" + dir_.File("h.bin") +
                           R"(", )" + extra + R"("devices": [)" + devices + "]}";
        SiteConfig config;
        std::string error;
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; a failed
        // parse is reported and the configuration is returned all the same.
        EXPECT_TRUE(ParseSiteFile(text, {dir_.path(), QXR_DRIVER_DIR}, &config, &error)) << error;
        return config;
    }
    std::string Account() { return test::ReadAll(out_); }
    test::TempDir dir_;
    std::FILE* out_ = nullptr;
};

TEST_F(SiteAccountTest, SummariesEveryNRoundsTellEachDevicesRoundsAndLatestReadings) {
    // Channels 1 and 101 are two signals (once both "...001", the readings overwrote each
    // other).
    SiteConfig config =
        Config(R"({"name": "temps", "plugin": "libqxr_example_inputs.so",
        "type": "AnalogInput", "data_id": 4001, "channels": [1, 101],
        "config": {"thresholdSetting": {"040101001001": {"Threshold": 0.1}}}})",
               R"("summary_every_rounds": 2, "io_board": {"ai": {"1": 20, "101": 7.5}}, )");
    // Declared before the library log and the site that are given it, so it is destroyed after
    // them.
    Console console(out_);
    LibraryLog library(console, "");
    Site site(console, config);
    ASSERT_TRUE(site.Start());
    // Five rounds with a summary every 2 give summaries after rounds 2 and 4 only. Round 5 appears
    // just in the one requested by WriteSummary.
    EXPECT_EQ(site.Run(5, {}), 5);
    site.WriteSummary("at the end");
    site.Stop();
    std::string account = Account();
    EXPECT_EQ(Count(account, "summary  after round 2: 2 rounds, 1 device"), 1u);
    EXPECT_EQ(Count(account, "summary  after round 4: 4 rounds"), 1u);
    EXPECT_EQ(Count(account, "summary  after round"), 2u);
    EXPECT_EQ(Count(account, "summary  at the end: 5 rounds, 1 device, 0 alarms raised"), 1u);
    // The last three digits of a signal id carry the channel: 1 ends in 001 and 101 in 101, so
    // both readings stand side by side. "rounds 4 done" ties the line to the second summary.
    EXPECT_EQ(Count(account,
                    "summary  4001 'temps': rounds 4 done; latest analog input 1 20 "
                    "[040101001001], analog input 101 7.5 [040101001101]; alarms "
                    "active: 0"),
              1u);
    EXPECT_EQ(Count(account, "summary  4001 'temps': rounds 5 done;"), 1u);
}

TEST_F(SiteAccountTest, ABacnetInstanceThatGivesNoValueIsToldOnceAndAgainWhenItDoes) {
    testkit::BacnetDeviceSimulator device;
    // Only instance 1 has a value at first, while the configuration below also asks for instance
    // 7.
    device.SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, testkit::BacnetValue::Real(21));
    SiteConfig config =
        Config(R"({"name": "room", "plugin": "libqxr_example_bacnet_ai.so",
        "type": "BacnetAnalogInput", "data_id": 3001,
        "address": "127.0.0.1:)" +
               std::to_string(device.Port()) +
               R"(", "config": {"appSetting": {"device_id": 1234, "instances": [1, 7]}}})");
    Console console(out_);
    LibraryLog library(console, "");
    Site site(console, config);
    ASSERT_TRUE(site.Start());
    // Three rounds without a value for instance 7, yet the account must hold its line once.
    EXPECT_EQ(site.Run(3, {}), 3);
    // Changed between two runs of the same site, which still knows that instance 7 was missing and
    // so can report its return in the next round.
    device.SetProperty(OBJECT_ANALOG_INPUT, 7, PROP_PRESENT_VALUE, testkit::BacnetValue::Real(5));
    EXPECT_EQ(site.Run(1, {}), 1);
    site.Stop();
    std::string account = Account();
    EXPECT_EQ(Count(account,
                    "analog input 7 gives no present value: the answer holds no real "
                    "value (the device may not have it)"),
              1u);
    EXPECT_EQ(Count(account, "analog input 7 gives its present value again"), 1u);
    // Instance 1 answered throughout, so neither kind of line may name it.
    EXPECT_EQ(Count(account, "analog input 1 gives"), 0u);
    EXPECT_NE(account.find("room temperature 5 [030101001007]"), std::string::npos);
}

// "instances" is the driver's own key (the site file's check passes it on): a value it
// cannot read leaves the device out at Init with a line naming the key, instead of reading
// instance 1 as if nothing were configured.
TEST_F(SiteAccountTest, BacnetInstancesThatAreNoListOfInstancesLeaveTheDeviceOut) {
    // The index in a message counts from 0: in [1, "2"] the bad entry is instances[1], in [-1] it
    // is instances[0]. A value that is not an array is quoted whole, without an index.
    struct Case {
        const char* instances;
        const char* message;
    } cases[] = {
        {R"("x")", R"(appSetting.instances must be an array of instances, not "x")"},
        {"7", "appSetting.instances must be an array of instances, not 7"},
        {"{}", "appSetting.instances must be an array of instances, not {}"},
        {R"([1, "2"])", R"(appSetting.instances[1] must be a whole number from 0 to 999, not "2")"},
        {"[1, 1000]", "appSetting.instances[1] must be a whole number from 0 to 999, not 1000"},
        {"[-1]", "appSetting.instances[0] must be a whole number from 0 to 999, not -1"},
        {"[2.5]", "appSetting.instances[0] must be a whole number from 0 to 999, not 2.5"},
    };
    for (const Case& c : cases) {
        // The cases share one file. Truncating removes the lines of the case before, and rewinding
        // makes the next write start at 0; without it, the write would land at the old offset
        // behind a gap of null bytes.
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        SiteConfig config =
            Config(std::string(R"({"name": "room", "plugin": "libqxr_example_bacnet_ai.so",
                "type": "BacnetAnalogInput", "data_id": 3001, "address": "127.0.0.1:47808",
                "config": {"appSetting": {"device_id": 1234, "instances": )") +
                   c.instances + "}}}");
        Console console(out_);
        LibraryLog library(console, "");
        Site site(console, config);
        // The only device is left out, so nothing remains to run and Start returns false. Stop is
        // still called after that.
        EXPECT_FALSE(site.Start()) << c.instances;
        site.Stop();
        std::string account = Account();
        // The whole line is matched, from the device's name to the ending, so a message with the
        // wrong key, index or value fails the case.
        EXPECT_EQ(Count(account, std::string("device 'room' (data_id 3001): Init failed on its "
                                             "\"config\": ") +
                                     c.message + " - left out"),
                  1u)
            << c.instances << "\n"
            << account;
    }
}

}  // namespace
}  // namespace qxr::site
