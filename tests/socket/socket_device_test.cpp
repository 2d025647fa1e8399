// The socket device base against the recording host: settings, the Idle/Opening/Connected
// transitions and exactly the host calls each of them makes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qxrdevice/QXRSocketDevice.h"
#include "qxrdevice/testkit/RecordingController.h"

using qxr::testkit::RecordingController;

namespace {

// Drives the socket device base through a subclass that records the data handed to the driver and
// exposes protected state, while a recording host logs the host calls. RefreshStatus opens a
// socket and stores the host's answer, OnConnected marks the device connected, and process passes
// data on or, for length -1, ends the connection. A stored socket of -1 means there is nothing to
// close, which decides whether a refresh, a loss or the destructor calls CloseSocket. The fixture
// uses device 42 and a host that answers 11 to StartSocket.
class TestSocketDevice : public QXRSocketDevice {
  public:
    // The value 77 lets tests see that process returns the driver's result. The pointer is kept,
    // not the bytes, so the caller's buffer must outlive any look at its content.
    int OnSocketData(int connection, unsigned char* data, int length) override {
        seen.push_back({connection, data, length});
        return 77;
    }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    struct Seen {
        int connection;
        unsigned char* data;
        int length;
    };
    std::vector<Seen> seen;

    using QXRSocketDevice::addr_;
    using QXRSocketDevice::connected_;
    using QXRSocketDevice::ip_;
    using QXRSocketDevice::port_;
    using QXRSocketDevice::socket_;
    boost::posix_time::ptime LastTraffic() const { return last_send_time_; }
};

// An empty argument would give text that does not parse; write {} or null for a device without
// settings.
Json::Value Config(const std::string& appSettingJson) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = "{\"appSetting\":" + appSettingJson + "}";
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

class SocketDeviceTest : public ::testing::Test {
  protected:
    // The log is not cleared here, and several tests compare it whole, so Init with these settings
    // must make no host call.
    void SetUp() override {
        host = std::make_shared<RecordingController>();
        host->SetResult("StartSocket", 11);
        device = std::make_unique<TestSocketDevice>();
        ASSERT_EQ(1, device->Init(host, 42, Config(R"({"ip":"10.0.0.5"})")));
    }
    std::vector<std::string> CallTexts() const {
        std::vector<std::string> out;
        for (const auto& c : host->Calls()) out.push_back(c.ToString());
        return out;
    }

    std::shared_ptr<RecordingController> host;
    // Held by pointer so that a test can destroy the device early and still read the host's log.
    std::unique_ptr<TestSocketDevice> device;
};

// Port keeps 16 bits and address 8: 70000 - 65536 = 4464, -1 becomes 65535, and 300 - 256 = 44.
// Text is read up to the first non-digit, so "47808xyz" gives 47808. "abc" gives port 0 and not
// the default 502, while null or a setting that is no object keeps the defaults.
TEST(SocketDeviceInit, ReadsSettingsThroughTheirTextForm) {
    struct Case {
        const char* app_setting;
        const char* ip;
        int port;
        int addr;
    } cases[] = {
        {R"({})", "", 502, 0},
        {R"({"ip":"10.0.0.5","port":1502,"addr":7})", "10.0.0.5", 1502, 7},
        {R"({"port":"1502","addr":"9"})", "", 1502, 9},
        {R"({"port":70000,"addr":300})", "", 4464, 44},
        {R"({"port":-1})", "", 65535, 0},
        {R"({"port":"abc","addr":"x1"})", "", 0, 0},
        {R"({"port":"47808xyz"})", "", 47808, 0},
        {R"({"ip":null,"port":null,"addr":null})", "", 502, 0},
        {R"("a string")", "", 502, 0},
        {R"(null)", "", 502, 0},
        {R"([1,2])", "", 502, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_setting);
        TestSocketDevice device;
        // The host is empty here: Init reads its settings and returns 1 without one.
        EXPECT_EQ(1, device.Init({}, 3, Config(c.app_setting)));
        EXPECT_EQ(c.ip, device.ip_);
        EXPECT_EQ(c.port, device.port_);
        EXPECT_EQ(c.addr, device.addr_);
        EXPECT_EQ(3u, device.DataId());
    }
}

TEST(SocketDeviceInit, ArrayForASettingThrowsTheJsonError) {
    TestSocketDevice device;
    EXPECT_THROW(device.Init({}, 1, Config(R"({"port":[1]})")), Json::Exception);
}

TEST_F(SocketDeviceTest, FirstRefreshOpensWithoutClosing) {
    // 0 means not connected yet, even though the open itself succeeded; the result turns to 1
    // after OnConnected.
    EXPECT_EQ(0, device->RefreshStatus());
    EXPECT_EQ(std::vector<std::string>{"StartSocket(42, 10.0.0.5, 502)"}, CallTexts());
    EXPECT_EQ(11, device->socket_);
}

TEST_F(SocketDeviceTest, SecondRefreshWithoutConnectionClosesThenReopens) {
    device->RefreshStatus();
    // A new value separates the sockets: the close must name the old 11, and 12 must be stored
    // afterwards.
    host->SetResult("StartSocket", 12);
    EXPECT_EQ(0, device->RefreshStatus());
    EXPECT_EQ((std::vector<std::string>{"StartSocket(42, 10.0.0.5, 502)", "CloseSocket(42, 11)",
                                        "StartSocket(42, 10.0.0.5, 502)"}),
              CallTexts());
    EXPECT_EQ(12, device->socket_);
}

TEST_F(SocketDeviceTest, ConnectedRefreshMakesNoHostCall) {
    device->RefreshStatus();
    // 999 is not the stored socket 11, yet the device counts as connected: the number passed in is
    // not compared.
    device->OnConnected(999);
    host->Clear();
    EXPECT_EQ(1, device->RefreshStatus());
    EXPECT_TRUE(host->Calls().empty());
}

TEST_F(SocketDeviceTest, LossWhileConnectedClosesOnceAndNextRefreshReopens) {
    device->RefreshStatus();
    device->OnConnected(11);
    host->Clear();
    // The loss may be reported on any connection: the device's own ends.
    EXPECT_EQ(0, device->process(5, nullptr, -1));
    EXPECT_EQ(std::vector<std::string>{"CloseSocket(42, 11)"}, CallTexts());
    // Back at -1, so the next refresh opens at once and does not close socket 11 a second time.
    EXPECT_EQ(-1, device->socket_);
    EXPECT_FALSE(device->connected_);
    // The loss is handled in the base and is not passed on to the driver's OnSocketData.
    EXPECT_TRUE(device->seen.empty());
    host->Clear();
    EXPECT_EQ(0, device->RefreshStatus());
    EXPECT_EQ(std::vector<std::string>{"StartSocket(42, 10.0.0.5, 502)"}, CallTexts());
}

TEST_F(SocketDeviceTest, LossWhileIdleMakesNoHostCall) {
    device->OnConnected(-1);  // connected_ is set in any state
    EXPECT_TRUE(device->connected_);
    // With no socket stored there is nothing to close, but the connected flag must still drop.
    EXPECT_EQ(0, device->process(0, nullptr, -1));
    EXPECT_FALSE(device->connected_);
    EXPECT_TRUE(host->Calls().empty());
}

// Only -1 counts as no socket. The first refresh stores -5, the second closes -5 and stores -1,
// and the third opens without closing, which gives three opens and one close.
TEST_F(SocketDeviceTest, HostFailureValueIsStoredAndClosedNextTime) {
    host->SetResult("StartSocket", -5);
    device->RefreshStatus();
    EXPECT_EQ(-5, device->socket_);
    host->SetResult("StartSocket", -1);
    device->RefreshStatus();
    EXPECT_EQ(-1, device->socket_);
    device->RefreshStatus();  // -1 is "none": not closed
    EXPECT_EQ((std::vector<std::string>{"StartSocket(42, 10.0.0.5, 502)", "CloseSocket(42, -5)",
                                        "StartSocket(42, 10.0.0.5, 502)",
                                        "StartSocket(42, 10.0.0.5, 502)"}),
              CallTexts());
}

TEST_F(SocketDeviceTest, BytesGoToTheDriverAndCountAsTraffic) {
    unsigned char bytes[3] = {1, 2, 3};
    // The whole-second clock rounds down, so a stamp taken later cannot fall below this value,
    // whether or not it carries a fraction.
    const auto before = boost::posix_time::second_clock::local_time();
    ASSERT_LT(device->LastTraffic(), before);  // never communicated: 1970
    EXPECT_EQ(77, device->process(4, bytes, 3));
    EXPECT_EQ(77, device->process(4, bytes, 0));  // length 0 is handed on too
    ASSERT_EQ(2u, device->seen.size());
    EXPECT_EQ(4, device->seen[0].connection);
    // Compares addresses, not contents: the driver receives the caller's own buffer and no copy.
    EXPECT_EQ(bytes, device->seen[0].data);
    EXPECT_EQ(3, device->seen[0].length);
    EXPECT_EQ(0, device->seen[1].length);
    EXPECT_GE(device->LastTraffic(), before);
    EXPECT_TRUE(host->Calls().empty());
}

// Length -1 is left out because it means loss. Other negative lengths still reach the driver and
// return its 77, but do not renew the traffic time.
TEST_F(SocketDeviceTest, OnlyLengthsOfZeroOrMoreCountAsTraffic) {
    struct Case {
        int length;
        bool traffic;
    } cases[] = {{5, true}, {0, true}, {-2, false}, {-100, false}};
    unsigned char bytes[5] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // A new device for each length, since a stamp left by an earlier case would make a
        // negative length look like traffic. It works without Init.
        TestSocketDevice fresh;
        const auto before = boost::posix_time::second_clock::local_time();
        EXPECT_EQ(77, fresh.process(1, bytes, c.length));
        ASSERT_EQ(1u, fresh.seen.size());
        EXPECT_EQ(c.length, fresh.seen[0].length);
        EXPECT_EQ(c.traffic, fresh.LastTraffic() >= before);
    }
}

TEST_F(SocketDeviceTest, SendFormsReachTheHostOnTheDeviceConnection) {
    device->RefreshStatus();
    host->Clear();
    host->SetResult("SendSocketData", 3);
    const unsigned char bytes[] = {0xAA, 0xBB};
    // The list refers to the array and does not copy it, so bytes must stay alive until the last
    // send.
    const std::vector<boost::asio::const_buffer> list = {boost::asio::buffer(bytes, 1),
                                                         boost::asio::buffer(bytes + 1, 1)};
    EXPECT_EQ(3, device->SendSocketData(bytes, 2));
    EXPECT_EQ(3, device->SendSocketData(9, bytes, 1));
    EXPECT_EQ(3, device->SendSocketData(list));
    EXPECT_EQ(3, device->SendSocketData(8, list));
    // The forms without a connection use the stored socket 11; the others use the given 9 or 8
    // unchecked. A buffer list is logged with its buffer count and the joined bytes.
    EXPECT_EQ((std::vector<std::string>{"SendSocketData(42, 11, 2) [AA BB]",
                                        "SendSocketData(42, 9, 1) [AA]",
                                        "SendSocketData(42, 11, 2 buffers) [AA BB]",
                                        "SendSocketData(42, 8, 2 buffers) [AA BB]"}),
              CallTexts());
}

TEST_F(SocketDeviceTest, WithoutHostEveryHostOperationGivesMinusOne) {
    // Set to 11 so that the -1 results below cannot be mistaken for answers from the host.
    host->SetResult("StartSocket", 11);
    host.reset();
    const unsigned char byte = 0;
    EXPECT_EQ(-1, device->StartSocket("1.2.3.4", 1));
    EXPECT_EQ(-1, device->CloseSocket(3));
    EXPECT_EQ(-1, device->SendSocketData(&byte, 1));
    EXPECT_EQ(-1, device->SendSocketData(std::vector<boost::asio::const_buffer>{}));
    // The failed open is not reported as -1 here: RefreshStatus gives 0, and the stored -1 leaves
    // nothing to close later.
    EXPECT_EQ(0, device->RefreshStatus());
    EXPECT_EQ(-1, device->socket_);
}

TEST_F(SocketDeviceTest, DestructionClosesTheConnectionOnce) {
    device->RefreshStatus();
    host->Clear();
    // The fixture still owns the host, so the close made by the destructor can be recorded and
    // read.
    device.reset();
    EXPECT_EQ(std::vector<std::string>{"CloseSocket(42, 11)"}, CallTexts());
}

TEST_F(SocketDeviceTest, DestructionWithoutConnectionMakesNoHostCall) {
    device.reset();
    EXPECT_TRUE(host->Calls().empty());
}

TEST_F(SocketDeviceTest, TwoDeviceIoControlForms) {
    // An arbitrary start value that would show any write to returned.
    int returned = 1234;
    char buffer[] = "{}";
    // The non-const form accepts every code and leaves returned as it was.
    EXPECT_EQ(0, device->DeviceIoControl(310, static_cast<void*>(buffer), 2, nullptr, 0, returned));
    EXPECT_EQ(1234, returned);
    // Through the base, the base's handling remains: 310 with text that does not parse is -1.
    const char bad[] = "{";
    // The two forms differ in the constness of the input pointer, so the argument type picks the
    // overload. The base reference, like the const cast further down, leads to the handling that
    // parses the text and gives -1 for a lone brace.
    QXRVDevice& base = *device;
    EXPECT_EQ(-1, base.DeviceIoControl(310, bad, 1, nullptr, 0, returned));
    // The const form is still reachable through this class.
    EXPECT_EQ(-1,
              device->DeviceIoControl(310, static_cast<const void*>(bad), 1, nullptr, 0, returned));
    EXPECT_TRUE(host->Calls().empty());
}

// A driver that replaces StartSocket and CloseSocket does not change how RefreshStatus,
// process and the destructor reach the host.
class ReplacingDevice : public TestSocketDevice {
  public:
    // Were these used by the base flow, socket_ would become 500 and the host's log would stay
    // empty.
    int StartSocket(const std::string&, std::uint16_t) override { return 500; }
    int CloseSocket(int) override { return 501; }
};

TEST(SocketDeviceOwnCalls, ReplacedHostOperationsDoNotChangeTheBaseFlow) {
    auto host = std::make_shared<RecordingController>();
    host->SetResult("StartSocket", 21);
    {
        // The inner scope destroys the device before the log is read, so the destructor's close is
        // included. The second refresh closes the first socket, the loss closes the second and the
        // destructor closes the third: three opens, three closes.
        ReplacingDevice device;
        device.Init(host, 5, Config(R"({"ip":"127.0.0.1","port":9})"));
        device.RefreshStatus();
        EXPECT_EQ(21, device.socket_);
        device.RefreshStatus();
        device.process(0, nullptr, -1);
        device.RefreshStatus();
    }
    std::vector<std::string> calls;
    for (const auto& c : host->Calls()) calls.push_back(c.ToString());
    EXPECT_EQ((std::vector<std::string>{"StartSocket(5, 127.0.0.1, 9)", "CloseSocket(5, 21)",
                                        "StartSocket(5, 127.0.0.1, 9)", "CloseSocket(5, 21)",
                                        "StartSocket(5, 127.0.0.1, 9)", "CloseSocket(5, 21)"}),
              calls);
}

}  // namespace
