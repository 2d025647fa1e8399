#pragma once
// Tag header decoding shared by the context, enclosed-data and application decoders.
#include <cstdint>

namespace qxr::bacnet {

/// One decoded tag header (initial octet, extended tag number, extended length).
struct Tag {
    std::uint8_t number = 0;
    bool context = false;             ///< class bit set
    bool opening = false;             ///< context class, L/V/T 6
    bool closing = false;             ///< context class, L/V/T 7
    std::uint32_t header_length = 0;  ///< octets of the header itself
    /// Content length; for an application boolean the value carried in L/V/T (no content).
    std::uint32_t length_value_type = 0;

    /// Octets of content that follow the header (an application boolean has none).
    std::uint32_t ContentLength() const;
};

enum class TagStatus { kDecoded, kEmpty, kMalformed };

/// Decodes the tag header at apdu within size octets. kEmpty when size is 0 or apdu is
/// null; kMalformed when the header runs past size, its content would run past size, or an
/// application tag uses L/V/T 6 or 7 (reserved for context-class opening and closing tags).
TagStatus DecodeTag(const std::uint8_t* apdu, std::uint32_t size, Tag* tag);

/// Big-endian unsigned of length octets (at most 8).
std::uint64_t DecodeBigEndian(const std::uint8_t* content, std::uint32_t length);

}  // namespace qxr::bacnet
