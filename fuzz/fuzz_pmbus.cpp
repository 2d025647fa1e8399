// Replies of the power-monitoring protocol as a line delivers them: any bytes, cut into any
// chunks. Input format: repeated [length low][length high][length bytes], the length taken
// modulo 16384 so that single chunks can exceed the reply buffer; a short tail is the last
// chunk. Every outcome must be one of the documented results with the count in its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qxrdevice/testkit/PowerProtocolProbe.h"

namespace {

using qxr::testkit::PowerProtocolProbe;
constexpr int kDataResult = PowerProtocolProbe::kDataResult;
constexpr int kErrorResult = PowerProtocolProbe::kErrorResult;

// The probe copies the whole decoded reply, INFO and checksum bytes included, as a driver
// would read it: a reply reaching past the frame is caught there.
struct FuzzPowerDriver : PowerProtocolProbe {
    int process_data() override {
        std::uint16_t lenid = 0;
        std::memcpy(&lenid, frame_ + 4, sizeof lenid);
        if (lenid > 0x0FFF) __builtin_trap();
        return PowerProtocolProbe::process_data();
    }
    int RxLength() const { return rx_length_; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The protocol's console lines would dominate the run time.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto driver = std::make_unique<FuzzPowerDriver>();
    driver->RefreshStatus();
    std::vector<unsigned char> chunk;
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = size - at;
        if (length >= 2) {
            length = (data[at] | (std::size_t{data[at + 1]} << 8)) % 16384;
            at += 2;
            length = std::min(length, size - at);
        } else {
            at = size - length;
        }
        // A copy of its own, so that any read past the chunk is caught.
        chunk.assign(data + at, data + at + length);
        at += length;
        const int result = driver->process(chunk.data(), static_cast<unsigned int>(chunk.size()));
        if (result != 0 && result != 1 && result != kDataResult && result != kErrorResult)
            __builtin_trap();
        if (driver->RxLength() < 0 || driver->RxLength() > 8192) __builtin_trap();
        if (result != 1 && driver->RxLength() != 0) __builtin_trap();
    }
    return 0;
}
