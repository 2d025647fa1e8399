// BACnet/IP virtual link (Annex J) and network-layer control information (clause 6.2), as a
// unicast client on the local network needs them. Every routine is bounded by its lengths.
#include <cstring>

#include "qxrdevice/QXRBacNetDevice.h"

namespace {
// Puts the 4-byte BACnet/IP link header and the network-layer control bytes in front of a message
// and takes them off again. For sending, npdu_encode_npdu_data fills a record, npdu_encode_pdu
// turns it into 2, 3 or 5 bytes, and bvlc_encode_original_unicast adds the link header. For
// receiving, bvlc_bbmd_enabled_handler gives the offset of the NPDU in the frame, and
// bacnet_npdu_decode the offset of what follows the control bytes. No state is kept between calls:
// results go into return values and the caller's buffers and records.
constexpr unsigned char kBvllTypeBacnetIp = 0x81;
constexpr unsigned char kOriginalUnicastNpdu = 0x0A;
// One more than a byte can hold, so it cannot be mistaken for a message type read from the wire.
constexpr std::uint32_t kNoNetworkMessage = 0x100;
}  // namespace

int QXRBacNetDevice::bvlc_encode_header(unsigned char* buffer, std::uint16_t bufferSize,
                                        std::uint8_t function, std::uint16_t length) const {
    if (!buffer || bufferSize < 4) return 0;
    buffer[0] = kBvllTypeBacnetIp;
    buffer[1] = function;
    encode_unsigned16(buffer + 2, length);
    return 4;
}

int QXRBacNetDevice::bvlc_decode_header(const unsigned char* frame, std::uint16_t frameLength,
                                        unsigned char* function, unsigned short* length) const {
    if (!frame || frameLength < 4 || frame[0] != kBvllTypeBacnetIp) return 0;
    if (function) *function = frame[1];
    if (length) {
        std::uint16_t value = 0;
        decode_unsigned16(frame + 2, &value);
        *length = value;
    }
    return 4;
}

int QXRBacNetDevice::bvlc_encode_original_unicast(unsigned char* buffer, std::uint16_t bufferSize,
                                                  const unsigned char* npdu,
                                                  std::uint16_t npduLength) const {
    // The size check is made on the true total: a 16-bit total of an NPDU near 65535 bytes
    // would wrap to a small number and let the copy below run past the buffer.
    const std::uint32_t total = std::uint32_t{npduLength} + 4;
    if (!buffer || bufferSize < total || total > 0xFFFF) return 0;
    // The length field counts the header too: a 20-byte NPDU gives a total of 24 and the header 81
    // 0A 00 18.
    bvlc_encode_header(buffer, bufferSize, kOriginalUnicastNpdu, static_cast<std::uint16_t>(total));
    if (!npdu || npduLength == 0) return 4;
    std::memcpy(buffer + 4, npdu, npduLength);
    return static_cast<int>(total);
}

// The payload size is reported even when nothing was copied, so a caller that wants the bytes must
// compare it with npduSize itself. A null npdu just asks for the size.
int QXRBacNetDevice::bvlc_decode_original_unicast(const unsigned char* payload,
                                                  std::uint16_t payloadLength, unsigned char* npdu,
                                                  std::uint16_t npduSize,
                                                  unsigned short* npduLength) const {
    if (payload && npdu && payloadLength > 0 && npduSize >= payloadLength)
        std::memcpy(npdu, payload, payloadLength);
    if (npduLength) *npduLength = payloadLength;
    return payloadLength;
}

int QXRBacNetDevice::bvlc_bbmd_enabled_handler(unsigned char* frame,
                                               std::uint16_t frameLength) const {
    if (!bvlc_decode_header(frame, frameLength, nullptr, nullptr)) return 0;
    // Whatever the function, the NPDU is taken to follow the 4-byte header directly.
    unsigned short npduLength = 0;
    const int consumed = bvlc_decode_original_unicast(
        frame + 4, static_cast<std::uint16_t>(frameLength - 4), nullptr, 0, &npduLength);
    // consumed and npduLength are both the payload size, which leaves the header size: for a
    // 24-byte frame 4 + 20 - 20 = 4. A refused header has already returned 0.
    return static_cast<std::uint16_t>(4 + consumed - npduLength);
}

void QXRBacNetDevice::npdu_encode_npdu_data(bacnet_npdu_data_t* record, bool dataExpectingReply,
                                            BACNET_MESSAGE_PRIORITY priority) const {
    if (!record) return;
    record->protocol_version = 1;
    record->data_expecting_reply = dataExpectingReply;
    record->network_layer_message = false;
    record->network_message_type = kNoNetworkMessage;
    record->vendor_id = 0;
    record->priority = priority;
    // npdu_encode_pdu does not write this value: a hop count goes with a destination specifier,
    // and none is sent.
    record->hop_count = 255;
}

// With a null buffer only the length is worked out. A record from npdu_encode_npdu_data that
// expects a reply at priority 0 becomes the bytes 01 04.
int QXRBacNetDevice::npdu_encode_pdu(unsigned char* buffer,
                                     const bacnet_npdu_data_t* record) const {
    if (!record) return 0;
    // No destination or source specifier: every message stays on the local network.
    if (buffer) {
        buffer[0] = record->protocol_version;
        buffer[1] = static_cast<unsigned char>((record->network_layer_message ? 0x80 : 0) |
                                               (record->data_expecting_reply ? 0x04 : 0) |
                                               (record->priority & 0x03));
    }
    int length = 2;
    if (record->network_layer_message) {
        if (buffer) buffer[2] = static_cast<unsigned char>(record->network_message_type & 0xFF);
        length = 3;
        if (record->network_message_type >= 0x80) {
            if (buffer) encode_unsigned16(buffer + 3, record->vendor_id);
            length = 5;
        }
    }
    return length;
}

// Returns the offset of the first byte after the network header, 0 for unusable arguments and -1
// for an address that does not fit. The steps follow the wire order: destination, source, hop
// count, message type. For 01 20 FF FF 00 FF position goes from 2 to 5, the hop count 255 is read
// there, and the result is 6.
int QXRBacNetDevice::bacnet_npdu_decode(const unsigned char* npdu, std::uint16_t npduLength,
                                        BACnet_Device_Address* destination,
                                        bacnet_npdu_data_t* record) const {
    if (!npdu || !record || npduLength < 2) return 0;
    const unsigned char control = npdu[1];
    record->protocol_version = npdu[0];
    record->network_layer_message = (control & 0x80) != 0;
    record->data_expecting_reply = (control & 0x04) != 0;
    record->priority = static_cast<BACNET_MESSAGE_PRIORITY>(control & 0x03);
    record->vendor_id = 0;
    unsigned int position = 2;
    std::uint16_t dnet = 0;
    if (control & 0x20) {
        if (npduLength - position >= 3) {
            decode_unsigned16(npdu + position, &dnet);
            const std::uint8_t dlen = npdu[position + 2];
            position += 3;
            if (destination) {
                destination->net = dnet;
                destination->len = dlen;
            }
            if (dlen > 0) {
                // dlen comes from the wire, so it must fit both adr and the bytes left before
                // memcpy uses it.
                if (dlen > BACNET_MAX_MAC_LEN || dlen > npduLength - position) return -1;
                if (destination) std::memcpy(destination->adr, npdu + position, dlen);
                position += dlen;
            }
        }
    } else if (destination) {
        // Net 0 marks a message without a destination; clearing adr removes an address left from
        // an earlier use of the structure.
        destination->net = 0;
        destination->len = 0;
        std::memset(destination->adr, 0, sizeof destination->adr);
    }
    if (control & 0x08) {
        if (npduLength - position >= 3) {
            // The source is stepped over and not stored, but its length still matters because all
            // later offsets depend on it.
            const std::uint8_t slen = npdu[position + 2];
            position += 3;
            if (slen > 0) {
                if (slen > BACNET_MAX_MAC_LEN || slen > npduLength - position) return -1;
                position += slen;
            }
        }
    }
    record->hop_count = 0;
    // The hop count is present only with a destination, yet it follows the source address, so it
    // cannot be read in the destination branch above.
    if (dnet != 0 && position < npduLength) record->hop_count = npdu[position++];
    if (record->network_layer_message) {
        record->network_message_type = kNoNetworkMessage;
        if (position < npduLength) {
            record->network_message_type = npdu[position++];
            if (record->network_message_type >= 0x80 && npduLength - position >= 2) {
                decode_unsigned16(npdu + position, &record->vendor_id);
                position += 2;
            }
        }
    } else {
        record->network_message_type = kNoNetworkMessage;
    }
    return static_cast<int>(position);
}
