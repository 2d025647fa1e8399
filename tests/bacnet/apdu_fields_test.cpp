// Maximum-segments and maximum-APDU fields, and the network priority setting.
#include <gtest/gtest.h>

#include "qxrdevice/BACnetCoding.h"

namespace {

TEST(BacnetApduFields, MaxSegmentsFromHighNibble) {
    // Indexed by the three-bit code. Code 0 is unspecified in BACnet, and code 7, more than 64, is
    // reported as 65.
    const int expected[8] = {0, 2, 4, 8, 16, 32, 64, 65};
    for (int code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        // The low nibble and the reserved top bit do not change the segments.
        EXPECT_EQ(decode_max_segs(static_cast<std::uint8_t>(code << 4)), expected[code]);
        // 0x85 sets the top bit and a low nibble of 5: code 2 becomes 0xA5 and must still give 4.
        EXPECT_EQ(decode_max_segs(static_cast<std::uint8_t>((code << 4) | 0x85)), expected[code]);
    }
}

TEST(BacnetApduFields, MaxApduFromLowNibbleReservedCodesGiveZero) {
    const int expected[16] = {50, 128, 206, 480, 1024, 1476, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int code = 0; code < 16; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(decode_max_apdu(static_cast<std::uint8_t>(code)), expected[code]);
        // 0x70 fills the segment bits: code 5 becomes 0x75 and must still give 1476.
        EXPECT_EQ(decode_max_apdu(static_cast<std::uint8_t>(0x70 | code)), expected[code]);
    }
}

TEST(BacnetApduFields, NetworkPriorityKeepsOnlyDefinedValues) {
    EXPECT_EQ(apdu_network_priority(), MESSAGE_PRIORITY_NORMAL);
    apdu_network_priority_set(MESSAGE_PRIORITY_LIFE_SAFETY);
    EXPECT_EQ(apdu_network_priority(), MESSAGE_PRIORITY_LIFE_SAFETY);
    // One past the highest defined priority, 3, so the earlier setting must stay.
    apdu_network_priority_set(4);
    EXPECT_EQ(apdu_network_priority(), MESSAGE_PRIORITY_LIFE_SAFETY);
    // Also restores the value the first check expects, should the test be repeated in the same
    // process.
    apdu_network_priority_set(MESSAGE_PRIORITY_NORMAL);
    EXPECT_EQ(apdu_network_priority(), MESSAGE_PRIORITY_NORMAL);
}

}  // namespace
