#include "reply_check.h"

#include <limits>

#include "qxrdevice/vorn_modbus.h"

namespace qxr::site {
namespace {

bool IsHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// One piece of ASCII-hex text without its CR.
void CountAsciiFrame(const std::uint8_t* begin, const std::uint8_t* end, ReplyCount* count) {
    std::size_t length = static_cast<std::size_t>(end - begin);
    // "~", VER ADR CID1 RTN LENGTH (12 digits), CHKSUM (4 digits) at the least.
    if (length < 17 || begin[0] != '~') {
        ++count->format_errors;
        return;
    }
    for (const std::uint8_t* p = begin + 1; p < end; ++p) {
        if (!IsHexDigit(*p)) {
            ++count->format_errors;
            return;
        }
    }
    std::uint16_t sum = 0;
    for (const std::uint8_t* p = begin + 1; p < end - 4; ++p)
        sum = static_cast<std::uint16_t>(sum + *p);
    auto expected = static_cast<std::uint16_t>(~sum + 1);
    std::uint16_t sent = 0;
    for (const std::uint8_t* p = end - 4; p < end; ++p)
        sent = static_cast<std::uint16_t>(sent << 4 | HexValue(*p));
    if (sent != expected)
        ++count->checksum_errors;
    else if (begin[7] != '0' || begin[8] != '0')  // RTN, after VER, ADR and CID1
        ++count->error_answers;
    else
        ++count->valid;
}

}  // namespace

ReplyCount CountReplies(FrameKind kind, const std::vector<std::uint8_t>& bytes) {
    ReplyCount count;
    if (bytes.empty()) return count;
    if (kind == FrameKind::kModbusRtu) {
        // No RTU frame is shorter than 4 bytes or longer than the CRC's length can say.
        if (bytes.size() < 4 || bytes.size() > std::numeric_limits<unsigned short>::max()) {
            ++count.format_errors;
            return count;
        }
        // The CRC over a whole frame, its own two bytes included, is zero. The library's
        // crc16 reads the buffer only; its signature is the protocol base's.
        if (crc16(const_cast<unsigned char*>(bytes.data()),
                  static_cast<unsigned short>(bytes.size())) != 0)
            ++count.checksum_errors;
        else if (bytes[1] & 0x80)  // an exception reply
            ++count.error_answers;
        else
            ++count.valid;
        return count;
    }
    if (kind == FrameKind::kAsciiHex) {
        const std::uint8_t* start = bytes.data();
        const std::uint8_t* end = bytes.data() + bytes.size();
        for (const std::uint8_t* p = start; p < end; ++p) {
            if (*p != '\r') continue;
            if (p > start) CountAsciiFrame(start, p, &count);  // a lone CR carries nothing
            start = p + 1;
        }
        if (start < end) ++count.format_errors;
    }
    return count;
}

}  // namespace qxr::site
