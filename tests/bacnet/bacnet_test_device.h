#pragma once
// A concrete BACnet client for the tests: the members they inspect, and the console captured.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qxrdevice/QXRBacNetDevice.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"

namespace qxr::test {

class TestBacnetDevice : public QXRBacNetDevice {
  public:
    int OnSocketData(int, unsigned char*, int) override { return 0; }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    using QXRBacNetDevice::device_id_;
    using QXRBacNetDevice::invoke_id_;
    using QXRBacNetDevice::port_;
    using QXRBacNetDevice::property_value_;
    using QXRBacNetDevice::remote_endpoint_;
    using QXRBacNetDevice::rx_buffer_;
    using QXRBacNetDevice::timed_out_;
    boost::posix_time::ptime LastTraffic() const { return last_send_time_; }

    /// Runs the steps after a receive on these bytes, as if they had just arrived.
    int Deliver(const std::vector<unsigned char>& datagram) {
        const std::size_t n = std::min(datagram.size(), sizeof rx_buffer_);
        std::copy(datagram.begin(), datagram.begin() + n, rx_buffer_);
        return HandleReceivedDatagram(datagram.size());
    }
    bool IsStale(const std::vector<unsigned char>& datagram) {
        const std::size_t n = std::min(datagram.size(), sizeof rx_buffer_);
        std::copy(datagram.begin(), datagram.begin() + n, rx_buffer_);
        return IsAnswerToAnotherRequest(n);
    }
};

/// Captures standard output (the file descriptor, where the library's console lines go)
/// from construction until the first Text() or Lines(), or the end of its lifetime.
class CoutCapture {
  public:
    CoutCapture() { ::testing::internal::CaptureStdout(); }
    ~CoutCapture() { Text(); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    const std::string& Text() {
        if (capturing_) {
            capturing_ = false;
            text_ = ::testing::internal::GetCapturedStdout();
        }
        return text_;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    bool capturing_ = true;
    std::string text_;
};

/// Whether a decoded value record holds the element the simulator (or a peer) was given.
inline ::testing::AssertionResult SameValue(const BACNET_APPLICATION_DATA_VALUE& got,
                                            const qxr::testkit::BacnetValue& want) {
    if (got.tag != want.tag)
        return ::testing::AssertionFailure()
               << "tag " << int(got.tag) << ", want " << int(want.tag);
    const auto& v = got.type;
    bool same = true;
    switch (want.tag) {
        case BACNET_APPLICATION_TAG_NULL:
            break;
        case BACNET_APPLICATION_TAG_BOOLEAN:
            same = v.Boolean == want.boolean;
            break;
        case BACNET_APPLICATION_TAG_UNSIGNED_INT:
            same = v.Unsigned_Int == want.unsigned_value;
            break;
        case BACNET_APPLICATION_TAG_SIGNED_INT:
            same = v.Signed_Int == want.signed_value;
            break;
        case BACNET_APPLICATION_TAG_REAL:
            same = v.Real == want.real;
            break;
        case BACNET_APPLICATION_TAG_DOUBLE:
            same = v.Double == want.double_value;
            break;
        case BACNET_APPLICATION_TAG_ENUMERATED:
            same = v.Enumerated == want.unsigned_value;
            break;
        case BACNET_APPLICATION_TAG_CHARACTER_STRING:
            same = std::string(v.Character_String.value, v.Character_String.length) == want.text;
            break;
        default:
            return ::testing::AssertionFailure() << "kind not compared here";
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "same tag " << int(want.tag) << ", other value";
}

}  // namespace qxr::test
