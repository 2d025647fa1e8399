// The client's receive path from raw bytes: BVLC, network layer, APDU handler, ReadProperty
// acknowledgement and value decoding, plus the check for answers to other requests. The
// first byte picks the invoke identifier of the next request; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qxrdevice/QXRBacNetDevice.h"

namespace {

class FuzzedDevice : public QXRBacNetDevice {
  public:
    int OnSocketData(int, unsigned char*, int) override { return 0; }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    void Run(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return;
        invoke_id_ = data[0] == 0 ? 1 : data[0];
        ++data;
        --size;
        const std::size_t kept = size < sizeof rx_buffer_ ? size : sizeof rx_buffer_;
        std::memset(rx_buffer_, 0xA5, sizeof rx_buffer_);
        std::memcpy(rx_buffer_, data, kept);
        if (IsAnswerToAnotherRequest(kept)) return;
        HandleReceivedDatagram(kept);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzedDevice device;
    device.Run(data, size);
    return 0;
}
