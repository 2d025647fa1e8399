// Threshold and report settings from the configuration and from run-time updates.
#include <gtest/gtest.h>
#include <json/value.h>

#include "engine_fixture.h"

namespace qxr::test {
namespace {

using qxr::testkit::HostCall;

// Checks how JSON settings become device state and host calls. InitSetting takes the whole
// configuration, UpdateThresholdSetting a map from signal identifier to settings, and Update the
// same kind of map as text. Limits and delays go to the host, while levels, alarm thresholds and
// report rules stay in the device's own maps. Limits and report rules apply only to signals
// selected by ao_signal_ids_, so the tests fill that list before they update. Updates build on
// earlier ones, which is why tables of cases use a new device or reset the state they compare.
class SettingsTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    // Renders the recorded calls as text, so that one comparison covers their number, their order
    // and every argument.
    std::vector<std::string> ThresholdCalls() const {
        std::vector<std::string> out;
        for (const HostCall& c : host->Calls("SetDeviceThreshold")) out.push_back(c.ToString());
        return out;
    }
};

TEST_F(SettingsTest, SaveIntervalConversions) {
    // Text is read up to the first character that is not part of the number, so "600s" gives 600
    // and "abc" gives 0. Fractions are cut off (90.9 gives 90) and a value too large for an int
    // stops at 2147483647. A missing or null value, or an appSetting that is not an object, leaves
    // the default of 28800; an empty string does not, it gives 0.
    struct Case {
        const char* config;
        int expected;
    } cases[] = {
        {R"({"appSetting": {"SaveInterval": 600}})", 600},
        {R"({"appSetting": {"SaveInterval": "600"}})", 600},
        {R"({"appSetting": {"SaveInterval": "600s"}})", 600},
        {R"({"appSetting": {"SaveInterval": "abc"}})", 0},
        {R"({"appSetting": {"SaveInterval": ""}})", 0},
        {R"({"appSetting": {"SaveInterval": true}})", 0},
        {R"({"appSetting": {"SaveInterval": 90.9}})", 90},
        {R"({"appSetting": {"SaveInterval": "99999999999"}})", 2147483647},
        {R"({"appSetting": {"SaveInterval": null}})", 28800},
        {R"({"appSetting": {}})", 28800},
        {R"({"appSetting": "SaveInterval"})", 28800},
        {R"({"appSetting": [600]})", 28800},
        {R"({})", 28800},
    };
    for (const Case& c : cases) {
        // A new device for each case, since the cases that expect 28800 rely on the interval not
        // having been set before.
        EngineDevice fresh;
        EXPECT_EQ(fresh.InitSetting(ParseJson(c.config)), 1) << c.config;
        EXPECT_EQ(fresh.save_interval_, c.expected) << c.config;
    }
}

TEST_F(SettingsTest, WithoutThresholdSettingOnlyTheIntervalChanges) {
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    EXPECT_EQ(device->InitSetting(ParseJson(R"({"appSetting": {"SaveInterval": 60}})")), 1);
    EXPECT_EQ(device->save_interval_, 60);
    EXPECT_TRUE(device->ao_report_settings_.empty());
    EXPECT_TRUE(device->alarm_levels_.empty());
    // A listed analog signal alone sends nothing; limits go out only when thresholdSetting names
    // them.
    EXPECT_TRUE(host->Calls().empty());
}

// Which member keys take the analog limits and report rules.
TEST_F(SettingsTest, AnalogSelectionByPrefixOrFullIdentifier) {
    // A key is analog when it has exactly 12 characters and the list holds either the whole key or
    // its first nine characters. A listed ABCDEFGHI selects ABCDEFGHIJKL, but the eight characters
    // ABCDEFGH do not. Keys of 11 or 13 characters fail even when they are listed themselves.
    struct Case {
        std::vector<std::string> listed;
        std::string key;
        bool analog;
    } cases[] = {
        {{}, "ABCDEFGHIJKL", false},
        {{"ABCDEFGHI"}, "ABCDEFGHIJKL", true},
        {{"ABCDEFGHIJKL"}, "ABCDEFGHIJKL", true},
        {{"ABCDEFGHIJKX"}, "ABCDEFGHIJKL", false},
        {{"ABCDEFGH"}, "ABCDEFGHIJKL", false},
        {{"ABCDEFGHIJK", "ABCDEFGHI"}, "ABCDEFGHIJK", false},      // 11 characters
        {{"ABCDEFGHIJKLM", "ABCDEFGHI"}, "ABCDEFGHIJKLM", false},  // 13 characters
    };
    for (const Case& c : cases) {
        auto h = std::make_shared<qxr::testkit::RecordingController>();
        EngineDevice d;
        d.Init(h, 7, Json::Value());
        d.ao_signal_ids_ = c.listed;
        Json::Value settings;
        settings[c.key] = ParseJson(
            R"({"HLimit": 55, "Threshold": 1, "AlarmLevel": 2, "AlarmThreshold": 4.5,
                "BDelay": 3, "EDelay": 4})");
        d.UpdateThresholdSetting(settings);
        const std::string what = c.key + (c.listed.empty() ? "" : " listed " + c.listed[0]);
        // Only HLimit is given, so a selected signal makes one call.
        EXPECT_EQ(h->Count("SetDeviceThreshold"), c.analog ? 1u : 0u) << what;
        EXPECT_EQ(d.ao_report_settings_.count(c.key), c.analog ? 1u : 0u) << what;
        // Levels, thresholds and delays apply to every signal.
        EXPECT_EQ(d.alarm_levels_[c.key], 2) << what;
        EXPECT_FLOAT_EQ(d.alarm_thresholds_[c.key], 4.5f) << what;
        EXPECT_EQ(h->Count("SetAlarmBDelay"), 1u) << what;
        EXPECT_EQ(h->Count("SetAlarmEDelay"), 1u) << what;
    }
}

// The alarm identifier is the signal's own with the fourth character replaced by 2 and the eighth
// and ninth by a code for the limit: 03 for HLimit, 04 for SHLimit, 01 for LLimit and 02 for
// SLLimit. ABCDEFGHIJKL with HLimit thus becomes ABC2EFG03JKL. The argument before it is 1 for the
// two S limits and 2 for the others.
TEST_F(SettingsTest, LimitsReachTheHostWithDerivedAlarmIdentifiers) {
    device->ao_signal_ids_ = {"ABCDEFGHI"};
    device->UpdateThresholdSetting(ParseJson(
        R"({"ABCDEFGHIJKL": {"SLLimit": "-5", "LLimit": 1.5, "SHLimit": "70x", "HLimit": 55}})"));
    // Always HLimit, SHLimit, LLimit, SLLimit, whatever the order in the text.
    EXPECT_EQ(ThresholdCalls(),
              (std::vector<std::string>{
                  "SetDeviceThreshold(7, ABCDEFGHIJKL, upper, 2, ABC2EFG03JKL, , 55)",
                  "SetDeviceThreshold(7, ABCDEFGHIJKL, upper, 1, ABC2EFG04JKL, , 70)",
                  "SetDeviceThreshold(7, ABCDEFGHIJKL, lower, 2, ABC2EFG01JKL, , 1.5)",
                  "SetDeviceThreshold(7, ABCDEFGHIJKL, lower, 1, ABC2EFG02JKL, , -5)",
              }));
}

TEST_F(SettingsTest, LimitTextConversions) {
    struct Case {
        const char* limit;  // JSON value of "HLimit"
        // An empty string and null mean that there is no limit, but a single space or text without
        // a number is sent as 0. 1e300 does not fit a float and arrives as inf.
        const char* sent;   // threshold as the host records it; nullptr: nothing sent
    } cases[] = {
        {"55", "55"},      {"\"55\"", "55"},     {"\"\"", nullptr},
        {"null", nullptr}, {"\" \"", "0"},       {"\"abc\"", "0"},
        {"true", "0"},     {"\"1e300\"", "inf"}, {"-0.25", "-0.25"},
    };
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    for (const Case& c : cases) {
        // Drops the calls of the previous case; otherwise the check for exactly one call would
        // count them too.
        host->Clear();
        device->UpdateThresholdSetting(
            ParseJson(std::string(R"({"ABCDEFGHIJKL": {"HLimit": )") + c.limit + "}}"));
        const auto calls = host->Calls("SetDeviceThreshold");
        if (!c.sent) {
            EXPECT_TRUE(calls.empty()) << c.limit;
        } else {
            ASSERT_EQ(calls.size(), 1u) << c.limit;
            EXPECT_EQ(calls[0].args[6], c.sent) << c.limit;
        }
    }
}

TEST_F(SettingsTest, ReportRuleConversions) {
    // Blank text switches a rule off and zeroes its value, and here a single space counts as
    // blank, unlike for a limit. Anything else switches the rule on, even false or "abc", which
    // both give the value 0.
    struct Case {
        const char* value;  // JSON value of the rule's key
        bool on;
        float expected;
    } cases[] = {
        {"0.5", true, 0.5f},   {"\"0.5\"", true, 0.5f}, {"\" 2 \"", true, 2.0f},
        {"\"\"", false, 0.0f}, {"\" \"", false, 0.0f},  {"\"abc\"", true, 0.0f},
        {"true", true, 0.0f},  {"false", true, 0.0f},   {"-3", true, -3.0f},
    };
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    for (const Case& c : cases) {
        for (const char* key : {"Threshold", "RelativeVal", "IntervalTime"}) {
            // Start from a rule that is on, so that switching off is seen.
            device->ao_report_settings_["ABCDEFGHIJKL"] = {true, 9, true, 9, true, 9, 0, 0};
            device->UpdateThresholdSetting(
                ParseJson(std::string(R"({"ABCDEFGHIJKL": {")") + key + "\": " + c.value + "}}"));
            const QXRVDevice::BAOSetting& r = device->ao_report_settings_["ABCDEFGHIJKL"];
            const std::string k = key;
            // Picks the switch and the value that belong to the key under test, so one table
            // serves all three rules.
            const bool on = k == "Threshold"     ? r.threshold_on
                            : k == "RelativeVal" ? r.relative_on
                                                 : r.interval_on;
            const float v = k == "Threshold"     ? r.threshold
                            : k == "RelativeVal" ? r.relative
                                                 : r.interval;
            EXPECT_EQ(on, c.on) << key << " " << c.value;
            EXPECT_FLOAT_EQ(v, c.expected) << key << " " << c.value;
            // The other two rules were not named and stay as they were.
            const int untouched = (r.threshold_on && r.threshold == 9) +
                                  (r.relative_on && r.relative == 9) +
                                  (r.interval_on && r.interval == 9);
            // Each rule still on with the value 9 adds one. No case expects 9, so the named rule
            // never counts and the sum is 2 when the other two were left alone.
            EXPECT_EQ(untouched, 2) << key << " " << c.value;
        }
    }
}

TEST_F(SettingsTest, NewReportRecordStartsSwitchedOffAndZeroed) {
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    device->UpdateThresholdSetting(ParseJson(R"({"ABCDEFGHIJKL": {"Threshold": 2}})"));
    const QXRVDevice::BAOSetting& r = device->ao_report_settings_["ABCDEFGHIJKL"];
    EXPECT_TRUE(r.threshold_on);
    EXPECT_FALSE(r.relative_on);
    EXPECT_FALSE(r.interval_on);
    // The update creates the record itself, so the fields it does not name must come out as zero
    // rather than undefined.
    EXPECT_EQ(r.last_report_time, 0u);
    EXPECT_EQ(r.last_value, 0.0f);
}

TEST_F(SettingsTest, LevelThresholdAndDelayConversions) {
    // An empty delay is sent as 0, whereas an empty limit is not sent at all; a null delay is not
    // sent. A level is cut to a whole number (2.9 gives 2), and one that cannot be read still
    // makes an entry, with the value 0.
    struct Case {
        const char* settings;
        int level;           // -1: no entry
        const char* bdelay;  // nullptr: not sent
        const char* edelay;
    } cases[] = {
        {R"({"AlarmLevel": "2", "BDelay": "", "EDelay": 5})", 2, "0", "5"},
        {R"({"AlarmLevel": 2.9, "BDelay": " 3.5 ", "EDelay": "x"})", 2, "3.5", "0"},
        {R"({"AlarmLevel": "x", "BDelay": null})", 0, nullptr, nullptr},
        {R"({"AlarmLevel": true, "EDelay": "-1"})", 0, nullptr, "-1"},
        {R"({"AlarmThreshold": 1})", -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto h = std::make_shared<qxr::testkit::RecordingController>();
        EngineDevice d;
        d.Init(h, 7, Json::Value());
        Json::Value settings;
        settings["120910010010"] = ParseJson(c.settings);
        d.UpdateThresholdSetting(settings);
        // Absence is tested with count, because operator[] would insert the entry and hide the
        // difference between no level and level 0.
        if (c.level < 0)
            EXPECT_EQ(d.alarm_levels_.count("120910010010"), 0u) << c.settings;
        else
            EXPECT_EQ(d.alarm_levels_["120910010010"], c.level) << c.settings;
        for (auto [op, expected] : {std::pair<const char*, const char*>{"SetAlarmBDelay", c.bdelay},
                                    {"SetAlarmEDelay", c.edelay}}) {
            const auto calls = h->Calls(op);
            if (!expected) {
                EXPECT_TRUE(calls.empty()) << op << " " << c.settings;
            } else {
                ASSERT_EQ(calls.size(), 1u) << op << " " << c.settings;
                EXPECT_EQ(calls[0].ToString(),
                          std::string(op) + "(7, 120910010010, " + expected + ")");
            }
        }
    }
}

TEST_F(SettingsTest, AlarmThresholdKept) {
    // The key "1" is neither listed nor 12 characters long, yet its alarm threshold is stored:
    // that setting does not depend on the analog selection.
    device->UpdateThresholdSetting(ParseJson(R"({"1": {"AlarmThreshold": "12.25"}})"));
    EXPECT_FLOAT_EQ(device->alarm_thresholds_["1"], 12.25f);
}

TEST_F(SettingsTest, SettingsAccumulateAcrossUpdates) {
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    device->UpdateThresholdSetting(
        ParseJson(R"({"ABCDEFGHIJKL": {"Threshold": 2, "RelativeVal": 5, "AlarmLevel": 1}})"));
    // Names only RelativeVal. The empty text switches that rule off, while the threshold rule and
    // the level from the first update stay.
    device->UpdateThresholdSetting(ParseJson(R"({"ABCDEFGHIJKL": {"RelativeVal": ""}})"));
    const QXRVDevice::BAOSetting& r = device->ao_report_settings_["ABCDEFGHIJKL"];
    EXPECT_TRUE(r.threshold_on);
    EXPECT_FLOAT_EQ(r.threshold, 2.0f);
    EXPECT_FALSE(r.relative_on);
    EXPECT_EQ(device->alarm_levels_["ABCDEFGHIJKL"], 1);
}

TEST_F(SettingsTest, WithoutHostLocalSettingsStillApply) {
    // Never given a host: the limit and the delay have nowhere to go and are dropped without an
    // error, while the report rule and the level are kept locally.
    EngineDevice lone;
    lone.ao_signal_ids_ = {"ABCDEFGHIJKL"};
    lone.UpdateThresholdSetting(ParseJson(
        R"({"ABCDEFGHIJKL": {"HLimit": 5, "Threshold": 1, "AlarmLevel": 3, "BDelay": 2}})"));
    EXPECT_TRUE(lone.ao_report_settings_["ABCDEFGHIJKL"].threshold_on);
    EXPECT_EQ(lone.alarm_levels_["ABCDEFGHIJKL"], 3);

    // A host that is gone is the same as none.
    device->ao_signal_ids_ = {"ABCDEFGHIJKL"};
    std::weak_ptr<qxr::testkit::RecordingController> watch = host;
    host.reset();
    // Proves that the fixture held the last owning pointer. If the device kept the host alive, the
    // update below would not exercise the case of a lost host.
    ASSERT_TRUE(watch.expired());
    device->UpdateThresholdSetting(
        ParseJson(R"({"ABCDEFGHIJKL": {"HLimit": 5, "BDelay": 2, "AlarmLevel": 4}})"));
    EXPECT_EQ(device->alarm_levels_["ABCDEFGHIJKL"], 4);
}

TEST_F(SettingsTest, WrongShapesThrowTheJsonErrorAndKeepWhatWasApplied) {
    device->ao_signal_ids_ = {"ABCDEFGHI"};

    // An array where text is expected: the earlier member and the earlier limit stay.
    EXPECT_THROW(device->UpdateThresholdSetting(ParseJson(
                     R"({"AAAAAAAAAAA1": {"AlarmLevel": 3},
                         "ABCDEFGHIJKL": {"HLimit": 10, "SHLimit": [1], "AlarmLevel": 4}})")),
                 Json::LogicError);
    // An update is not rolled back when it throws. AAAAAAAAAAA1 sorts first among the JSON keys
    // and is finished before the bad member is reached.
    EXPECT_EQ(device->alarm_levels_["AAAAAAAAAAA1"], 3);
    // HLimit was sent before the array in SHLimit threw. The report record and the level come
    // after the limits, so neither exists for this signal.
    EXPECT_EQ(host->Count("SetDeviceThreshold"), 1u);
    EXPECT_EQ(device->ao_report_settings_.count("ABCDEFGHIJKL"), 0u);
    EXPECT_EQ(device->alarm_levels_.count("ABCDEFGHIJKL"), 0u);

    // A number as the settings of a selected signal: its report record is created first.
    EXPECT_THROW(device->UpdateThresholdSetting(ParseJson(R"({"ABCDEFGHIJKL": 5})")),
                 Json::LogicError);
    // The count was 0 after the previous failure, so this record was made by the update that has
    // just thrown. The check is fatal because operator[] on the next line would create a missing
    // record.
    ASSERT_EQ(device->ao_report_settings_.count("ABCDEFGHIJKL"), 1u);
    EXPECT_FALSE(device->ao_report_settings_["ABCDEFGHIJKL"].threshold_on);

    // A non-empty array as the whole setting; an empty one and a number are nothing.
    EXPECT_THROW(device->InitSetting(ParseJson(R"({"thresholdSetting": [{"AlarmLevel": 1}]})")),
                 Json::LogicError);
    EXPECT_EQ(device->InitSetting(ParseJson(R"({"thresholdSetting": []})")), 1);
    EXPECT_EQ(device->InitSetting(ParseJson(R"({"thresholdSetting": 5})")), 1);

    // An object where text is expected, on an unlisted signal.
    EXPECT_THROW(device->UpdateThresholdSetting(ParseJson(R"({"1": {"BDelay": {}}})")),
                 Json::LogicError);

    // Through the run-time path the exception passes out as well.
    EXPECT_THROW(Update(R"({"1": {"AlarmLevel": [2]}})"), Json::LogicError);
}

TEST_F(SettingsTest, RunTimeUpdateParsesOrChangesNothing) {
    // Text that does not parse gives -1 before anything is applied. Success here is 0, unlike
    // InitSetting, which returns 1.
    EXPECT_EQ(Update("{"), -1);
    EXPECT_TRUE(device->alarm_levels_.empty());
    EXPECT_EQ(Update(R"({"120910010010": {"AlarmLevel": 3}})"), 0);
    EXPECT_EQ(device->alarm_levels_["120910010010"], 3);
}

}  // namespace
}  // namespace qxr::test
