// Conversions between Modbus register words, one-byte-per-bit tables and floats.
#include <cstdint>
#include <cstring>

#include "qxrdevice/vorn_modbus.h"

namespace {

// Copying the bytes keeps the bit pattern, NaN included, without breaking the aliasing rules as a
// pointer cast would.
std::uint32_t FloatBits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float BitsFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// 0x11223344 becomes 0x44332211; applying it twice restores the value.
std::uint32_t ReverseBytes(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

}  // namespace

extern "C" {

// Bit 0 goes to bits[idx], so 0x05 gives 1, 0, 1 and five zeros. Eight entries must exist from idx
// on.
QXR_API void vorn_modbus_set_bits_from_byte(uint8_t* bits, int idx, const uint8_t value) {
    for (int i = 0; i < 8; ++i) bits[idx + i] = static_cast<uint8_t>((value >> i) & 1);
}

QXR_API void vorn_modbus_set_bits_from_bytes(uint8_t* bits, int idx, unsigned int nb_bits,
                                             const uint8_t* bytes) {
    // Bit k comes from bytes[k / 8], lowest bit first, so nb_bits = 10 reads two bytes and writes
    // ten entries.
    for (unsigned int k = 0; k < nb_bits; ++k)
        bits[idx + k] = static_cast<uint8_t>((bytes[k / 8] >> (k % 8)) & 1);
}

QXR_API uint8_t vorn_modbus_get_byte_from_bits(const uint8_t* bits, int idx, unsigned int nb_bits) {
    // The result is one byte, so further entries are ignored. Entries must be 0 or 1, as a larger
    // value would spill into higher bits; 1, 0, 1 gives 5.
    if (nb_bits > 8) nb_bits = 8;
    unsigned int value = 0;
    for (unsigned int i = 0; i < nb_bits; ++i)
        value |= static_cast<unsigned int>(bits[idx + i]) << i;
    return static_cast<uint8_t>(value);
}

// The second register is the high word: 1.0f (0x3F800000) is read from src[0] = 0x0000 and src[1]
// = 0x3F80.
QXR_API float vorn_modbus_get_float(const uint16_t* src) {
    return BitsFloat((static_cast<std::uint32_t>(src[1]) << 16) | src[0]);
}

// The words are joined as above and the four bytes then reversed, so 1.0f is read from src[0] =
// 0x803F and src[1] = 0x0000.
QXR_API float vorn_modbus_get_float_dcba(const uint16_t* src) {
    return BitsFloat(ReverseBytes((static_cast<std::uint32_t>(src[1]) << 16) | src[0]));
}

QXR_API void vorn_modbus_set_float(float f, uint16_t* dest) {
    const std::uint32_t bits = FloatBits(f);
    dest[0] = static_cast<uint16_t>(bits);
    dest[1] = static_cast<uint16_t>(bits >> 16);
}

// The reversal comes before the split into words, which makes this the inverse of
// vorn_modbus_get_float_dcba.
QXR_API void vorn_modbus_set_float_dcba(float f, uint16_t* dest) {
    const std::uint32_t bits = ReverseBytes(FloatBits(f));
    dest[0] = static_cast<uint16_t>(bits);
    dest[1] = static_cast<uint16_t>(bits >> 16);
}

}  // extern "C"
