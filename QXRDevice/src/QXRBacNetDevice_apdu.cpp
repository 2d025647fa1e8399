// ReadProperty request encoding and answer handling (clauses 20.1 and 15.5).
#include "qxrdevice/QXRBacNetDevice.h"

namespace {
// Builds ReadProperty requests and turns the answers into property_value_. rp_encode_apdu writes
// four header bytes and lets read_property_request_encode append the tagged parameters; with a
// null buffer they write nothing and just add up the length. On the way back apdu_handler strips
// the ComplexACK header, rp_ack_decode_service_request checks the fields and points into the
// received bytes without copying them, and the handler decodes the elements found there.
// apdu_decode_confirmed_service_request splits a confirmed request into header, service choice and
// data.
constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;
// Exclusive bound: 1476 passes, 1477 does not. It limits the enclosed value of an answer and, for
// a confirmed request, the length of the whole APDU.
constexpr int kMaxEnclosedValue = 1477;
constexpr std::uint32_t kMaxInstance = 0x400000;
}  // namespace

// In each table the first step whose bound reaches the argument wins, so the steps must stay in
// ascending order. For maxSegs 10 and maxApdu 1476 the codes 0x30 and 0x05 combine to 0x35; for
// 100 and 480 the preset 0x70 stays and the result is 0x73.
std::uint8_t QXRBacNetDevice::encode_max_segs_max_apdu(int maxSegs, int maxApdu) const {
    struct Step {
        int up_to;
        std::uint8_t code;
    };
    static constexpr Step kSegments[] = {{1, 0x00},  {3, 0x10},  {7, 0x20}, {15, 0x30},
                                         {31, 0x40}, {63, 0x50}, {64, 0x60}};
    static constexpr Step kApduSizes[] = {{50, 0x00},  {128, 0x01},  {206, 0x02},
                                          {480, 0x03}, {1024, 0x04}, {1476, 0x05}};
    std::uint8_t octet = 0x70;  // more than 64 segments
    for (const Step& step : kSegments)
        if (maxSegs <= step.up_to) {
            octet = step.code;
            break;
        }
    // Above 1476 bytes no code is added: the low nibble stays 0.
    for (const Step& step : kApduSizes)
        if (maxApdu <= step.up_to) {
            octet |= step.code;
            break;
        }
    return octet;
}

int QXRBacNetDevice::rp_encode_apdu(unsigned char* buffer, unsigned char invokeId,
                                    const BACnet_Read_Property_Data* request) const {
    if (buffer) {
        buffer[0] = 0x00;  // confirmed request, unsegmented
        buffer[1] = encode_max_segs_max_apdu(0, BACNET_MAX_APDU);
        buffer[2] = invokeId;
        buffer[3] = SERVICE_CONFIRMED_READ_PROPERTY;
    }
    // The parameters start at offset 4 and the same 4 is added to their length. A null request
    // adds no parameters, so the result is 4.
    return read_property_request_encode(buffer ? buffer + 4 : nullptr, request) + 4;
}

int QXRBacNetDevice::read_property_request_encode(unsigned char* buffer,
                                                  const BACnet_Read_Property_Data* request) const {
    if (!request) return 0;
    int length = 0;
    if (static_cast<std::int32_t>(request->object_type) <
        static_cast<std::int32_t>(MAX_BACNET_OBJECT_TYPE))
        length += encode_context_object_id(buffer ? buffer + length : nullptr, 0,
                                           request->object_type, request->object_instance);
    if (static_cast<std::int32_t>(request->object_property) <
        static_cast<std::int32_t>(MAX_BACNET_PROPERTY_ID))
        length += encode_context_enumerated(buffer ? buffer + length : nullptr, 1,
                                            request->object_property);
    // The index is optional on the wire: kWholeProperty leaves tag 2 out, while index 0 is sent
    // like any other number.
    if (request->array_index != kWholeProperty)
        length +=
            encode_context_unsigned(buffer ? buffer + length : nullptr, 2, request->array_index);
    return length;
}

void QXRBacNetDevice::apdu_handler(unsigned char* apdu, std::uint16_t length) {
    if (!apdu || length < 3) return;
    // SimpleACK, Error, Reject and Abort are recognised and change nothing; requests,
    // SegmentACK and reserved types are ignored. Only a ComplexACK carries a value.
    if ((apdu[0] >> 4) != 3) return;
    const bool segmented = (apdu[0] & 0x08) != 0;
    unsigned int position = 2;
    if (segmented) {
        if (length < 5) return;
        position = 4;  // sequence number and window size are not used
    }
    const auto choice = static_cast<BACnet_Confirmed_Service_Choice>(apdu[position]);
    ++position;
    if (apdu_confirmed_simple_ack_service(choice)) return;

    BACnet_Read_Property_Data data{};
    // A 3-byte ComplexACK leaves length - position at 0, which the decoder refuses with -1.
    if (rp_ack_decode_service_request(apdu + position, static_cast<int>(length - position),
                                      &data) <= 0)
        return;
    unsigned char* element = data.application_data;
    int remaining = data.application_data_len;
    // Every element replaces the previous one: a list leaves its last decodable element.
    for (;;) {
        BACNET_APPLICATION_DATA_VALUE value{};
        const int used = bacapp_decode_known_property(element, remaining, &value, data.object_type,
                                                      data.object_property);
        // A failed decode keeps what property_value_ held: the previous element or, when the first
        // one fails, the value from before this answer.
        if (used < 0) break;
        property_value_ = value;
        // A result of 0 is stored but must end the loop, since element would not move on. With two
        // 5-byte elements remaining goes from 10 to 5, and the second pass ends on 5 >= 5.
        if (used == 0 || used >= remaining) break;
        element += used;
        remaining -= used;
    }
}

// Lists services whose success is reported without data, so apdu_handler drops a ComplexACK that
// names one. ReadProperty falls to the default and is decoded.
bool QXRBacNetDevice::apdu_confirmed_simple_ack_service(
    BACnet_Confirmed_Service_Choice choice) const {
    switch (choice) {
        case SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM:
        case SERVICE_CONFIRMED_COV_NOTIFICATION:
        case SERVICE_CONFIRMED_EVENT_NOTIFICATION:
        case SERVICE_CONFIRMED_SUBSCRIBE_COV:
        case SERVICE_CONFIRMED_ADD_LIST_ELEMENT:
        case SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT:
        case SERVICE_CONFIRMED_DELETE_OBJECT:
        case SERVICE_CONFIRMED_WRITE_PROPERTY:
        case SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE:
        case SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL:
        case SERVICE_CONFIRMED_TEXT_MESSAGE:
        case SERVICE_CONFIRMED_REINITIALIZE_DEVICE:
        case SERVICE_CONFIRMED_VT_CLOSE:
        case SERVICE_CONFIRMED_REQUEST_KEY:
        case SERVICE_CONFIRMED_LIFE_SAFETY_OPERATION:
        case SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY:
        case SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY_MULTIPLE:
        case SERVICE_CONFIRMED_COV_NOTIFICATION_MULTIPLE:
        case SERVICE_CONFIRMED_AUDIT_NOTIFICATION:
            return true;
        default:
            return false;
    }
}

// Walks the fields in wire order and returns the bytes consumed, or -1. The record is filled along
// the way, so after -1 it may be partly written. With a 5-byte object identifier, a 2-byte
// property, no index, one-byte opening and closing tags and a 5-byte value, position runs 5, 7, 8,
// 13, 14 and application_data is apdu + 8.
int QXRBacNetDevice::rp_ack_decode_service_request(unsigned char* apdu, int length,
                                                   BACnet_Read_Property_Data* record) const {
    if (!apdu || length <= 0) return -1;
    const auto size = static_cast<std::uint32_t>(length);
    std::uint32_t position = 0;

    BACnetObjectType type = OBJECT_ANALOG_INPUT;
    std::uint32_t instance = 0;
    int used = bacnet_object_id_context_decode(apdu, size, 0, &type, &instance);
    if (used <= 0 || instance >= kMaxInstance) return -1;
    if (record) {
        record->object_type = type;
        record->object_instance = instance;
    }
    position += static_cast<std::uint32_t>(used);

    std::uint32_t property = 0;
    used = bacnet_enumerated_context_decode(apdu + position, size - position, 1, &property);
    if (used <= 0) return -1;
    if (record) record->object_property = static_cast<BACNET_PROPERTY_ID>(property);
    position += static_cast<std::uint32_t>(used);

    BACNET_UNSIGNED_INTEGER index = 0;
    // Here a result of 0 or less is not a failure: position stays put, and the same bytes must
    // then begin with opening tag 3.
    used = bacnet_unsigned_context_decode(apdu + position, size - position, 2, &index);
    if (used > 0) {
        if (record) record->array_index = static_cast<std::uint32_t>(index);
        position += static_cast<std::uint32_t>(used);
    } else if (record) {
        record->array_index = kWholeProperty;
    }

    int tag_length = 0;
    if (!bacnet_is_opening_tag_number(apdu + position, size - position, 3, &tag_length)) return -1;
    // Measured from the opening tag itself, so this has to come before position moves past that
    // tag.
    const int enclosed = bacnet_enclosed_data_length(apdu + position, size - position);
    if (enclosed < 0) return -1;
    position += static_cast<std::uint32_t>(tag_length);
    // Keeps position + enclosed within size; otherwise size - position would wrap to a huge number
    // in the closing-tag check.
    if (enclosed >= kMaxEnclosedValue || static_cast<std::uint32_t>(enclosed) > size - position)
        return -1;
    if (record) {
        record->application_data = apdu + position;
        record->application_data_len = enclosed;
    }
    position += static_cast<std::uint32_t>(enclosed);

    if (!bacnet_is_closing_tag_number(apdu + position, size - position, 3, &tag_length)) return -1;
    position += static_cast<std::uint32_t>(tag_length);
    return static_cast<int>(position);
}

// Returns the offset just past the service choice, or 0 on failure; each output pointer may be
// null. An unsegmented request of 10 bytes has its choice at 3 and its data from 4, so
// requestLength is 6 and the result 4. request points into apdu and lives only as long as that
// buffer.
int QXRBacNetDevice::apdu_decode_confirmed_service_request(
    unsigned char* apdu, std::uint16_t length, _confirmed_service_data* header,
    unsigned char* choice, unsigned char** request, unsigned short* requestLength) const {
    if (!apdu || length < 3) return 0;
    const bool segmented = (apdu[0] & 0x08) != 0;
    // Filled before the later length checks, so the header can hold values even when the result is
    // 0.
    if (header) {
        header->segmented_message = segmented;
        header->more_follows = (apdu[0] & 0x04) != 0;
        header->segmented_response_accepted = (apdu[0] & 0x02) != 0;
        header->max_segs = decode_max_segs(apdu[1]);
        header->max_resp = decode_max_apdu(apdu[1]);
        header->invoke_id = apdu[2];
        header->priority = apdu_network_priority();
    }
    unsigned int position = 3;
    if (segmented) {
        if (length < 5) return 0;
        if (header) {
            header->sequence_number = apdu[3];
            header->proposed_window_number = apdu[4];
        }
        position = 5;
    }
    if (length >= kMaxEnclosedValue) return 0;
    if (length == position + 1) {
        if (choice) *choice = apdu[position];
        if (request) *request = nullptr;
        if (requestLength) *requestLength = 0;
        return static_cast<int>(position + 1);
    }
    // Only length == position is left to catch here: 3 bytes unsegmented or 5 segmented, a header
    // without a service choice.
    if (length < position + 2) return 0;
    if (choice) *choice = apdu[position];
    if (request) *request = apdu + position + 1;
    if (requestLength) *requestLength = static_cast<unsigned short>(length - position - 1);
    return static_cast<int>(position + 1);
}
