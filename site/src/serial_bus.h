#pragma once
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_config.h"
#include "device_runner.h"
#include "reply_check.h"
#include "serial_port.h"

namespace qxr::site {

/// 3.5 character times (start bit, data bits, parity bit, stop bits) at the baud rate, in
/// milliseconds; 0 for a baud rate <= 0.
double InterFrameGapMs(int baud_rate, int char_size, int stop_bits, int parity);

/// One serial line shared by the devices that name its path. Its port, its timer and the
/// devices on it all run through one DeviceRunner, so their exchanges are one at a time:
///  - a device asks for its turn (RequestTurn); turns are given in the order asked, each
///    after the line was silent for the inter-frame gap since the previous turn ended;
///  - bytes reach only the device holding the turn, and only those that arrive after its
///    last request was written; the rest (a late answer of a slave whose exchange is over)
///    is dropped and counted. A device that writes while no one holds the turn (outside
///    the site's rounds) gets what arrives after its request, until another device writes
///    or a turn is given;
///  - the bytes after each request are counted as valid replies or errors by the frame check
///    of the device's protocol.
/// Not thread-safe: call it inside its runner.
class SerialBus {
  public:
    using Sink = std::function<void(const unsigned char* data, std::size_t length)>;

    SerialBus(DeviceRunner& runner, std::string path, BusSettings settings);
    ~SerialBus();
    SerialBus(const SerialBus&) = delete;
    SerialBus& operator=(const SerialBus&) = delete;

    const std::string& path() const { return port_.path(); }
    DeviceRunner& runner() const { return runner_; }
    SerialPort& port() { return port_; }
    const BusSettings& settings() const { return settings_; }

    /// A device on the line, with what its bytes go to and how its replies are checked.
    void AddMember(unsigned int id, Sink sink, FrameKind kind);
    /// Forgets a device (its turn, if it holds it, ends; a queued turn is dropped).
    void RemoveMember(unsigned int id);
    std::size_t members() const { return members_.size(); }

    /// Opens the line with the bus's settings where the site file gives them, else with
    /// asked. As SerialPort::Open.
    bool Open(const LineSettings& asked, std::string* error);
    /// A device is done with the line: it is closed only when no other device shares it.
    void Close(unsigned int id);
    /// Writes a request of device id: -1 with *error while another device holds the turn;
    /// else as SerialPort::Write (what arrived before it is dropped first).
    int Write(unsigned int id, const unsigned char* data, std::size_t length, int parity,
              std::string* error);

    /// Queues device id for the line; granted runs inside the runner when its turn comes.
    void RequestTurn(unsigned int id, std::function<void()> granted);
    /// Ends device id's turn (or drops its queued request); the next turn follows the gap.
    void EndTurn(unsigned int id);
    bool Holds(unsigned int id) const { return holder_ && *holder_ == id; }
    /// When device id last wrote a request (the epoch before its first).
    std::chrono::steady_clock::time_point last_request(unsigned int id) const;
    /// Whether bytes for device id arrived since its last request.
    bool heard_since_request(unsigned int id) const;
    /// How device id's replies are checked.
    FrameKind frame_kind(unsigned int id) const;
    /// Reply counts of device id so far.
    ReplyCount replies(unsigned int id) const;
    /// Bytes that arrived for no exchange (between turns, before a request, or a frame of
    /// a slave other than the one asked).
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    /// The gap in use (from the site file, or from the line's current baud rate).
    double gap_ms() const;

  private:
    struct Member {
        Sink sink;
        FrameKind kind = FrameKind::kUnknown;
        std::vector<std::uint8_t> reply;  // bytes since the last request
        ReplyCount counts;
        std::chrono::steady_clock::time_point last_request{};
        // Whose answer the last request asks for: the Modbus slave address byte, or the two
        // ADR characters of an ASCII-hex command; empty when unknown.
        std::string addressed;
        // Modbus: a frame of another slave is being dropped. ASCII-hex: where the frame
        // under way stands (0 between frames, 1 its head being read, 2 passed, 3 dropped).
        bool dropping = false;
        int ascii_state = 0;
        std::string ascii_head;
    };
    // What of a chunk is the holder's answer; frames of other slaves go.
    void Filter(Member& member, const unsigned char* data, std::size_t length,
                std::chrono::steady_clock::time_point previous_byte,
                std::vector<std::uint8_t>* out);
    void OnChunk(const unsigned char* data, std::size_t length);
    void CountReply(Member& member);
    void AfterGap(std::chrono::steady_clock::time_point limit);
    double char_ms() const;  // one character on the line at its baud rate
    void GrantNext();

    DeviceRunner& runner_;
    BusSettings settings_;
    SerialPort port_;
    boost::asio::steady_timer gap_timer_;
    std::map<unsigned int, Member> members_;
    std::deque<std::pair<unsigned int, std::function<void()>>> waiting_;
    std::optional<unsigned int> holder_;
    std::optional<unsigned int> writer_;  // who wrote last while no one held the turn
    bool in_gap_ = false;
    bool accepting_ = false;  // the holder wrote a request: its answer may come
    std::chrono::steady_clock::time_point last_byte_{};
    std::uint64_t dropped_bytes_ = 0;
    std::vector<std::uint8_t> scratch_;  // the passed part of the chunk being handled
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qxr::site
