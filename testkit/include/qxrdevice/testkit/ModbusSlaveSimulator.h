#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qxr::testkit {

/// A Modbus RTU slave in memory, for tests, demos and driver authors: request bytes in,
/// answer chunks out, no I/O of its own. It holds 65536 coils, discrete inputs, holding and
/// input registers (all 0 at first) and answers functions 1, 2, 3, 4, 5, 6, 15 and 16 as the
/// Modbus Application Protocol says (illegal function for the others, illegal data value for
/// a count out of range, illegal data address past address 65535). Requests with a wrong CRC
/// or for another slave get no answer; broadcast writes (address 0) are applied silently.
///
/// Faults on request: an exception code per function, silence, answers split into chunks
/// with delays, a wrong CRC, another slave address in the answer.
///
/// To drive it from a byte stream (a pseudo-terminal, the recording host's on_send_data),
/// hand every received chunk to Receive() and send the returned chunks, waiting each one's
/// delay first. Not thread-safe: one owner calls it.
class ModbusSlaveSimulator {
  public:
    /// One piece of an answer: wait delay, then transmit bytes.
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::chrono::microseconds delay{0};
    };

    /// A slave answering at address slave (1 to 247).
    explicit ModbusSlaveSimulator(int slave = 1);

    void SetSlaveAddress(int slave);
    int SlaveAddress() const;

    // Data tables; addresses are the protocol's (0 to 65535).
    void SetCoil(std::uint16_t address, bool state);
    bool Coil(std::uint16_t address) const;
    void SetDiscreteInput(std::uint16_t address, bool state);
    bool DiscreteInput(std::uint16_t address) const;
    void SetHoldingRegister(std::uint16_t address, std::uint16_t value);
    std::uint16_t HoldingRegister(std::uint16_t address) const;
    void SetInputRegister(std::uint16_t address, std::uint16_t value);
    std::uint16_t InputRegister(std::uint16_t address) const;

    /// Answer every later request of this function with exception code (1 to 255); the
    /// request is not applied. ClearException(function) restores normal answers.
    void SetException(int function, std::uint8_t code);
    void ClearException(int function);
    /// While silent, requests are still applied but never answered.
    void SetSilent(bool silent);
    /// Split every answer into chunks of at most size bytes (0: one chunk).
    void SetChunkSize(std::size_t size);
    /// Delay before the first chunk and between the following ones.
    void SetDelays(std::chrono::microseconds before_answer, std::chrono::microseconds between);
    /// Answer with a CRC that is off by one in its last byte.
    void SetCorruptCrc(bool corrupt);
    /// Answer with this slave address instead of its own (-1: its own).
    void SetAnswerAddress(int address);

    /// The answer to one complete request frame (with its CRC), in chunks; empty when there
    /// is none (wrong CRC, another slave, broadcast, silence, a frame shorter than 4 bytes).
    std::vector<Chunk> Handle(const std::uint8_t* frame, std::size_t length);
    /// Stream form: gathers bytes until a request of the function's length is complete, then
    /// answers it as Handle() does; several requests in one call give their answers in order.
    /// A function it cannot size (not one of the eight) is taken as an 8-byte request.
    std::vector<Chunk> Receive(const std::uint8_t* data, std::size_t length);
    /// Drops partly received bytes (as a slave does after a silent interval).
    void ResetReception();

    /// Complete request frames seen by Handle() or Receive(), whatever the answer.
    std::size_t RequestCount() const;
    /// The last such frame.
    const std::vector<std::uint8_t>& LastRequest() const;

    /// The frame with its CRC appended (low-order byte first).
    static std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame);
    /// Bytes a request of the function needs from what has arrived so far: the full length,
    /// or 0 while its length is not known yet.
    static std::size_t RequestLength(const std::uint8_t* data, std::size_t length);

  private:
    std::vector<std::uint8_t> Execute(const std::uint8_t* frame, std::size_t length);
    std::vector<std::uint8_t> Exception(int function, std::uint8_t code) const;
    std::vector<Chunk> Split(std::vector<std::uint8_t> answer) const;

    int slave_;
    std::vector<bool> coils_;
    std::vector<bool> discrete_inputs_;
    std::vector<std::uint16_t> holding_registers_;
    std::vector<std::uint16_t> input_registers_;
    std::map<int, std::uint8_t> exceptions_;
    bool silent_ = false;
    std::size_t chunk_size_ = 0;
    std::chrono::microseconds before_answer_{0};
    std::chrono::microseconds between_chunks_{0};
    bool corrupt_crc_ = false;
    int answer_address_ = -1;
    std::vector<std::uint8_t> pending_;
    std::size_t request_count_ = 0;
    std::vector<std::uint8_t> last_request_;
};

}  // namespace qxr::testkit
