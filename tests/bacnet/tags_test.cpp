// Tag coding and the context-tagged primitives of ReadProperty requests and acknowledgements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxrdevice/BACnetCoding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decoding from an exact-size heap copy lets the sanitizer catch any read past the end.
Bytes Prefix(const Bytes& bytes, std::size_t length) {
    // length must not exceed bytes.size(). The cast only matches the signed offset type of the
    // iterator.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// encode takes the buffer as its argument, so one case can run both with a null pointer and with
// real memory.
struct EncodeCase {
    const char* name;
    std::function<int(std::uint8_t*)> encode;
    Bytes expected;
};

TEST(BacnetContextEncode, WritesMinimalEncodingAndReportsLengthWithoutBuffer) {
    // The expected octets start with the tag number in the high four bits, 0x08 for the context
    // class, and the content length in the low three bits: 0x0C is tag 0 with 4 octets. A low part
    // of 5 moves the length to an octet of its own, and a high part of 15 moves the tag number to
    // the next octet. So 0xFD 0xC8 0x05 is tag 200 with 5 octets of content.
    const EncodeCase cases[] = {
        {"object id device 1001",
         [](std::uint8_t* b) { return encode_context_object_id(b, 0, OBJECT_DEVICE, 1001); },
         {0x0C, 0x02, 0x00, 0x03, 0xE9}},
        {"object id analog input 1",
         [](std::uint8_t* b) { return encode_context_object_id(b, 0, OBJECT_ANALOG_INPUT, 1); },
         {0x0C, 0x00, 0x00, 0x00, 0x01}},
        {"object id fields masked to 10 and 22 bits",
         [](std::uint8_t* b) {
             // 1024 + 3 keeps its low 10 bits, giving type 3, and 0x400001 keeps its low 22 bits,
             // giving instance 1. Together 3 << 22 | 1 is 0x00C00001.
             return encode_context_object_id(b, 0, static_cast<BACnetObjectType>(1024 + 3),
                                             0x400001);
         },
         {0x0C, 0x00, 0xC0, 0x00, 0x01}},
        {"enumerated object name",
         [](std::uint8_t* b) { return encode_context_enumerated(b, 1, PROP_OBJECT_NAME); },
         {0x19, 0x4D}},
        {"enumerated present value",
         [](std::uint8_t* b) { return encode_context_enumerated(b, 1, PROP_PRESENT_VALUE); },
         {0x19, 0x55}},
        {"enumerated two octets",
         [](std::uint8_t* b) { return encode_context_enumerated(b, 1, 0x1234); },
         {0x1A, 0x12, 0x34}},
        {"enumerated largest",
         [](std::uint8_t* b) { return encode_context_enumerated(b, 1, 0xFFFFFFFF); },
         {0x1C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"unsigned zero",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 2, 0); },
         {0x29, 0x00}},
        {"unsigned 256",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 2, 256); },
         {0x2A, 0x01, 0x00}},
        {"unsigned three octets",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 2, 0x10000); },
         {0x2B, 0x01, 0x00, 0x00}},
        {"unsigned five octets takes an extended length",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 2, 0x100000000ull); },
         {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"unsigned 64-bit largest",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 2, ~0ull); },
         {0x2D, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"tag number 15 takes an extended tag number",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 15, 5); },
         {0xF9, 0x0F, 0x05}},
        {"tag number 200 with an extended length",
         [](std::uint8_t* b) { return encode_context_unsigned(b, 200, 0x0102030405ull); },
         {0xFD, 0xC8, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null buffer asks for the length alone, which must equal what the real write returns
        // below.
        EXPECT_EQ(c.encode(nullptr), static_cast<int>(c.expected.size()));
        // Four guard octets follow the expected encoding. If the encoder writes too much, they
        // lose their 0xA5 pattern.
        Bytes buffer(c.expected.size() + 4, 0xA5);
        ASSERT_EQ(c.encode(buffer.data()), static_cast<int>(c.expected.size()));
        EXPECT_EQ(Prefix(buffer, c.expected.size()), c.expected);
        EXPECT_EQ(
            Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(c.expected.size()), buffer.end()),
            Bytes(4, 0xA5))
            << "wrote past the encoding";
    }
}

// Octet-count boundaries and tag numbers on both sides of the extended form.
TEST(BacnetContextEncode, DecodersReadBackWhatEncodersWrite) {
    const std::uint8_t tag_numbers[] = {0, 1, 14, 15, 254};
    for (const std::uint8_t tag : tag_numbers) {
        // Each step sets one more low bit, so the values sit at the top of every octet count: 8
        // bits give 0xFF in one octet, 9 bits give 0x1FF in two.
        for (int bits = 0; bits <= 64; ++bits) {
            // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
            const std::uint64_t value = bits == 0 ? 0 : (~0ull >> (64 - bits));
            SCOPED_TRACE("tag " + std::to_string(tag) + " value " + std::to_string(value));
            // Zero still takes one content octet.
            const int octets = bits == 0 ? 1 : (bits + 7) / 8;
            // The tag number needs a second octet from 15 on, and the length needs its own octet
            // above 4. Tag 254 with a 33-bit value has 5 content octets and a header of 2 + 1, so
            // 8 in all.
            const int header = (tag >= 15 ? 2 : 1) + (octets > 4 ? 1 : 0);
            // The longest encoding here is 3 header octets plus 8 of content, which fits in 16.
            std::uint8_t buffer[16] = {};
            const int len = encode_context_unsigned(buffer, tag, value);
            ASSERT_EQ(len, header + octets);
            BACNET_UNSIGNED_INTEGER decoded = 0;
            EXPECT_EQ(bacnet_unsigned_context_decode(buffer, static_cast<std::uint32_t>(len), tag,
                                                     &decoded),
                      len);
            EXPECT_EQ(decoded, value);
            // Enumerated values are 32 bits wide, so wider values would be cut by the cast and
            // could not compare equal.
            if (bits > 32) continue;
            const int enum_len =
                encode_context_enumerated(buffer, tag, static_cast<std::uint32_t>(value));
            ASSERT_EQ(enum_len, header + octets);
            std::uint32_t enumerated = 0;
            EXPECT_EQ(bacnet_enumerated_context_decode(buffer, static_cast<std::uint32_t>(enum_len),
                                                       tag, &enumerated),
                      enum_len);
            EXPECT_EQ(enumerated, value);
        }
        std::uint8_t buffer[8] = {};
        // 0x3FFFFF sets all 22 instance bits, so an instance bit spilling into the type, or a lost
        // one, would show up in the comparisons below.
        const int len = encode_context_object_id(buffer, tag, OBJECT_TREND_LOG, 0x3FFFFF);
        BACnetObjectType type = OBJECT_ANALOG_INPUT;
        std::uint32_t instance = 0;
        EXPECT_EQ(bacnet_object_id_context_decode(buffer, static_cast<std::uint32_t>(len), tag,
                                                  &type, &instance),
                  len);
        EXPECT_EQ(type, OBJECT_TREND_LOG);
        EXPECT_EQ(instance, 0x3FFFFFu);
    }
}

TEST(BacnetUnsigned16, BigEndianBothWays) {
    std::uint8_t buffer[2] = {};
    EXPECT_EQ(encode_unsigned16(buffer, 0xBAC0), 2);
    EXPECT_EQ(buffer[0], 0xBA);
    EXPECT_EQ(buffer[1], 0xC0);
    // Null is treated differently by the two directions: the encoder still reports its 2 octets,
    // while the decoder reports 0 and leaves the output as it was.
    EXPECT_EQ(encode_unsigned16(nullptr, 1), 2);
    const std::uint8_t wire[2] = {0x12, 0x34};
    std::uint16_t value = 0;
    EXPECT_EQ(decode_unsigned16(wire, &value), 2);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(decode_unsigned16(nullptr, &value), 0);
    EXPECT_EQ(value, 0x1234);
}

enum class Kind { kObjectId, kEnumerated, kUnsigned };

// One input for one decoder. tag_number is the number the caller asks for, which may differ from
// the one in bytes, and value is compared only when expected is positive.
struct ContextDecodeCase {
    const char* name;
    Bytes bytes;
    std::uint8_t tag_number;
    Kind kind;
    int expected;         ///< > 0 length, 0 not there, -1 any negative
    std::uint64_t value;  ///< object id as (type << 22 | instance)
};

// Runs the decoder of the case's kind; value is written only on success.
int DecodeContext(const ContextDecodeCase& c, const std::uint8_t* data, std::uint32_t size,
                  std::uint64_t* value) {
    switch (c.kind) {
        case Kind::kObjectId: {
            BACnetObjectType type = OBJECT_ANALOG_INPUT;
            std::uint32_t instance = 0;
            const int len =
                bacnet_object_id_context_decode(data, size, c.tag_number, &type, &instance);
            // The type is widened before the shift because a 10-bit type moved up by 22 can exceed
            // a signed 32-bit int. Device 1001 gives 8 << 22 | 1001 = 0x020003E9, the same four
            // octets as on the wire.
            if (len > 0) *value = (static_cast<std::uint64_t>(type) << 22) | instance;
            return len;
        }
        case Kind::kEnumerated: {
            std::uint32_t decoded = 0;
            const int len = bacnet_enumerated_context_decode(data, size, c.tag_number, &decoded);
            if (len > 0) *value = decoded;
            return len;
        }
        case Kind::kUnsigned: {
            BACNET_UNSIGNED_INTEGER decoded = 0;
            const int len = bacnet_unsigned_context_decode(data, size, c.tag_number, &decoded);
            if (len > 0) *value = decoded;
            return len;
        }
    }
    // Not reached for the three enumerators; it gives the function a return value on every path.
    return -100;
}

// The table separates two ways of not decoding. The result is 0 when the data is empty or starts
// with a well-formed tag that is not the wanted primitive: another number, the application class,
// or an opening or closing tag. It is negative when the tag is malformed or cut, or when the
// content length does not suit the type or runs past the end. Longer length forms than needed are
// accepted: 0x2D 0xFE 0x00 0x02 0x12 0x34 spends 4 octets on the header and 2 on content, so the
// result is 6.
const ContextDecodeCase kContextCases[] = {
    {"object id", {0x0C, 0x02, 0x00, 0x03, 0xE9}, 0, Kind::kObjectId, 5, (8ull << 22) | 1001},
    {"object id largest instance", {0x0C, 0x00, 0x3F, 0xFF, 0xFF}, 0, Kind::kObjectId, 5, 0x3FFFFF},
    {"object id followed by more",
     {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55},
     0,
     Kind::kObjectId,
     5,
     1},
    {"object id of another tag number", {0x0C, 0x02, 0x00, 0x03, 0xE9}, 1, Kind::kObjectId, 0, 0},
    {"application object id is not a context tag",
     {0xC4, 0x00, 0x00, 0x00, 0x01},
     12,
     Kind::kObjectId,
     0,
     0},
    {"object id of 3 octets", {0x0B, 0x00, 0x00, 0x01}, 0, Kind::kObjectId, -1, 0},
    {"object id of 5 octets",
     {0x0D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01},
     0,
     Kind::kObjectId,
     -1,
     0},
    {"enumerated", {0x19, 0x4D}, 1, Kind::kEnumerated, 2, 77},
    {"enumerated four octets", {0x1C, 0x00, 0xFF, 0xFF, 0xFF}, 1, Kind::kEnumerated, 5, 0xFFFFFF},
    {"enumerated without content", {0x18}, 1, Kind::kEnumerated, -1, 0},
    {"enumerated of 5 octets",
     {0x1D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01},
     1,
     Kind::kEnumerated,
     -1,
     0},
    {"unsigned zero", {0x29, 0x00}, 2, Kind::kUnsigned, 2, 0},
    {"unsigned 8 octets",
     {0x2D, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     2,
     Kind::kUnsigned,
     10,
     0x0102030405060708ull},
    {"unsigned of 9 octets", {0x2D, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2, Kind::kUnsigned, -1, 0},
    {"unsigned extended tag number", {0xF9, 0x0F, 0x05}, 15, Kind::kUnsigned, 3, 5},
    {"unsigned two-octet extended length",
     {0x29 | 0x04, 0xFE, 0x00, 0x02, 0x12, 0x34},
     2,
     Kind::kUnsigned,
     6,
     0x1234},
    {"opening tag of the same number", {0x2E, 0x21, 0x01, 0x2F}, 2, Kind::kUnsigned, 0, 0},
    {"closing tag of the same number", {0x2F}, 2, Kind::kUnsigned, 0, 0},
    {"nothing", {}, 2, Kind::kUnsigned, 0, 0},
    {"extended tag number missing", {0xF9}, 15, Kind::kUnsigned, -1, 0},
    {"extended length missing", {0x2D}, 2, Kind::kUnsigned, -1, 0},
    {"two-octet length cut", {0x2D, 0xFE, 0x00}, 2, Kind::kUnsigned, -1, 0},
    {"four-octet length cut", {0x2D, 0xFF, 0x00, 0x00, 0x00}, 2, Kind::kUnsigned, -1, 0},
    {"four-octet length past the end",
     {0x2D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     2,
     Kind::kUnsigned,
     -1,
     0},
    {"content cut", {0x2C, 0x00, 0x00, 0x00}, 2, Kind::kUnsigned, -1, 0},
    {"application tag with opening L/V/T", {0x26}, 2, Kind::kUnsigned, -1, 0},
};

TEST(BacnetContextDecode, ResultsByCase) {
    for (const auto& c : kContextCases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.bytes;
        // No case expects this value, so a decoder that reports success without writing its output
        // fails the comparison.
        std::uint64_t value = 0xDEADBEEF;
        // An empty vector may return a non-null data(), so null is passed explicitly to test a
        // null pointer with size 0.
        const int len = DecodeContext(c, data.empty() ? nullptr : data.data(),
                                      static_cast<std::uint32_t>(data.size()), &value);
        // The table's -1 stands for any negative result, so the exact error code is not pinned
        // down.
        if (c.expected < 0) {
            EXPECT_LT(len, 0);
        } else {
            EXPECT_EQ(len, c.expected);
        }
        if (c.expected > 0) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(BacnetContextDecode, EveryTruncationOfAValidEncodingFails) {
    for (const auto& c : kContextCases) {
        if (c.expected <= 0) continue;
        // The bound is the encoded length, not bytes.size(): "object id followed by more" has 7
        // octets but is complete after 5, so cuts at 5 or 6 would rightly decode.
        for (std::size_t cut = 0; cut < static_cast<std::size_t>(c.expected); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            const Bytes data = Prefix(c.bytes, cut);
            std::uint64_t value = 0;
            // Zero has to be allowed, because a cut at 0 leaves no data and that counts as "not
            // there".
            EXPECT_LE(DecodeContext(c, data.empty() ? nullptr : data.data(),
                                    static_cast<std::uint32_t>(data.size()), &value),
                      0);
        }
    }
}

// With null outputs the decoders still return the full length, so a caller can check or step over
// an element without storing it.
TEST(BacnetContextDecode, OutPointersAreOptional) {
    const Bytes id = {0x0C, 0x02, 0x00, 0x03, 0xE9};
    EXPECT_EQ(bacnet_object_id_context_decode(id.data(), 5, 0, nullptr, nullptr), 5);
    const Bytes index = {0x29, 0x07};
    EXPECT_EQ(bacnet_unsigned_context_decode(index.data(), 2, 2, nullptr), 2);
    const Bytes property = {0x19, 0x55};
    EXPECT_EQ(bacnet_enumerated_context_decode(property.data(), 2, 1, nullptr), 2);
}

// tag_length matters only when opening or closing is true; otherwise the length output must stay
// untouched.
struct OpenCloseCase {
    const char* name;
    Bytes bytes;
    std::uint8_t tag_number;
    bool opening;
    bool closing;
    int tag_length;
};

TEST(BacnetOpeningClosingTags, RecogniseOnlyTheirOwnNumber) {
    // In the low three bits, 6 marks an opening tag and 7 a closing tag, but only with the context
    // bit 0x08 set. So 0x3E opens 3, while 0x36 has the same low bits without the class bit and is
    // neither. From 15 on the number sits in the second octet, which makes 0xFE 0x20 a two-octet
    // opening tag for 32.
    const OpenCloseCase cases[] = {
        {"opening 3", {0x3E}, 3, true, false, 1},
        {"closing 3", {0x3F}, 3, false, true, 1},
        {"opening 3 asked for 4", {0x3E}, 4, false, false, 0},
        {"extended opening 32", {0xFE, 0x20}, 32, true, false, 2},
        {"extended closing 32", {0xFF, 0x20}, 32, false, true, 2},
        {"extended number missing", {0xFE}, 15, false, false, 0},
        {"primitive context 3", {0x3B, 0x01, 0x02, 0x03}, 3, false, false, 0},
        {"application L/V/T 6", {0x36}, 3, false, false, 0},
        {"nothing", {}, 3, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.bytes;
        const std::uint8_t* p = data.empty() ? nullptr : data.data();
        const auto size = static_cast<std::uint32_t>(data.size());
        // -7 is a marker that no tag length can equal, so it shows whether the call wrote to the
        // output.
        int open_length = -7;
        int close_length = -7;
        EXPECT_EQ(bacnet_is_opening_tag_number(p, size, c.tag_number, &open_length), c.opening);
        EXPECT_EQ(bacnet_is_closing_tag_number(p, size, c.tag_number, &close_length), c.closing);
        EXPECT_EQ(open_length, c.opening ? c.tag_length : -7);
        EXPECT_EQ(close_length, c.closing ? c.tag_length : -7);
        EXPECT_EQ(bacnet_is_opening_tag_number(p, size, c.tag_number, nullptr), c.opening);
    }
}

// expected counts the octets between the opening tag and its matching closing tag, both excluded,
// or is -1 when the data has no such pair.
struct EnclosedCase {
    const char* name;
    Bytes bytes;
    int expected;
};

// Finding the closing tag means stepping over whole elements, not searching for an octet. In 0x3E
// 0x44 followed by five 0x3F, the first four are the content of the real and the fifth closes,
// giving 1 + 4 = 5. Application boolean 0x11 carries its value in the tag itself, so the next 0x3F
// closes; context tag 0x09 has one content octet, so there the first 0x3F is data. Nested pairs
// must close in reverse order of opening, and numbers are compared after decoding, so 0xFE 0x03 is
// closed by 0x3F.
const EnclosedCase kEnclosedCases[] = {
    {"one real", {0x3E, 0x44, 0x42, 0xC8, 0x00, 0x00, 0x3F}, 5},
    {"empty", {0x3E, 0x3F}, 0},
    {"followed by more", {0x3E, 0x21, 0x01, 0x3F, 0x49, 0x00}, 2},
    {"content bytes that look like closing tags", {0x3E, 0x44, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F}, 5},
    {"application boolean has no content octet", {0x3E, 0x11, 0x3F}, 1},
    {"context boolean has one", {0x3E, 0x09, 0x3F, 0x3F}, 2},
    {"extended length", {0x3E, 0x65, 0x06, 0x01, 0x02, 0x3F, 0x04, 0x05, 0x06, 0x3F}, 8},
    {"nested other numbers", {0x3E, 0x0E, 0x21, 0x01, 0x0F, 0x2E, 0x91, 0x01, 0x2F, 0x3F}, 8},
    {"nested same number", {0x3E, 0x3E, 0x21, 0x01, 0x3F, 0x3F}, 4},
    {"extended tag numbers", {0xFE, 0x20, 0xFE, 0x21, 0xFF, 0x21, 0xFF, 0x20}, 4},
    {"matched by number, not by coding", {0xFE, 0x03, 0x21, 0x01, 0x3F}, 2},
    {"no closing tag", {0x3E, 0x44, 0x42, 0xC8, 0x00, 0x00}, -1},
    {"not at an opening tag", {0x44, 0x42, 0xC8, 0x00, 0x00, 0x3F}, -1},
    {"closing tag of another number", {0x3E, 0x21, 0x01, 0x4F}, -1},
    {"nested tags closed out of order", {0x3E, 0x0E, 0x21, 0x01, 0x1F, 0x3F}, -1},
    {"nested tag never closed", {0x3E, 0x0E, 0x21, 0x01, 0x3F}, -1},
    {"element runs past the end", {0x3E, 0x44, 0x42, 0xC8, 0x3F}, -1},
    {"malformed element", {0x3E, 0x26, 0x3F}, -1},
    {"nothing", {}, -1},
};

TEST(BacnetEnclosedDataLength, ResultsByCase) {
    for (const auto& c : kEnclosedCases) {
        SCOPED_TRACE(c.name);
        // The copy has exactly the size of the input, so an element length that runs too far leads
        // outside the allocation.
        const Bytes data = c.bytes;
        EXPECT_EQ(bacnet_enclosed_data_length(data.empty() ? nullptr : data.data(),
                                              static_cast<std::uint32_t>(data.size())),
                  c.expected);
    }
}

TEST(BacnetEnclosedDataLength, EveryTruncationBeforeTheClosingTagFails) {
    for (const auto& c : kEnclosedCases) {
        if (c.expected < 0) continue;
        int opening = 0;
        // Takes the number from the opening tag itself: 0x3E gives 3, while a high part of 15, as
        // in 0xFE 0x20, means the second octet holds it, here 32.
        const std::uint8_t number = (c.bytes[0] >> 4) == 15 ? c.bytes[1] : c.bytes[0] >> 4;
        // This also sets opening to the tag's length, 1 or 2 octets, which the cut limit below
        // needs.
        ASSERT_TRUE(bacnet_is_opening_tag_number(
            c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), number, &opening));
        // The closing tag takes at least its initial octet.
        const std::size_t through_closing = opening + c.expected + 1;
        // Octets after the closing tag do not affect the result, so the cuts stop before it is
        // complete. "followed by more" gives 1 + 2 + 1 = 4, so lengths 0 to 3 are tried out of 6
        // octets.
        for (std::size_t cut = 0; cut < through_closing; ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            const Bytes data = Prefix(c.bytes, cut);
            EXPECT_EQ(bacnet_enclosed_data_length(data.empty() ? nullptr : data.data(),
                                                  static_cast<std::uint32_t>(data.size())),
                      -1);
        }
    }
}

// Inside the outer pair for tag 3, 5000 opening tags for 0 are followed by 5000 closing ones. Each
// tag is one octet, so the enclosed length is 10000. An implementation that recursed per level
// would need 5000 nested calls here.
TEST(BacnetEnclosedDataLength, DeepNestingStaysBounded) {
    constexpr int kDepth = 5000;
    Bytes data(1, 0x3E);
    data.insert(data.end(), kDepth, 0x0E);
    data.insert(data.end(), kDepth, 0x0F);
    data.push_back(0x3F);
    EXPECT_EQ(bacnet_enclosed_data_length(data.data(), static_cast<std::uint32_t>(data.size())),
              2 * kDepth);
    // Without the last octet the inner pairs still balance but the outer tag stays open, so the
    // whole length must be refused.
    data.pop_back();
    EXPECT_EQ(bacnet_enclosed_data_length(data.data(), static_cast<std::uint32_t>(data.size())),
              -1);
}

}  // namespace
