#pragma once
#include <json/value.h>

#include <cstdint>

#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/qxr_export.h"
#include "qxrdevice/vorn_modbus.h"

/// Base of drivers for equipment that answers Modbus RTU on a serial line; the device is the
/// master. A driver calls one of the request operations, which builds the request and hands
/// it to the host (QXRSPDevice::SendData); the reply arrives in chunks through process(),
/// which gathers it to its expected length, confirms it against the request, decodes it into
/// bits_ or registers_ and hands it to on_data(). One request is outstanding at a time: each
/// new request replaces the pending one. Only the constructor can throw.
///
/// What a driver is told, by the function of the pending request:
///  - 1, 2: on_data(0, n), the first n entries of bits_ hold the states (0 or 1);
///  - 3, 4: on_data(1, n), the first n entries of registers_ hold the values;
///  - 5: on_data(1, 1), registers_[0] holds the echoed value (0xFF00 or 0x0000);
///  - 6: on_data(1, 2), registers_[0] holds the echoed value;
///  - 15, 16: on_data(1, 2), registers_[0] holds the echoed start address and registers_[1]
///    the echoed count, that is what the slave confirmed it wrote. A function 15 reply has
///    passed the whole confirmation (so registers_[1] equals the request's count); a function
///    16 reply has passed the CRC and slave checks only (result_ then holds the echoed
///    count), so a driver compares registers_[1] with quantity_ when the count matters;
///  - any other function: no handler call, process() returns 1.
/// A reply that fails its checks, or an exception reply (also to a write), calls on_error()
/// instead; result_ is then -1 and error_code_ holds the Modbus error code when the slave
/// answered with an exception or the reply did not match the request (errno tells a wrong CRC
/// or another slave).
///
/// Binary contract: on_data and on_error follow QXRSPDevice's operations in this order.
class QXR_API SPModbus : public QXRSPDevice {
  public:
    /// Largest request sent: function 15 with 2000 states.
    static constexpr int kMaxRequestLength = 7 + 2000 / 8 + 2;
    /// Bytes of the pending request kept in request_: the whole of every request but a
    /// function 15 request for more than 40 states or a function 16 request for more than
    /// 2 registers, of which the head is kept (the confirmation reads only its first 6 bytes).
    static constexpr int kKeptRequestLength = 14;

    /// Creates the framing context with slave address 1; std::bad_alloc when memory runs out.
    SPModbus();
    /// Releases the framing context.
    ~SPModbus() override;

    /// Sets the slave address to address_ ("addr", 0 = broadcast when not configured); an
    /// address above 247 is refused and the previous one (1 at first) stays. Returns 1. Reads
    /// nothing from config and does not run QXRVDevice::InitSetting.
    int InitSetting(const Json::Value& config) override;

    /// One received chunk of the reply to the pending request. Records the reception time in
    /// last_send_time_ (as every serial device does), then gathers the bytes:
    ///  - 0 when more than 4096 bytes would be held: the virtual Reset() has run;
    ///  - 1 while the reply is incomplete, or when it is longer than expected (the bytes keep
    ///    gathering until the next request, a Reset or the 4096-byte limit);
    ///  - on_data()'s result for a complete reply that passed its checks, on_error()'s for
    ///    one that failed, 1 for a confirmed reply to a function without a handler call.
    /// An exception reply completes at 5 bytes whatever the function. Bytes that arrive before
    /// the first request only gather. A null or empty chunk changes nothing and returns 1.
    int process(unsigned char* data, unsigned int length) override;

    /// Handler of a decoded reply: kind 0 when the values are in bits_, 1 when in registers_;
    /// count as listed in the class comment. Its result becomes process()'s.
    virtual int on_data(int kind, int count) = 0;
    /// Called when a reply fails its checks; prints "SPModbus get error" and returns 0. Its
    /// result becomes process()'s.
    virtual int on_error();

    /// Slave address of the following requests, 0 to 247: 0; otherwise -1 with errno EINVAL
    /// and the previous address kept.
    int set_peer_addr(int address);

    /// Requests. Each returns QXRSPDevice::SendData's result (the host's, 0 without a host),
    /// or 0 without sending when refused. Addresses and values are sent as their low 16 bits.
    /// A negative count is refused with errno EINVAL.
    /// Read coils (1): refused above 2000.
    int modbus_read_bits(int address, int count);
    /// Read discrete inputs (2): refused above 2000.
    int modbus_read_input_bits(int address, int count);
    /// Read holding registers (3): refused above 125.
    int modbus_read_registers(int address, int count);
    /// Read input registers (4): refused above 125.
    int modbus_read_input_registers(int address, int count);
    /// Write single coil (5): 0xFF00 when state is non-zero, 0x0000 otherwise.
    int modbus_write_bit(int address, int state);
    /// Write single register (6).
    int modbus_write_register(int address, int value);
    /// Write multiple coils (15): count states, a non-zero byte giving 1. Refused above 2000
    /// with errno 112345694; a null states with a non-zero count is refused with EINVAL.
    int modbus_write_bits(int address, int count, const unsigned char* states);
    /// Write multiple registers (16). Refused above 123 with errno 112345694; a null values
    /// with a non-zero count is refused with EINVAL.
    int modbus_write_registers(int address, int count, const unsigned short* values);
    /// Request of any function with an address and a count (the body of the four reads; no
    /// limit on the count beyond the 16 bits it is sent in). Decoding never stores more than
    /// bits_ or registers_ hold, whatever the count.
    int read_registers(int function, int address, int count);

  protected:
    vorn_modbus_context* ctx_ = nullptr;
    unsigned char bits_[2000] = {};
    unsigned short registers_[125] = {};
    /// The pending request with its CRC, as sent (its head when longer, see above).
    unsigned char request_[kKeptRequestLength] = {};
    int result_ = 0;
    int function_ = 0;
    int start_address_ = 0;
    int quantity_ = 0;
    int meta_length_ = 0;
    int expected_length_ = 0;
    int error_code_ = 0;

  private:
    // Opens the pending exchange for a request of this function (steps shared by all).
    void BeginRequest(int function, int address);
    int Transmit(int length);
    int TransmitLong(const unsigned char* frame, int length);
    int HandleWriteRegistersReply();
    int Decode();
};
