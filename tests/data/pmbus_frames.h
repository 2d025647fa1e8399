#pragma once
// ASCII-hex power-monitoring frames as they travel on the line, carriage return included.
namespace qxr::test::pmbus_frames {

// Commands of version 0x20 to address 1, CID1 0x40.
// Get protocol version, no INFO.
inline constexpr char kGetVersionCommand[] = "~2001404F0000FD9F\r";
// Get analog values, INFO one byte 0x01 (LENID 2, LCHKSUM 0xE).
inline constexpr char kGetAnalogCommand[] = "~20014042E00201FD3B\r";
// Get protocol version with version 0x21.
inline constexpr char kGetVersionCommandV21[] = "~2101404F0000FD9E\r";
// CID1 0x40, CID2 0x00, INFO 00 01 .. 08 (LENID 0x012, LCHKSUM 0xD).
inline constexpr char kNineInfoBytesCommand[] = "~20014000D012000102030405060708FA1E\r";

// Replies of version 0x20 from address 1.
// CID1 0x40, RTN 0x00, no INFO.
inline constexpr char kEmptyReply[] = "~200140000000FDB9\r";
// The same with the checksum digits in lower case.
inline constexpr char kEmptyReplyLowerCaseChecksum[] = "~200140000000fdb9\r";
// CID1 0x41, RTN 0x00, INFO 00 02 01 F4 00 64 (LENID 0x00C, LCHKSUM 4).
inline constexpr char kAnalogReply[] = "~20014100400C000201F40064FB3A\r";
// The same INFO in lower case: the checksum counts the characters as sent.
inline constexpr char kAnalogReplyLowerCaseFields[] = "~20014100400c000201f40064FAFA\r";
// LENGTH 000C: LCHKSUM missing, frame checksum right.
inline constexpr char kAnalogReplyBadLengthChecksum[] = "~20014100000C000201F40064FB3E\r";
// INFO pairs "  ", " 1", "23", "AB": two spaces give 0, a space and a digit is read with the
// next character (" 1" then "2" gives 0x12).
inline constexpr char kSpacedInfoReply[] = "~200141008008   123ABFC2F\r";
// INFO pairs "-1", "+F", "0x": as the C scan reads them, 0xFF, 0x0F and 0.
inline constexpr char kSignedInfoReply[] = "~20014100A006-1+F0xFC2A\r";
// RTN 0x80, 0x06, 0xE5 and 0x04 with CID1 0x40, no INFO.
inline constexpr char kReplyRtn80[] = "~200140800000FDB1\r";
inline constexpr char kReplyRtn06[] = "~200140060000FDB3\r";
inline constexpr char kReplyRtnE5[] = "~200140E50000FD9F\r";
inline constexpr char kReplyRtn04[] = "~200140040000FDB5\r";

}  // namespace qxr::test::pmbus_frames
