/*
 * Builds Modbus RTU requests, sends them through the serial device base and turns the replies into
 * bits or registers for the driver's hooks. A request method calls BeginRequest(), which stores
 * what the reply will be judged by, then builds the frame with the context's backend and transmits
 * it. process() gathers chunks until the length worked out from the function code and the reply
 * itself is reached, has the frame checked against the head kept in request_, and passes on to
 * on_data() or on_error(). This state describes one request at a time, so a new request discards
 * whatever was received for the one before.
 */
#include "qxrdevice/SPModbus.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "log_internal.h"

namespace {

// The read limits are checked by the public read methods, the write limits by the two
// multiple-write methods. The capacities bound what Decode() stores.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 2000;  // the protocol allows 1968; drivers rely on 2000
constexpr int kMaxWriteRegisters = 123;
constexpr int kBitsCapacity = 2000;
constexpr int kRegistersCapacity = 125;
constexpr int kExceptionReplyLength = 5;  // address, function | 0x80, code, CRC

// Rounds up to whole bytes: 10 bits need 2 bytes, 16 bits also 2, and 0 bits none.
int BytesForBits(int bits) { return bits / 8 + ((bits % 8) ? 1 : 0); }

// Modbus sends the high byte of a word first, so the bytes 0x01 0x02 give 0x0102.
int Word(const unsigned char* p) { return (p[0] << 8) | p[1]; }

bool IsMultipleWrite(int function) { return function == 15 || function == 16; }

}  // namespace

// A new context has slave -1, so 1 is set here as a usable address until InitSetting() or
// set_peer_addr() changes it. The object owns the context and frees it in the destructor.
SPModbus::SPModbus() : ctx_(vorn_modbus_new_rtu()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    vorn_modbus_set_slave(ctx_, 1);
}

SPModbus::~SPModbus() { vorn_modbus_free(ctx_); }

// QXRSPDevice::Init fills address_ before calling this, so the context gets the configured
// address. Init also calls the general InitSetting itself.
int SPModbus::InitSetting(const Json::Value&) {
    vorn_modbus_set_slave(ctx_, address_);
    return 1;
}

int SPModbus::set_peer_addr(int address) { return vorn_modbus_set_slave(ctx_, address); }

int SPModbus::on_error() {
    qxr::detail::ConsoleLine() << "SPModbus get error";
    return 0;
}

// Must run before each request is sent: process() and Decode() interpret the reply by the function
// and lengths stored here.
void SPModbus::BeginRequest(int function, int address) {
    rx_length_ = 0;
    function_ = function;
    start_address_ = address;
    // Bytes needed before the reply's length is known: address, function code and the
    // function's meta bytes, one more for functions 15 and 16.
    meta_length_ = 1 +
                   vorn_compute_meta_length_after_function(function, VORN_MODBUS_MSG_CONFIRMATION) +
                   (IsMultipleWrite(function) ? 2 : 1);
    // Zero means that the reply's length is not known yet.
    expected_length_ = 0;
}

int SPModbus::Transmit(int length) {
    return QXRSPDevice::SendData(request_, static_cast<unsigned int>(length));
}

// A request built outside request_ keeps its head there for the confirmation.
int SPModbus::TransmitLong(const unsigned char* frame, int length) {
    // The copy is capped at kKeptRequestLength; slave, function and count, which the reply is
    // compared with, stand in the first six bytes.
    std::memcpy(request_, frame, static_cast<std::size_t>(std::min(length, kKeptRequestLength)));
    return QXRSPDevice::SendData(frame, static_cast<unsigned int>(length));
}

// Shared by the four read methods, which check the upper limit first. A negative count is refused
// before any request state changes.
int SPModbus::read_registers(int function, int address, int count) {
    if (count < 0) {
        errno = EINVAL;
        return 0;
    }
    BeginRequest(function, address);
    // Decode() needs the count to leave out the padding bits in the last byte of a bit reply.
    quantity_ = count;
    int length = ctx_->backend->build_request_basis(ctx_, function, address, count, request_);
    // append_crc returns the new length, two bytes longer, which is what must be transmitted.
    length = ctx_->backend->append_crc(request_, length);
    return Transmit(length);
}

int SPModbus::modbus_read_bits(int address, int count) {
    // A count above the limit sends nothing, returns 0 and leaves the state of the previous
    // request alone.
    return count > kMaxReadBits ? 0 : read_registers(1, address, count);
}

int SPModbus::modbus_read_input_bits(int address, int count) {
    return count > kMaxReadBits ? 0 : read_registers(2, address, count);
}

int SPModbus::modbus_read_registers(int address, int count) {
    return count > kMaxReadRegisters ? 0 : read_registers(3, address, count);
}

int SPModbus::modbus_read_input_registers(int address, int count) {
    return count > kMaxReadRegisters ? 0 : read_registers(4, address, count);
}

int SPModbus::modbus_write_bit(int address, int state) {
    BeginRequest(5, address);
    // A single coil is written as the word 0xFF00 for on and 0x0000 for off, so a state other than
    // 0 counts as on.
    int length =
        ctx_->backend->build_request_basis(ctx_, 5, address, state ? 0xFF00 : 0x0000, request_);
    length = ctx_->backend->append_crc(request_, length);
    return Transmit(length);
}

int SPModbus::modbus_write_register(int address, int value) {
    BeginRequest(6, address);
    // The low 16 bits are sent, so -1 goes out as 0xFFFF.
    int length = ctx_->backend->build_request_basis(ctx_, 6, address, value & 0xFFFF, request_);
    length = ctx_->backend->append_crc(request_, length);
    return Transmit(length);
}

int SPModbus::modbus_write_bits(int address, int count, const unsigned char* states) {
    if (count > kMaxWriteBits) {
        errno = VORN_MODBUS_ERROR_TOO_MANY_VALUES;
        return 0;
    }
    if (count < 0 || (count > 0 && states == nullptr)) {
        errno = EINVAL;
        return 0;
    }
    BeginRequest(15, address);
    quantity_ = count;
    unsigned char frame[kMaxRequestLength];
    int length = ctx_->backend->build_request_basis(ctx_, 15, address, count, frame);
    const int byte_count = BytesForBits(count);
    frame[length++] = static_cast<unsigned char>(byte_count);
    // The data bytes must be cleared first because the loop only sets bits; this also leaves the
    // padding bits of the last byte at 0.
    std::memset(frame + length, 0, static_cast<std::size_t>(byte_count));
    // The lowest bit comes first: state 9 goes to bit 1 of data byte 1.
    for (int i = 0; i < count; ++i)
        if (states[i]) frame[length + i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    length = ctx_->backend->append_crc(frame, length + byte_count);
    return TransmitLong(frame, length);
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
    if (count > kMaxWriteRegisters) {
        errno = VORN_MODBUS_ERROR_TOO_MANY_VALUES;
        return 0;
    }
    if (count < 0 || (count > 0 && values == nullptr)) {
        errno = EINVAL;
        return 0;
    }
    // Its head is kept in request_ like every other request's, so that the reply's slave can
    // be checked.
    BeginRequest(16, address);
    quantity_ = count;
    unsigned char frame[kMaxRequestLength];
    int length = ctx_->backend->build_request_basis(ctx_, 16, address, count, frame);
    // The byte count fits one byte because 123 registers need 246.
    frame[length++] = static_cast<unsigned char>((count * 2) & 0xFF);
    for (int i = 0; i < count; ++i) {
        frame[length++] = static_cast<unsigned char>(values[i] >> 8);
        frame[length++] = static_cast<unsigned char>(values[i] & 0xFF);
    }
    length = ctx_->backend->append_crc(frame, length);
    return TransmitLong(frame, length);
}

int SPModbus::process(unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) return 1;
    QXRSPDevice::process(data, length);  // a reception is traffic: records last_send_time_

    // rx_length_ stays within the buffer, so this subtraction cannot wrap. A chunk that does not
    // fit resets the device instead of being stored in part.
    const unsigned int room = sizeof rx_buffer_ - static_cast<unsigned int>(rx_length_);
    if (length > room) {
        Reset();
        return 0;
    }
    std::memcpy(rx_buffer_ + rx_length_, data, length);
    rx_length_ += static_cast<int>(length);
    if (meta_length_ == 0) return 1;  // no request sent yet: BeginRequest sets it above 0

    // Worked out once per reply, as soon as enough bytes are there, and kept for later chunks.
    if (expected_length_ == 0) {
        if (rx_length_ >= 2 && (rx_buffer_[1] & 0x80)) {
            // Known at once, also for the writes whose normal reply needs 6 or 7 bytes first.
            expected_length_ = kExceptionReplyLength;
        } else {
            if (rx_length_ < meta_length_) return 1;
            // A function 3 reply for two registers has 3 meta bytes, 4 data bytes and 2 CRC bytes,
            // so 9. Functions 5 and 6 have no data after their 6 bytes, so 8.
            expected_length_ =
                IsMultipleWrite(function_)
                    ? 8
                    : meta_length_ + vorn_compute_data_length_after_meta(
                                         ctx_, rx_buffer_, VORN_MODBUS_MSG_CONFIRMATION);
        }
    }
    // The frame is judged at exactly the expected length; until then the bytes stay in the buffer.
    if (rx_length_ != expected_length_) return 1;

    // An exception reply to function 16 still takes the general path below, which extracts its
    // error code.
    if (function_ == 16 && !(rx_buffer_[1] & 0x80)) return HandleWriteRegistersReply();

    result_ = vorn_check_confirmation(ctx_, request_, rx_buffer_, rx_length_, &error_code_);
    // Cleared before the hooks are called, so the next reply starts at offset 0.
    rx_length_ = 0;
    if (result_ == -1) return on_error();
    return Decode();
}

// The full confirmation would insist on the request's own length for function 16, so the
// standard 8-byte reply is checked for its CRC and its slave only.
int SPModbus::HandleWriteRegistersReply() {
    // check_crc gives the length on success, 0 for another slave's message and -1 for a bad
    // checksum; comparing with the length rejects the last two together.
    const int checked = ctx_->backend->check_crc(ctx_, rx_buffer_, rx_length_);
    if (checked != rx_length_ ||
        ctx_->backend->check_slave(ctx_, request_, rx_buffer_, rx_length_) == -1) {
        result_ = -1;
        rx_length_ = 0;
        return on_error();
    }
    // The reply repeats the start address and the number of registers written, and both are handed
    // to the driver.
    registers_[0] = static_cast<unsigned short>(Word(rx_buffer_ + 2));
    registers_[1] = static_cast<unsigned short>(Word(rx_buffer_ + 4));
    result_ = registers_[1];
    return on_data(1, 2);
}

// Stores the checked reply and calls on_data() with 0 for bits_ or 1 for registers_, plus a count.
// What result_ counts depends on the function: bytes for 1 and 2, registers for 3 and 4.
int SPModbus::Decode() {
    const unsigned char* reply = rx_buffer_;
    switch (function_) {
        case 1:
        case 2: {
            const int wanted = std::clamp(quantity_, 0, kBitsCapacity);
            int stored = 0;
            // Bits are unpacked lowest first. For a request of 10 bits result_ is 2, and the inner
            // loop stops after bit 1 of the second byte.
            for (int i = 0; i < result_ && stored < wanted; ++i)
                for (int bit = 0; bit < 8 && stored < wanted; ++bit)
                    bits_[stored++] = static_cast<unsigned char>((reply[3 + i] >> bit) & 1);
            return on_data(0, stored);
        }
        case 3:
        case 4: {
            // Data starts at byte 3, after address, function and byte count, with two bytes per
            // register.
            const int stored = std::min(result_, kRegistersCapacity);
            for (int i = 0; i < stored; ++i)
                registers_[i] = static_cast<unsigned short>(Word(reply + 3 + 2 * i));
            return on_data(1, stored);
        }
        case 5:
            // The reply echoes the request, so bytes 4 and 5 hold the value written: 0xFF00 or
            // 0x0000 for a coil.
            registers_[0] = static_cast<unsigned short>(Word(reply + 4));
            return on_data(1, 1);
        case 6:
            registers_[0] = static_cast<unsigned short>(Word(reply + 4));
            return on_data(1, 2);
        case 15:
            registers_[0] = static_cast<unsigned short>(Word(reply + 2));
            registers_[1] = static_cast<unsigned short>(Word(reply + 4));
            return on_data(1, 2);
        default:
            return 1;
    }
}
