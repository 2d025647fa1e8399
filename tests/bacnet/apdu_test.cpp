// ReadProperty request encoding and answer handling of the client, from byte vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bacnet_test_device.h"
#include "data/bacnet_frames.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qxr::test::TestBacnetDevice;
using qxr::testkit::BacnetDeviceSimulator;
using qxr::testkit::BacnetValue;

// Hands raw APDUs to a device and then looks at property_value_, where the handler leaves what it
// decoded. GoogleTest builds a new fixture for each test, so no value carries over from one test
// to the next.
class BacnetApduTest : public ::testing::Test {
  protected:
    void SetUp() override { Mark(); }
    // A known value that answers which change nothing must leave in place.
    void Mark() {
        device.property_value_.tag = BACNET_APPLICATION_TAG_UNSIGNED_INT;
        device.property_value_.type.Unsigned_Int = 4242;
    }
    // Takes a copy, because the handler is given a pointer to writable bytes and the shared test
    // frames must stay as they are.
    void Handle(Bytes apdu) {
        device.apdu_handler(apdu.data(), static_cast<std::uint16_t>(apdu.size()));
    }
    // Compares the number as well as the tag, or another unsigned value written by mistake would
    // go unnoticed.
    bool Unchanged() const {
        return device.property_value_.tag == BACNET_APPLICATION_TAG_UNSIGNED_INT &&
               device.property_value_.type.Unsigned_Int == 4242;
    }
    TestBacnetDevice device;
};

TEST_F(BacnetApduTest, MaxSegsMaxApduOctet) {
    // The high nibble is the segment code, the low nibble the APDU size code. Segments round down
    // and sizes round up: 7 segments become code 2, which is 4, while 51 bytes become code 1,
    // which is 128. A size of 1477 is above the largest step and gives code 0.
    struct Case {
        int segs, apdu;
        unsigned octet;
    } cases[] = {{0, 1476, 0x05}, {2, 480, 0x13}, {64, 50, 0x60},   {65, 1477, 0x70},
                 {1, 51, 0x01},   {7, 206, 0x22}, {31, 1024, 0x44}, {63, 1025, 0x55}};
    for (const auto& c : cases)
        EXPECT_EQ(c.octet, device.encode_max_segs_max_apdu(c.segs, c.apdu))
            << c.segs << " " << c.apdu;
}

TEST_F(BacnetApduTest, ReadPropertyRequest) {
    struct Case {
        const char* name;
        // Index 0xFFFFFFFF stands for the whole property and is not encoded, while index 0 is a
        // real index and must appear. Type 1024 no longer fits the 10-bit type field, so the
        // object identifier is left out.
        std::uint32_t type, instance, property, index;
        // In the first case 00 05 07 0C is the header with invoke id 7 and service 12. Then 0C
        // opens context tag 0 with four bytes, type 8 shifted left by 22 plus instance 1001, which
        // is 02 00 03 E9. 19 4D is context tag 1 with property 77.
        Bytes expected;
    } cases[] = {
        {"whole property",
         8,
         1001,
         77,
         0xFFFFFFFF,
         {0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x00, 0x03, 0xE9, 0x19, 0x4D}},
        {"index 0",
         8,
         1001,
         77,
         0,
         {0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x00, 0x03, 0xE9, 0x19, 0x4D, 0x29, 0x00}},
        {"type 1024 left out", 1024, 1, 85, 0xFFFFFFFF, {0x00, 0x05, 0x07, 0x0C, 0x19, 0x55}},
        {"property 16777216 left out",
         0,
         1,
         16777216,
         0xFFFFFFFF,
         {0x00, 0x05, 0x07, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01}},
        {"both left out", 1024, 1, 16777216, 0xFFFFFFFF, {0x00, 0x05, 0x07, 0x0C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BACnet_Read_Property_Data request{};
        request.object_type = static_cast<BACnetObjectType>(c.type);
        request.object_instance = c.instance;
        request.object_property = static_cast<BACNET_PROPERTY_ID>(c.property);
        request.array_index = c.index;
        unsigned char buffer[32];
        // An ASSERT, since the next check reads that many bytes from the buffer.
        ASSERT_EQ(static_cast<int>(c.expected.size()), device.rp_encode_apdu(buffer, 7, &request));
        EXPECT_EQ(c.expected, Bytes(buffer, buffer + c.expected.size()));
        // Without a buffer the encoder must still return the same length, so that a caller can ask
        // for the size first.
        EXPECT_EQ(static_cast<int>(c.expected.size()), device.rp_encode_apdu(nullptr, 7, &request));
    }
    EXPECT_EQ(0, device.read_property_request_encode(nullptr, nullptr));
}

TEST_F(BacnetApduTest, ComplexAckWithRealLeavesTheValue) {
    Handle(qxr::testdata::kAckReal100Apdu);
    EXPECT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
    EXPECT_FLOAT_EQ(100.0f, device.property_value_.type.Real);

    // Skips PDU type, invoke id and service choice. The 14 bytes left are object identifier 5,
    // property 2, opening tag 1, REAL 5 and closing tag 1.
    Bytes ack(qxr::testdata::kAckReal100Apdu.begin() + 3, qxr::testdata::kAckReal100Apdu.end());
    BACnet_Read_Property_Data record{};
    ASSERT_EQ(14, device.rp_ack_decode_service_request(ack.data(), static_cast<int>(ack.size()),
                                                       &record));
    EXPECT_EQ(OBJECT_ANALOG_INPUT, record.object_type);
    EXPECT_EQ(1u, record.object_instance);
    EXPECT_EQ(PROP_PRESENT_VALUE, record.object_property);
    EXPECT_EQ(0xFFFFFFFFu, record.array_index);
    // Points into ack instead of holding a copy: 5 + 2 + 1 bytes come before the value. The record
    // is therefore only usable while ack lives.
    EXPECT_EQ(ack.data() + 8, record.application_data);
    EXPECT_EQ(5, record.application_data_len);
    // The record is optional; the length must come out the same without it.
    EXPECT_EQ(14, device.rp_ack_decode_service_request(ack.data(), static_cast<int>(ack.size()),
                                                       nullptr));
}

TEST_F(BacnetApduTest, ListLeavesItsLastElement) {
    // Three elements of different kinds, so the tag alone shows which one was kept: each decoded
    // element replaces the one before.
    Handle(BacnetDeviceSimulator::EncodeReadPropertyAck(
        1, OBJECT_DEVICE, 5, PROP_OBJECT_LIST, 0xFFFFFFFF,
        {BacnetValue::Real(1.5f), BacnetValue::Unsigned(7), BacnetValue::Enumerated(3)}));
    EXPECT_EQ(BACNET_APPLICATION_TAG_ENUMERATED, device.property_value_.tag);
    EXPECT_EQ(3u, device.property_value_.type.Enumerated);
}

TEST_F(BacnetApduTest, ElementThatDoesNotDecodeKeepsTheEarlierOne) {
    // REAL 2.5, then a context-tagged element, which is no application value.
    Handle({0x30, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x40, 0x20,
            0x00, 0x00, 0x09, 0x05, 0x3F});
    // 44 40 20 00 00 is the REAL, and 09 05 is context tag 0 with one byte. The failing second
    // element must not wipe out the first.
    EXPECT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
    EXPECT_FLOAT_EQ(2.5f, device.property_value_.type.Real);
}

TEST_F(BacnetApduTest, ValueKinds) {
    // The same device takes these in turn without a Mark between them, so each answer has to
    // replace both tag and value of the previous kind. 70000 needs three bytes and -300 two, which
    // covers lengths other than one.
    const BacnetValue cases[] = {
        BacnetValue::Unsigned(70000),
        BacnetValue::Enumerated(1),
        BacnetValue::CharacterString("Boiler room"),
        BacnetValue::Boolean(true),
        BacnetValue::Signed(-300),
        BacnetValue::Double(2.25),
        BacnetValue::Null(),
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.tag);
        Handle(BacnetDeviceSimulator::EncodeReadPropertyAck(
            2, OBJECT_ANALOG_VALUE, 3, PROP_PRESENT_VALUE, 0xFFFFFFFF, {value}));
        EXPECT_TRUE(qxr::test::SameValue(device.property_value_, value));
    }
}

TEST_F(BacnetApduTest, AnswersThatChangeNothing) {
    const Bytes& ok = qxr::testdata::kAckReal100Apdu;
    // Overwrites as many bytes as it is given, so the frame keeps its length and one field alone
    // is wrong. Offset 2 is the service choice, 10 the opening tag and 16 the closing tag.
    auto with = [&](std::size_t at, Bytes replace) {
        Bytes b = ok;
        b.erase(b.begin() + static_cast<long>(at),
                b.begin() + static_cast<long>(at + replace.size()));
        b.insert(b.begin() + static_cast<long>(at), replace.begin(), replace.end());
        return b;
    };
    // 0x65 is application tag 6 with an extended length, 0xFE announces a 16-bit length, and
    // 0x05C5 is 1477, one more than the largest APDU size of 1476.
    Bytes long_value = {0x30, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01,
                        0x19, 0x55, 0x3E, 0x65, 0xFE, 0x05, 0xC5};  // octet string of 1477 bytes
    long_value.resize(long_value.size() + 1477, 0xAB);
    long_value.push_back(0x3F);
    struct Case {
        const char* name;
        // The cases fall into three groups: other PDU types, ComplexACKs for other services, and
        // ReadProperty answers that are cut short, lack a tag or hold an unusable value.
        Bytes apdu;
    } cases[] = {
        {"SimpleACK", {0x20, 0x01, 0x0F}},
        {"Error", {0x50, 0x01, 0x0C, 0x91, 0x01, 0x91, 0x1F}},
        {"Reject", {0x60, 0x01, 0x09}},
        {"Abort", {0x71, 0x01, 0x04}},
        {"ComplexACK for Write-Property", with(2, {0x0F})},
        {"ComplexACK for ReadPropertyMultiple",
         {0x30, 0x01, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x44, 0x42, 0xC8,
          0x00, 0x00, 0x4F, 0x1F}},
        {"ComplexACK of 2 bytes", {0x30, 0x01}},
        {"confirmed request", {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55}},
        {"segmented ComplexACK of 4 bytes", {0x38, 0x01, 0x00, 0x01}},
        {"no opening tag 3", with(10, {0x4E})},
        {"no closing tag 3", with(16, {0x4F})},
        {"instance context tag cut", {0x30, 0x01, 0x0C, 0x0C, 0x00, 0x00}},
        {"enclosed value of 1477 bytes", long_value},
        {"empty value", {0x30, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x3F}},
        {"one byte", {0x30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, so that one wrong change does not make the later cases fail as
        // well.
        Mark();
        Handle(c.apdu);
        EXPECT_TRUE(Unchanged());
    }
    // A null pointer with length 0 must be turned away before the first byte is read.
    device.apdu_handler(nullptr, 0);
    EXPECT_TRUE(Unchanged());
}

TEST_F(BacnetApduTest, MalformedAcknowledgementIsMinusOne) {
    Bytes ack(qxr::testdata::kAckReal100Apdu.begin() + 3, qxr::testdata::kAckReal100Apdu.end());
    // Tries each shorter start of the answer, from 0 to 13 bytes. As the closing tag is the last
    // byte, none of them is complete.
    for (std::size_t cut = 0; cut < ack.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A vector of exactly that size, so that reading past the cut leaves the vector instead of
        // finding the rest of the frame.
        Bytes part(ack.begin(), ack.begin() + static_cast<long>(cut));
        EXPECT_EQ(
            -1, device.rp_ack_decode_service_request(part.data(), static_cast<int>(cut), nullptr));
    }
}

TEST_F(BacnetApduTest, AcknowledgementWithArrayIndex) {
    // The instance is one below 4194303, the largest 22-bit number, and so checks that no instance
    // bits leak into the type. Index 3 adds context tag 2 ahead of the opening tag.
    const Bytes apdu = BacnetDeviceSimulator::EncodeReadPropertyAck(
        1, OBJECT_ANALOG_INPUT, 4194302, PROP_PRIORITY_ARRAY, 3, {BacnetValue::Null()});
    Bytes ack(apdu.begin() + 3, apdu.end());
    BACnet_Read_Property_Data record{};
    // The result must equal the whole size, which shows that the decoder went on through the
    // closing tag.
    EXPECT_EQ(static_cast<int>(ack.size()), device.rp_ack_decode_service_request(
                                                ack.data(), static_cast<int>(ack.size()), &record));
    EXPECT_EQ(4194302u, record.object_instance);
    EXPECT_EQ(3u, record.array_index);
}

TEST_F(BacnetApduTest, SegmentedComplexAckIsDecodedFromItsFifthByte) {
    Bytes apdu = qxr::testdata::kAckReal100Apdu;
    // 0x38 is the ComplexACK type 0x30 with the segmented bit 0x08. The two bytes inserted after
    // the invoke id move the service choice from index 2 to index 4.
    apdu[0] = 0x38;
    apdu.insert(apdu.begin() + 2, {0x00, 0x04});  // sequence number, window size
    Handle(apdu);
    EXPECT_EQ(BACNET_APPLICATION_TAG_REAL, device.property_value_.tag);
    EXPECT_FLOAT_EQ(100.0f, device.property_value_.type.Real);
}

TEST_F(BacnetApduTest, SimpleAckServices) {
    const unsigned simple[] = {0,  1,  2,  5,  8,  9,  11, 15, 16, 17,
                               19, 20, 22, 25, 27, 28, 30, 31, 32};
    // Covers each possible octet, so services that answer with data, such as 12 for ReadProperty,
    // and undefined numbers must all give false.
    for (unsigned choice = 0; choice < 256; ++choice) {
        const bool expected =
            std::find(std::begin(simple), std::end(simple), choice) != std::end(simple);
        EXPECT_EQ(expected, device.apdu_confirmed_simple_ack_service(
                                static_cast<BACnet_Confirmed_Service_Choice>(choice)))
            << choice;
    }
}

TEST_F(BacnetApduTest, ConfirmedRequestHeader) {
    struct Case {
        const char* name;
        Bytes apdu;
        // The number of header bytes before the request data: 4 for a plain request, 6 for a
        // segmented one with its sequence number and window, 0 when the header is refused.
        int result;
        unsigned char choice;
        // -1 marks the refused cases, where of the outputs only the choice is checked: it must
        // keep its start value 0xEE.
        int request_length;
    } cases[] = {
        {"choice only", {0x00, 0x05, 0x01, 0x0C}, 4, 12, 0},
        {"too short", {0x00, 0x05, 0x01}, 0, 0xEE, -1},
        {"with request", {0x02, 0x05, 0x09, 0x0C, 0x0C, 0x00}, 4, 12, 2},
        {"segmented", {0x0E, 0x75, 0x09, 0x03, 0x04, 0x0F, 0xAA}, 6, 15, 1},
        {"segmented cut", {0x08, 0x05, 0x09, 0x03}, 0, 0xEE, -1},
        {"segmented no choice", {0x08, 0x05, 0x09, 0x03, 0x04}, 0, 0xEE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes apdu = c.apdu;
        _confirmed_service_data header{};
        unsigned char choice = 0xEE;
        // Starts as some address other than null, so that the case without request data shows that
        // the decoder itself sets it to null.
        unsigned char* request = reinterpret_cast<unsigned char*>(&choice);
        unsigned short request_length = 0xEEEE;
        EXPECT_EQ(c.result, device.apdu_decode_confirmed_service_request(
                                apdu.data(), static_cast<std::uint16_t>(apdu.size()), &header,
                                &choice, &request, &request_length));
        EXPECT_EQ(c.choice, choice);
        if (c.request_length < 0) continue;
        EXPECT_EQ(c.request_length, request_length);
        EXPECT_EQ(c.request_length ? apdu.data() + c.result : nullptr, request);
        EXPECT_EQ(apdu[2], header.invoke_id);
    }
    // 0x0E holds the bits for segmented 8, more follows 4 and segmented response accepted 2. 0x75
    // is segment code 7 and size code 5. Invoke id 9, sequence number 3, window 4 and service 15
    // follow.
    Bytes segmented = {0x0E, 0x75, 0x09, 0x03, 0x04, 0x0F};
    _confirmed_service_data header{};
    unsigned char choice = 0;
    unsigned char* request = nullptr;
    unsigned short request_length = 0;
    ASSERT_EQ(6, device.apdu_decode_confirmed_service_request(segmented.data(), 6, &header, &choice,
                                                              &request, &request_length));
    EXPECT_TRUE(header.segmented_message);
    EXPECT_TRUE(header.more_follows);
    EXPECT_TRUE(header.segmented_response_accepted);
    EXPECT_EQ(65, header.max_segs);  // "more than 64"
    EXPECT_EQ(1476, header.max_resp);
    EXPECT_EQ(3, header.sequence_number);
    EXPECT_EQ(4, header.proposed_window_number);
    // One byte over the largest APDU. The zeros would otherwise read as a plain confirmed request,
    // so it is the size alone that must lead to 0.
    Bytes huge(1477, 0);
    EXPECT_EQ(0, device.apdu_decode_confirmed_service_request(huge.data(), 1477, &header, &choice,
                                                              &request, &request_length));
}

}  // namespace
