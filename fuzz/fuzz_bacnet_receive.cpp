// The client's receive path from raw bytes: BVLC, network layer, APDU handler, ReadProperty
// acknowledgement and value decoding, plus the check for answers to other requests. The
// first byte picks the invoke identifier of the next request; the rest is the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "qxrdevice/testkit/BacnetClientProbe.h"

namespace {

struct FuzzedDevice : qxr::testkit::BacnetClientProbe {
    void Run(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return;
        invoke_id_ = data[0] == 0 ? 1 : data[0];
        ++data;
        --size;
        // What a receive into the buffer can report: never more than the buffer holds.
        const std::size_t kept = size < sizeof rx_buffer_ ? size : sizeof rx_buffer_;
        std::fill(std::begin(rx_buffer_), std::end(rx_buffer_), 0xA5);
        const std::vector<unsigned char> datagram(data, data + kept);
        if (IsStale(datagram)) return;
        Deliver(datagram);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzedDevice device;
    device.Run(data, size);
    return 0;
}
