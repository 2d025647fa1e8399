#pragma once
// A concrete power-protocol driver that keeps each decoded reply and counts what the base
// hands it, with the protected state open. Pair it with PowerRectifierSimulator.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxrdevice/PMBusProtocol.h"

namespace qxr::testkit {

class PowerProtocolProbe : public PMBusProtocol {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    /// Keeps the decoded reply (header, LENID, INFO and the two checksum bytes) unless
    /// keep_replies is false, and answers kDataResult.
    int process_data() override {
        ++data_calls;
        if (keep_replies) {
            std::uint16_t lenid = 0;
            std::memcpy(&lenid, frame_ + 4, sizeof lenid);
            reply.assign(frame_, frame_ + 6 + lenid / 2 + 2);
        }
        return kDataResult;
    }
    /// kErrorResult, or the base's own handling when use_base_error is set.
    int process_error() override {
        ++error_calls;
        return use_base_error ? PMBusProtocol::process_error() : kErrorResult;
    }
    int Reset() override {
        ++resets;
        return PMBusProtocol::Reset();
    }

    /// LENID and INFO of the last kept reply.
    std::uint16_t Lenid() const {
        std::uint16_t lenid = 0;
        std::memcpy(&lenid, reply.data() + 4, sizeof lenid);
        return lenid;
    }
    std::vector<std::uint8_t> Info() const {
        return {reply.begin() + 6, reply.begin() + 6 + Lenid() / 2};
    }

    /// Delivers text as one chunk, the way the host passes received bytes.
    int Receive(const std::string& chunk) {
        std::vector<unsigned char> bytes(chunk.begin(), chunk.end());
        return process(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    static constexpr int kDataResult = 7;
    static constexpr int kErrorResult = 9;

    int data_calls = 0;
    int error_calls = 0;
    int resets = 0;
    bool use_base_error = false;
    bool keep_replies = true;
    std::vector<std::uint8_t> reply;

    using PMBusProtocol::address_;
    using PMBusProtocol::decoded_;
    using PMBusProtocol::frame_;
    using PMBusProtocol::frame_buffer_;
    using PMBusProtocol::processing_;
    using PMBusProtocol::rx_length_;
    using PMBusProtocol::version_;
};

}  // namespace qxr::testkit
