// Application-tagged primitive values (ANSI/ASHRAE 135 clause 20.2.2 to 20.2.14).
#include <cstring>

#include "bacnet_tag_internal.h"
#include "qxrdevice/BACnetCoding.h"

using qxr::bacnet::DecodeBigEndian;
using qxr::bacnet::DecodeTag;
using qxr::bacnet::Tag;
using qxr::bacnet::TagStatus;

namespace {

// Turns one application-tagged element into a typed record. bacapp_decode_known_property checks
// its arguments and lets DecodeTag bound the element, then DecodeContent applies the length rules
// of the tag number and fills the matching union member, using DecodeSigned for signed integers.
// Each case finishes its checks before its first write, which is what leaves the record unchanged
// on failure. The returned octet count lets a caller step through a list of elements.
std::int32_t DecodeSigned(const std::uint8_t* content, std::uint32_t length) {
    std::uint32_t raw = static_cast<std::uint32_t>(DecodeBigEndian(content, length));
    // For one octet FE the mask is FFFFFF00, giving FFFFFFFE, which is -2. Four octets already
    // carry their sign in the top bit, and shifting by 32 would be undefined.
    if (length < 4 && (content[0] & 0x80) != 0) raw |= ~0u << (8 * length);  // sign-extend
    std::int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// Checks the content of one application tag against the record and fills it; false (record
// untouched) when the length is not one the tag allows or the content does not fit.
bool DecodeContent(const Tag& tag, const std::uint8_t* content,
                   BACNET_APPLICATION_DATA_VALUE* value) {
    const std::uint32_t length = tag.ContentLength();
    switch (tag.number) {
        case BACNET_APPLICATION_TAG_NULL:
            if (length != 0) return false;
            break;
        case BACNET_APPLICATION_TAG_BOOLEAN:
            // The value comes from the tag header, as length is 0 for a boolean.
            value->type.Boolean = tag.length_value_type != 0;
            break;
        case BACNET_APPLICATION_TAG_UNSIGNED_INT:
            if (length < 1 || length > 8) return false;
            value->type.Unsigned_Int = DecodeBigEndian(content, length);
            break;
        case BACNET_APPLICATION_TAG_SIGNED_INT:
            // The lower bound matters to DecodeSigned, which looks at the first octet for the
            // sign.
            if (length < 1 || length > 4) return false;
            value->type.Signed_Int = DecodeSigned(content, length);
            break;
        case BACNET_APPLICATION_TAG_REAL: {
            if (length != 4) return false;
            // The big-endian octets are assembled into an integer first, then its bits are copied
            // into the float, so the result does not depend on the host's byte order. 41A00000
            // becomes 20.0.
            const std::uint32_t raw = static_cast<std::uint32_t>(DecodeBigEndian(content, 4));
            std::memcpy(&value->type.Real, &raw, sizeof raw);
            break;
        }
        case BACNET_APPLICATION_TAG_DOUBLE: {
            if (length != 8) return false;
            const std::uint64_t raw = DecodeBigEndian(content, 8);
            std::memcpy(&value->type.Double, &raw, sizeof raw);
            break;
        }
        case BACNET_APPLICATION_TAG_OCTET_STRING: {
            BACNET_OCTET_STRING& octets = value->type.Octet_String;
            if (length > sizeof octets.value) return false;
            std::memcpy(octets.value, content, length);
            octets.length = length;
            break;
        }
        case BACNET_APPLICATION_TAG_CHARACTER_STRING: {
            BACNET_CHARACTER_STRING& text = value->type.Character_String;
            // One octet names the character set; the rest is the text, kept zero-terminated.
            if (length < 1 || length - 1 >= sizeof text.value) return false;
            // The character set is only recorded; the text octets are copied without conversion,
            // so a reader must consult encoding before interpreting them.
            text.encoding = content[0];
            std::memcpy(text.value, content + 1, length - 1);
            text.value[length - 1] = '\0';
            // length excludes the terminator. Text may itself contain zero octets, for which
            // length is the reliable measure.
            text.length = length - 1;
            break;
        }
        case BACNET_APPLICATION_TAG_BIT_STRING: {
            BACNET_BIT_STRING& bits = value->type.Bit_String;
            if (length < 1 || length - 1 > sizeof bits.value) return false;
            const std::uint8_t unused = content[0];
            // An empty string has no last octet to leave bits unused in.
            if (unused > 7 || (length == 1 && unused != 0)) return false;
            std::memcpy(bits.value, content + 1, length - 1);
            // The first content octet counts the unused low bits of the last octet. Content 04 F0
            // has length 2, so bits_used is 8 - 4 = 4.
            bits.bits_used = static_cast<std::uint16_t>((length - 1) * 8 - unused);
            break;
        }
        case BACNET_APPLICATION_TAG_ENUMERATED:
            if (length < 1 || length > 4) return false;
            value->type.Enumerated = static_cast<std::uint32_t>(DecodeBigEndian(content, length));
            break;
        case BACNET_APPLICATION_TAG_DATE:
            if (length != 4) return false;
            // The octet is an offset from 1900: 124 gives 2024, and the wildcard 255 gives 2155.
            // The remaining fields are copied without a range check, so their special values reach
            // the caller.
            value->type.Date.year = static_cast<std::uint16_t>(1900 + content[0]);
            value->type.Date.month = content[1];
            value->type.Date.day = content[2];
            value->type.Date.wday = content[3];
            break;
        case BACNET_APPLICATION_TAG_TIME:
            if (length != 4) return false;
            value->type.Time.hour = content[0];
            value->type.Time.min = content[1];
            value->type.Time.sec = content[2];
            value->type.Time.hundredths = content[3];
            break;
        case BACNET_APPLICATION_TAG_OBJECT_ID: {
            if (length != 4) return false;
            const std::uint32_t id = static_cast<std::uint32_t>(DecodeBigEndian(content, 4));
            value->type.Object_Id.type = static_cast<BACnetObjectType>(id >> 22);
            value->type.Object_Id.instance = id & 0x3FFFFFu;
            break;
        }
        default:
            return false;  // reserved application tags
    }
    // Set only after a case has succeeded, so tag names the union member just written. For null
    // there is no member to read.
    value->tag = static_cast<BACNET_APPLICATION_TAG>(tag.number);
    return true;
}

}  // namespace

int bacapp_decode_known_property(const std::uint8_t* apdu, int max_apdu_len,
                                 BACNET_APPLICATION_DATA_VALUE* value, BACnetObjectType object_type,
                                 BACNET_PROPERTY_ID property) {
    // Every element this client reads is application-tagged, so the object type and the
    // property do not change how it decodes.
    (void)object_type;
    (void)property;
    // A negative length must be stopped here, since the unsigned cast below would turn it into a
    // huge size.
    if (apdu == nullptr || value == nullptr || max_apdu_len <= 0) return -1;
    Tag tag;
    if (DecodeTag(apdu, static_cast<std::uint32_t>(max_apdu_len), &tag) != TagStatus::kDecoded)
        return -1;
    if (tag.context) return -1;  // context-specific, opening and closing tags
    if (!DecodeContent(tag, apdu + tag.header_length, value)) return -1;
    // Covers header and content: 5 for a real, but 1 for a boolean or null in the usual one-octet
    // form.
    return static_cast<int>(tag.header_length + tag.ContentLength());
}
