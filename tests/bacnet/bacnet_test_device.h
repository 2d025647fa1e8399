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

/// Captures standard output for its lifetime.
class CoutCapture {
  public:
    CoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string Text() const { return out_.str(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    std::ostringstream out_;
    std::streambuf* old_;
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
