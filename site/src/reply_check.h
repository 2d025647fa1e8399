#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxr::site {

/// How the host tells a valid reply on a serial line from noise, apart from the driver: the
/// frame check of the line's protocol over the bytes of one exchange.
enum class FrameKind {
    kUnknown,    ///< no check: nothing is counted
    kModbusRtu,  ///< address, function, data, CRC-16 (low byte first)
    kAsciiHex,   ///< "~" ... CHKSUM (4 hex digits) CR
};

/// What one exchange's bytes held.
struct ReplyCount {
    std::uint32_t valid = 0;            ///< frames whose check holds and that carry data
    std::uint32_t checksum_errors = 0;  ///< framed, but the CRC or CHKSUM is wrong
    std::uint32_t format_errors = 0;    ///< bytes that are no frame at all (junk, cut frames)
    /// Frames whose check holds but that refuse the request: a Modbus exception (function
    /// code with 0x80 set), an ASCII-hex answer with an RTN other than 0x00. The slave is
    /// there, but gave no reading.
    std::uint32_t error_answers = 0;
};

/// Counts the frames in the bytes received after one request. Modbus RTU: the bytes are one
/// reply (at least 4 bytes and the CRC holds: an error answer when the function code has 0x80
/// set, else valid; otherwise a CRC error when 4 bytes or more arrived, a format error below).
/// ASCII-hex: every piece up to a CR is a frame (it starts with "~", holds only hexadecimal
/// digits and its CHKSUM holds: an error answer when its RTN is not 00, else valid; a
/// checksum error when only the CHKSUM is wrong; a format error otherwise); bytes after the
/// last CR are a cut frame (a format error). Empty input counts nothing.
ReplyCount CountReplies(FrameKind kind, const std::vector<std::uint8_t>& bytes);

}  // namespace qxr::site
