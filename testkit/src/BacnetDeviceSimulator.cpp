/*
 * Answers BACnet/IP ReadProperty requests on a loopback UDP port, so that a client can be tested
 * against chosen values, errors, delays and misleading datagrams. A background thread receives
 * each datagram, parses it, records the request, builds the answer from the configured properties
 * and sends it at once or after a timer. The setters run on the caller's thread and change the
 * same state under one mutex, so a change applies to requests handled after it. The encoding
 * functions in the first half keep no state and build the bytes that the receiving half sends.
 */
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace qxr::testkit {
namespace {

using Bytes = std::vector<unsigned char>;
using boost::asio::ip::udp;

// Error classes and codes, reject and abort reasons (clause 21) the simulator uses itself.
constexpr std::uint8_t kErrorClassObject = 1;
constexpr std::uint8_t kErrorClassProperty = 2;
constexpr std::uint8_t kUnknownObject = 31;
constexpr std::uint8_t kUnknownProperty = 32;
constexpr std::uint8_t kInvalidArrayIndex = 42;
constexpr std::uint8_t kRejectMissingRequiredParameter = 5;
constexpr std::uint8_t kRejectUnrecognizedService = 9;
// Stands for "no array index": the encoder then leaves the index out, and the lookup returns the
// whole list of elements.
constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;

// Writes the tag number in the high four bits, the class bit, and the length in the low three
// bits. Lengths above 4 put 5 there and follow in extra bytes: up to 253 in one byte, up to 65535
// as 254 and two bytes, beyond that as 255 and four bytes. A string body of 5 bytes under
// application tag 7 gives 75 05, one of 300 bytes 75 FE 01 2C.
void AppendTag(Bytes& out, std::uint8_t number, bool context, std::uint32_t length) {
    const std::uint8_t class_bit = context ? 0x08 : 0x00;
    if (length <= 4) {
        out.push_back(static_cast<unsigned char>((number << 4) | class_bit | length));
    } else {
        out.push_back(static_cast<unsigned char>((number << 4) | class_bit | 5));
        if (length <= 253) {
            out.push_back(static_cast<unsigned char>(length));
        } else if (length <= 0xFFFF) {
            out.push_back(254);
            out.push_back(static_cast<unsigned char>(length >> 8));
            out.push_back(static_cast<unsigned char>(length));
        } else {
            out.push_back(255);
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(length >> shift));
        }
    }
}

// Prepends the low byte on each turn, so the result has the most significant byte first and no
// leading zeros: 300 becomes 01 2C. The loop tests at the end so that 0 still yields one byte, 00.
Bytes MinimalUnsigned(std::uint64_t value) {
    Bytes bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<unsigned char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    return bytes;
}

// Property 85 under context number 1 becomes 19 55: tag number 1, class bit 8, length 1, then the
// value.
void AppendContextUnsigned(Bytes& out, std::uint8_t number, std::uint64_t value) {
    const Bytes body = MinimalUnsigned(value);
    AppendTag(out, number, true, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Copies the value's memory and appends it in reverse, which puts the most significant byte first
// on a little-endian host. The float 1.0 gives 3F 80 00 00.
template <typename T>
void AppendBigEndian(Bytes& out, T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(raw[sizeof(T) - 1 - i]);
}

// Two levels of success: a request that is not valid is dropped without a record, while one that
// is valid but has bad parameters is recorded and can be rejected, since its invoke id is known.
struct ParsedRequest {
    bool valid = false;  // a confirmed request we answer at all
    bool parameters_ok = false;
    BacnetRequest request;
};

// Reads one context tag of 1 to 4 bytes with the given number; false when absent.
bool ReadContextUnsigned(const Bytes& b, std::size_t& pos, std::uint8_t number,
                         std::uint32_t& value) {
    if (pos >= b.size()) return false;
    const unsigned char tag = b[pos];
    if ((tag >> 4) != number || !(tag & 0x08)) return false;
    const std::size_t length = tag & 0x07;
    // The low three bits 5 to 7 mean an extended length or an opening or closing tag, so they are
    // refused here along with 0. Up to this point neither pos nor value has changed, which lets
    // the caller try an optional tag and carry on when it is absent.
    if (length < 1 || length > 4 || pos + 1 + length > b.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < length; ++i) value = (value << 8) | b[pos + 1 + i];
    pos += 1 + length;
    return true;
}

// Walks the datagram from the outside in: a 4-byte link header, the network header with its
// optional addresses, then the request itself. Fields read before a failure stay in the result, so
// a request that breaks off in its parameters still carries its invoke id and service.
ParsedRequest Parse(const Bytes& b, std::uint16_t sender_port) {
    ParsedRequest parsed;
    parsed.request.bytes = b;
    parsed.request.sender_port = sender_port;
    // Only original unicast (0A) and original broadcast (0B) messages are taken.
    if (b.size() < 4 || b[0] != 0x81 || (b[1] != 0x0A && b[1] != 0x0B)) return parsed;
    std::size_t pos = 4;
    if (pos + 2 > b.size()) return parsed;
    const unsigned char control = b[pos + 1];
    pos += 2;
    if (control & 0x80) return parsed;  // network-layer message
    // Bit 0x20 announces a destination: two bytes of network number, one byte of address length,
    // then the address, hence 3 plus that length. The source under bit 0x08 has the same layout
    // and follows it. The hop count comes after both, though it depends on the destination bit
    // alone.
    if (control & 0x20) {
        if (pos + 3 > b.size()) return parsed;
        pos += 3 + b[pos + 2];
    }
    if (control & 0x08) {
        if (pos + 3 > b.size()) return parsed;
        pos += 3 + b[pos + 2];
    }
    if (control & 0x20) ++pos;  // hop count
    // The skips above may have moved pos past the end, and this size test catches that before the
    // next read. The high four bits must be 0 for a confirmed request, and bit 0x08 marks a
    // segmented one, which is not handled.
    if (pos + 4 > b.size() || (b[pos] >> 4) != 0 || (b[pos] & 0x08)) return parsed;
    parsed.request.invoke_id = b[pos + 2];
    parsed.request.service_choice = b[pos + 3];
    parsed.valid = true;
    pos += 4;
    if (parsed.request.service_choice != 12) return parsed;
    // 0C is context tag 0 with length 4, the object identifier that must come first in a
    // ReadProperty (service 12).
    if (pos + 5 > b.size() || b[pos] != 0x0C) return parsed;
    const std::uint32_t id = (std::uint32_t{b[pos + 1]} << 24) | (std::uint32_t{b[pos + 2]} << 16) |
                             (std::uint32_t{b[pos + 3]} << 8) | b[pos + 4];
    // The identifier packs a 10-bit type above a 22-bit instance: 02 00 04 D2 is type 8, instance
    // 1234.
    parsed.request.object_type = id >> 22;
    parsed.request.object_instance = id & 0x3FFFFF;
    pos += 5;
    if (!ReadContextUnsigned(b, pos, 1, parsed.request.property)) return parsed;
    std::uint32_t index = 0;
    if (ReadContextUnsigned(b, pos, 2, index)) parsed.request.array_index = index;
    // The array index is optional, but nothing may follow it. A malformed index tag leaves pos
    // short of the end and so fails here as well.
    parsed.parameters_ok = pos == b.size();
    return parsed;
}

// An error answer to service 12. Each 91 is application tag 9 (enumerated) with length 1, so class
// and code take one byte each.
Bytes ErrorApdu(std::uint8_t invoke_id, std::uint8_t error_class, std::uint8_t error_code) {
    return {0x50, invoke_id, 0x0C, 0x91, error_class, 0x91, error_code};
}

}  // namespace

namespace {
// Sets only the tag; each factory below then fills the one field that the encoder reads for that
// tag.
BacnetValue Tagged(BACNET_APPLICATION_TAG tag) {
    BacnetValue v;
    v.tag = tag;
    return v;
}
}  // namespace

BacnetValue BacnetValue::Null() { return {}; }
BacnetValue BacnetValue::Boolean(bool value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_BOOLEAN);
    v.boolean = value;
    return v;
}
BacnetValue BacnetValue::Unsigned(std::uint64_t value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_UNSIGNED_INT);
    v.unsigned_value = value;
    return v;
}
BacnetValue BacnetValue::Signed(std::int32_t value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_SIGNED_INT);
    v.signed_value = value;
    return v;
}
BacnetValue BacnetValue::Real(float value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_REAL);
    v.real = value;
    return v;
}
BacnetValue BacnetValue::Double(double value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_DOUBLE);
    v.double_value = value;
    return v;
}
BacnetValue BacnetValue::CharacterString(std::string value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_CHARACTER_STRING);
    v.text = std::move(value);
    return v;
}
// Shares unsigned_value with Unsigned; only the tag tells the two apart when encoding.
BacnetValue BacnetValue::Enumerated(std::uint32_t value) {
    BacnetValue v = Tagged(BACNET_APPLICATION_TAG_ENUMERATED);
    v.unsigned_value = value;
    return v;
}

std::vector<unsigned char> BacnetDeviceSimulator::EncodeApplicationValue(const BacnetValue& value) {
    Bytes out;
    switch (value.tag) {
        case BACNET_APPLICATION_TAG_NULL:
            AppendTag(out, 0, false, 0);
            break;
        case BACNET_APPLICATION_TAG_BOOLEAN:
            // A boolean has no content bytes. Its value sits in the length bits: 11 for true, 10
            // for false.
            AppendTag(out, 1, false, value.boolean ? 1 : 0);
            break;
        case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        case BACNET_APPLICATION_TAG_ENUMERATED: {
            const Bytes body = MinimalUnsigned(value.unsigned_value);
            AppendTag(out, value.tag, false, static_cast<std::uint32_t>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
            break;
        }
        case BACNET_APPLICATION_TAG_SIGNED_INT: {
            // Picks the shortest two's complement form that keeps the sign. 200 needs two bytes,
            // 00 C8, because C8 alone would read as -56; -129 becomes FF 7F.
            std::uint32_t length = 4;
            const std::int32_t v = value.signed_value;
            if (v >= -128 && v <= 127)
                length = 1;
            else if (v >= -32768 && v <= 32767)
                length = 2;
            else if (v >= -8388608 && v <= 8388607)
                length = 3;
            AppendTag(out, 3, false, length);
            for (int shift = 8 * (static_cast<int>(length) - 1); shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(v) >> shift));
            break;
        }
        case BACNET_APPLICATION_TAG_REAL:
            AppendTag(out, 4, false, 4);
            AppendBigEndian(out, value.real);
            break;
        case BACNET_APPLICATION_TAG_DOUBLE:
            AppendTag(out, 5, false, 8);
            AppendBigEndian(out, value.double_value);
            break;
        case BACNET_APPLICATION_TAG_CHARACTER_STRING:
            // The length counts the character set byte as well as the text, so an empty string has
            // length 1.
            AppendTag(out, 7, false, static_cast<std::uint32_t>(value.text.size() + 1));
            out.push_back(0);  // UTF-8
            out.insert(out.end(), value.text.begin(), value.text.end());
            break;
        default:
            AppendTag(out, 0, false, 0);  // kinds the simulator does not configure: null
            break;
    }
    return out;
}

// Builds a complex acknowledgement (30) for service 12: the object identifier, the property under
// context tag 1, the index under tag 2 when there is one, and the encoded elements between opening
// tag 3E and closing tag 3F. With no elements the two tags stand next to each other. The instance
// is masked to 22 bits so that it cannot spill into the type.
std::vector<unsigned char> BacnetDeviceSimulator::EncodeReadPropertyAck(
    std::uint8_t invoke_id, BACnetObjectType type, std::uint32_t instance,
    BACNET_PROPERTY_ID property, std::uint32_t array_index,
    const std::vector<BacnetValue>& elements) {
    Bytes out = {0x30, invoke_id, 0x0C, 0x0C};
    AppendBigEndian(
        out, static_cast<std::uint32_t>((std::uint32_t{type} << 22) | (instance & 0x3FFFFF)));
    AppendContextUnsigned(out, 1, property);
    if (array_index != kWholeProperty) AppendContextUnsigned(out, 2, array_index);
    out.push_back(0x3E);
    for (const auto& element : elements) {
        const Bytes encoded = EncodeApplicationValue(element);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    out.push_back(0x3F);
    return out;
}

// Prepends six bytes: the 4-byte link header and a network header of version 1 with no addresses.
// The length field covers the header too, so a 7-byte error answer is sent with length 00 0D.
std::vector<unsigned char> BacnetDeviceSimulator::WrapOriginalUnicast(
    const std::vector<unsigned char>& apdu) {
    const std::size_t total = apdu.size() + 6;
    // Sized once and copied into: GCC 12 at -O3 warns falsely on inserting into a 6-byte vector.
    Bytes out(total);
    const unsigned char head[6] = {
        0x81, 0x0A, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total),
        0x01, 0x00};
    std::copy(std::begin(head), std::end(head), out.begin());
    std::copy(apdu.begin(), apdu.end(), out.begin() + 6);
    return out;
}

// Owns the sockets, the receiving thread and the configuration. After construction the sockets,
// buffer_ and sender_ are used by that thread alone, and the two port numbers no longer change, so
// these need no lock.
class BacnetDeviceSimulator::Impl {
  public:
    // Binding to port 0 lets the system choose a free port, which is then read back. The first
    // receive is queued before the thread starts, and the thread starts last, when the members it
    // uses are ready.
    Impl()
        : work_(boost::asio::make_work_guard(io_)),
          socket_(io_, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
          other_socket_(io_, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
        port_ = socket_.local_endpoint().port();
        other_port_ = other_socket_.local_endpoint().port();
        StartReceive();
        thread_ = std::thread([this] { io_.run(); });
    }

    // The thread must have ended before the members it uses are destroyed. Answers still waiting
    // on a delay timer are not sent.
    ~Impl() {
        io_.stop();
        thread_.join();
    }

    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

    // Declared before the work guard and the sockets, which are built on it and must be destroyed
    // before it.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    udp::socket socket_;
    udp::socket other_socket_;
    std::uint16_t port_ = 0;
    std::uint16_t other_port_ = 0;
    std::thread thread_;
    udp::endpoint sender_;
    unsigned char buffer_[2048];

    // Guards the configuration and the recorded requests below. It is mutable so that const
    // readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable request_seen_;
    // The key is type, instance, property in that order, which keeps the properties of one object
    // next to each other; ValueApdu depends on this to tell an unknown object from an unknown
    // property.
    std::map<Key, std::vector<BacnetValue>> properties_;
    Answer answer_ = Answer::Value;
    // The error class when the answer is Error, the reason when it is Reject or Abort; code_
    // matters only for Error.
    std::uint8_t class_or_reason_ = 0;
    std::uint8_t code_ = 0;
    std::chrono::milliseconds delay_{0};
    bool from_other_port_ = false;
    bool forwarded_ = false;
    Decoy decoy_ = Decoy::None;
    BacnetValue decoy_value_;
    std::optional<Bytes> raw_answer_;
    std::vector<BacnetRequest> requests_;

    // Keeps one receive outstanding. The next one is queued only after OnDatagram returns, so
    // buffer_ and sender_ are not overwritten while a datagram is being handled. Errors other than
    // a cancelled operation do not end the loop.
    void StartReceive() {
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code& error, std::size_t n) {
                                       if (error == boost::asio::error::operation_aborted) return;
                                       if (!error) OnDatagram(Bytes(buffer_, buffer_ + n), sender_);
                                       StartReceive();
                                   });
    }

    struct Outgoing {
        Bytes bytes;
        bool from_other_port;
    };

    Bytes Frame(const Bytes& apdu) const {
        if (!forwarded_) return WrapOriginalUnicast(apdu);
        const std::size_t total = apdu.size() + 12;
        const std::uint16_t port = port_;
        Bytes out = {0x81,
                     0x04,
                     static_cast<unsigned char>(total >> 8),
                     static_cast<unsigned char>(total),
                     127,
                     0,
                     0,
                     1,
                     static_cast<unsigned char>(port >> 8),
                     static_cast<unsigned char>(port),
                     0x01,
                     0x00};
        out.insert(out.end(), apdu.begin(), apdu.end());
        return out;
    }

    // What answers a ReadProperty of a configured object, with elements chosen by the index.
    Bytes ValueApdu(const BacnetRequest& r, std::uint8_t invoke_id,
                    const std::vector<BacnetValue>* decoy) const {
        const Key key{r.object_type, r.object_instance, r.property};
        const auto found = properties_.find(key);
        if (found == properties_.end()) {
            // Finds the first entry at or after property 0 of this object. If that entry belongs
            // to the same type and instance, the object exists and only the property is unknown.
            const auto first = properties_.lower_bound(Key{r.object_type, r.object_instance, 0});
            const bool object_known = first != properties_.end() &&
                                      std::get<0>(first->first) == r.object_type &&
                                      std::get<1>(first->first) == r.object_instance;
            return object_known ? ErrorApdu(invoke_id, kErrorClassProperty, kUnknownProperty)
                                : ErrorApdu(invoke_id, kErrorClassObject, kUnknownObject);
        }
        std::vector<BacnetValue> elements = decoy ? *decoy : found->second;
        // Index 0 asks for the number of elements. The configured count is returned for a decoy
        // too.
        if (r.array_index == 0) {
            elements = {BacnetValue::Unsigned(found->second.size())};
        } else if (r.array_index != kWholeProperty) {
            // Indexes start at 1: with three elements, index 3 reads the last one and index 4 is
            // an error. The test must come before the subtraction below.
            if (r.array_index > found->second.size())
                return ErrorApdu(invoke_id, kErrorClassProperty, kInvalidArrayIndex);
            elements = {decoy ? decoy->front() : found->second[r.array_index - 1]};
        }
        return EncodeReadPropertyAck(invoke_id, static_cast<BACnetObjectType>(r.object_type),
                                     r.object_instance, static_cast<BACNET_PROPERTY_ID>(r.property),
                                     r.array_index, elements);
    }

    // Builds the answers under the lock but sends them after releasing it, so setters and readers
    // do not wait for the network.
    void OnDatagram(const Bytes& bytes, const udp::endpoint& sender) {
        ParsedRequest parsed = Parse(bytes, sender.port());
        if (!parsed.valid) return;
        std::vector<Outgoing> outgoing;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded before its answer is built, so a test that wakes in
            // WaitForRequests may run before the answer has been sent.
            requests_.push_back(parsed.request);
            request_seen_.notify_all();
            const BacnetRequest& r = parsed.request;
            delay = delay_;
            // Raw bytes go out unframed and take precedence over the answer mode, Silent included,
            // and over the decoy.
            if (raw_answer_) {
                outgoing.push_back({*raw_answer_, from_other_port_});
            } else if (answer_ != Answer::Silent) {
                Bytes apdu;
                // A wrong service or bad parameters are rejected before the configured answer is
                // considered, so a set Error, Reject or Abort shows only for well-formed
                // ReadProperty requests.
                if (r.service_choice != 12) {
                    apdu = {0x60, r.invoke_id, kRejectUnrecognizedService};
                } else if (!parsed.parameters_ok) {
                    apdu = {0x60, r.invoke_id, kRejectMissingRequiredParameter};
                } else if (answer_ == Answer::Error) {
                    apdu = ErrorApdu(r.invoke_id, class_or_reason_, code_);
                } else if (answer_ == Answer::Reject) {
                    apdu = {0x60, r.invoke_id, class_or_reason_};
                } else if (answer_ == Answer::Abort) {
                    apdu = {0x71, r.invoke_id, class_or_reason_};  // sent by the server
                } else {
                    apdu = ValueApdu(r, r.invoke_id, nullptr);
                }
                // The decoy is queued ahead of the real answer, so the client meets the misleading
                // datagram first.
                if (decoy_ != Decoy::None && r.service_choice == 12 && parsed.parameters_ok) {
                    const std::vector<BacnetValue> decoy_elements = {decoy_value_};
                    // Gives an invoke id that differs from the request's: 7 becomes 6, while 0 and
                    // 1 become 255. A decoy from the other port keeps the right id instead, so
                    // that only its source port is wrong.
                    const std::uint8_t earlier =
                        r.invoke_id <= 1 ? 255 : static_cast<std::uint8_t>(r.invoke_id - 1);
                    const bool other_port = decoy_ == Decoy::FromOtherPort;
                    outgoing.push_back(
                        {Frame(ValueApdu(r, other_port ? r.invoke_id : earlier, &decoy_elements)),
                         other_port});
                }
                outgoing.push_back({Frame(apdu), from_other_port_});
            }
        }
        if (outgoing.empty()) return;
        if (delay.count() == 0) {
            Send(outgoing, sender);
            return;
        }
        // The handler holds the timer, since destroying it would cancel the wait. It also copies
        // the datagrams and the sender's endpoint, because sender_ is overwritten by the next
        // receive. Other requests are handled meanwhile, and a decoy and its real answer share one
        // delay.
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
        timer->async_wait([this, timer, outgoing, sender](const boost::system::error_code& error) {
            if (!error) Send(outgoing, sender);
        });
    }

    // Sends in list order. Errors are dropped, so a client whose socket has closed does not
    // disturb the simulator.
    void Send(const std::vector<Outgoing>& outgoing, const udp::endpoint& to) {
        for (const auto& datagram : outgoing) {
            boost::system::error_code ignored;
            (datagram.from_other_port ? other_socket_ : socket_)
                .send_to(boost::asio::buffer(datagram.bytes), to, 0, ignored);
        }
    }
};

BacnetDeviceSimulator::BacnetDeviceSimulator() : impl_(std::make_unique<Impl>()) {}
BacnetDeviceSimulator::~BacnetDeviceSimulator() = default;

std::string BacnetDeviceSimulator::Address() const { return "127.0.0.1"; }
std::uint16_t BacnetDeviceSimulator::Port() const { return impl_->port_; }
std::uint16_t BacnetDeviceSimulator::OtherPort() const { return impl_->other_port_; }

// Stores a list of one element, so index 0 reads as 1 and index 1 as the value itself.
void BacnetDeviceSimulator::SetProperty(BACnetObjectType type, std::uint32_t instance,
                                        BACNET_PROPERTY_ID property, BacnetValue value) {
    SetProperty(type, instance, property, std::vector<BacnetValue>{std::move(value)});
}

// Replaces earlier elements of the same property. An empty list still makes the property known: a
// whole read returns no elements, and index 1 gives an array index error. Requests carry 22-bit
// instances, so one above 4194303 is never matched.
void BacnetDeviceSimulator::SetProperty(BACnetObjectType type, std::uint32_t instance,
                                        BACNET_PROPERTY_ID property,
                                        std::vector<BacnetValue> elements) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->properties_[Impl::Key{type, instance, property}] = std::move(elements);
}

void BacnetDeviceSimulator::ClearProperties() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->properties_.clear();
}

// Changes all three fields under one lock, so a request cannot see the new mode with the old
// reason or code.
void BacnetDeviceSimulator::SetAnswer(Answer answer, std::uint8_t class_or_reason,
                                      std::uint8_t code) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->answer_ = answer;
    impl_->class_or_reason_ = class_or_reason;
    impl_->code_ = code;
}

// The delay is read when a request arrives; answers already waiting keep theirs.
void BacnetDeviceSimulator::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->delay_ = delay;
}

void BacnetDeviceSimulator::SetAnswerFromOtherPort(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->from_other_port_ = enabled;
}

void BacnetDeviceSimulator::SetForwardedNpdu(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->forwarded_ = enabled;
}

void BacnetDeviceSimulator::SetDecoy(Decoy decoy, BacnetValue decoy_value) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->decoy_ = decoy;
    impl_->decoy_value_ = std::move(decoy_value);
}

// An empty optional brings back the normal answers.
void BacnetDeviceSimulator::SetRawAnswer(std::optional<std::vector<unsigned char>> bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->raw_answer_ = std::move(bytes);
}

// Returns a copy, because the receiving thread may append to the list as soon as the lock is
// released.
std::vector<BacnetRequest> BacnetDeviceSimulator::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->requests_;
}

std::size_t BacnetDeviceSimulator::RequestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->requests_.size();
}

// Waits for the total recorded since construction, not for new requests, so it returns true at
// once when enough have already arrived and false when the timeout passes first. The lock is
// released during the wait, which lets the receiving thread record.
bool BacnetDeviceSimulator::WaitForRequests(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex_);
    return impl_->request_seen_.wait_for(lock, timeout,
                                         [&] { return impl_->requests_.size() >= count; });
}

}  // namespace qxr::testkit
