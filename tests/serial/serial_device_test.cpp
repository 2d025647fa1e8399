// The serial device base against the recording host: settings, port calls, the exchange
// flags, the stall test and the reset order.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/testkit/RecordingController.h"
#include "serial_fixture.h"

using qxr::testkit::RecordingController;
using serial_test::AppConfig;
using serial_test::FreshSecond;
using serial_test::ParseJson;
namespace pt = boost::posix_time;

namespace {

// Drives the serial device base through a subclass that fills in one override and makes protected
// fields public, while a recording host logs the calls that reach it. The fixture initializes
// device 42 without settings and clears the log, so a test compares just the calls it caused
// itself. RefreshStatus opens the port and starts an exchange, process stamps the time of traffic,
// IsStalled measures the quiet time since that stamp, and Reset ends the exchange. Host results
// are set by operation name before the call under test.
class TestSerialDevice : public QXRSPDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    using QXRSPDevice::address_;
    using QXRSPDevice::baud_rate_;
    using QXRSPDevice::char_size_;
    using QXRSPDevice::keep_port_;
    using QXRSPDevice::parity_;
    using QXRSPDevice::processing_;
    using QXRSPDevice::rx_length_;
    using QXRSPDevice::stalled_;
    using QXRSPDevice::stop_bit_;
    using QXRVDevice::last_send_time_;
};

// Overrides InitSetting without calling the base's, and the two port operations.
class OverridingDevice : public TestSerialDevice {
  public:
    // Returns 7 because the base gives 1: the result of Init then shows which version ran last.
    int InitSetting(const Json::Value&) override {
        ++init_setting_calls;
        return 7;
    }
    // Counts without reaching the host, so a call dispatched here raises the counter and leaves no
    // entry in the host's log.
    int OpenPort() override {
        ++open_overrides;
        return 0;
    }
    int ClosePort() override {
        ++close_overrides;
        return 0;
    }
    int init_setting_calls = 0;
    int open_overrides = 0;
    int close_overrides = 0;
};

class SerialDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_shared<RecordingController>();
        ASSERT_EQ(1, device.Init(host, 42, AppConfig("")));
        // Drops whatever Init logged; the exact call lists in the tests depend on starting empty.
        host->Clear();
    }
    // Turns the log into text so that one assertion checks operations, arguments and order
    // together.
    std::vector<std::string> CallTexts() const {
        std::vector<std::string> out;
        for (const auto& call : host->Calls()) out.push_back(call.ToString());
        return out;
    }

    // The fixture must stay the sole owner: WithoutHostPortOperationsGiveZero resets this pointer
    // and expects the host to be destroyed.
    std::shared_ptr<RecordingController> host;
    TestSerialDevice device;
};

// The cases fill this by position, with stop_bit before char_size. The logged OpenPort text has
// them the other way round, so take care when copying values between the two.
struct SettingsCase {
    const char* name;
    const char* app_setting;  // JSON text of "appSetting", "" for none
    int address;
    int baud_rate;
    int stop_bit;
    int char_size;
    int parity;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class AppSettingForms : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(AppSettingForms, ReadsAddressAndLineSettings) {
    const SettingsCase& c = GetParam();
    TestSerialDevice device;
    auto host = std::make_shared<RecordingController>();
    ASSERT_EQ(1, device.Init(host, 1, AppConfig(c.app_setting)));
    EXPECT_EQ(c.address, device.address_);
    EXPECT_EQ(c.baud_rate, device.baud_rate_);
    EXPECT_EQ(c.stop_bit, device.stop_bit_);
    EXPECT_EQ(c.char_size, device.char_size_);
    EXPECT_EQ(c.parity, device.parity_);
}

// The row 0, 9600, 1, 8, 0 holds the defaults. A bare integer or text sets the address and keeps
// its low byte: 300 - 256 = 44, and -1 becomes 255. A fraction, boolean or array leaves the
// address at 0. The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an
// int. Names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    SerialDevice, AppSettingForms,
    ::testing::Values(
        SettingsCase{"Absent", "", 0, 9600, 1, 8, 0},
        SettingsCase{"Null", "null", 0, 9600, 1, 8, 0},
        SettingsCase{"EmptyText", R"("")", 0, 9600, 1, 8, 0},
        SettingsCase{"NumericText", R"("17")", 17, 9600, 1, 8, 0},
        SettingsCase{"Integer", "17", 17, 9600, 1, 8, 0},
        SettingsCase{"IntegerLowByte", "300", 44, 9600, 1, 8, 0},
        SettingsCase{"TextLeadingDigits", R"("12abc")", 12, 9600, 1, 8, 0},
        SettingsCase{"TextNoDigits", R"("abc")", 0, 9600, 1, 8, 0},
        SettingsCase{"NegativeLowByte", "-1", 255, 9600, 1, 8, 0},
        SettingsCase{"Fraction", "17.0", 0, 9600, 1, 8, 0},
        SettingsCase{"Exponent", "1e1", 0, 9600, 1, 8, 0},
        SettingsCase{"Boolean", "true", 0, 9600, 1, 8, 0},
        SettingsCase{"Array", "[5]", 0, 9600, 1, 8, 0},
        SettingsCase{"BaudTextParityNumber", R"({"baud_rate":"19200","parity":2})", 0, 19200, 1, 8,
                     2},
        SettingsCase{"SpacedAddrAndSuffixedSize",
                     R"({"addr":" 7","stop_bit":2,"char_size":"7bits"})", 7, 9600, 2, 7, 0},
        SettingsCase{"NullKeys", R"({"addr":null,"baud_rate":null})", 0, 9600, 1, 8, 0},
        SettingsCase{"AddrLowByteParityBoolean", R"({"addr":300,"parity":true})", 44, 9600, 1, 8,
                     0},
        // Far out of range: clamped, not undefined; the address keeps the low byte of INT_MAX.
        SettingsCase{"OutOfRangeClamped", R"({"addr":"99999999999","baud_rate":"-99999999999"})",
                     255, -2147483647 - 1, 1, 8, 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Unlike null or a boolean, an array or object inside the settings object makes Init throw.
TEST(SerialDeviceInit, ArrayOrObjectSettingThrowsAfterEarlierKeys) {
    for (const char* bad : {R"({"addr":5,"baud_rate":[1]})", R"({"addr":5,"baud_rate":{}})"}) {
        TestSerialDevice device;
        auto host = std::make_shared<RecordingController>();
        try {
            device.Init(host, 1, AppConfig(bad));
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const Json::LogicError& e) {
            EXPECT_STREQ("Type is not convertible to string", e.what());
        }
        // The address was stored before baud_rate threw and is not rolled back, so a failed Init
        // leaves a partly configured device.
        EXPECT_EQ(5, device.address_) << bad;
        EXPECT_EQ(9600, device.baud_rate_) << bad;
    }
}

TEST(SerialDeviceInit, RunsBaseSettingsThenTheOverride) {
    // An alarm delay is forwarded to the host once per run of the base InitSetting.
    const Json::Value config =
        ParseJson(R"({"appSetting":{"addr":3},"thresholdSetting":{"101010010010":{"BDelay":5}}})");

    auto host = std::make_shared<RecordingController>();
    OverridingDevice overriding;
    EXPECT_EQ(7, overriding.Init(host, 9, config));
    EXPECT_EQ(1, overriding.init_setting_calls);
    // The override does not call the base, so the address 3 shows that Init applies the base
    // settings itself.
    EXPECT_EQ(3, overriding.address_);
    const std::size_t once = host->Count("SetAlarmBDelay");
    // With a count of zero the doubled comparison below would hold without proving anything.
    ASSERT_GT(once, 0u);

    host->Clear();
    TestSerialDevice plain;
    EXPECT_EQ(1, plain.Init(host, 9, config));
    // Without an override the virtual call runs the base settings a second time, hence twice the
    // count.
    EXPECT_EQ(2 * once, host->Count("SetAlarmBDelay"));
    EXPECT_EQ(9u, plain.DataId());
}

TEST_F(SerialDeviceTest, PortOperationsForwardSettingsAndResults) {
    // A second Init on the same device replaces the line settings made in SetUp.
    ASSERT_EQ(1, device.Init(host, 42, AppConfig(R"({"baud_rate":4800,"stop_bit":2,
                                                     "char_size":7,"parity":1})")));
    host->Clear();
    host->SetResult("OpenPort", 5);
    host->SetResult("ClosePort", -3);
    host->SetResult("SendData", 11);
    const unsigned char bytes[] = {0x7E, 0x32, 0x0D};
    EXPECT_EQ(5, device.OpenPort());
    EXPECT_EQ(-3, device.ClosePort());
    EXPECT_EQ(11, device.SendData(bytes, 3));
    EXPECT_EQ(11, device.SendParityData(bytes, 2, PARITY_EVEN));
    // Opening carries baud rate, character size and stop bits but no parity. Parity travels with
    // the send as its last number: 1 for the plain send, 2 for PARITY_EVEN.
    EXPECT_EQ(
        (std::vector<std::string>{"OpenPort(42, 4800, 7, 2)", "ClosePort(42)",
                                  "SendData(42, 3, 1) [7E 32 0D]", "SendData(42, 2, 2) [7E 32]"}),
        CallTexts());
}

TEST_F(SerialDeviceTest, WithoutHostPortOperationsGiveZero) {
    host->SetResult("OpenPort", 5);
    host->SetResult("SendData", 5);
    std::weak_ptr<RecordingController> watch = host;
    host.reset();
    // Proves that the device holds no owning reference; otherwise the host would live on and the
    // zeros below would test nothing.
    ASSERT_TRUE(watch.expired());
    const unsigned char byte = 0x7E;
    EXPECT_EQ(0, device.OpenPort());
    EXPECT_EQ(0, device.ClosePort());
    EXPECT_EQ(0, device.SendData(&byte, 1));
    EXPECT_EQ(0, device.SendParityData(&byte, 1, PARITY_ODD));
    // The exchange flag works without a host: it is set here and cleared by Reset.
    EXPECT_EQ(1, device.RefreshStatus());
    EXPECT_TRUE(device.IsProcessing());
    EXPECT_EQ(1, device.Reset());
    EXPECT_FALSE(device.IsProcessing());
}

TEST_F(SerialDeviceTest, RefreshStatusStartsAnExchangeEvenWhenThePortFails) {
    // The failed open is not reported: RefreshStatus still returns 1, marks the device busy and
    // drops the 12 bytes counted earlier.
    host->SetResult("OpenPort", -1);
    device.rx_length_ = 12;
    EXPECT_FALSE(device.IsProcessing());
    EXPECT_EQ(1, device.RefreshStatus());
    EXPECT_TRUE(device.IsProcessing());
    EXPECT_EQ(1, device.processing_);
    EXPECT_EQ(0, device.rx_length_);
    EXPECT_EQ((std::vector<std::string>{"OpenPort(42, 9600, 8, 1)"}), CallTexts());
}

TEST_F(SerialDeviceTest, ResetClearsTheExchangeClosesThePortThenFlushes) {
    device.RefreshStatus();
    device.stalled_ = true;
    device.rx_length_ = 30;
    // Gives Reset a threshold check to flush. The log is cleared afterwards, so that just the
    // calls of Reset are compared.
    device.CheckThreshold("101010010010", "", 12.5f, 0);
    host->Clear();
    // A failing close must not stop Reset from clearing its state, flushing and returning 1.
    host->SetResult("ClosePort", -1);

    EXPECT_EQ(1, device.Reset());
    EXPECT_FALSE(device.stalled_);
    EXPECT_EQ(0, device.processing_);
    EXPECT_EQ(0, device.rx_length_);
    const std::vector<std::string> calls = CallTexts();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("ClosePort(42)", calls[0]);
    EXPECT_EQ("DoBatchCheckThreshold", host->Calls()[1].op);
}

TEST_F(SerialDeviceTest, KeepPortMakesNoPortCalls) {
    // The flag suppresses opening and closing alike, while the exchange still starts and ends.
    device.keep_port_ = true;
    EXPECT_EQ(1, device.RefreshStatus());
    EXPECT_TRUE(device.IsProcessing());
    EXPECT_EQ(1, device.Reset());
    EXPECT_FALSE(device.IsProcessing());
    EXPECT_EQ(0u, host->Count("OpenPort"));
    EXPECT_EQ(0u, host->Count("ClosePort"));
}

// Overriding OpenPort or ClosePort does not redirect RefreshStatus or Reset: both counters stay 0
// and the host sees one open and one close.
TEST(SerialDeviceOverrides, RefreshAndResetUseTheBasePortCalls) {
    auto host = std::make_shared<RecordingController>();
    OverridingDevice device;
    device.Init(host, 8, AppConfig(""));
    device.RefreshStatus();
    device.Reset();
    EXPECT_EQ(0, device.open_overrides);
    EXPECT_EQ(0, device.close_overrides);
    EXPECT_EQ(1u, host->Count("OpenPort"));
    EXPECT_EQ(1u, host->Count("ClosePort"));
}

TEST_F(SerialDeviceTest, ProcessRecordsTheTimeAndStoresNothing) {
    device.RefreshStatus();
    device.rx_length_ = 3;
    unsigned char bytes[] = {'~', '2', '0'};
    // Both bounds use the microsecond clock. A stamp cut to whole seconds could fall before this
    // one and fail the check.
    const pt::ptime before = pt::microsec_clock::local_time();
    EXPECT_EQ(1, device.process(bytes, sizeof bytes));
    const pt::ptime after = pt::microsec_clock::local_time();
    EXPECT_LE(before, device.last_send_time_);
    EXPECT_GE(after, device.last_send_time_);
    EXPECT_EQ(3, device.rx_length_);
    EXPECT_EQ(1, device.process(nullptr, 0));
}

TEST_F(SerialDeviceTest, IdleDeviceIsNeverStalled) {
    // The initial stamp is 1970, a quiet time of decades, so the idle state alone must keep the
    // device from counting as stalled.
    ASSERT_EQ(pt::from_time_t(0), device.last_send_time_);
    EXPECT_FALSE(device.IsStalled());
    EXPECT_FALSE(device.stalled_);
    device.stalled_ = true;  // left alone while idle
    EXPECT_FALSE(device.IsStalled());
    EXPECT_TRUE(device.stalled_);
}

// RefreshStatus does not renew the 1970 stamp, so a new device counts as stalled until process
// records traffic. After that IsStalled gives false again, though stalled_ stays set.
TEST_F(SerialDeviceTest, FirstExchangeOfANewDeviceIsStalledAtOnce) {
    device.RefreshStatus();
    EXPECT_TRUE(device.IsStalled());
    EXPECT_TRUE(device.stalled_);
    unsigned char byte = '~';
    device.process(&byte, 1);
    EXPECT_FALSE(device.IsStalled());
    EXPECT_TRUE(device.stalled_) << "only Reset clears the latch";
    device.Reset();
    EXPECT_FALSE(device.stalled_);
}

TEST_F(SerialDeviceTest, StallCountsWholeSeconds) {
    struct Case {
        long quiet_ms;
        bool stalled;
    };
    // Fractions are cut off and more than five whole seconds are needed: 5900 ms counts as 5 and
    // passes, 6000 ms counts as 6 and stalls. A stamp 3 seconds in the future gives a negative
    // time and does not stall.
    const Case cases[] = {{0, false},   {5000, false}, {5900, false},
                          {6000, true}, {65000, true}, {-3000, false}};
    // The device must be busy, since an idle one reports no stall whatever the stamp.
    device.RefreshStatus();
    // Starting on a fresh second keeps the clock from ticking over during the loop, which would
    // turn 5900 ms into 6 seconds.
    const pt::ptime now = FreshSecond();
    for (const Case& c : cases) {
        // The latch survives a false result, so without this the 65000 ms case would spoil the one
        // after it.
        device.stalled_ = false;
        device.last_send_time_ = now - pt::milliseconds(c.quiet_ms);
        EXPECT_EQ(c.stalled, device.IsStalled()) << c.quiet_ms << " ms";
        EXPECT_EQ(c.stalled, device.stalled_) << c.quiet_ms << " ms";
    }
}

}  // namespace
