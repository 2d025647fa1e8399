// Every tag and value decoder over arbitrary bytes: no read past the given size, and results
// that never claim more bytes than there were.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qxrdevice/BACnetCoding.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the context tag number the context decoders look for.
    const std::uint8_t tag_number = data[0];
    const std::uint8_t* apdu = data + 1;
    const auto apdu_size = static_cast<std::uint32_t>(size - 1);
    const int max_len = static_cast<int>(apdu_size);

    static auto value = std::make_unique<BACNET_APPLICATION_DATA_VALUE>();
    // Walk the elements as a value list is walked.
    for (int pos = 0; pos < max_len;) {
        const int len = bacapp_decode_known_property(apdu + pos, max_len - pos, value.get(),
                                                     OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE);
        if (len <= 0) break;
        Require(len <= max_len - pos);
        pos += len;
    }

    BACnetObjectType type = OBJECT_ANALOG_INPUT;
    std::uint32_t instance = 0;
    int len = bacnet_object_id_context_decode(apdu, apdu_size, tag_number, &type, &instance);
    Require(len <= max_len);
    if (len > 0) Require(instance <= 0x3FFFFF && type < MAX_BACNET_OBJECT_TYPE);

    std::uint32_t enumerated = 0;
    len = bacnet_enumerated_context_decode(apdu, apdu_size, tag_number, &enumerated);
    Require(len <= max_len);
    if (len > 0) Require(encode_context_enumerated(nullptr, tag_number, enumerated) <= len);

    BACNET_UNSIGNED_INTEGER unsigned_value = 0;
    len = bacnet_unsigned_context_decode(apdu, apdu_size, tag_number, &unsigned_value);
    Require(len <= max_len);
    if (len > 0) Require(encode_context_unsigned(nullptr, tag_number, unsigned_value) <= len);

    int tag_length = 0;
    if (bacnet_is_opening_tag_number(apdu, apdu_size, tag_number, &tag_length)) {
        Require(tag_length >= 1 && tag_length <= max_len);
        const int enclosed = bacnet_enclosed_data_length(apdu, apdu_size);
        // The closing tag takes at least one octet (its tag number may be coded otherwise).
        Require(enclosed < 0 || tag_length + enclosed + 1 <= max_len);
    }
    if (bacnet_is_closing_tag_number(apdu, apdu_size, tag_number, &tag_length))
        Require(tag_length >= 1 && tag_length <= max_len);
    const int enclosed = bacnet_enclosed_data_length(apdu, apdu_size);
    Require(enclosed < max_len);

    std::uint16_t word = 0;
    if (apdu_size >= 2) Require(decode_unsigned16(apdu, &word) == 2);
    const int segments = decode_max_segs(data[0]);
    const int max_apdu = decode_max_apdu(data[0]);
    Require(segments >= 0 && segments <= 65 && max_apdu >= 0 && max_apdu <= BACNET_MAX_APDU);
    return 0;
}
