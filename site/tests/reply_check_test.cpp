// The host's own frame check of what a serial device received after one request.
#include "reply_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qxr::site {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ReplyCheckTest, CountsValidRepliesChecksumAndFormatErrors) {
    struct Case {
        const char* name;
        FrameKind kind;
        std::vector<std::uint8_t> bytes;
        ReplyCount expected;  // valid, checksum errors, format errors
    } cases[] = {
        {"modbus frame",
         FrameKind::kModbusRtu,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
         {1, 0, 0}},
        {"modbus wrong crc",
         FrameKind::kModbusRtu,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCE},
         {0, 1, 0}},
        {"modbus too short", FrameKind::kModbusRtu, {0x01, 0x83, 0x02}, {0, 0, 1}},
        {"nothing arrived", FrameKind::kModbusRtu, {}, {0, 0, 0}},
        {"ascii frame", FrameKind::kAsciiHex, Bytes("~2001404F0000FD9F\r"), {1, 0, 0}},
        {"ascii wrong checksum", FrameKind::kAsciiHex, Bytes("~2001404F0000FD9E\r"), {0, 1, 0}},
        {"junk frame before a reply",
         FrameKind::kAsciiHex,
         Bytes("x!\r~2001404F0000FD9F\r"),
         {1, 0, 1}},
        {"not hexadecimal", FrameKind::kAsciiHex, Bytes("~2001404G0000FD9F\r"), {0, 0, 1}},
        {"cut frame", FrameKind::kAsciiHex, Bytes("~2001404F00"), {0, 0, 1}},
        {"lone carriage returns", FrameKind::kAsciiHex, Bytes("\r\r"), {0, 0, 0}},
        {"two frames",
         FrameKind::kAsciiHex,
         Bytes("~2001404F0000FD9F\r~2001404F0000FD9F\r"),
         {2, 0, 0}},
        {"no check for unknown drivers", FrameKind::kUnknown, Bytes("anything"), {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ReplyCount got = CountReplies(c.kind, c.bytes);
        EXPECT_EQ(got.valid, c.expected.valid) << c.name;
        EXPECT_EQ(got.checksum_errors, c.expected.checksum_errors) << c.name;
        EXPECT_EQ(got.format_errors, c.expected.format_errors) << c.name;
    }
}

}  // namespace
}  // namespace qxr::site
