// Tag coding (ANSI/ASHRAE 135 clause 20.2.1) and the context-tagged primitives a
// ReadProperty request and acknowledgement carry.
#include <climits>
#include <vector>

#include "bacnet_tag_internal.h"
#include "qxrdevice/BACnetCoding.h"

namespace qxr::bacnet {

namespace {

// Reads and writes tag headers and the context-tagged values built on them. Every decoder goes
// through DecodeTag, which rejects a header or content that runs past the given size, so later
// code can index the content without checking again. The encoders funnel into
// EncodeContextBigEndian, which writes a header and then the value octets; a null buffer makes the
// same path measure only. DecodeContextPrimitive and IsTagNumber add the tag number and kind
// checks behind the public functions. No state is kept between calls.
constexpr std::uint8_t kExtendedTagNumber = 15;
constexpr std::uint8_t kExtendedLength = 5;
constexpr std::uint8_t kOpeningTag = 6;
constexpr std::uint8_t kClosingTag = 7;
constexpr std::uint8_t kContextClass = 0x08;

// An application boolean carries its value where other tags carry a length. A context-tagged
// boolean does not, so the class bit has to be tested as well as the number.
bool IsApplicationBoolean(const Tag& tag) {
    return !tag.context && tag.number == BACNET_APPLICATION_TAG_BOOLEAN;
}

}  // namespace

std::uint32_t Tag::ContentLength() const {
    // Without the boolean exception, a true value (L/V/T 1) would be taken for one octet of
    // content and the next element would be skipped into.
    if (opening || closing || IsApplicationBoolean(*this)) return 0;
    return length_value_type;
}

TagStatus DecodeTag(const std::uint8_t* apdu, std::uint32_t size, Tag* tag) {
    if (apdu == nullptr || size == 0) return TagStatus::kEmpty;
    Tag decoded;
    std::uint32_t pos = 0;
    const std::uint8_t initial = apdu[pos++];
    decoded.number = initial >> 4;
    decoded.context = (initial & kContextClass) != 0;
    const std::uint8_t lvt = initial & 0x07;
    // Number 15 in the high nibble is an escape: the real tag number is in the next octet, ahead
    // of any extended length octets.
    if (decoded.number == kExtendedTagNumber) {
        if (pos >= size) return TagStatus::kMalformed;
        decoded.number = apdu[pos++];
    }
    // Tested before the length forms, because 6 and 7 here mark a constructed value and are not
    // lengths.
    if (decoded.context && (lvt == kOpeningTag || lvt == kClosingTag)) {
        decoded.opening = lvt == kOpeningTag;
        decoded.closing = lvt == kClosingTag;
    } else if (IsApplicationBoolean(decoded)) {
        // The value sits in L/V/T itself; only 0 and 1 are defined.
        if (lvt > 1) return TagStatus::kMalformed;
        decoded.length_value_type = lvt;
    } else if (lvt == kOpeningTag || lvt == kClosingTag) {
        return TagStatus::kMalformed;  // opening/closing only exist in the context class
    } else if (lvt == kExtendedLength) {
        if (pos >= size) return TagStatus::kMalformed;
        // A first octet up to 253 is the length itself; 254 and 255 announce a 2 or 4 octet
        // length. For example, 75 FE 01 00 is application tag 7 with a length of 256 and a header
        // of 4 octets.
        const std::uint8_t first = apdu[pos++];
        std::uint32_t width = 0;
        if (first == 254) width = 2;
        if (first == 255) width = 4;
        if (width == 0) {
            decoded.length_value_type = first;
        } else {
            // pos never exceeds size at this point, so the subtraction cannot wrap.
            if (size - pos < width) return TagStatus::kMalformed;
            decoded.length_value_type =
                static_cast<std::uint32_t>(DecodeBigEndian(apdu + pos, width));
            pos += width;
        }
    } else {
        decoded.length_value_type = lvt;
    }
    decoded.header_length = pos;
    // Compared against the remaining octets instead of adding the length to pos, since a 32-bit
    // length near the maximum would wrap the sum and pass. The output tag is assigned only after
    // this check.
    if (decoded.ContentLength() > size - pos) return TagStatus::kMalformed;
    *tag = decoded;
    return TagStatus::kDecoded;
}

std::uint64_t DecodeBigEndian(const std::uint8_t* content, std::uint32_t length) {
    std::uint64_t value = 0;
    // A length of 0 yields 0, and octets after the eighth are not read.
    for (std::uint32_t i = 0; i < length && i < 8; ++i) value = (value << 8) | content[i];
    return value;
}

}  // namespace qxr::bacnet

using qxr::bacnet::DecodeTag;
using qxr::bacnet::Tag;
using qxr::bacnet::TagStatus;

namespace {

// Builds the initial octet in a local and stores it last, once the tag number and length have both
// set their bits. Tag 2 with length 4 gives 2C; tag 20 with length 2 gives FA 14. The length
// returned is the same with or without a buffer.
int EncodeContextTag(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t length) {
    int len = 1;
    std::uint8_t initial = 0x08;
    if (tag_number < 15) {
        initial |= static_cast<std::uint8_t>(tag_number << 4);
    } else {
        initial |= 0xF0;
        if (apdu != nullptr) apdu[len] = tag_number;
        ++len;
    }
    // Only 0 to 4 fit in L/V/T, because 5 is the escape for an extended length. Five content
    // octets therefore already need an additional length octet.
    if (length <= 4) {
        initial |= static_cast<std::uint8_t>(length);
    } else {
        initial |= 0x05;
        if (length < 254) {
            if (apdu != nullptr) apdu[len] = static_cast<std::uint8_t>(length);
            len += 1;
        } else if (length <= 0xFFFF) {
            if (apdu != nullptr) {
                apdu[len] = 254;
                encode_unsigned16(apdu + len + 1, static_cast<std::uint16_t>(length));
            }
            len += 3;
        } else {
            if (apdu != nullptr) {
                apdu[len] = 255;
                for (int i = 0; i < 4; ++i)
                    apdu[len + 1 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
            }
            len += 5;
        }
    }
    if (apdu != nullptr) apdu[0] = initial;
    return len;
}

int EncodeContextBigEndian(std::uint8_t* apdu, std::uint8_t tag_number, std::uint64_t value,
                           int octets) {
    // The header size varies with tag number and length, so the content offset must come from the
    // encoder's result.
    const int header = EncodeContextTag(apdu, tag_number, static_cast<std::uint32_t>(octets));
    if (apdu != nullptr) {
        for (int i = 0; i < octets; ++i)
            apdu[header + i] = static_cast<std::uint8_t>(value >> (8 * (octets - 1 - i)));
    }
    return header + octets;
}

// Zero still takes one octet, and 256 takes two. The limit of 8 also keeps the shift below 64,
// where it would be undefined.
int MinimalOctets(std::uint64_t value) {
    int octets = 1;
    while (octets < 8 && (value >> (8 * octets)) != 0) ++octets;
    return octets;
}

// A primitive context tag tag_number with min_length to max_length content octets.
int DecodeContextPrimitive(const std::uint8_t* apdu, std::uint32_t apdu_size,
                           std::uint8_t tag_number, std::uint32_t min_length,
                           std::uint32_t max_length, std::uint64_t* value) {
    Tag tag;
    switch (DecodeTag(apdu, apdu_size, &tag)) {
        case TagStatus::kEmpty:
            return 0;
        case TagStatus::kMalformed:
            return -1;
        case TagStatus::kDecoded:
            break;
    }
    // Zero tells the caller that a well-formed but different tag starts here, so an optional
    // parameter can be treated as absent. A matching tag with a bad length is an error instead.
    if (!tag.context || tag.opening || tag.closing || tag.number != tag_number) return 0;
    const std::uint32_t content = tag.ContentLength();
    if (content < min_length || content > max_length) return -1;
    *value = qxr::bacnet::DecodeBigEndian(apdu + tag.header_length, content);
    return static_cast<int>(tag.header_length + content);
}

// Malformed and empty input give false just like a different tag, so callers cannot tell these
// cases apart. tag_length is then left unchanged.
bool IsTagNumber(const std::uint8_t* apdu, std::uint32_t apdu_size, std::uint8_t tag_number,
                 bool opening, int* tag_length) {
    Tag tag;
    if (DecodeTag(apdu, apdu_size, &tag) != TagStatus::kDecoded) return false;
    if ((opening ? !tag.opening : !tag.closing) || tag.number != tag_number) return false;
    if (tag_length != nullptr) *tag_length = static_cast<int>(tag.header_length);
    return true;
}

}  // namespace

int encode_unsigned16(std::uint8_t* apdu, std::uint16_t value) {
    if (apdu != nullptr) {
        apdu[0] = static_cast<std::uint8_t>(value >> 8);
        apdu[1] = static_cast<std::uint8_t>(value);
    }
    return 2;
}

int decode_unsigned16(const std::uint8_t* apdu, std::uint16_t* value) {
    if (apdu == nullptr) return 0;
    if (value != nullptr) *value = static_cast<std::uint16_t>((apdu[0] << 8) | apdu[1]);
    return 2;
}

int encode_context_object_id(std::uint8_t* apdu, std::uint8_t tag_number,
                             BACnetObjectType object_type, std::uint32_t instance) {
    // The type fills the top 10 bits and the instance the low 22; the masks stop either from
    // spilling into the other. Device 1234 becomes 020004D2, and with tag 0 the output is 0C 02 00
    // 04 D2.
    const std::uint32_t id =
        ((static_cast<std::uint32_t>(object_type) & 0x3FFu) << 22) | (instance & 0x3FFFFFu);
    return EncodeContextBigEndian(apdu, tag_number, id, 4);
}

int encode_context_enumerated(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t value) {
    return EncodeContextBigEndian(apdu, tag_number, value, MinimalOctets(value));
}

int encode_context_unsigned(std::uint8_t* apdu, std::uint8_t tag_number,
                            BACNET_UNSIGNED_INTEGER value) {
    return EncodeContextBigEndian(apdu, tag_number, value, MinimalOctets(value));
}

int bacnet_object_id_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                    std::uint8_t tag_number, BACnetObjectType* object_type,
                                    std::uint32_t* instance) {
    std::uint64_t id = 0;
    const int len = DecodeContextPrimitive(apdu, apdu_size, tag_number, 4, 4, &id);
    if (len > 0) {
        // The content is exactly 4 octets, so shifting by 22 leaves just the 10 type bits.
        if (object_type != nullptr) *object_type = static_cast<BACnetObjectType>(id >> 22);
        if (instance != nullptr) *instance = static_cast<std::uint32_t>(id & 0x3FFFFFu);
    }
    return len;
}

int bacnet_enumerated_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                     std::uint8_t tag_number, std::uint32_t* value) {
    std::uint64_t decoded = 0;
    // The limit of 4 octets guarantees that the narrowing cast below loses nothing.
    const int len = DecodeContextPrimitive(apdu, apdu_size, tag_number, 1, 4, &decoded);
    if (len > 0 && value != nullptr) *value = static_cast<std::uint32_t>(decoded);
    return len;
}

int bacnet_unsigned_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                   std::uint8_t tag_number, BACNET_UNSIGNED_INTEGER* value) {
    std::uint64_t decoded = 0;
    // Encodings longer than necessary are accepted: 00 05 decodes to 5, although the encoder would
    // write a single octet.
    const int len = DecodeContextPrimitive(apdu, apdu_size, tag_number, 1, 8, &decoded);
    if (len > 0 && value != nullptr) *value = decoded;
    return len;
}

bool bacnet_is_opening_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                  std::uint8_t tag_number, int* tag_length) {
    return IsTagNumber(apdu, apdu_size, tag_number, true, tag_length);
}

bool bacnet_is_closing_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                  std::uint8_t tag_number, int* tag_length) {
    return IsTagNumber(apdu, apdu_size, tag_number, false, tag_length);
}

// Walks tag by tag from the opening tag until its own closing tag appears. For 3E 44 41 A0 00 00
// 3F the result is 5, the octets of the real between the two tags.
int bacnet_enclosed_data_length(const std::uint8_t* apdu, std::uint32_t apdu_size) {
    Tag outer;
    if (DecodeTag(apdu, apdu_size, &outer) != TagStatus::kDecoded || !outer.opening) return -1;
    const std::uint32_t start = outer.header_length;
    // Tag numbers of the constructed values opened inside, innermost last; empty (and so
    // no allocation) for the usual list of primitives.
    std::vector<std::uint8_t> nested;
    std::uint32_t pos = start;
    while (pos < apdu_size) {
        Tag tag;
        // Each decoded tag has a header of at least one octet and lies within the remaining size,
        // so the walk advances and pos cannot pass apdu_size.
        if (DecodeTag(apdu + pos, apdu_size - pos, &tag) != TagStatus::kDecoded) return -1;
        if (tag.opening) {
            nested.push_back(tag.number);
        } else if (tag.closing) {
            // With nothing nested still open, this closing tag has to belong to the outer opening
            // tag.
            if (nested.empty()) {
                if (tag.number != outer.number) return -1;
                const std::uint32_t enclosed = pos - start;
                return enclosed > static_cast<std::uint32_t>(INT_MAX) ? -1
                                                                      : static_cast<int>(enclosed);
            }
            if (nested.back() != tag.number) return -1;
            nested.pop_back();
        }
        // Opening and closing tags have no content length, so the walk steps into a constructed
        // value rather than over it.
        pos += tag.header_length + tag.ContentLength();
    }
    // The input ended on a tag boundary before the outer value was closed.
    return -1;
}
