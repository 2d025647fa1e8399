// BACnet/IP virtual link and network-layer routines of the client, from byte vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bacnet_test_device.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qxr::test::TestBacnetDevice;

// Calls the link and network-layer routines directly on a device that was not initialised, so no
// datagram is sent. Encoders return the number of bytes written, or 0 when they refuse; decoders
// return the offset at which the next layer starts, with 0 or a negative number for input they
// can't use. On the wire the 4-byte link header comes first and the NPDU follows it. Buffers and
// outputs are filled with 0xEE or 0x5A beforehand, so the tests can tell a byte that was left
// alone from one written as 0.
class BacnetLinkTest : public ::testing::Test {
  protected:
    TestBacnetDevice device;
};

TEST_F(BacnetLinkTest, NpduEncodings) {
    struct Case {
        const char* name;
        bool network_message;
        // 0x100 is outside the one-byte range of real message types and stands for no network
        // message; it is also the default that npdu_encode_npdu_data sets.
        std::uint32_t type;
        // Written only behind message types from 0x80 up. The standard message 0x12 has a vendor
        // id in its record as well, and it must not reach the bytes.
        std::uint16_t vendor;
        bool reply;
        BACNET_MESSAGE_PRIORITY priority;
        // The second byte collects the flags: 0x04 for an expected reply, the priority in the low
        // two bits, 0x80 for a network message.
        Bytes expected;
    } cases[] = {
        {"request", false, 0x100, 0, true, MESSAGE_PRIORITY_NORMAL, {0x01, 0x04}},
        {"life safety", false, 0x100, 0, false, MESSAGE_PRIORITY_LIFE_SAFETY, {0x01, 0x03}},
        {"vendor message",
         true,
         0x80,
         0x1234,
         false,
         MESSAGE_PRIORITY_NORMAL,
         {0x01, 0x80, 0x80, 0x12, 0x34}},
        {"standard message",
         true,
         0x12,
         0x1234,
         false,
         MESSAGE_PRIORITY_NORMAL,
         {0x01, 0x80, 0x12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bacnet_npdu_data_t record{};
        device.npdu_encode_npdu_data(&record, c.reply, c.priority);
        EXPECT_EQ(1, record.protocol_version);
        EXPECT_EQ(255, record.hop_count);
        EXPECT_EQ(0x100u, record.network_message_type);
        // Set after npdu_encode_npdu_data, which fills the record with its defaults and would
        // overwrite the type if it were called later.
        record.network_layer_message = c.network_message;
        record.network_message_type = c.type;
        record.vendor_id = c.vendor;
        unsigned char buffer[8];
        std::memset(buffer, 0xEE, sizeof buffer);
        ASSERT_EQ(static_cast<int>(c.expected.size()), device.npdu_encode_pdu(buffer, &record));
        EXPECT_EQ(c.expected, Bytes(buffer, buffer + c.expected.size()));
        // The longest case has 5 bytes, so in a buffer of 8 there is a marker byte left to show
        // that nothing was written past the end.
        EXPECT_EQ(0xEE, buffer[c.expected.size()]);
        // Without a buffer the encoder just returns the length, so a caller can ask for the size
        // first.
        EXPECT_EQ(static_cast<int>(c.expected.size()), device.npdu_encode_pdu(nullptr, &record));
    }
    EXPECT_EQ(0, device.npdu_encode_pdu(nullptr, nullptr));
    device.npdu_encode_npdu_data(nullptr, true, MESSAGE_PRIORITY_NORMAL);  // no record: no-op
}

TEST_F(BacnetLinkTest, EncodeOriginalUnicast) {
    Bytes npdu(20);
    // Bytes 1 to 20, all different, so a shifted or shortened copy can't compare equal.
    for (std::size_t i = 0; i < npdu.size(); ++i) npdu[i] = static_cast<unsigned char>(i + 1);
    unsigned char buffer[1506];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(24, device.bvlc_encode_original_unicast(buffer, 1506, npdu.data(), 20));
    // The length field counts the header too: 4 + 20 = 24 = 0x0018, high byte first.
    EXPECT_EQ((Bytes{0x81, 0x0A, 0x00, 0x18}), Bytes(buffer, buffer + 4));
    EXPECT_EQ(npdu, Bytes(buffer + 4, buffer + 24));
    EXPECT_EQ(0xEE, buffer[24]);

    std::memset(buffer, 0xEE, sizeof buffer);
    // 23 is one byte too few for the 24 needed. The size is checked before anything is written, so
    // the buffer keeps its first byte.
    EXPECT_EQ(0, device.bvlc_encode_original_unicast(buffer, 23, npdu.data(), 20));
    EXPECT_EQ(0xEE, buffer[0]);
    EXPECT_EQ(0, device.bvlc_encode_original_unicast(nullptr, 1506, npdu.data(), 20));

    EXPECT_EQ(4, device.bvlc_encode_original_unicast(buffer, 1506, npdu.data(), 0));
    EXPECT_EQ((Bytes{0x81, 0x0A, 0x00, 0x04}), Bytes(buffer, buffer + 4));
    // A missing NPDU counts as an empty one whatever length is passed, so the result is the
    // header's 4 and not 24.
    EXPECT_EQ(4, device.bvlc_encode_original_unicast(buffer, 1506, nullptr, 20));
}

TEST_F(BacnetLinkTest, OriginalUnicastOfAHugeNpduDoesNotWrapPastTheBuffer) {
    // 65534 + 4 wraps to 2 in 16 bits; the frame must be refused, not copied into 1506 bytes.
    std::vector<unsigned char> npdu(65534, 0x55);
    // The 64 bytes behind the 1506 are a margin. The encoder is told 1506, so an overrun would
    // land in memory the test owns and show at index 1506.
    std::vector<unsigned char> buffer(1506 + 64, 0xEE);
    EXPECT_EQ(0, device.bvlc_encode_original_unicast(buffer.data(), 1506, npdu.data(), 65534));
    EXPECT_EQ(0xEE, buffer[0]);
    EXPECT_EQ(0xEE, buffer[1506]);
}

TEST_F(BacnetLinkTest, EncodeHeaderNeedsFourBytes) {
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, device.bvlc_encode_header(buffer, 3, 0x0A, 7));
    EXPECT_EQ(0xEE, buffer[0]);
    // The function code and length are written as given. 0x1234 is not compared with the buffer
    // size, so the caller has to pass the right total.
    EXPECT_EQ(4, device.bvlc_encode_header(buffer, 4, 0x0B, 0x1234));
    EXPECT_EQ((Bytes{0x81, 0x0B, 0x12, 0x34}), Bytes(buffer, buffer + 4));
}

TEST_F(BacnetLinkTest, DecodeHeader) {
    struct Case {
        const char* name;
        Bytes frame;
        int result;
        unsigned char function;
        // Length as the header states it, not checked against the bytes present: the first frame
        // claims 12 and has 4. Refused frames leave 0xEEEE, so the outputs mean nothing after a 0.
        unsigned short length;
    } cases[] = {
        {"broadcast", {0x81, 0x0B, 0x00, 0x0C}, 4, 0x0B, 12},
        {"forwarded", {0x81, 0x04, 0x00, 0x10, 0x7F}, 4, 0x04, 16},
        {"three bytes", {0x81, 0x0A, 0x00}, 0, 0xEE, 0xEEEE},
        {"not BACnet/IP", {0x82, 0x0A, 0x00, 0x04}, 0, 0xEE, 0xEEEE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char function = 0xEE;
        unsigned short length = 0xEEEE;
        EXPECT_EQ(c.result, device.bvlc_decode_header(c.frame.data(),
                                                      static_cast<std::uint16_t>(c.frame.size()),
                                                      &function, &length));
        EXPECT_EQ(c.function, function);
        EXPECT_EQ(c.length, length);
        // Both outputs are optional and leaving them out does not change the result.
        EXPECT_EQ(c.result, device.bvlc_decode_header(c.frame.data(),
                                                      static_cast<std::uint16_t>(c.frame.size()),
                                                      nullptr, nullptr));
    }
    EXPECT_EQ(0, device.bvlc_decode_header(nullptr, 4, nullptr, nullptr));
}

TEST_F(BacnetLinkTest, DecodeOriginalUnicastCopiesOnlyWhatFits) {
    const Bytes payload = {1, 2, 3};
    unsigned char npdu[3] = {0, 0, 0};
    unsigned short length = 0;
    // Room for 2 bytes and a payload of 3: nothing is copied, not even the part that would fit,
    // yet the result and length are still 3. A caller must compare the length with its own room
    // before using the buffer.
    EXPECT_EQ(3, device.bvlc_decode_original_unicast(payload.data(), 3, npdu, 2, &length));
    EXPECT_EQ(3, length);
    EXPECT_EQ((Bytes{0, 0, 0}), Bytes(npdu, npdu + 3));
    EXPECT_EQ(3, device.bvlc_decode_original_unicast(payload.data(), 3, npdu, 3, nullptr));
    EXPECT_EQ(payload, Bytes(npdu, npdu + 3));
}

TEST_F(BacnetLinkTest, EveryAcceptedFrameHasItsNpduAfterFourBytes) {
    struct Case {
        Bytes frame;
        // 4 for all function codes listed, even for a forwarded frame, whose 6-byte source address
        // is not skipped. A frame that is just a header also gives 4, which is then its own
        // length. 0 means fewer than 4 bytes or a first byte other than 0x81.
        int offset;
    } cases[] = {
        {{0x81, 0x0A, 0x00, 0x06, 0x01, 0x00}, 4},
        {{0x81, 0x0B, 0x00, 0x06, 0x01, 0x00}, 4},
        {{0x81, 0x04, 0x00, 0x0C, 0x7F, 0x00, 0x00, 0x01, 0xBA, 0xC0, 0x01, 0x00}, 4},
        {{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}, 4},
        {{0x81, 0x0A, 0x00, 0x04}, 4},
        {{0x81, 0x0A, 0x00}, 0},
        {{0x82, 0x0A, 0x00, 0x06, 0x01, 0x00}, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.offset, device.bvlc_bbmd_enabled_handler(
                                c.frame.data(), static_cast<std::uint16_t>(c.frame.size())));
}

TEST_F(BacnetLinkTest, NpduDecode) {
    struct Case {
        const char* name;
        Bytes npdu;
        // Offset of the APDU. A destination with a 2-byte address gives 2 + 2 (net) + 1 (length) +
        // 2 + 1 (hop count) = 8. An address longer than 7 bytes or running past the end gives -1,
        // and fewer than 2 bytes give 0.
        int result;
        std::uint16_t net;
        std::uint8_t len;
        std::uint8_t hop_count;
        bool network_message;
        std::uint32_t type;
        // Needs two bytes behind the type. With one byte left it is skipped, the id stays 0 and
        // the offset stops at 3.
        std::uint16_t vendor;
    } cases[] = {
        {"plain reply expected", {0x01, 0x04}, 2, 0, 0, 0, false, 0x100, 0},
        {"broadcast destination",
         {0x01, 0x20, 0x00, 0x05, 0x00, 0xFF},
         6,
         5,
         0,
         255,
         false,
         0x100,
         0},
        {"destination with address",
         {0x01, 0x20, 0x00, 0x07, 0x02, 0xAA, 0xBB, 0x10, 0x09},
         8,
         7,
         2,
         0x10,
         false,
         0x100,
         0},
        {"DLEN 8",
         {0x01, 0x20, 0x00, 0x05, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF},
         -1,
         0,
         0,
         0,
         false,
         0,
         0},
        {"DLEN past the end", {0x01, 0x20, 0x00, 0x05, 0x03, 1, 2}, -1, 0, 0, 0, false, 0, 0},
        // Too short for a specifier: skipped, and the destination left as it was.
        {"destination cut short", {0x01, 0x20, 0x00, 0x05}, 2, 0x5A5A, 0x5A, 0, false, 0x100, 0},
        {"source with SLEN 0", {0x01, 0x08, 0x00, 0x07, 0x00}, 5, 0, 0, 0, false, 0x100, 0},
        {"source SLEN 8",
         {0x01, 0x08, 0x00, 0x07, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
         -1,
         0,
         0,
         0,
         false,
         0,
         0},
        {"source past the end", {0x01, 0x08, 0x00, 0x07, 0x06, 1}, -1, 0, 0, 0, false, 0, 0},
        {"network message", {0x01, 0x80, 0x12}, 3, 0, 0, 0, true, 0x12, 0},
        {"vendor message", {0x01, 0x80, 0x80, 0x12, 0x34}, 5, 0, 0, 0, true, 0x80, 0x1234},
        {"vendor message cut", {0x01, 0x80, 0x80, 0x00}, 3, 0, 0, 0, true, 0x80, 0},
        {"one byte", {0x01}, 0, 0, 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BACnet_Device_Address destination{};
        // 0x5A separates untouched from cleared: the cut-short destination keeps 0x5A5A, while an
        // NPDU without a destination flag comes back with 0.
        std::memset(&destination, 0x5A, sizeof destination);
        bacnet_npdu_data_t record{};
        const int result = device.bacnet_npdu_decode(
            c.npdu.data(), static_cast<std::uint16_t>(c.npdu.size()), &destination, &record);
        EXPECT_EQ(c.result, result);
        // After 0 or -1 the outputs are not looked at, so the zeros in those rows are fillers and
        // promise nothing.
        if (result <= 0) continue;
        EXPECT_EQ(c.net, destination.net);
        EXPECT_EQ(c.len, destination.len);
        EXPECT_EQ(c.hop_count, record.hop_count);
        EXPECT_EQ(c.network_message, record.network_layer_message);
        EXPECT_EQ(c.type, record.network_message_type);
        EXPECT_EQ(c.vendor, record.vendor_id);
    }
}

TEST_F(BacnetLinkTest, NpduDecodeFields) {
    // 0x27 is 0x20 for a destination, 0x04 for an expected reply and 0x03 for life safety. The hop
    // count is the last byte, so the offset 8 equals the whole length.
    const Bytes npdu = {0x01, 0x27, 0x00, 0x07, 0x02, 0xAA, 0xBB, 0x10};
    BACnet_Device_Address destination{};
    bacnet_npdu_data_t record{};
    ASSERT_EQ(8, device.bacnet_npdu_decode(npdu.data(), 8, &destination, &record));
    EXPECT_TRUE(record.data_expecting_reply);
    EXPECT_EQ(MESSAGE_PRIORITY_LIFE_SAFETY, record.priority);
    EXPECT_EQ(0xAA, destination.adr[0]);
    EXPECT_EQ(0xBB, destination.adr[1]);
    // Without a destination specifier the destination is cleared.
    std::memset(&destination, 0x5A, sizeof destination);
    const Bytes plain = {0x01, 0x00, 0x30};
    ASSERT_EQ(2, device.bacnet_npdu_decode(plain.data(), 3, &destination, &record));
    EXPECT_EQ(0, destination.net);
    EXPECT_EQ(0, destination.len);
    // The last of the 7 address bytes, which shows that the whole address is cleared and not just
    // its length.
    EXPECT_EQ(0, destination.adr[6]);
    // The record is required and the destination is optional: without a destination the specifier
    // is still stepped over, so the offset stays 8.
    EXPECT_EQ(0, device.bacnet_npdu_decode(npdu.data(), 8, &destination, nullptr));
    EXPECT_EQ(8, device.bacnet_npdu_decode(npdu.data(), 8, nullptr, &record));
}

}  // namespace
