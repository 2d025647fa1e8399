// The host's own frame check of what a serial device received after one request.
#include "reply_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qxr::site {
namespace {

// Turns each character into one byte. The text arrives as a std::string, so a literal with an
// embedded null would be cut there.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Answers of address 1, CID1 0x40, no INFO: RTN 0x00 and RTN 0x04 (CID2 invalid).
const char* const kAnswer = "~200140000000FDB9\r";
// The last four digits are the two's complement of the sum of the characters between '~' and the
// checksum. Here twelve digits give 12 * 0x30 + 11 = 0x24B, and 0x10000 - 0x24B = 0xFDB5. In the
// answer above, the digits add up to 7, which gives 0xFDB9.
const char* const kErrorAnswer = "~200140040000FDB5\r";

// The checksum is judged before the meaning: an exception or error answer with a wrong checksum
// counts only as a checksum error. Empty input and lone carriage returns count as nothing, while a
// frame cut before its carriage return is a format error.
TEST(ReplyCheckTest, CountsValidRepliesErrorAnswersChecksumAndFormatErrors) {
    struct Case {
        const char* name;
        FrameKind kind;
        // All that arrived after one request, so it may hold several frames, and each adds to its
        // own counter: junk before a good answer gives one format error and one valid reply.
        std::vector<std::uint8_t> bytes;
        ReplyCount expected;  // valid, checksum errors, format errors, error answers
    } cases[] = {
        {"modbus frame",
         FrameKind::kModbusRtu,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
         {1, 0, 0, 0}},
        {"modbus wrong crc",
         FrameKind::kModbusRtu,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCE},
         {0, 1, 0, 0}},
        {"modbus exception", FrameKind::kModbusRtu, {0x01, 0x83, 0x02, 0xC0, 0xF1}, {0, 0, 0, 1}},
        {"modbus exception, wrong crc",
         FrameKind::kModbusRtu,
         {0x01, 0x83, 0x02, 0xC0, 0xF2},
         {0, 1, 0, 0}},
        {"modbus too short", FrameKind::kModbusRtu, {0x01, 0x83, 0x02}, {0, 0, 1, 0}},
        {"nothing arrived", FrameKind::kModbusRtu, {}, {0, 0, 0, 0}},
        {"ascii answer", FrameKind::kAsciiHex, Bytes(kAnswer), {1, 0, 0, 0}},
        {"ascii wrong checksum", FrameKind::kAsciiHex, Bytes("~200140000000FDB8\r"), {0, 1, 0, 0}},
        {"ascii error answer", FrameKind::kAsciiHex, Bytes(kErrorAnswer), {0, 0, 0, 1}},
        {"error answer, wrong checksum",
         FrameKind::kAsciiHex,
         Bytes("~200140040000FDB6\r"),
         {0, 1, 0, 0}},
        {"error answer beside an answer",
         FrameKind::kAsciiHex,
         Bytes(std::string(kErrorAnswer) + kAnswer),
         {1, 0, 0, 1}},
        {"junk frame before an answer",
         FrameKind::kAsciiHex,
         Bytes(std::string("x!\r") + kAnswer),
         {1, 0, 1, 0}},
        {"not hexadecimal", FrameKind::kAsciiHex, Bytes("~2001400G0000FDB9\r"), {0, 0, 1, 0}},
        {"cut frame", FrameKind::kAsciiHex, Bytes("~20014000"), {0, 0, 1, 0}},
        {"lone carriage returns", FrameKind::kAsciiHex, Bytes("\r\r"), {0, 0, 0, 0}},
        {"two answers", FrameKind::kAsciiHex, Bytes(std::string(kAnswer) + kAnswer), {2, 0, 0, 0}},
        {"no check for unknown drivers", FrameKind::kUnknown, Bytes("anything"), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ReplyCount got = CountReplies(c.kind, c.bytes);
        // Compared field by field, so that a failure shows which counter is off.
        EXPECT_EQ(got.valid, c.expected.valid) << c.name;
        EXPECT_EQ(got.checksum_errors, c.expected.checksum_errors) << c.name;
        EXPECT_EQ(got.format_errors, c.expected.format_errors) << c.name;
        EXPECT_EQ(got.error_answers, c.expected.error_answers) << c.name;
    }
}

}  // namespace
}  // namespace qxr::site
