#pragma once
// Modbus RTU frames with their CRC, as they travel on the line.
#include <cstdint>

namespace qxr::test::modbus_frames {

// Slave 1, read holding registers, address 0, count 1.
inline constexpr std::uint8_t kReadOneRegisterRequest[] = {0x01, 0x03, 0x00, 0x00,
                                                           0x00, 0x01, 0x84, 0x0A};
// Its reply: one register holding 0x1234.
inline constexpr std::uint8_t kReadOneRegisterReply[] = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
// Exception 2 (illegal data address) to a read of holding registers.
inline constexpr std::uint8_t kReadRegistersException2[] = {0x01, 0x83, 0x02, 0xC0, 0xF1};

}  // namespace qxr::test::modbus_frames
