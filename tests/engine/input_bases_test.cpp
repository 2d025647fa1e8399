// Analog and digital input bases: their configuration values and the InitSetting hand-off.
#include <gtest/gtest.h>

#include <climits>

#include "engine_fixture.h"
#include "qxrdevice/QXRAIDevice.h"
#include "qxrdevice/QXRDIDevice.h"

namespace qxr::test {
namespace {

// Stands in for a concrete analog driver: it supplies the overrides the tests need and lifts
// inherited members to public so that a test can read them straight after Init. The tests feed it
// JSON through Init and then compare the coefficients, the channel and the save interval.
class AiDriver : public QXRAIDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int ProcessAiValue(int, float raw) override {
        // The raw reading is scaled linearly before the threshold check: with a_ 2 and b_ 0, a raw
        // 10 is checked as 20.
        CheckThreshold("S", "m", a_ * raw + b_, 1);
        return 1;
    }
    int InitSetting(const Json::Value& config) override {
        // Counting the calls lets a test tell an Init that threw early (0) from one that got as
        // far as this hook (1).
        ++init_settings;
        // The base result plus extra makes the return value traceable: 1 + 4 gives the 5 that Init
        // must hand back.
        return QXRVDevice::InitSetting(config) + extra;
    }
    using QXRAIDevice::a_;
    using QXRAIDevice::b_;
    using QXRAIDevice::channel_;
    using QXRVDevice::save_interval_;
    int init_settings = 0;
    int extra = 0;
};

class DiDriver : public QXRDIDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int ProcessDiValue(int, bool) override { return 1; }
    using QXRDIDevice::count_;
    using QXRDIDevice::value_;
    using QXRVDevice::save_interval_;
};

// Coefficients count only inside an appSetting object; elsewhere the defaults 1 and 0 stay. Text
// is read up to the first character that does not fit, so " 4x" gives 4 and "abc" gives 0. True
// gives 0 rather than 1, as the text "true" holds no number.
TEST(AnalogInputBase, Coefficients) {
    struct Case {
        const char* config;
        float a, b;
    } cases[] = {
        {R"({})", 1.0f, 0.0f},
        {R"({"appSetting": null})", 1.0f, 0.0f},
        {R"({"appSetting": "a"})", 1.0f, 0.0f},
        {R"({"appSetting": {"a": "2.5"}})", 2.5f, 0.0f},
        {R"({"appSetting": {"a": 2.5, "b": "-3"}})", 2.5f, -3.0f},
        {R"({"appSetting": {"a": "abc", "b": null}})", 0.0f, 0.0f},
        {R"({"appSetting": {"a": true, "b": " 4x"}})", 0.0f, 4.0f},
        {R"({"a": 5})", 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        AiDriver d;
        EXPECT_EQ(d.Init({}, 3, ParseJson(c.config)), 1) << c.config;
        EXPECT_FLOAT_EQ(d.a_, c.a) << c.config;
        EXPECT_FLOAT_EQ(d.b_, c.b) << c.config;
        EXPECT_EQ(d.channel_, 0);
        EXPECT_EQ(d.DataId(), 3u);
        EXPECT_EQ(d.init_settings, 1);
    }
}

TEST(AnalogInputBase, InitRunsTheVirtualInitSettingAndReturnsItsResult) {
    auto host = std::make_shared<qxr::testkit::RecordingController>();
    AiDriver d;
    d.extra = 4;
    EXPECT_EQ(d.Init(host, 9, ParseJson(R"({"appSetting": {"SaveInterval": "60", "a": 2},
        "thresholdSetting": {"120910010010": {"BDelay": 1}}})")),
              5);
    EXPECT_EQ(d.save_interval_, 60);
    EXPECT_EQ(host->Calls("SetAlarmBDelay").at(0).ToString(), "SetAlarmBDelay(9, 120910010010, 1)");
    d.ProcessAiValue(0, 10.0f);

    // A later Init keeps what it does not name.
    EXPECT_EQ(d.Init(host, 9, ParseJson(R"({"appSetting": {"b": 1}})")), 5);
    // The second configuration names b alone, so a_ must still hold the 2 from the first Init.
    EXPECT_FLOAT_EQ(d.a_, 2.0f);
    EXPECT_FLOAT_EQ(d.b_, 1.0f);
}

// The order inside Init shows in what survives the exception: the identifier and a_ are already
// stored when the array for b throws, while InitSetting has not run and the save interval keeps
// its default of 28800.
TEST(AnalogInputBase, WrongShapeThrowsBeforeInitSetting) {
    AiDriver d;
    EXPECT_THROW(
        d.Init({}, 3, ParseJson(R"({"appSetting": {"a": 2, "b": [1], "SaveInterval": 5}})")),
        Json::LogicError);
    EXPECT_FLOAT_EQ(d.a_, 2.0f);
    EXPECT_EQ(d.init_settings, 0);
    EXPECT_EQ(d.save_interval_, 28800);
    EXPECT_EQ(d.DataId(), 3u);
    EXPECT_THROW(d.Init({}, 3, ParseJson(R"({"appSetting": {"a": {}}})")), Json::LogicError);
}

// The value switch is read from the top level and count from appSetting. Count drops its fraction
// towards zero (3.9 gives 3, -2.7 gives -2) and clamps at the int limits, so "1e20" becomes
// INT_MAX; "nan" gives 0.
TEST(DigitalInputBase, ValueAndCount) {
    struct Case {
        const char* config;
        bool value;
        int count;
    } cases[] = {
        {R"({})", true, 0},
        {R"({"value": false})", false, 0},
        {R"({"value": 0})", false, 0},
        {R"({"value": 2})", true, 0},
        {R"({"value": 0.0})", false, 0},
        {R"({"value": null})", true, 0},
        {R"({"appSetting": {"value": false}})", true, 0},
        {R"({"appSetting": {"count": 3.9}})", true, 3},
        {R"({"appSetting": {"count": -2.7}})", true, -2},
        {R"({"appSetting": {"count": "7"}})", true, 7},
        {R"({"appSetting": {"count": "abc"}})", true, 0},
        {R"({"appSetting": {"count": "1e20"}})", true, INT_MAX},
        {R"({"appSetting": {"count": "-1e20"}})", true, INT_MIN},
        {R"({"appSetting": {"count": "nan"}})", true, 0},
        {R"({"appSetting": "count"})", true, 0},
    };
    for (const Case& c : cases) {
        DiDriver d;
        EXPECT_EQ(d.Init({}, 3, ParseJson(c.config)), 1) << c.config;
        EXPECT_EQ(d.value_, c.value) << c.config;
        EXPECT_EQ(d.count_, c.count) << c.config;
    }
}

// Value is converted before count: a bad value leaves both members at their defaults, while a bad
// count comes too late to undo the false already stored.
TEST(DigitalInputBase, WrongShapesThrowBeforeInitSetting) {
    struct Case {
        const char* config;
        const char* message;
        bool value_after;
    } cases[] = {
        {R"({"value": "yes", "appSetting": {"count": 2, "SaveInterval": 5}})",
         "Value is not convertible to bool.", true},
        {R"({"value": [1]})", "Value is not convertible to bool.", true},
        {R"({"value": false, "appSetting": {"count": [2], "SaveInterval": 5}})",
         "Type is not convertible to string", false},
    };
    for (const Case& c : cases) {
        DiDriver d;
        try {
            d.Init({}, 3, ParseJson(c.config));
            // Without this failure a configuration that is wrongly accepted would pass the try
            // block unnoticed.
            ADD_FAILURE() << "no exception for " << c.config;
        } catch (const Json::LogicError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.config;
        }
        EXPECT_EQ(d.value_, c.value_after) << c.config;
        EXPECT_EQ(d.count_, 0) << c.config;
        EXPECT_EQ(d.save_interval_, 28800) << c.config;
    }
}

}  // namespace
}  // namespace qxr::test
