// BACnet/IP ReadProperty client: its own UDP socket, driven on the caller's thread.
#include "qxrdevice/QXRBacNetDevice.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <cstring>

#include "log_internal.h"
#include "setting_text_internal.h"

namespace {
constexpr std::uint16_t kBacnetIpPort = 47808;  // 0xBAC0
constexpr int kReceiveDeadlineSeconds = 5;
}  // namespace

// The socket is bound to port 0 on every local IPv4 address, so the system picks a free port; a
// failed open or bind throws out of the constructor.
QXRBacNetDevice::QXRBacNetDevice()
    : device_id_(4194303),
      target_instance_(4194303),
      target_type_(0),
      target_property_(0),
      target_index_(-1),
      target_flag_(false),
      io_context_(),
      udp_socket_(io_context_, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0)),
      remote_endpoint_(boost::asio::ip::address_v4::any(), 0),
      sender_endpoint_(boost::asio::ip::address_v4::any(), 0),
      invoke_id_(1),
      rx_buffer_{},
      timed_out_(false),
      deadline_timer_(io_context_),
      property_value_{} {
    port_ = kBacnetIpPort;
}

QXRBacNetDevice::~QXRBacNetDevice() = default;

// Returns 1 whether or not a remote endpoint was set; the console line tells the two cases apart.
// With no "device_id" in the settings the non-zero default stays, so an address alone is enough to
// set the endpoint.
int QXRBacNetDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                          const Json::Value& config) {
    QXRSocketDevice::Init(host, dataId, config);
    const Json::Value& app = config["appSetting"];
    if (!app.isNull() && app.isObject() && app.isMember("device_id") && !app["device_id"].isNull())
        // The clamped reader of every setting: text beyond the int range reads as INT_MAX or
        // INT_MIN, never as a wrapped id that looks valid.
        device_id_ = static_cast<std::uint32_t>(
            qxr::detail::LeadingInt(qxr::detail::SettingText(app["device_id"])));
    qxr::detail::ConsoleLine() << "bacnet ip:" << ip_ << " device_id:" << device_id_;
    if (!ip_.empty() && device_id_ != 0) {
        // ip_ must be IPv4 address text, not a host name: make_address_v4 throws on anything it
        // cannot parse, and the exception passes out of Init.
        remote_endpoint_.address(boost::asio::ip::make_address_v4(ip_));
        remote_endpoint_.port(port_ != 0 ? port_ : kBacnetIpPort);
        qxr::detail::ConsoleLine() << "bacnet init ok";
    } else {
        qxr::detail::ConsoleLine() << "bacnet init failed";
    }
    return 1;
}

// Builds the request inside out (NPDU, APDU behind it, then the BACnet/IP frame around both) and
// blocks until the send completes. Returns 0 when the send fails, otherwise the identifier the
// next request will use, not the one just sent.
int QXRBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType objectType,
                                                        std::uint32_t objectInstance,
                                                        BACNET_PROPERTY_ID property,
                                                        std::uint32_t arrayIndex) {
    bacnet_npdu_data_t npdu{};
    npdu_encode_npdu_data(&npdu, true, MESSAGE_PRIORITY_NORMAL);
    int length = npdu_encode_pdu(tx_buffer_, &npdu);

    BACnet_Read_Property_Data request{};
    request.object_type = objectType;
    request.object_instance = objectInstance;
    request.object_property = property;
    request.array_index = arrayIndex;
    length += rp_encode_apdu(tx_buffer_ + length, invoke_id_, &request);

    unsigned char frame[kFrameSize] = {};
    const int frame_length = bvlc_encode_original_unicast(frame, sizeof frame, tx_buffer_,
                                                          static_cast<std::uint16_t>(length));

    boost::system::error_code status;
    bool done = false;
    udp_socket_.async_send_to(boost::asio::buffer(frame, static_cast<std::size_t>(frame_length)),
                              remote_endpoint_,
                              [&](const boost::system::error_code& error, std::size_t) {
                                  status = error;
                                  done = true;
                              });
    // The completion handler writes to locals and the frame lives on this stack, so the method
    // must not return before done is set. run_one may run some other handler first, hence the
    // loop, and a context that ran out of work stays stopped until restart.
    while (!done) {
        io_context_.restart();
        io_context_.run_one();
    }
    if (status) {
        qxr::detail::ConsoleLine() << "Socket connect error  " << status.message();
        return 0;
    }
    // Identifiers run from 1 to 255 and skip 0, which keeps 0 free as the failure result. After
    // sending with 255 the next is 1. A failed send does not advance it.
    invoke_id_ = static_cast<std::uint8_t>(invoke_id_ == 255 ? 1 : invoke_id_ + 1);
    return invoke_id_;
}

// Waits on the caller's thread for the answer to the latest request. Returns 0 on timeout,
// otherwise what HandleReceivedDatagram returns.
int QXRBacNetDevice::Receive() {
    boost::system::error_code status;
    std::size_t received = 0;
    timed_out_ = false;

    // Armed once per call and not again for a skipped datagram, so the deadline covers the whole
    // wait.
    deadline_timer_.expires_from_now(boost::posix_time::seconds(kReceiveDeadlineSeconds));
    deadline_timer_.async_wait([this](boost::system::error_code error) { DeadlineHandler(error); });

    auto start_receive = [&] {
        udp_socket_.async_receive_from(
            boost::asio::buffer(rx_buffer_, sizeof rx_buffer_), sender_endpoint_,
            [&](const boost::system::error_code& error, std::size_t bytes) {
                status = error;
                received = bytes;
            });
    };
    start_receive();
    const auto start = boost::posix_time::second_clock::local_time();

    do {
        qxr::detail::ConsoleLine() << "QXRBacNetDevice::Receive in loop";
        io_context_.restart();
        io_context_.run_one();
        // Datagrams from other senders, and late answers to earlier requests, are not the
        // answer being waited for: wait on for the next one.
        if (received > 0 &&
            (sender_endpoint_ != remote_endpoint_ || IsAnswerToAnotherRequest(received))) {
            // Back to zero, or the loop would end on the skipped datagram; the finished receive
            // also has to be started anew, as each one delivers a single datagram.
            received = 0;
            start_receive();
        }
    } while (!timed_out_ && received == 0);

    qxr::detail::ConsoleLine()
        << "diff " << (boost::posix_time::second_clock::local_time() - start).total_seconds();
    qxr::detail::ConsoleLine() << "Socket Receive error  " << status.message()
                               << (timed_out_ ? 1 : 0) << " " << received;

    if (timed_out_) {
        boost::system::error_code ignored;
        // The receive handler refers to locals of this call, so it has to run before they go out
        // of scope.
        udp_socket_.cancel(ignored);
        qxr::detail::ConsoleLine() << "Receive Timeout";
        // Let the cancelled receive complete now, so nothing of this call stays pending.
        io_context_.restart();
        io_context_.run();
        return 0;
    }
    // Cancelling queues the timer's handler, and the run_one below consumes it so that it is not
    // left for the next call. If the timer had already expired, the handler may still set
    // timed_out_, which the next Receive clears.
    deadline_timer_.cancel();
    io_context_.restart();
    io_context_.run_one();
    qxr::detail::ConsoleLine() << "QXRBacNetDevice::handle_receive len:" << received;
    return HandleReceivedDatagram(received);
}

// Strips the BACnet/IP header and hands the APDU to apdu_handler. The result 1 means a frame
// starting with 0x81 arrived, even if its NPDU could not be decoded, so it does not prove that a
// value was read.
int QXRBacNetDevice::HandleReceivedDatagram(std::size_t length) {
    length = std::min(length, sizeof rx_buffer_);
    if (length == 0 || rx_buffer_[0] != 0x81) return 0;
    // An accepted datagram from the controller is traffic: the device is answering.
    last_send_time_ = boost::posix_time::second_clock::local_time();
    // rx_buffer_ is reused, so up to 16 bytes behind this datagram are zeroed to wipe leftovers of
    // a longer earlier one. Near the end of the buffer the count shrinks to stay inside it.
    const std::size_t clear = std::min<std::size_t>(sizeof rx_buffer_ - length, 16);
    std::memset(rx_buffer_ + length, 0, clear);

    const auto frame_length = static_cast<std::uint16_t>(length);
    const int offset = bvlc_bbmd_enabled_handler(rx_buffer_, frame_length);
    const auto npdu_length = static_cast<std::uint16_t>(frame_length - offset);
    // Moves the NPDU to the front of the buffer: 25 bytes with offset 4 leave 21. Copying upwards
    // is correct for this overlap because each byte is read before it is overwritten.
    if (offset > 0)
        for (std::uint16_t i = 0; i < npdu_length; ++i) rx_buffer_[i] = rx_buffer_[i + offset];

    BACnet_Device_Address destination{};
    bacnet_npdu_data_t npdu{};
    const int control_length = bacnet_npdu_decode(rx_buffer_, npdu_length, &destination, &npdu);
    // A negative length is a failed decode, and one beyond the NPDU would make the subtraction
    // below wrap to a huge 16-bit length.
    if (control_length >= 0 && control_length <= npdu_length)
        apdu_handler(rx_buffer_ + control_length,
                     static_cast<std::uint16_t>(npdu_length - control_length));
    return 1;
}

// True only when the frame decodes and carries an invoke identifier other than the last one sent.
// Whatever cannot be judged gives false, so Receive stops waiting and passes it on to
// HandleReceivedDatagram.
bool QXRBacNetDevice::IsAnswerToAnotherRequest(std::size_t length) const {
    length = std::min(length, sizeof rx_buffer_);
    if (length < 4 || rx_buffer_[0] != 0x81) return false;
    // The same reading of the frame as HandleReceivedDatagram: NPDU right after the header.
    const unsigned char* npdu = rx_buffer_ + 4;
    const auto npdu_length = static_cast<std::uint16_t>(length - 4);
    BACnet_Device_Address destination{};
    bacnet_npdu_data_t record{};
    const int control_length = bacnet_npdu_decode(npdu, npdu_length, &destination, &record);
    // Both the type octet and the invoke identifier after it are read below, so at least two bytes
    // must remain.
    if (control_length < 0 || npdu_length - control_length < 2) return false;
    const unsigned char* apdu = npdu + control_length;
    // The PDU type is in the high four bits: a first octet of 0x30 selects case 3.
    switch (apdu[0] >> 4) {
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
            break;  // answers carry an invoke identifier
        default:
            return false;
    }
    // The send has already advanced invoke_id_, so step back one, with 1 wrapping to 255. After a
    // request sent with 7 the member holds 8: an answer carrying 7 is accepted, a late one
    // carrying 6 is skipped.
    const std::uint8_t last_sent = invoke_id_ == 1 ? 255 : invoke_id_ - 1;
    return apdu[1] != last_sent;
}

void QXRBacNetDevice::DeadlineHandler(boost::system::error_code status) {
    // Cancelling or rearming the timer also calls this handler, with operation_aborted; that must
    // not count as a timeout.
    if (status == boost::asio::error::operation_aborted) return;
    qxr::detail::ConsoleLine() << "timeout called";
    timed_out_ = true;
}

void QXRBacNetDevice::handle_receive(const boost::system::error_code& status,
                                     std::uint32_t length) {
    // message_size reports a datagram cut to fit the buffer, so bytes did arrive and the length is
    // still logged.
    if (!status || status == boost::asio::error::message_size)
        qxr::detail::ConsoleLine() << "QXRBacNetDevice::handle_receive len:" << length;
}
