// The client against an independent BACnet/IP device (an npm BACnet package) on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>

#include "bacnet_test_device.h"
#include "node_peer.h"

namespace {

using qxr::test::CoutCapture;
using qxr::test::NodePeer;
using qxr::test::TestBacnetDevice;
using qxr::testkit::BacnetValue;

// SetUp starts a peer process and points the client at its port. Read then does one request and
// one receive, and a decoded value lands in device.property_value_, where the tests look for it.
// Members are destroyed in reverse order, so the client goes away before the child is ended.
class BacnetPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A port found free may be taken again before the peer binds it: try a few.
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            port = qxr::test::FreeUdpPort();
            // On a retry the new child is created first, and the assignment then destroys the old
            // one, whose destructor may wait up to 2 s.
            peer = std::make_unique<NodePeer>(
                std::vector<std::string>{"device", std::to_string(port)});
            ASSERT_TRUE(peer->Started()) << "node could not be started";
            // A child that exits early closes its stdout, so the wait returns false at once
            // instead of using up the 15 s.
            ready = peer->WaitForLine("ready", std::chrono::seconds(15));
        }
        ASSERT_TRUE(ready) << "the peer did not come up; run scripts/install-deps.sh (npm ci in "
                           << qxr::test::PeerDirectory() << ")";
        Json::Value config;
        config["appSetting"]["ip"] = "127.0.0.1";
        config["appSetting"]["port"] = port;
        config["appSetting"]["device_id"] = 4711;
        CoutCapture quiet;
        device.Init({}, 1, config);
        // Starting from Null means that a Real tag seen later must have come from a reply.
        device.property_value_.tag = BACNET_APPLICATION_TAG_NULL;
    }
    // Returns -1 if nothing was sent, otherwise the result of Receive.
    int Read(BACnetObjectType type, std::uint32_t instance, BACNET_PROPERTY_ID property) {
        CoutCapture quiet;
        if (device.Send_Read_Property_Request_Address(type, instance, property, 0xFFFFFFFF) == 0)
            return -1;
        return device.Receive();
    }

    std::uint16_t port = 0;
    bool ready = false;
    std::unique_ptr<NodePeer> peer;
    TestBacnetDevice device;
};

TEST_F(BacnetPeerTest, ReadsEveryKindOfValue) {
    struct Case {
        BACnetObjectType type;
        std::uint32_t instance;
        BACNET_PROPERTY_ID property;
        BacnetValue expected;
    } cases[] = {
        {OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BacnetValue::Real(21.5f)},
        {OBJECT_BINARY_INPUT, 2, PROP_PRESENT_VALUE, BacnetValue::Enumerated(1)},
        {OBJECT_DEVICE, 4711, PROP_VENDOR_IDENTIFIER, BacnetValue::Unsigned(999)},
        {OBJECT_DEVICE, 4711, PROP_OBJECT_NAME, BacnetValue::CharacterString("QXR peer device")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.property));
        // Stop here on failure: property_value_ would still hold the value of the previous case.
        ASSERT_EQ(1, Read(c.type, c.instance, c.property));
        EXPECT_TRUE(qxr::test::SameValue(device.property_value_, c.expected));
    }
}

TEST_F(BacnetPeerTest, UnknownObjectIsAnErrorThatChangesNothing) {
    ASSERT_EQ(1, Read(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE));
    ASSERT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
    // Receive returns 1 for the error reply as well, so the return value does not tell the two
    // apart. The proof is that 21.5 from the first read is still there.
    EXPECT_EQ(1, Read(OBJECT_ANALOG_INPUT, 99, PROP_PRESENT_VALUE));
    EXPECT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
    EXPECT_FLOAT_EQ(21.5f, device.property_value_.type.Real);
}

}  // namespace
