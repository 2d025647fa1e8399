#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxr::testkit {

/// A rectifier speaking the ASCII-hex framed power-monitoring protocol (YD/T 1363 kind), for
/// tests, demos and driver authors. Pure: command bytes go in through Feed() in any chunking,
/// answer chunks come out; no I/O, no clock, no threads. Not thread-safe.
///
/// Answers, with the simulator's VER and ADR, the command's CID1 and an RTN:
/// - CID2 0x4F (protocol version): RTN 0x00, no INFO; accepted whatever the command's VER;
/// - CID2 0x50 (device address): RTN 0x00, no INFO;
/// - CID2 0x42 (analog values): INFO = DATAFLAG 0x00, the number of values, then each value
///   as a signed 16-bit fixed-point number, most significant byte first;
/// - CID2 0x44 (alarm states): INFO = DATAFLAG 0x00, the number of states, then one byte each
///   (0x00 normal; other values as the test sets them);
/// - any other CID2: RTN 0x04 (CID2 invalid).
/// Commands to another address get no answer. A command with a wrong CHKSUM gets RTN 0x02, a
/// wrong LCHKSUM RTN 0x03, a VER other than the simulator's RTN 0x01, and text that is not
/// hexadecimal pairs or whose LENID disagrees with its INFO RTN 0x05. The INFO of a command is
/// not examined. Bytes before "~" are ignored.
class PowerRectifierSimulator {
  public:
    using Bytes = std::vector<unsigned char>;

    /// Faults applied to every answer until changed. All off by default.
    struct Faults {
        int error_rtn = -1;                ///< 0..255: answer with this RTN and no INFO
        bool wrong_checksum = false;       ///< CHKSUM one more than it should be
        bool lower_case_checksum = false;  ///< CHKSUM digits in lower case
        Bytes leading_noise;               ///< sent before the "~"
        int extra_carriage_returns = 0;    ///< sent after the frame's carriage return
        std::size_t chunk_size = 0;        ///< answer split into chunks of this size; 0: one
        bool silent = false;               ///< record the command, answer nothing
    };

    /// One complete command frame received (whatever its validity).
    struct Command {
        std::string text;          ///< from "~" to the carriage return, both included
        std::uint8_t version = 0;  ///< fields as far as they could be read
        std::uint8_t address = 0;
        std::uint8_t cid1 = 0;
        std::uint8_t cid2 = 0;
        Bytes info;
        int answered_rtn = -1;  ///< the RTN answered; -1 when not answered
    };

    explicit PowerRectifierSimulator(std::uint8_t address = 1, std::uint8_t version = 0x20);

    void SetAnalogValues(std::vector<std::int16_t> values) { analog_values_ = std::move(values); }
    void SetAlarmStates(std::vector<std::uint8_t> states) { alarm_states_ = std::move(states); }
    const std::vector<std::int16_t>& AnalogValues() const { return analog_values_; }
    const std::vector<std::uint8_t>& AlarmStates() const { return alarm_states_; }
    std::uint8_t Address() const { return address_; }
    std::uint8_t Version() const { return version_; }

    Faults faults;

    /// Takes command bytes and returns the answer chunks of every command they complete, in
    /// order (none while a command is incomplete, for another address, or when silent).
    std::vector<Bytes> Feed(const unsigned char* data, std::size_t length);
    std::vector<Bytes> Feed(const std::string& bytes);

    /// Every complete command received, oldest first.
    const std::vector<Command>& Commands() const { return commands_; }
    /// Drops a command under way (the recorded commands stay).
    void ClearInput() { pending_.clear(); }

    /// A frame with upper-case digits: "~", VER, ADR, CID1, CID2 (or RTN), LENGTH with its
    /// LCHKSUM, INFO, CHKSUM, carriage return. INFO beyond 2047 bytes is cut to 2047.
    static std::string EncodeFrame(std::uint8_t version, std::uint8_t address, std::uint8_t cid1,
                                   std::uint8_t cid2, const Bytes& info = {});

    /// Longest command text kept while waiting for its carriage return; beyond, it is dropped.
    static constexpr std::size_t kMaxCommandText = 8192;

  private:
    // The answer text to one command, or empty for none.
    std::string Answer(Command& command) const;
    std::vector<Bytes> Deliver(const std::string& answer) const;

    std::uint8_t address_;
    std::uint8_t version_;
    std::vector<std::int16_t> analog_values_;
    std::vector<std::uint8_t> alarm_states_;
    std::string pending_;
    bool in_frame_ = false;
    std::vector<Command> commands_;
};

}  // namespace qxr::testkit
