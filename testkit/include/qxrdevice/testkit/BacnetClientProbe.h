#pragma once
// A concrete BACnet/IP client with the protected state open and the receive path reachable
// from given bytes, for trying a driver's reads against BacnetDeviceSimulator or captured
// datagrams.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "qxrdevice/QXRBacNetDevice.h"

namespace qxr::testkit {

class BacnetClientProbe : public QXRBacNetDevice {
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

    /// Runs the steps after a receive on these bytes, as if they had just arrived. The length
    /// passed on is the datagram's own, also when it is longer than the buffer (as a receive
    /// that was cut would report it).
    int Deliver(const std::vector<unsigned char>& datagram) {
        CopyIn(datagram);
        return HandleReceivedDatagram(datagram.size());
    }
    /// Whether these bytes would be skipped as the answer to another request.
    bool IsStale(const std::vector<unsigned char>& datagram) {
        return IsAnswerToAnotherRequest(CopyIn(datagram));
    }

  private:
    std::size_t CopyIn(const std::vector<unsigned char>& datagram) {
        const std::size_t n = std::min(datagram.size(), sizeof rx_buffer_);
        std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n),
                  rx_buffer_);
        return n;
    }
};

}  // namespace qxr::testkit
