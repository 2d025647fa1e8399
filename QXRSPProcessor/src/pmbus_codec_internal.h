#pragma once
// Pure pieces of the ASCII-hex power-monitoring frame: the two checksums and the reading of
// one field pair exactly as the C library's sscanf("%2x") reads it, bounded by the text end.
#include <cstddef>
#include <cstdint>

namespace qxr::detail {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

/// LCHKSUM: the three 4-bit groups of a 12-bit LENID summed, negated modulo 16.
constexpr std::uint8_t LengthChecksum(std::uint16_t lenid) {
    const unsigned sum = (lenid & 0xFu) + ((lenid >> 4) & 0xFu) + ((lenid >> 8) & 0xFu);
    return static_cast<std::uint8_t>((0u - sum) & 0xFu);
}

/// LENGTH field: LCHKSUM in bits 15 to 12 over the low 12 bits of lenid.
constexpr std::uint16_t LengthField(std::uint16_t lenid) {
    return static_cast<std::uint16_t>((LengthChecksum(lenid & 0x0FFFu) << 12) | (lenid & 0x0FFFu));
}

/// CHKSUM: the two's complement of the 16-bit sum of the character codes in [begin, end).
inline std::uint16_t FrameChecksum(const unsigned char* begin, const unsigned char* end) {
    unsigned sum = 0;
    for (const unsigned char* p = begin; p < end; ++p) sum += *p;
    return static_cast<std::uint16_t>(0u - sum);
}

namespace pmbus_tables {

struct HexTable {
    signed char value[256];
};

constexpr HexTable MakeHexTable() {
    HexTable t{};
    for (int c = 0; c < 256; ++c) t.value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) t.value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t.value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t.value[c] = static_cast<signed char>(c - 'A' + 10);
    return t;
}

inline constexpr HexTable kHex = MakeHexTable();

}  // namespace pmbus_tables

/// Value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(unsigned char c) { return pmbus_tables::kHex.value[c]; }

/// White space as the C locale's isspace sees it, whatever locale the host has set.
constexpr bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// The low 8 bits of what sscanf(text, "%2x", &unsigned_value) stores, reading no byte at or
/// after end (the text ends there as a C string would); 0 when the scan finds no number.
/// White space is skipped first, then at most two characters form the field: an optional
/// sign, hexadecimal digits of either case.
inline std::uint8_t ScanHexField(const unsigned char* p, const unsigned char* end) {
    while (p < end && IsCSpace(*p)) ++p;
    int width = 2;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
        --width;
    }
    // A "0x" prefix would leave no room for a digit within the width of two: "0x" reads as
    // 0, which is what the digit loop gives by stopping at the x.
    unsigned value = 0;
    bool any_digit = false;
    for (; width > 0 && p < end; ++p, --width) {
        const int digit = HexDigitValue(*p);
        if (digit < 0) break;
        value = value * 16u + static_cast<unsigned>(digit);
        any_digit = true;
    }
    if (!any_digit) return 0;
    if (negative) value = 0u - value;
    return static_cast<std::uint8_t>(value & 0xFFu);
}

/// One decoded byte from the pair at p (p + 1 < end): two digits directly, two spaces 0,
/// anything else through ScanHexField, which may read on past the pair up to end.
inline std::uint8_t DecodeHexPair(const unsigned char* p, const unsigned char* end) {
    const int high = HexDigitValue(p[0]);
    const int low = HexDigitValue(p[1]);
    if ((high | low) >= 0) return static_cast<std::uint8_t>((high << 4) | low);
    if (p[0] == ' ' && p[1] == ' ') return 0;
    return ScanHexField(p, end);
}

}  // namespace qxr::detail
