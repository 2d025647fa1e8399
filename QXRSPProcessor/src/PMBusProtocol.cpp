// ASCII-hex power-monitoring protocol: command frames out, replies assembled from chunks,
// checked and decoded for the driver.
#include "qxrdevice/PMBusProtocol.h"

#include <cstdio>
#include <cstring>

#include "log_internal.h"
#include "pmbus_codec_internal.h"
#include "setting_text_internal.h"

namespace {

// A frame runs from this character to kEoi. process() searches for the pair to cut a frame out of
// the received bytes.
constexpr unsigned char kSoi = '~';
constexpr unsigned char kEoi = '\r';

// Shortest frame whose four checksum characters lie inside it: they may include the "~"
// (which then fails the comparison like any other wrong digit); anything shorter would read
// before the frame.
constexpr int kShortestFrame = 5;

// Writes the high digit first, so 0x4F becomes "4" then "F", and returns the position after them
// so that calls can be chained. The caller must have two bytes of room at out.
unsigned char* PutHexByte(unsigned char* out, std::uint8_t byte) {
    *out++ = static_cast<unsigned char>(qxr::detail::kUpperHexDigits[byte >> 4]);
    *out++ = static_cast<unsigned char>(qxr::detail::kUpperHexDigits[byte & 0xF]);
    return out;
}

// Return codes that the driver's error hook gets: the standard's error codes and the
// range devices use for their own errors.
bool IsErrorReturnCode(std::uint8_t rtn) {
    // A code outside both ranges, 0x00 for instance, counts as a normal reply and goes on to
    // process_data().
    return (rtn >= 0x01 && rtn <= 0x06) || (rtn >= 0xE0 && rtn <= 0xEF);
}

}  // namespace

// Address 1 holds until Init() finds an address in the settings.
PMBusProtocol::PMBusProtocol() : frame_(decoded_) { address_ = 1; }

PMBusProtocol::~PMBusProtocol() = default;

int PMBusProtocol::InitSetting(const Json::Value& config) {
    const Json::Value& app = qxr::detail::Member(config, "appSetting");
    // appSetting may also be a plain string or number, which QXRSPDevice::Init takes as the
    // address; version_ then keeps its value.
    if (app.isObject()) {
        const Json::Value& version = app["version"];
        if (!version.isNull()) {
            const int value = qxr::detail::LeadingInt(qxr::detail::SettingText(version));
            // The version travels as one byte, so higher bits are dropped: 288 (0x120) becomes
            // 0x20.
            version_ = static_cast<std::uint8_t>(static_cast<unsigned int>(value) & 0xFFu);
        }
    }
    return QXRVDevice::InitSetting(config);
}

// Default hook for replies with an error return code; process() hands its result straight to the
// caller.
int PMBusProtocol::process_error() { return 1; }

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* info, int length) {
    // A null info or a length of zero or less gives a frame without INFO, whose length field
    // counts 0 characters.
    const int info_bytes = (info != nullptr && length > 0) ? length : 0;
    if (info_bytes > kMaxInfoBytes) {
        qxr::detail::ConsoleLineF("PMBusProtocol command not sent: INFO of %d bytes exceeds %d\n",
                                  info_bytes, kMaxInfoBytes);
        return 0;
    }
    // Exact size of the longest frame: "~", 8 digits for four header bytes, 4 for the length, 2
    // per INFO byte, 4 for the checksum and the carriage return, which is 2 * kMaxInfoBytes + 18.
    unsigned char text[2 * (kMaxInfoBytes + 9)];
    // The field counts characters, not bytes: two INFO bytes give a length of 4, whose check digit
    // is (0 - 4) mod 16 = 12, so the field is 0xC004.
    const std::uint16_t length_field =
        qxr::detail::LengthField(static_cast<std::uint16_t>(2 * info_bytes));
    unsigned char* out = text;
    *out++ = kSoi;
    out = PutHexByte(out, version_);
    out = PutHexByte(out, address_);
    out = PutHexByte(out, cid1);
    out = PutHexByte(out, cid2);
    out = PutHexByte(out, static_cast<std::uint8_t>(length_field >> 8));
    out = PutHexByte(out, static_cast<std::uint8_t>(length_field & 0xFF));
    for (int i = 0; i < info_bytes; ++i) out = PutHexByte(out, info[i]);
    // The sum starts after "~" and must be taken before the checksum's own digits are written,
    // because out marks its end.
    const std::uint16_t checksum = qxr::detail::FrameChecksum(text + 1, out);
    out = PutHexByte(out, static_cast<std::uint8_t>(checksum >> 8));
    out = PutHexByte(out, static_cast<std::uint8_t>(checksum & 0xFF));
    *out++ = kEoi;
    return SendData(text, static_cast<unsigned int>(out - text));
}

int PMBusProtocol::process(unsigned char* data, unsigned int length) {
    // The base call records the time that IsStalled() measures from, so it comes before any early
    // return.
    QXRSPDevice::process(data, length);
    // From here on a null pointer is the same as an empty chunk, which keeps it away from memchr
    // and memcpy.
    if (data == nullptr) length = 0;

    // With no frame open, bytes ahead of the first "~" are dropped, and a chunk without one leaves
    // the buffer empty.
    if (rx_length_ == 0) {
        const auto* soi = length == 0
                              ? nullptr
                              : static_cast<const unsigned char*>(std::memchr(data, kSoi, length));
        if (soi != nullptr) {
            const std::size_t rest = length - static_cast<std::size_t>(soi - data);
            const auto* eoi = static_cast<const unsigned char*>(std::memchr(soi, kEoi, rest));
            // The span includes the carriage return. Without one the rest of the chunk is kept and
            // the next call continues it; bytes after a carriage return are not kept.
            const std::size_t span = eoi ? static_cast<std::size_t>(eoi - soi) + 1 : rest;
            if (span > sizeof frame_buffer_) {
                qxr::detail::ConsoleLine() << "PMBusProtocol buffer overflow";
                Reset();
                return 0;
            }
            std::memcpy(frame_buffer_, soi, span);
            rx_length_ = static_cast<int>(span);
        }
    } else if (length > 0) {
        if (static_cast<std::size_t>(rx_length_) + length > sizeof frame_buffer_) {
            qxr::detail::ConsoleLine() << "PMBusProtocol buffer overflow";
            Reset();
            return 1;
        }
        // A frame is open, so this chunk is appended from its first byte up to and including the
        // carriage return.
        const auto* eoi = static_cast<const unsigned char*>(std::memchr(data, kEoi, length));
        const std::size_t take = eoi ? static_cast<std::size_t>(eoi - data) + 1 : length;
        std::memcpy(frame_buffer_ + rx_length_, data, take);
        rx_length_ += static_cast<int>(take);
    }

    // Returning here keeps rx_length_, so the next chunk is added to what is already stored.
    if (rx_length_ <= 5 || frame_buffer_[rx_length_ - 1] != kEoi) return 1;
    // Exactly one carriage return ends the frame.
    int n = rx_length_;
    while (n > 1 && frame_buffer_[n - 2] == kEoi) --n;

    // Extra carriage returns can lift a short text over the length test above: "~12" with three of
    // them is 6 bytes long, but n is 4.
    if (n < kShortestFrame) {
        qxr::detail::ConsoleLineF("PMBusProtocol frame too short total:%d\n", n);
        processing_ = 0;
        rx_length_ = 0;
        return 1;
    }

    const unsigned char* const end = frame_buffer_ + n;
    // The range leaves out the "~", the four checksum characters and the carriage return. For n =
    // 5 it is empty and the sum is 0.
    const std::uint16_t checksum = qxr::detail::FrameChecksum(frame_buffer_ + 1, end - 5);
    unsigned char expected[4];
    PutHexByte(PutHexByte(expected, static_cast<std::uint8_t>(checksum >> 8)),
               static_cast<std::uint8_t>(checksum & 0xFF));
    const unsigned char* received = end - 5;
    // The comparison is made on characters, and expected holds upper-case digits, so a checksum
    // sent in lower case does not match.
    if (std::memcmp(received, expected, sizeof expected) != 0) {
        qxr::detail::ConsoleLineF(
            "PMBusProtocol checksum mismatch total:%d, first:%x last:%x %x:%x %x:%x %x:%x "
            "%x:%x\n",
            n, unsigned{frame_buffer_[0]}, unsigned{frame_buffer_[n - 1]}, unsigned{received[0]},
            unsigned{expected[0]}, unsigned{received[1]}, unsigned{expected[1]},
            unsigned{received[2]}, unsigned{expected[2]}, unsigned{received[3]},
            unsigned{expected[3]});
        // Ends the exchange for IsProcessing() and empties the buffer, so that the next "~" starts
        // a new frame.
        processing_ = 0;
        rx_length_ = 0;
        return 1;
    }

    // Byte i / 2 comes from the characters at i + 1 and i + 2; a pair that is not two digits
    // is read as "%2x" reads it, which may look past the pair but never past the frame.
    for (int i = 0; i < n - 2; i += 2)
        decoded_[i / 2] = qxr::detail::DecodeHexPair(frame_buffer_ + i + 1, end);

    // The reply has the command's field order: version and address in bytes 0 and 1, CID1 next,
    // and the return code where the command carries CID2.
    const unsigned cid1 = decoded_[2];
    const unsigned rtn = decoded_[3];
    // The characters "C004" decode to 0xC0 and 0x04, which gives a check digit of 12 and a LENID
    // of 4.
    const unsigned lchecksum = decoded_[4] >> 4;
    const std::uint16_t lenid =
        static_cast<std::uint16_t>(((decoded_[4] & 0x0Fu) << 8) | decoded_[5]);
    if (lchecksum != qxr::detail::LengthChecksum(lenid)) {
        InfoLog("ProtocolDebug:PMBusProtocol data_id:{} cid1:{} cid2:{} lchecksum mismatch",
                data_id_, cid1, rtn);
        qxr::detail::ConsoleLine() << "PMBusProtocol checksum mismatch2";
        processing_ = 0;
        rx_length_ = 0;
        return 1;
    }

    if (IsErrorReturnCode(static_cast<std::uint8_t>(rtn))) {
        InfoLog("ProtocolDebug:PMBusProtocol process error data_id:{} cid1:{} cid2:{}", data_id_,
                cid1, rtn);
        // Left open on standard output, where the driver's process_error may finish it.
        qxr::detail::WriteLogLine(QXR_LOG_CONSOLE, qxr::detail::LogStream::kStdout,
                                  "ProtocolDebug:PMBusProtocol process error ", false);
        // The exchange is closed before the hook runs, so a request started inside process_error()
        // does not have its state cleared afterwards.
        processing_ = 0;
        rx_length_ = 0;
        return process_error();
    }

    // The driver reads LENID as a native integer, without the length checksum.
    std::memcpy(decoded_ + 4, &lenid, sizeof lenid);
    // The buffer is released before the driver's hook runs. Unlike on the error paths, processing_
    // is left as it is here.
    rx_length_ = 0;
    return process_data();
}
