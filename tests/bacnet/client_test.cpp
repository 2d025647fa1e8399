// The ReadProperty client against the simulated BACnet/IP device on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bacnet_test_device.h"
#include "data/bacnet_frames.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qxr::test::CoutCapture;
using qxr::test::TestBacnetDevice;
using qxr::testkit::BacnetDeviceSimulator;
using qxr::testkit::BacnetValue;
using Answer = BacnetDeviceSimulator::Answer;
using Decoy = BacnetDeviceSimulator::Decoy;
// Drives the client end to end: requests go to a simulator, and the tests look at the return code,
// the decoded value and the console lines. The setup tests build their own device, while the
// fixture tests share a simulator and a device that Init has already pointed at it. A read is a
// send followed by Receive, which runs until an answer or the deadline ends the wait. The invoke
// id links the two steps: invoke_id_ holds the id of the next request, so an answer is matched
// against the one before it. The index 0xFFFFFFFF asks for the whole property.
constexpr std::uint32_t kWhole = 0xFFFFFFFF;

// An empty ip and a null port or id are left out of the JSON altogether, so a case written with {}
// tests a missing key and not a null one. Numbers and strings both pass through unchanged, which
// lets the cases give port 47809 or id 1001 as text.
Json::Value Config(const std::string& ip, const Json::Value& port, const Json::Value& id) {
    Json::Value config;
    if (!ip.empty()) config["appSetting"]["ip"] = ip;
    if (!port.isNull()) config["appSetting"]["port"] = port;
    if (!id.isNull()) config["appSetting"]["device_id"] = id;
    return config;
}

TEST(BacnetClientSetup, ConstructionDefaults) {
    TestBacnetDevice device;
    // 47808 is 0xBAC0, the usual BACnet/IP port, and 4194303 is 2^22 - 1, the largest value a
    // 22-bit object instance can hold. The endpoint still has port 0 because Init is what fills it
    // in.
    EXPECT_EQ(47808, device.port_);
    EXPECT_EQ(1, device.invoke_id_);
    EXPECT_EQ(4194303u, device.device_id_);
    EXPECT_EQ(0, device.remote_endpoint_.port());
}

TEST(BacnetClientSetup, InitLinesAndControllerEndpoint) {
    struct Case {
        const char* name;
        Json::Value config;
        std::vector<std::string> lines;
        // Port of the controller endpoint after Init. 0 means that Init gave up before setting it,
        // as it does for device_id 0 and for a missing ip; a configured port of 0 falls back to
        // 47808 instead.
        unsigned short endpoint_port;
    } cases[] = {
        {"no port",
         Config("127.0.0.1", {}, 1001),
         {"bacnet ip:127.0.0.1 device_id:1001", "bacnet init ok"},
         47808},
        {"port 0",
         Config("127.0.0.1", 0, "1001"),
         {"bacnet ip:127.0.0.1 device_id:1001", "bacnet init ok"},
         47808},
        {"port 47809",
         Config("127.0.0.1", "47809", 7),
         {"bacnet ip:127.0.0.1 device_id:7", "bacnet init ok"},
         47809},
        {"device_id 0",
         Config("127.0.0.1", {}, 0),
         {"bacnet ip:127.0.0.1 device_id:0", "bacnet init failed"},
         0},
        {"no ip", Config("", {}, 5), {"bacnet ip: device_id:5", "bacnet init failed"}, 0},
        {"no device_id",
         Config("127.0.0.1", {}, {}),
         {"bacnet ip:127.0.0.1 device_id:4194303", "bacnet init ok"},
         47808},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBacnetDevice device;
        CoutCapture out;
        // Init returns 1 even in the cases that print "bacnet init failed", so the return value
        // can't tell success from failure. The second console line and the endpoint port do.
        EXPECT_EQ(1, device.Init({}, 9, c.config));
        EXPECT_EQ(c.lines, out.Lines());
        EXPECT_EQ(c.endpoint_port, device.remote_endpoint_.port());
    }
}

TEST(BacnetClientSetup, InitWithAHostNameThrows) {
    TestBacnetDevice device;
    CoutCapture out;
    // The ip has to be a literal address, since a name is not resolved. Unlike a missing ip, which
    // ends in a console line, a name that can't be parsed leaves Init as an exception that the
    // caller must expect.
    EXPECT_THROW(device.Init({}, 9, Config("controller.local", {}, 1)),
                 boost::system::system_error);
}

TEST(BacnetClientSetup, FailedSendKeepsTheInvokeId) {
    BacnetDeviceSimulator simulator;
    TestBacnetDevice device;
    {
        CoutCapture out;  // no Init: the controller is 0.0.0.0 port 0, which cannot be sent to
        // 0 means nothing was sent. It can't be mistaken for an invoke id, because the ids skip 0.
        EXPECT_EQ(0, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                               PROP_PRESENT_VALUE, kWhole));
        ASSERT_EQ(1u, out.Lines().size());
        // rfind with position 0 is a prefix test. The system's error text follows the prefix and
        // differs between platforms, so the next check asks just that there is some.
        EXPECT_EQ(0u, out.Lines()[0].rfind("Socket connect error  ", 0)) << out.Text();
        EXPECT_GT(out.Lines()[0].size(), std::string("Socket connect error  ").size());
    }
    EXPECT_EQ(1, device.invoke_id_);
    CoutCapture out;
    device.Init({}, 1, Config("127.0.0.1", simulator.Port(), 1));
    // The return value is the id the next request will carry, not the one just sent: this request
    // goes out with 1 and the call returns 2.
    EXPECT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                           PROP_PRESENT_VALUE, kWhole));
    // Sending returns before the simulator has read the datagram, so the test has to wait before
    // it looks at the list. ASSERT stops the test here if nothing came, as element 0 would not
    // exist.
    ASSERT_TRUE(simulator.WaitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(1, simulator.Requests()[0].invoke_id);
}

TEST(BacnetClientSetup, CompletionHandlerLines) {
    TestBacnetDevice device;
    struct Case {
        boost::system::error_code status;
        // Expected console line without its newline; empty means the handler must print nothing at
        // all.
        std::string line;
    } cases[] = {
        {{}, "QXRBacNetDevice::handle_receive len:12"},
        {boost::asio::error::message_size, "QXRBacNetDevice::handle_receive len:12"},
        {boost::asio::error::operation_aborted, ""},
        {boost::asio::error::connection_refused, ""},
    };
    for (const auto& c : cases) {
        CoutCapture out;
        // message_size is reported like a success, because a datagram did arrive even if it was
        // too long for the buffer. An aborted or refused receive brings no datagram and stays
        // silent.
        device.handle_receive(c.status, 12);
        EXPECT_EQ(c.line.empty() ? "" : c.line + "\n", out.Text()) << c.status.message();
    }
    {
        CoutCapture out;
        // A cancelled timer also calls its handler, with operation_aborted. That must not count as
        // a timeout, or a wait that was answered in time would look expired.
        device.DeadlineHandler(boost::asio::error::operation_aborted);
        EXPECT_FALSE(device.timed_out_);
        EXPECT_EQ("", out.Text());
    }
    CoutCapture out;
    // A default error code means the timer really ran out. This sets timed_out_.
    device.DeadlineHandler({});
    EXPECT_TRUE(device.timed_out_);
    EXPECT_EQ("timeout called\n", out.Text());
}

class BacnetClientTest : public ::testing::Test {
  protected:
    // Each test starts with a simulator that knows one property, analog input 1 with present value
    // 100.0, and a device whose value record holds a marker.
    void SetUp() override {
        simulator.SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                              BacnetValue::Real(100.0f));
        CoutCapture quiet;
        device.Init({}, 17, Config(simulator.Address(), simulator.Port(), 1001));
        // Unsigned 4242 is the marker that Unchanged() looks for. No answer in these tests carries
        // it, so a record that still holds it was not written by a read.
        device.property_value_.tag = BACNET_APPLICATION_TAG_UNSIGNED_INT;
        device.property_value_.type.Unsigned_Int = 4242;
    }
    // One full read with the console silenced. -1 means the request could not be sent, which keeps
    // that apart from the 0 and 1 that Receive returns.
    int Read(BACnetObjectType type, std::uint32_t instance, BACNET_PROPERTY_ID property,
             std::uint32_t index = kWhole) {
        CoutCapture quiet;
        if (device.Send_Read_Property_Request_Address(type, instance, property, index) == 0)
            return -1;
        return device.Receive();
    }
    // Meaningful only until the first successful read, which overwrites the marker from SetUp.
    // Tests that mix both kinds of answer must check this before they read a value.
    bool Unchanged() const {
        return device.property_value_.tag == BACNET_APPLICATION_TAG_UNSIGNED_INT &&
               device.property_value_.type.Unsigned_Int == 4242;
    }
    // EXPECT records a wrong tag but does not stop, so the number returned after such a failure
    // has no meaning.
    float Real() const {
        EXPECT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
        return device.property_value_.type.Real;
    }

    // Declared before the device, so it is constructed first and destroyed last, and outlives the
    // client that talks to it.
    BacnetDeviceSimulator simulator;
    TestBacnetDevice device;
};

TEST_F(BacnetClientTest, RequestDatagrams) {
    struct Case {
        std::uint32_t index;
        const Bytes& frame;
    } cases[] = {{kWhole, qxr::testdata::kReadAnalogInput1PresentValue},
                 {2, qxr::testdata::kReadAnalogInput1PresentValueIndex2}};
    // The simulator keeps the requests of both cases in one list, so the wait is for a running
    // total: 1 in the first round, 2 in the second. back() is then the request of the current
    // case.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        // A new device per case restarts the invoke id at 1. The expected frames are compared byte
        // by byte, so a device reused for the second case would send 2 and not match.
        TestBacnetDevice fresh;
        CoutCapture quiet;
        fresh.Init({}, 1, Config(simulator.Address(), simulator.Port(), 1));
        EXPECT_EQ(2, fresh.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                              PROP_PRESENT_VALUE, c.index));
        ASSERT_TRUE(simulator.WaitForRequests(++seen, std::chrono::seconds(5)));
        EXPECT_EQ(c.frame, simulator.Requests().back().bytes);
    }
}

TEST_F(BacnetClientTest, InvokeIdRunsFrom1To255AndSkips0) {
    CoutCapture quiet;
    EXPECT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                           PROP_PRESENT_VALUE, kWhole));
    // Jumps to the end of the range instead of sending 254 requests. The send uses 255 and steps
    // to 1, so the three calls return 2, 1, 2 while the datagrams carry 1, 255, 1.
    device.invoke_id_ = 255;
    EXPECT_EQ(1, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                           PROP_PRESENT_VALUE, kWhole));
    EXPECT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                           PROP_PRESENT_VALUE, kWhole));
    ASSERT_TRUE(simulator.WaitForRequests(3, std::chrono::seconds(5)));
    const auto requests = simulator.Requests();
    EXPECT_EQ(1, requests[0].invoke_id);
    EXPECT_EQ(255, requests[1].invoke_id);
    EXPECT_EQ(1, requests[2].invoke_id);
}

TEST_F(BacnetClientTest, ReadsARealWithEveryConsoleLine) {
    // The clock has whole seconds, so the last-traffic time is later compared with >= and not >.
    // The ASSERT makes that comparison worth something: if the time were already this recent, a
    // Receive that forgot to update it would still pass.
    const auto before = boost::posix_time::second_clock::local_time();
    ASSERT_LT(device.LastTraffic(), before);
    {
        // The send is captured separately, so that out holds just the lines of Receive.
        CoutCapture quiet;
        ASSERT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                               PROP_PRESENT_VALUE, kWhole));
    }
    CoutCapture out;
    EXPECT_EQ(1, device.Receive());
    EXPECT_FLOAT_EQ(100.0f, Real());
    auto lines = out.Lines();
    // One loop line per handler run: the I/O context may also run an internal readiness
    // handler of the socket before the answer's, so there can be more than one.
    const auto loops = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                           return line != "QXRBacNetDevice::Receive in loop";
                       }) - lines.begin();
    EXPECT_GE(loops, 1) << out.Text();
    // Drops the loop lines, however many there were, so that the remaining three can be checked by
    // position.
    lines.erase(lines.begin(), lines.begin() + loops);
    ASSERT_EQ(3u, lines.size()) << out.Text();
    // Whole seconds at one-second resolution: a second boundary may fall inside the call.
    EXPECT_TRUE(lines[0] == "diff 0" || lines[0] == "diff 1") << lines[0];
    // 23 is the datagram length, the same number the handler prints on the next line: a 4-byte
    // link header and 19 bytes of NPDU.
    EXPECT_EQ("Socket Receive error  Success0 23", lines[1]);
    EXPECT_EQ("QXRBacNetDevice::handle_receive len:23", lines[2]);
    // A device that answers is not in communication alarm.
    EXPECT_GE(device.LastTraffic(), before);
}

TEST_F(BacnetClientTest, ValueKindsThroughTheWire) {
    simulator.SetProperty(OBJECT_BINARY_INPUT, 2, PROP_PRESENT_VALUE, BacnetValue::Enumerated(1));
    simulator.SetProperty(OBJECT_DEVICE, 1001, PROP_VENDOR_IDENTIFIER, BacnetValue::Unsigned(260));
    simulator.SetProperty(OBJECT_DEVICE, 1001, PROP_OBJECT_NAME,
                          BacnetValue::CharacterString("Chiller plant controller"));
    simulator.SetProperty(OBJECT_MULTI_STATE_VALUE, 3, PROP_PRIORITY_ARRAY,
                          std::vector<BacnetValue>{BacnetValue::Real(1.0f), BacnetValue::Null(),
                                                   BacnetValue::Real(3.5f)});
    struct Case {
        BACnetObjectType type;
        std::uint32_t instance;
        BACNET_PROPERTY_ID property;
        std::uint32_t index;
        BacnetValue expected;
    } cases[] = {
        {OBJECT_BINARY_INPUT, 2, PROP_PRESENT_VALUE, kWhole, BacnetValue::Enumerated(1)},
        {OBJECT_DEVICE, 1001, PROP_VENDOR_IDENTIFIER, kWhole, BacnetValue::Unsigned(260)},
        {OBJECT_DEVICE, 1001, PROP_OBJECT_NAME, kWhole,
         BacnetValue::CharacterString("Chiller plant controller")},
        // A list leaves its last element; an index picks one; index 0 is the count.
        {OBJECT_MULTI_STATE_VALUE, 3, PROP_PRIORITY_ARRAY, kWhole, BacnetValue::Real(3.5f)},
        {OBJECT_MULTI_STATE_VALUE, 3, PROP_PRIORITY_ARRAY, 1, BacnetValue::Real(1.0f)},
        {OBJECT_MULTI_STATE_VALUE, 3, PROP_PRIORITY_ARRAY, 0, BacnetValue::Unsigned(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.property));
        // ASSERT, because after a failed read the record would still hold the value of the case
        // before. Neighbouring cases expect different values, so a read that wrote nothing is
        // noticed too.
        ASSERT_EQ(1, Read(c.type, c.instance, c.property, c.index));
        EXPECT_TRUE(qxr::test::SameValue(device.property_value_, c.expected));
    }
}

TEST_F(BacnetClientTest, NegativeAnswersChangeNothingAndYield1) {
    struct Case {
        const char* name;
        Answer answer;
        std::uint8_t a, b;
    } cases[] = {{"error", Answer::Error, 2, 32},
                 {"reject", Answer::Reject, 9, 0},
                 {"abort", Answer::Abort, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.SetAnswer(c.answer, c.a, c.b);
        // 1 says that an answer ended the wait, not that a value was read. An Error, Reject or
        // Abort gives 1 as well, so a caller can't take the value as new on the strength of the
        // return code.
        EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
        EXPECT_TRUE(Unchanged());
    }
    // Back to answering from the stored properties. The errors below come from the simulator's own
    // lookup and not from a forced answer.
    simulator.SetAnswer(Answer::Value);
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 99, PROP_PRESENT_VALUE));  // unknown object: Error
    EXPECT_TRUE(Unchanged());
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_UNITS));  // unknown property: Error
    EXPECT_TRUE(Unchanged());
}

TEST_F(BacnetClientTest, DatagramFromAnotherPortIsIgnoredBeforeTheRealAnswer) {
    // -1.0 differs from the stored 100.0, so accepting the wrong datagram would show in the value.
    simulator.SetDecoy(Decoy::FromOtherPort, BacnetValue::Real(-1.0f));
    simulator.SetDelay(std::chrono::milliseconds(20));
    CoutCapture out;
    ASSERT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                           PROP_PRESENT_VALUE, kWhole));
    EXPECT_EQ(1, device.Receive());
    EXPECT_FLOAT_EQ(100.0f, Real());
    const auto lines = out.Lines();
    // The decoy costs at least one more turn of the loop (internal handlers may add more).
    EXPECT_GE(
        std::count(lines.begin(), lines.end(), std::string("QXRBacNetDevice::Receive in loop")), 2)
        << out.Text();
}

TEST_F(BacnetClientTest, LateAnswerToAnEarlierRequestIsIgnored) {
    // This decoy comes from the right port and differs in its invoke id, so here the id has to be
    // what rejects it.
    simulator.SetDecoy(Decoy::EarlierInvokeId, BacnetValue::Real(-1.0f));
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    EXPECT_FLOAT_EQ(100.0f, Real());
    device.invoke_id_ = 1;  // the next request carries 1, the stale answer 255
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    EXPECT_FLOAT_EQ(100.0f, Real());
}

TEST_F(BacnetClientTest, ForwardedNpduIsReadAsIfItsNpduFollowedTheHeader) {
    simulator.SetForwardedNpdu(true);
    // The 6-byte source address is taken as the NPDU's start, so the answer decodes as
    // something else entirely and changes nothing.
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    EXPECT_TRUE(Unchanged());
}

TEST_F(BacnetClientTest, RawDatagramsFromTheController) {
    // Only the first byte is set, so the datagram passes as BACnet/IP while its length field and
    // the rest are 0.
    Bytes oversized(1600, 0x00);
    oversized[0] = 0x81;
    struct Case {
        const char* name;
        Bytes bytes;
        // What Receive returns. A first byte other than 0x81 gives 0, the same as a timeout;
        // anything that starts with 0x81 gives 1, even if it is cut short or malformed.
        int result;
    } cases[] = {
        {"one byte 81", {0x81}, 1},
        {"three bytes", {0x81, 0x0A, 0x00}, 1},
        {"not BACnet/IP", {0x82, 0x0A, 0x00, 0x04}, 0},
        {"malformed network layer", {0x81, 0x0A, 0x00, 0x09, 0x01, 0x20, 0x00, 0x01, 0x08}, 1},
        {"network-layer message", {0x81, 0x0A, 0x00, 0x07, 0x01, 0x80, 0x12}, 1},
        {"oversized", oversized, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.SetRawAnswer(c.bytes);
        EXPECT_EQ(c.result, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
        EXPECT_TRUE(Unchanged());
    }
}

// The two waits for the 5-second deadline.
TEST_F(BacnetClientTest, NoAnswerFromTheControllerTimesOutThenTheNextReadWorks) {
    // The answer itself is correct but its source port is not the controller's, so Receive drops
    // it and waits on until the deadline.
    simulator.SetAnswerFromOtherPort(true);
    {
        CoutCapture out;
        ASSERT_EQ(2, device.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1,
                                                               PROP_PRESENT_VALUE, kWhole));
        EXPECT_EQ(0, device.Receive());
        const auto lines = out.Lines();
        // The last four lines are fixed, but the number of loop lines before them varies, so the
        // checks count from the end. Five is those four and at least one loop line.
        ASSERT_GE(lines.size(), 5u) << out.Text();
        EXPECT_EQ("timeout called", lines[lines.size() - 4]) << out.Text();
        // The difference is in whole seconds, so a 5-second wait can also show as 6 when it
        // crosses one more second boundary.
        const std::string& diff = lines[lines.size() - 3];
        EXPECT_TRUE(diff == "diff 5" || diff == "diff 6") << out.Text();
        EXPECT_EQ(0u, lines[lines.size() - 2].rfind("Socket Receive error  ", 0));
        // The error text in the middle depends on the platform, so only the prefix and the tail
        // are compared. The tail ends in 0 bytes received.
        EXPECT_EQ("1 0", lines[lines.size() - 2].substr(lines[lines.size() - 2].size() - 3));
        EXPECT_EQ("Receive Timeout", lines.back());
    }
    EXPECT_TRUE(Unchanged());
    simulator.SetAnswerFromOtherPort(false);
    // The expired deadline must not carry over: if timed_out_ stayed set, this read would end
    // without its answer.
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    EXPECT_FLOAT_EQ(100.0f, Real());
}

TEST_F(BacnetClientTest, EmptyDatagramEndsTheWaitOnlyAtTheDeadline) {
    simulator.SetRawAnswer(Bytes{});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    // 100 ms below the 5-second deadline, which leaves room for timer and clock granularity but
    // still fails if the empty datagram ends the wait early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_TRUE(Unchanged());
}

TEST_F(BacnetClientTest, DatagramIsDecodedInPlace) {
    EXPECT_EQ(1, device.Deliver(qxr::testdata::kAckReal100Datagram));
    EXPECT_FLOAT_EQ(100.0f, Real());
    // The NPDU now starts the buffer; the 4 bytes behind it are the old tail, and the 16
    // bytes behind the datagram were cleared.
    const Bytes& d = qxr::testdata::kAckReal100Datagram;
    // 23 bytes less the 4-byte header leaves 19. They move from offset 4 to offset 0, so source
    // and target overlap by 15 bytes and the copy has to allow for that.
    EXPECT_EQ(Bytes(d.begin() + 4, d.end()), Bytes(device.rx_buffer_, device.rx_buffer_ + 19));
}

TEST_F(BacnetClientTest, ClearsSixteenBytesBehindTheDatagram) {
    // Filled with a value other than 0, so that a zero afterwards proves the byte was cleared.
    std::fill(std::begin(device.rx_buffer_), std::end(device.rx_buffer_), 0xEE);
    const Bytes datagram = {0x81, 0x0A, 0x00, 0x06, 0x01, 0x00};
    EXPECT_EQ(1, device.Deliver(datagram));
    // For a datagram of 6 bytes these are offsets 6 to 21, and 22 is the first one left alone. The
    // buffer therefore needs 16 bytes of room behind the longest datagram put through here.
    for (int i = 6; i < 22; ++i) EXPECT_EQ(0, device.rx_buffer_[i]) << i;
    EXPECT_EQ(0xEE, device.rx_buffer_[22]);
}

TEST_F(BacnetClientTest, AnswersToOtherRequestsAreRecognised) {
    // invoke_id_ is 1 after construction: the last request sent carried 255.
    device.invoke_id_ = 8;  // the last request sent carried 7
    struct Case {
        const char* name;
        Bytes datagram;
        // True when the datagram answers a request other than the last one sent. The test is for a
        // different id, not a smaller one, as Error 9 shows against 7.
        bool stale;
    } cases[] = {
        {"ComplexACK 7", BacnetDeviceSimulator::WrapOriginalUnicast({0x30, 0x07, 0x0C}), false},
        {"ComplexACK 6", BacnetDeviceSimulator::WrapOriginalUnicast({0x30, 0x06, 0x0C}), true},
        {"SimpleACK 6", BacnetDeviceSimulator::WrapOriginalUnicast({0x20, 0x06, 0x0F}), true},
        {"Error 9", BacnetDeviceSimulator::WrapOriginalUnicast({0x50, 0x09, 0x0C}), true},
        {"Reject 6", BacnetDeviceSimulator::WrapOriginalUnicast({0x60, 0x06, 0x09}), true},
        {"Abort 6", BacnetDeviceSimulator::WrapOriginalUnicast({0x71, 0x06, 0x04}), true},
        {"confirmed request", BacnetDeviceSimulator::WrapOriginalUnicast({0x00, 0x05, 0x06, 0x0C}),
         false},
        {"too short", {0x81, 0x0A, 0x00, 0x07, 0x01, 0x00, 0x30}, false},
        {"not BACnet/IP", {0x82, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x30, 0x06}, false},
    };
    // In the answers the id is the second APDU byte. A confirmed request has it third, and is no
    // answer anyway, so it is not stale. Datagrams without a readable id also give false and are
    // left to normal decoding.
    for (const auto& c : cases) EXPECT_EQ(c.stale, device.IsStale(c.datagram)) << c.name;
}

}  // namespace
