// Application-tagged value decoding into the value record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/bacnet_values.h"
#include "qxrdevice/BACnetCoding.h"

namespace {

using qxr::testdata::Bytes;
namespace td = qxr::testdata;

using Check = std::function<void(const BACNET_APPLICATION_DATA_VALUE&)>;

// One row of the decode table. The bytes member is a reference, so a row points at the shared
// constant in qxr::testdata and copies nothing; the check runs on the filled record after the tag
// has been compared.
struct ValueCase {
    const char* name;
    const Bytes& bytes;
    BACNET_APPLICATION_TAG tag;
    Check check;
};

// The record is large (three 1476-octet strings share it); keep it off the stack and
// pre-filled so a decoder that skips a field, or writes on failure, shows.
struct ValueRecord {
    // The fill covers padding as well as fields, which is what lets Untouched() compare whole
    // records byte by byte.
    ValueRecord() { std::memset(&value, 0xAB, sizeof value); }
    // Returns the decoder's own result: the octets consumed, or a negative number on failure. An
    // empty vector is passed as a null pointer with length 0. The object type and property stay
    // fixed for every row, even for dates or strings, so the expected tag has to come from the
    // encoded bytes.
    int Decode(const Bytes& bytes) {
        return bacapp_decode_known_property(bytes.empty() ? nullptr : bytes.data(),
                                            static_cast<int>(bytes.size()), &value,
                                            OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE);
    }
    // Builds a second record with the same fill and compares all of it, so a single changed octet
    // anywhere counts as a write. A write of 0xAB itself would go unnoticed.
    bool Untouched() const {
        ValueRecord fresh;
        return std::memcmp(&fresh.value, &value, sizeof value) == 0;
    }
    BACNET_APPLICATION_DATA_VALUE value;
};

// Copies exactly length octets and does not stop at a zero, so a wrong length shows up in the
// comparison even when the characters are right.
std::string Text(const BACNET_CHARACTER_STRING& s) { return std::string(s.value, s.length); }

// In the first octet of each element the upper four bits give the tag number and the lower three
// the length, with 5 meaning that a longer length follows. For example 0x22 0x03 0xE9 is tag 2
// with two octets, 3 * 256 + 233 = 1001. For a boolean the low bits are the value itself, so 0x11
// is true.
const ValueCase kValueCases[] = {
    {"null", td::kNullValue, BACNET_APPLICATION_TAG_NULL, [](const auto&) {}},
    {"boolean true", td::kBooleanTrue, BACNET_APPLICATION_TAG_BOOLEAN,
     [](const auto& v) { EXPECT_TRUE(v.type.Boolean); }},
    {"boolean false", td::kBooleanFalse, BACNET_APPLICATION_TAG_BOOLEAN,
     [](const auto& v) { EXPECT_FALSE(v.type.Boolean); }},
    {"unsigned 0", td::kUnsigned0, BACNET_APPLICATION_TAG_UNSIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Unsigned_Int, 0u); }},
    {"unsigned 1001", td::kUnsigned1001, BACNET_APPLICATION_TAG_UNSIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Unsigned_Int, 1001u); }},
    {"unsigned 5 octets", td::kUnsigned5Octets, BACNET_APPLICATION_TAG_UNSIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Unsigned_Int, 0x0102030405ull); }},
    {"unsigned 64-bit largest", td::kUnsignedMax64, BACNET_APPLICATION_TAG_UNSIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Unsigned_Int, ~0ull); }},
    {"signed -1", td::kSignedMinus1, BACNET_APPLICATION_TAG_SIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Signed_Int, -1); }},
    {"signed 72", td::kSigned72, BACNET_APPLICATION_TAG_SIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Signed_Int, 72); }},
    {"signed -300", td::kSignedMinus300, BACNET_APPLICATION_TAG_SIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Signed_Int, -300); }},
    {"signed -70000", td::kSignedMinus70000, BACNET_APPLICATION_TAG_SIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Signed_Int, -70000); }},
    {"signed smallest", td::kSignedMin32, BACNET_APPLICATION_TAG_SIGNED_INT,
     [](const auto& v) { EXPECT_EQ(v.type.Signed_Int, INT32_MIN); }},
    {"real 100.0", td::kReal100, BACNET_APPLICATION_TAG_REAL,
     [](const auto& v) { EXPECT_EQ(v.type.Real, 100.0f); }},
    {"double -2.5", td::kDoubleMinus2_5, BACNET_APPLICATION_TAG_DOUBLE,
     [](const auto& v) { EXPECT_EQ(v.type.Double, -2.5); }},
    {"octet string", td::kOctetString3, BACNET_APPLICATION_TAG_OCTET_STRING,
     [](const auto& v) {
         // The length must hold before three octets are read from the value. A failing ASSERT here
         // leaves only this lambda; the loop in the test goes on.
         ASSERT_EQ(v.type.Octet_String.length, 3u);
         EXPECT_EQ(Bytes(v.type.Octet_String.value, v.type.Octet_String.value + 3),
                   (Bytes{0x01, 0x02, 0xFF}));
     }},
    {"empty octet string", td::kOctetStringEmpty, BACNET_APPLICATION_TAG_OCTET_STRING,
     [](const auto& v) { EXPECT_EQ(v.type.Octet_String.length, 0u); }},
    {"octet string, four-octet length form", td::kOctetStringLongForm,
     BACNET_APPLICATION_TAG_OCTET_STRING,
     [](const auto& v) {
         ASSERT_EQ(v.type.Octet_String.length, 2u);
         // The length is spread over four octets after 0xFF, here 2, so index 1 is the last octet
         // of the content and proves that the content start was found.
         EXPECT_EQ(v.type.Octet_String.value[1], 0xBB);
     }},
    {"character string", td::kCharacterStringHallA, BACNET_APPLICATION_TAG_CHARACTER_STRING,
     [](const auto& v) {
         EXPECT_EQ(v.type.Character_String.encoding, 0);
         // The element states seven octets, but the first is the character set, which leaves a
         // length of 6.
         EXPECT_EQ(Text(v.type.Character_String), "Hall A");
         // Needs the decoder to write a terminating zero after the text; the record's 0xAB fill
         // would otherwise follow the last letter.
         EXPECT_STREQ(v.type.Character_String.value, "Hall A");
     }},
    {"empty character string", td::kCharacterStringEmpty, BACNET_APPLICATION_TAG_CHARACTER_STRING,
     [](const auto& v) {
         // One octet of content is the character set alone, so the text is empty but still has to
         // be terminated.
         EXPECT_EQ(v.type.Character_String.length, 0u);
         EXPECT_STREQ(v.type.Character_String.value, "");
     }},
    {"bit string status flags", td::kBitStringStatusFlags, BACNET_APPLICATION_TAG_BIT_STRING,
     [](const auto& v) {
         // The octet 0x04 counts the unused bits at the end, so one data octet gives 8 - 4 = 4
         // used bits. The first flag sits in the highest bit: 1,0,1,0 reads as 0xA0.
         EXPECT_EQ(v.type.Bit_String.bits_used, 4);
         EXPECT_EQ(v.type.Bit_String.value[0], 0xA0);
     }},
    {"empty bit string", td::kBitStringEmpty, BACNET_APPLICATION_TAG_BIT_STRING,
     [](const auto& v) { EXPECT_EQ(v.type.Bit_String.bits_used, 0); }},
    {"enumerated active", td::kEnumerated1, BACNET_APPLICATION_TAG_ENUMERATED,
     [](const auto& v) { EXPECT_EQ(v.type.Enumerated, 1u); }},
    {"enumerated degrees Celsius", td::kEnumerated62, BACNET_APPLICATION_TAG_ENUMERATED,
     [](const auto& v) { EXPECT_EQ(v.type.Enumerated, 62u); }},
    {"enumerated three octets", td::kEnumerated70000, BACNET_APPLICATION_TAG_ENUMERATED,
     [](const auto& v) { EXPECT_EQ(v.type.Enumerated, 70000u); }},
    {"date", td::kDate, BACNET_APPLICATION_TAG_DATE,
     [](const auto& v) {
         // The year travels as an offset from 1900: 0x7C is 124, which gives 2024.
         EXPECT_EQ(v.type.Date.year, 2024);
         EXPECT_EQ(v.type.Date.month, 5);
         EXPECT_EQ(v.type.Date.day, 17);
         EXPECT_EQ(v.type.Date.wday, 5);
     }},
    {"time", td::kTime, BACNET_APPLICATION_TAG_TIME,
     [](const auto& v) {
         EXPECT_EQ(v.type.Time.hour, 13);
         EXPECT_EQ(v.type.Time.min, 45);
         EXPECT_EQ(v.type.Time.sec, 30);
         EXPECT_EQ(v.type.Time.hundredths, 25);
     }},
    {"object id analog input 1", td::kObjectIdAnalogInput1, BACNET_APPLICATION_TAG_OBJECT_ID,
     [](const auto& v) {
         // Type and instance share one 32-bit word, the type in the upper 10 bits and the instance
         // in the lower 22.
         EXPECT_EQ(v.type.Object_Id.type, OBJECT_ANALOG_INPUT);
         EXPECT_EQ(v.type.Object_Id.instance, 1u);
     }},
    {"object id device 4194303", td::kObjectIdDevice4194303, BACNET_APPLICATION_TAG_OBJECT_ID,
     [](const auto& v) {
         EXPECT_EQ(v.type.Object_Id.type, OBJECT_DEVICE);
         // 0x023FFFFF shifted right by 22 is 8, the device type, and the lower 22 bits are all
         // ones, 4194303. This is the largest instance, so a mask one bit too narrow or too wide
         // fails here or in the type.
         EXPECT_EQ(v.type.Object_Id.instance, 4194303u);
     }},
};

TEST(BacnetValueDecode, EveryApplicationTagDecodesAndConsumesOneElement) {
    for (const auto& c : kValueCases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_unique<ValueRecord>();
        // The consumed count must equal the whole element. A mismatch ends the entire test, as the
        // record's contents would mean nothing.
        ASSERT_EQ(record->Decode(c.bytes), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(record->value.tag, c.tag);
        c.check(record->value);

        // What follows the element is left for the next call.
        Bytes followed = c.bytes;
        // Appends a complete real. A decoder that reports the buffer length instead of the element
        // length would return five octets too many.
        followed.insert(followed.end(), {0x44, 0x42, 0xC8, 0x00, 0x00});
        // A new record keeps the tag from the first decode from passing as the result of the
        // second.
        auto next = std::make_unique<ValueRecord>();
        EXPECT_EQ(next->Decode(followed), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(next->value.tag, c.tag);
    }
}

// Cuts each element at every length from zero to one octet short. For the four-octet length form,
// cuts 2 to 5 end inside the length itself, cut 6 has the length but no content, and cut 7 has one
// of the two octets.
TEST(BacnetValueDecode, EveryTruncationFailsAndLeavesTheRecord) {
    for (const auto& c : kValueCases) {
        for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            // The copy ends exactly at the cut, so a decoder that reads on leaves the vector's
            // contents instead of finding the missing octets there.
            const Bytes data(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            auto record = std::make_unique<ValueRecord>();
            EXPECT_LT(record->Decode(data), 0);
            EXPECT_TRUE(record->Untouched());
        }
    }
}

// Takes the head by value and appends to that copy. Repeat({0x25, 0x09}, 9, 0x01) gives eleven
// octets: the two of the head and nine of content.
Bytes Repeat(Bytes head, std::size_t count, std::uint8_t fill) {
    head.insert(head.end(), count, fill);
    return head;
}

// Owns its bytes, unlike ValueCase, because the rows are built in place from lists and from
// Repeat.
struct MalformedCase {
    const char* name;
    Bytes bytes;
};

TEST(BacnetValueDecode, MalformedElementsFailAndLeaveTheRecord) {
    // The rows carry as much content as their header states, so a refusal comes from the broken
    // rule and not from missing octets. In the oversized octet string 0x05C5 is 1477, one more
    // than the record holds, and all 1477 are present.
    const MalformedCase cases[] = {
        {"context tag", {0x09, 0x01}},
        {"opening tag", {0x3E, 0x44, 0x42, 0xC8, 0x00, 0x00, 0x3F}},
        {"closing tag", {0x3F}},
        {"application tag with L/V/T 6", {0x46, 0, 0, 0, 0, 0, 0}},
        {"application tag with L/V/T 7", {0x27, 0, 0, 0, 0, 0, 0, 0}},
        {"null with content", {0x01, 0x00}},
        {"boolean value 2", {0x12}},
        {"boolean extended form", {0x15, 0x01, 0x01}},
        {"unsigned without content", {0x20}},
        {"unsigned of 9 octets", Repeat({0x25, 0x09}, 9, 0x01)},
        {"signed without content", {0x30}},
        {"signed of 5 octets", Repeat({0x35, 0x05}, 5, 0x00)},
        {"real of 3 octets", {0x43, 0x42, 0xC8, 0x00}},
        {"real of 5 octets", {0x45, 0x05, 0x42, 0xC8, 0x00, 0x00, 0x00}},
        {"double of 4 octets", {0x54, 0x40, 0x59, 0x00, 0x00}},
        {"enumerated without content", {0x90}},
        {"enumerated of 5 octets", Repeat({0x95, 0x05}, 5, 0x01)},
        {"date of 3 octets", {0xA3, 0x7C, 0x05, 0x11}},
        {"time of 5 octets", {0xB5, 0x05, 0x0D, 0x2D, 0x1E, 0x19, 0x00}},
        {"object id of 3 octets", {0xC3, 0x00, 0x00, 0x01}},
        {"character string without character set", {0x70}},
        {"bit string without unused-bits octet", {0x80}},
        {"bit string with 8 unused bits", {0x82, 0x08, 0xFF}},
        {"empty bit string with unused bits", {0x81, 0x03}},
        {"reserved application tag 13", {0xD1, 0x00}},
        {"reserved extended application tag", {0xF1, 0x20, 0x00}},
        {"octet string longer than the record", Repeat({0x65, 0xFE, 0x05, 0xC5}, 1477, 0x5A)},
        // Character set plus 1476 octets: no room for the terminating zero.
        {"character string longer than the record",
         Repeat({0x75, 0xFE, 0x05, 0xC5, 0x00}, 1476, 'x')},
        {"bit string longer than the record", Repeat({0x85, 0xFE, 0x05, 0xC6, 0x00}, 1477, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_unique<ValueRecord>();
        EXPECT_LT(record->Decode(c.bytes), 0);
        EXPECT_TRUE(record->Untouched());
    }
}

// The counterpart of the oversized rows above: the longest contents that must still be accepted.
// The same record is decoded into three times.
TEST(BacnetValueDecode, StringsFillTheRecordToItsCapacity) {
    auto record = std::make_unique<ValueRecord>();
    const Bytes octets = Repeat({0x65, 0xFE, 0x05, 0xC4}, 1476, 0x5A);
    ASSERT_EQ(record->Decode(octets), static_cast<int>(octets.size()));
    EXPECT_EQ(record->value.type.Octet_String.length, 1476u);
    EXPECT_EQ(record->value.type.Octet_String.value[1475], 0x5A);

    // The stated length 0x05C4 is 1476: one octet of character set and 1475 of text.
    const Bytes text = Repeat({0x75, 0xFE, 0x05, 0xC4, 0x04}, 1475, 'x');
    ASSERT_EQ(record->Decode(text), static_cast<int>(text.size()));
    EXPECT_EQ(record->value.type.Character_String.encoding, 4);
    EXPECT_EQ(record->value.type.Character_String.length, 1475u);
    // The text fills indices 0 to 1474, which leaves the last place for the terminating zero.
    EXPECT_EQ(record->value.type.Character_String.value[1475], '\0');

    const Bytes bits = Repeat({0x85, 0xFE, 0x05, 0xC5, 0x01}, 1476, 0xFF);
    ASSERT_EQ(record->Decode(bits), static_cast<int>(bits.size()));
    // 1477 octets of content are one count of unused bits and 1476 of data, so 11808 - 1 = 11807
    // bits are used. The counter has to be wider than one octet.
    EXPECT_EQ(record->value.type.Bit_String.bits_used, 1476 * 8 - 1);
}

TEST(BacnetValueDecode, LengthAndPointersAreChecked) {
    auto record = std::make_unique<ValueRecord>();
    // The data is a valid real in all of these calls except the null one, so the length or the
    // pointer alone must cause the failure.
    EXPECT_LT(bacapp_decode_known_property(td::kReal100.data(), 0, &record->value,
                                           OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE),
              0);
    EXPECT_LT(bacapp_decode_known_property(td::kReal100.data(), -5, &record->value,
                                           OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE),
              0);
    EXPECT_LT(bacapp_decode_known_property(nullptr, 5, &record->value, OBJECT_ANALOG_INPUT,
                                           PROP_PRESENT_VALUE),
              0);
    // Has to stand before the last call, which passes no record; it covers the three failures
    // above.
    EXPECT_TRUE(record->Untouched());
    EXPECT_LT(bacapp_decode_known_property(td::kReal100.data(), 5, nullptr, OBJECT_ANALOG_INPUT,
                                           PROP_PRESENT_VALUE),
              0);
}

}  // namespace
