// Identity, initialisation, run-time control, cache restore and children of the base device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "device_fixture.h"
#include "qxrdevice/testkit/RecordingController.h"

using qxr::testkit::RecordingController;

namespace {

// The interval differs from the default of 28800 and the threshold names a signal id, so an Init
// that read either of them would leave a visible trace.
Json::Value ConfigWithSettings() {
    Json::Value config;
    config["appSetting"]["SaveInterval"] = 600;
    config["thresholdSetting"]["101001001001"]["HLimit"] = 55;
    config["thresholdSetting"]["101001001001"]["BDelay"] = 3;
    return config;
}

}  // namespace

TEST(DeviceIdentity, BeforeInit) {
    TestDevice device;
    EXPECT_EQ(device.DataId(), 0u);
    EXPECT_EQ(device.DeviceType(), "");
    EXPECT_FALSE(device.UseControllerDb());
    EXPECT_EQ(device.last_send_time_, boost::posix_time::from_time_t(0));
    EXPECT_EQ(device.save_interval_, 28800);
}

TEST(DeviceInit, KeepsHostAndDataIdAndReadsNoConfiguration) {
    auto host = std::make_shared<RecordingController>();
    TestDevice device;
    // The same id as in the configuration's threshold section, so that registering thresholds
    // would have a signal to work on.
    device.ao_signal_ids_ = {"101001001001"};
    EXPECT_EQ(device.Init(host, 42, ConfigWithSettings()), 1);
    EXPECT_EQ(device.DataId(), 42u);
    // The base Init leaves the settings to InitSetting: nothing registered, interval kept.
    EXPECT_TRUE(host->Calls().empty());
    EXPECT_EQ(device.save_interval_, 28800);
    // The host reference is live: a bridged call reaches it with the new data identifier.
    device.SendDelayData(9);
    // ASSERT rather than EXPECT, since the next line indexes the first call.
    ASSERT_EQ(host->Calls().size(), 1u);
    EXPECT_EQ(host->Calls()[0].ToString(), "SendDelayData(42, 9)");
}

// A child whose own Init answers differently, to see that InitV runs the virtual one.
class ChildDevice : public TestDevice {
public:
    // Returns 7 where the base Init returns 1, so the result of InitV tells which of the two ran.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        ++init_calls;
        // The qualified name calls the base version directly; an unqualified call would recurse
        // into this override. The base call is still needed, as it stores the host and the data id
        // that the tests read back.
        QXRVDevice::Init(std::move(host), dataId, config);
        return 7;
    }
    int init_calls = 0;
};

// The child is never given the host directly. Its call can reach the recorder only through the
// parent, and it must carry the child's id 2, not the parent's 1.
TEST(DeviceInitV, LendsTheParentsLiveHost) {
    auto host = std::make_shared<RecordingController>();
    TestDevice parent;
    parent.Init(host, 1, Json::Value());
    ChildDevice child;
    EXPECT_EQ(child.InitV(&parent, 2, Json::Value()), 7);
    EXPECT_EQ(child.init_calls, 1);
    EXPECT_EQ(child.DataId(), 2u);
    child.SendDelayData(5);
    EXPECT_EQ(host->Calls("SendDelayData").at(0).ToString(), "SendDelayData(2, 5)");
}

// InitV must answer 0 without reaching the child's Init in each of the three cases, so the child
// keeps data id 0 and a read gives -1.
TEST(DeviceInitV, ParentWithoutLiveHostLeavesChildUninitialised) {
    struct Case {
        const char* name;
        bool parent_initialised;
        bool release_host;
        bool null_parent;
    };
    const Case cases[] = {
        {"parent never initialised", false, false, false},
        {"parent's host released", true, true, false},
        {"no parent", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<RecordingController>();
        TestDevice parent;
        if (c.parent_initialised) parent.Init(host, 1, Json::Value());
        // Init takes a weak pointer, so dropping this last shared one destroys the controller
        // while the parent still exists.
        if (c.release_host) host.reset();
        ChildDevice child;
        EXPECT_EQ(child.InitV(c.null_parent ? nullptr : &parent, 2, Json::Value()), 0);
        EXPECT_EQ(child.init_calls, 0);
        EXPECT_EQ(child.DataId(), 0u);
        EXPECT_EQ(child.ReadDi(1), -1);
        // In the released case there is no recorder left to ask.
        if (host) {
            EXPECT_TRUE(host->Calls().empty());
        }
    }
}

// The asked name must match over its full length: one letter more or less, a digit for a letter,
// or '-' for '_' is a different type. An empty type matches only an empty question.
TEST(DeviceIdentity, IsSupportDeviceIgnoresLetterCaseOnly) {
    struct Case {
        const char* device_type;
        const char* asked;
        bool expected;
    };
    const Case cases[] = {
        {"RoomSensor", "RoomSensor", true},   {"RoomSensor", "roomsensor", true},
        {"RoomSensor", "ROOMSENSOR", true},   {"RoomSensor", "RoomSensorX", false},
        {"RoomSensor", "RoomSenso", false},   {"RoomSensor", "RoomSens0r", false},
        {"RoomSensor", "", false},            {"", "", true},
        {"PSU-48V_1", "psu-48v_1", true},     {"PSU-48V_1", "PSU-48V-1", false},
        // Bytes above 0x7F (UTF-8) compare as they are, and never index outside a table.
        {"电源psu", "电源PSU", true},          {"电源", "电压", false},
    };
    for (const Case& c : cases) {
        TestDevice device(c.device_type);
        EXPECT_EQ(device.IsSupportDevice(c.asked), c.expected)
            << "'" << c.device_type << "' asked '" << c.asked << "'";
    }
}

TEST(DeviceValue, GetValueIsNeverReady) {
    TestDevice device;
    const std::pair<unsigned int, std::string> asks[] = {{0, ""}, {1, "101001001001"},
                                                         {0xFFFFFFFFu, "any"}};
    for (const auto& ask : asks) {
        try {
            device.Get_Value(ask.first, ask.second);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "no exception for " << ask.first;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "数据未就绪");
        }
    }
}

// Gives each test an initialised device with one signal and one remembered value. That value shows
// whether a control call cleared the device's memory. The host is declared before the device and
// therefore outlives it.
class DeviceIoControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.ao_signal_ids_ = {"101001001001"};
        device.Init(host, 42, Json::Value());
        device.last_check_values_["101001001001_0"] = 21.5f;
    }

    // Passes the text with its explicit length, and the two output variables with it, so every
    // test can see whether they were written.
    int Control(int code, const std::string& text) {
        return device.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), &out,
                                      sizeof out, returned);
    }

    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    TestDevice device;
    // Arbitrary start values for both outputs; the tests expect to find them unchanged, on success
    // as well as on refusal.
    int out = 0x5a5a;
    int returned = -77;
};

TEST_F(DeviceIoControlTest, ThresholdUpdateAppliesAndForgetsLastValues) {
    for (int code : {310, 330}) {
        SCOPED_TRACE(code);
        // Forgets the calls of the previous code, so the count of one below applies to each code
        // separately.
        host->Clear();
        // The first pass empties the map, so the value has to be put back for the second code.
        device.last_check_values_["101001001001_0"] = 21.5f;
        // The limit is given as a JSON string here, while other tests use a number; both must be
        // accepted.
        EXPECT_EQ(Control(code, R"({"101001001001": {"HLimit": "55"}})"), 0);
        ASSERT_EQ(host->Count("SetDeviceThreshold"), 1u);
        EXPECT_EQ(host->Calls("SetDeviceThreshold")[0].ToString(),
                  "SetDeviceThreshold(42, 101001001001, upper, 2, 101201003001, , 55)");
        EXPECT_TRUE(device.last_check_values_.empty());
    }
    EXPECT_EQ(out, 0x5a5a);
    EXPECT_EQ(returned, -77);
}

TEST_F(DeviceIoControlTest, TextThatDoesNotParseChangesNothing) {
    const std::string texts[] = {
        "{", "", "{\"101001001001\": {\"HLimit\": 55}", "not json",
        // Deeper than the reader's stack limit: refused like any other text, not thrown.
        std::string(5000, '['),
    };
    for (const std::string& text : texts) {
        // Shortened because one of the texts is 5000 characters long.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(Control(310, text), -1);
        EXPECT_EQ(Control(330, text), -1);
    }
    EXPECT_TRUE(host->Calls().empty());
    // The value from SetUp is still there: a refused text must neither register thresholds nor
    // clear the memory.
    EXPECT_EQ(device.last_check_values_.size(), 1u);
    EXPECT_EQ(out, 0x5a5a);
    EXPECT_EQ(returned, -77);
}

TEST_F(DeviceIoControlTest, NoInputIsRefused) {
    // A null pointer is refused even with a positive length, and below a valid text is refused
    // because its length is negative.
    EXPECT_EQ(device.DeviceIoControl(310, nullptr, 10, nullptr, 0, returned), -1);
    const char text[] = "{}";
    EXPECT_EQ(device.DeviceIoControl(310, text, -1, nullptr, 0, returned), -1);
    EXPECT_EQ(device.last_check_values_.size(), 1u);
}

TEST_F(DeviceIoControlTest, ReadsOnlyTheGivenLength) {
    // No terminating NUL: the parser must stop at inLength (the sanitizer build checks it).
    const std::string text = R"({"101001001001": {"HLimit": 55}})";
    // The buffer is exactly as long as the text, so reading even one byte further leaves the
    // allocation.
    auto exact = std::make_unique<char[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    EXPECT_EQ(device.DeviceIoControl(310, exact.get(), static_cast<int>(text.size()), nullptr, 0,
                                     returned),
              0);
    EXPECT_EQ(host->Count("SetDeviceThreshold"), 1u);
    // A length that cuts the object short leaves it unparsed.
    EXPECT_EQ(device.DeviceIoControl(310, exact.get(), 10, nullptr, 0, returned), -1);
    // Still one: the first ten bytes are {"10100100, which ends inside the member name.
    EXPECT_EQ(host->Count("SetDeviceThreshold"), 1u);
}

TEST_F(DeviceIoControlTest, OtherCodesAreIgnored) {
    // The neighbours of 310 and 330, zero, and the negated code, so a range test or a dropped sign
    // would be noticed.
    for (int code : {0, 311, 329, 331, -310}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Control(code, R"({"101001001001": {"HLimit": 55}})"), 0);
        // The same broken text gives -1 under 310 and 330. Here it gives 0, so an unknown code
        // must not report a parse failure.
        EXPECT_EQ(Control(code, "{"), 0);
    }
    EXPECT_TRUE(host->Calls().empty());
    EXPECT_EQ(device.last_check_values_.size(), 1u);
    EXPECT_EQ(out, 0x5a5a);
    EXPECT_EQ(returned, -77);
}

TEST_F(DeviceIoControlTest, InterfaceDefaultAnswersMinusTwo) {
    // Together with the qualified call below this runs the interface's own body. A plain virtual
    // call would reach the device's version and answer 0 for this text.
    VDeviceInterface& root = device;
    const std::string text = R"({"101001001001": {"HLimit": 55}})";
    for (int code : {310, 330, 0}) {
        EXPECT_EQ(root.VDeviceInterface::DeviceIoControl(code, text.data(),
                                                        static_cast<int>(text.size()), &out,
                                                        sizeof out, returned),
                  -2);
    }
    EXPECT_TRUE(host->Calls().empty());
    EXPECT_EQ(device.last_check_values_.size(), 1u);
    EXPECT_EQ(returned, -77);
}

TEST_F(DeviceIoControlTest, JsonErrorPassesOutAndKeepsWhatWasApplied) {
    // "HLimit" of the first member is registered before the array of the second member
    // is met where a text is expected.
    const std::string text =
        R"({"101001001001": {"HLimit": 55}, "101001001002": {"AlarmLevel": [1]}})";
    // One id that both member names begin with, so a single entry stands for the two of them.
    device.ao_signal_ids_ = {"101001001"};
    // Json::Value keeps members sorted by name, so ...001 is handled before ...002 whatever the
    // order in the text.
    EXPECT_THROW(Control(310, text), Json::LogicError);
    EXPECT_EQ(host->Count("SetDeviceThreshold"), 1u);
    // The exception leaves before the remembered values are cleared, unlike after a successful
    // update, although one threshold has already been registered.
    EXPECT_EQ(device.last_check_values_.size(), 1u);
}

TEST(DeviceCache, LoadFromCacheForwardsEveryByte) {
    struct Case {
        std::string cached;
        int driver_result;
    };
    // The explicit length 4 keeps both zero bytes in the string, so a hand-over as a C string
    // would lose data. 70000 bytes exceed a 16-bit length, and -9 shows that a negative driver
    // result comes back unchanged.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {std::string("a\0b\0", 4), -9},
        {std::string(70000, 'x'), 123456},
    };
    for (const Case& c : cases) {
        TestDevice device;
        device.cache_result = c.driver_result;
        EXPECT_EQ(device.LoadFromCache(c.cached), c.driver_result);
        // Exactly one load must reach the driver, and the comparison after it covers length and
        // contents.
        ASSERT_EQ(device.cache_loads.size(), 1u);
        EXPECT_EQ(device.cache_loads[0], c.cached);
    }
}

TEST(DeviceChildren, BaseHasNone) {
    TestDevice device;
    for (unsigned int id : {0u, 1u, 42u, 0xFFFFFFFFu}) EXPECT_EQ(device.GetChildVDevice(id), nullptr);
    EXPECT_TRUE(device.GetAllChildVDevices().empty());
}
