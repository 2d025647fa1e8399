// APDU header fields (ANSI/ASHRAE 135 clause 20.1.2) and the network priority of
// outgoing APDUs.
#include <atomic>

#include "qxrdevice/BACnetCoding.h"

namespace {
// Devices run on the host's threads; the priority is shared by all of them.
std::atomic<std::uint8_t> network_priority{MESSAGE_PRIORITY_NORMAL};
}  // namespace

int decode_max_segs(std::uint8_t octet) {
    static constexpr int kSegments[8] = {0, 2, 4, 8, 16, 32, 64, 65};
    return kSegments[(octet >> 4) & 0x07];  // bit 7 is reserved
}

int decode_max_apdu(std::uint8_t octet) {
    static constexpr int kSizes[16] = {50, 128, 206, 480, 1024, 1476};
    return kSizes[octet & 0x0F];
}

std::uint8_t apdu_network_priority(void) { return network_priority.load(); }

void apdu_network_priority_set(std::uint8_t priority) {
    if (priority <= MESSAGE_PRIORITY_LIFE_SAFETY) network_priority.store(priority);
}
