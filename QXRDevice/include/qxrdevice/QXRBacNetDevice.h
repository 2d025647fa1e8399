#pragma once
#include <json/value.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>

#include "qxrdevice/BACnetCoding.h"
#include "qxrdevice/QXRSocketDevice.h"
#include "qxrdevice/qxr_export.h"

/// BACnet/IP ReadProperty client of one controller ("appSetting" "ip", "port" (47808 when
/// absent or 0) and "device_id"). It owns an I/O context, a UDP socket bound to a port the
/// system chooses and a deadline timer; every send and receive runs to completion on the
/// calling thread, and nothing is pending between calls. A read is
/// Send_Read_Property_Request_Address followed by Receive, which leaves the decoded value in
/// property_value_. The host-connection operations of QXRSocketDevice stay as they are; the
/// BACnet traffic never goes through them. Abstract: drivers implement OnSocketData and
/// LoadFromCacheData. No operation takes a lock; calls on one device must not overlap.
///
/// The virtual link and network routines (bvlc_*, npdu_*) and the application routines
/// (rp_*, apdu_*) are members that touch no member except apdu_handler (property_value_).
/// They follow ANSI/ASHRAE 135 for a unicast client on the local network, with deliberate
/// differences documented per routine. Every one of them is bounded by the length it is given.
class QXR_API QXRBacNetDevice : public QXRSocketDevice {
  public:
    /// Opens the UDP socket (IPv4, all local addresses, port 0) and sets port_ to 47808.
    /// Throws boost::system::system_error when the socket cannot be opened or bound.
    QXRBacNetDevice();
    ~QXRBacNetDevice() override;
    /// QXRSocketDevice::Init, then "appSetting"."device_id" (the leading number of its text form,
    /// clamped to the int range). Writes "bacnet ip:<ip> device_id:<id>" and then "bacnet init ok"
    /// (the controller endpoint is set: ip_, port_ or 47808 when 0) or "bacnet init failed" (ip_
    /// empty or device_id_ 0; the endpoint is left as it was). Always 1. An "ip" that is not a
    /// dotted IPv4 address throws boost::system::system_error; JSON conversion errors pass out.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override;

    /// Sends one confirmed ReadProperty request (invoke identifier invoke_id_) to the
    /// controller and waits for the send to complete. Returns the advanced invoke_id_
    /// (1 to 255, 0 skipped): the identifier of the next request. On a send error writes
    /// "Socket connect error  <message>" and returns 0, invoke_id_ unchanged. Never throws.
    int Send_Read_Property_Request_Address(BACnetObjectType objectType,
                                           std::uint32_t objectInstance,
                                           BACNET_PROPERTY_ID property, std::uint32_t arrayIndex);
    /// Waits up to 5 seconds for one datagram from the controller (address and port). A
    /// datagram from another sender, or an answer (SimpleACK, ComplexACK, Error, Reject, Abort)
    /// whose invoke identifier is not that of the last request sent, is ignored and the wait
    /// goes on. Returns 1 when a BACnet/IP datagram (first byte 0x81) arrived and was handed
    /// on (the traffic time is then recorded in last_send_time_), whether or not
    /// property_value_ changed; 0 on timeout or for a datagram that is not BACnet/IP.
    /// Writes its diagnostic lines to standard output. Never throws.
    int Receive();
    /// Completion of the receive deadline: sets timed_out_ and writes "timeout called",
    /// unless the wait was cancelled.
    void DeadlineHandler(boost::system::error_code status);
    /// Writes "QXRBacNetDevice::handle_receive len:<length>" for success or a datagram that
    /// did not fit; nothing otherwise. Receive does not use it.
    void handle_receive(const boost::system::error_code& status, std::uint32_t length);

    // --- BACnet virtual link (Annex J) ----------------------------------------------------
    /// 0x81, function, length (MSB first) at buffer: 4; 0 (nothing written) without a buffer
    /// or with a size below 4.
    int bvlc_encode_header(unsigned char* buffer, std::uint16_t bufferSize, std::uint8_t function,
                           std::uint16_t length) const;
    /// 4 when frame holds at least 4 bytes starting with 0x81 (function and length stored
    /// where given; neither is checked); else 0 and nothing stored.
    int bvlc_decode_header(const unsigned char* frame, std::uint16_t frameLength,
                           unsigned char* function, unsigned short* length) const;
    /// Original-Unicast-NPDU: header (0x0A) and the NPDU; the bytes written, 4 for an empty or
    /// absent NPDU, 0 (nothing written) without a buffer or when the frame does not fit.
    int bvlc_encode_original_unicast(unsigned char* buffer, std::uint16_t bufferSize,
                                     const unsigned char* npdu, std::uint16_t npduLength) const;
    /// The payload is the NPDU: copied when both buffers are given, the payload is not empty
    /// and fits; the NPDU length out gets the payload length. Returns the payload length.
    int bvlc_decode_original_unicast(const unsigned char* payload, std::uint16_t payloadLength,
                                     unsigned char* npdu, std::uint16_t npduSize,
                                     unsigned short* npduLength) const;
    /// Offset of the NPDU in a received frame: 4 for any accepted header, 0 otherwise. Unlike
    /// Annex J, no function is served and a Forwarded-NPDU's 6-byte source address is read as
    /// the start of its NPDU.
    int bvlc_bbmd_enabled_handler(unsigned char* frame, std::uint16_t frameLength) const;

    // --- network layer (clause 6.2) -------------------------------------------------------
    /// Fills record (nothing without one): version 1, the reply flag and priority given, no
    /// network-layer message (type 0x100), vendor 0, hop count 255.
    void npdu_encode_npdu_data(bacnet_npdu_data_t* record, bool dataExpectingReply,
                               BACNET_MESSAGE_PRIORITY priority) const;
    /// Version and control (never a destination or source specifier), then the message type
    /// and vendor of a network-layer message: 2, 3 or 5 (written only with a buffer); 0
    /// without a record.
    int npdu_encode_pdu(unsigned char* buffer, const bacnet_npdu_data_t* record) const;
    /// Length of the control information at npdu; 0 without npdu or record or below 2 bytes;
    /// -1 for a DLEN or SLEN above 7 or running past the end. The destination (when given)
    /// gets DNET, DLEN and DADR, or zeros without a destination specifier; the source is
    /// stepped over. Version and reserved bits are not checked; an SLEN of 0 is accepted.
    int bacnet_npdu_decode(const unsigned char* npdu, std::uint16_t npduLength,
                           BACnet_Device_Address* destination, bacnet_npdu_data_t* record) const;

    // --- application layer (clauses 20.1, 15.5) -------------------------------------------
    /// Maximum-segments (high nibble) and maximum-APDU (low nibble) octet; an APDU size above
    /// 1476 adds nothing.
    std::uint8_t encode_max_segs_max_apdu(int maxSegs, int maxApdu) const;
    /// Confirmed-request header (00 05 invokeId 0C) and the request: 4 plus the request's
    /// bytes; with a null buffer the length only.
    int rp_encode_apdu(unsigned char* buffer, unsigned char invokeId,
                       const BACnet_Read_Property_Data* request) const;
    /// Object identifier (type below 1024), property (below 16777216) and array index (not
    /// 0xFFFFFFFF), context tags 0, 1, 2: the bytes, 0 without a request.
    int read_property_request_encode(unsigned char* buffer,
                                     const BACnet_Read_Property_Data* request) const;
    /// Handles one APDU by PDU type: a ComplexACK of at least 3 bytes is decoded as a
    /// ReadProperty acknowledgement (whatever its service choice, except those answered by a
    /// SimpleACK) and its last decodable value element is copied into property_value_; every
    /// other PDU changes nothing. The first segment of a segmented answer is decoded as if it
    /// were whole.
    void apdu_handler(unsigned char* apdu, std::uint16_t length);
    /// True for the confirmed services whose positive answer is a SimpleACK.
    bool apdu_confirmed_simple_ack_service(BACnet_Confirmed_Service_Choice choice) const;
    /// ReadProperty acknowledgement: the bytes consumed, or -1 when malformed (enclosed value
    /// of 1477 bytes or more included). record, when given, gets the object, property, array
    /// index (0xFFFFFFFF when absent) and the position and length of the enclosed value.
    int rp_ack_decode_service_request(unsigned char* apdu, int length,
                                      BACnet_Read_Property_Data* record) const;
    /// Confirmed-request header: its length including the service choice, or 0 when too short
    /// or 1477 bytes or more. header is filled (when given) as soon as 3 bytes are there;
    /// choice, request and requestLength are set (where given) only on success, request to
    /// null and requestLength to 0 when no service request follows the choice.
    int apdu_decode_confirmed_service_request(unsigned char* apdu, std::uint16_t length,
                                              _confirmed_service_data* header,
                                              unsigned char* choice, unsigned char** request,
                                              unsigned short* requestLength) const;

  protected:
    /// The steps after a datagram of length bytes from the controller has landed in
    /// rx_buffer_: 0 unless it is BACnet/IP; else the traffic time is recorded, the NPDU is
    /// moved to the start of rx_buffer_, decoded in place and its APDU handed to apdu_handler,
    /// and the result is 1. length is cut to the size of rx_buffer_.
    int HandleReceivedDatagram(std::size_t length);
    /// True when the datagram of length bytes in rx_buffer_ is an answer PDU whose invoke
    /// identifier is not that of the last request sent (the one before invoke_id_).
    bool IsAnswerToAnotherRequest(std::size_t length) const;

    static constexpr std::size_t kFrameSize = 1506;  ///< largest BACnet/IP datagram on Ethernet

    std::uint32_t device_id_;        ///< "appSetting"."device_id"; 0 leaves the endpoint unset
    std::uint32_t target_instance_;  ///< reserved for derived drivers
    std::uint32_t target_type_;      ///< reserved for derived drivers
    std::uint32_t target_property_;  ///< reserved for derived drivers
    std::int32_t target_index_;      ///< reserved for derived drivers (-1: whole property)
    bool target_flag_;               ///< reserved for derived drivers
    unsigned char tx_buffer_[64];    ///< NPDU and APDU of the request being built
    boost::asio::io_context io_context_;
    boost::asio::ip::udp::socket udp_socket_;
    boost::asio::ip::udp::endpoint remote_endpoint_;  ///< the controller
    boost::asio::ip::udp::endpoint sender_endpoint_;  ///< sender of the datagram received
    std::uint8_t invoke_id_;  ///< invoke identifier of the next request, 1 to 255
    unsigned char rx_buffer_[kFrameSize];
    bool timed_out_;
    boost::asio::deadline_timer deadline_timer_;
    BACNET_APPLICATION_DATA_VALUE property_value_;  ///< last value decoded from an answer
};
