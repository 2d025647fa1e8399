/*
 * Plays the slave end of a Modbus RTU line in memory. Bytes go into Receive, which gathers them
 * until a whole request is there and gives back answer chunks, each with the delay to apply before
 * it. Handle checks the CRC and the address, then takes either a preset exception or the result of
 * Execute, which reads and writes the four data tables. The answer then gets its CRC and is cut up
 * by Split. Tables and fault settings may be changed between requests and act on the requests
 * handled afterwards.
 */
#include "qxrdevice/testkit/ModbusSlaveSimulator.h"

#include <algorithm>

namespace qxr::testkit {

namespace {

// One entry for each 16-bit address, so the accessors can index without a bounds check. Only a
// start plus a count, as in Execute, can run past the end.
constexpr std::size_t kTableSize = 65536;
constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataAddress = 2;
constexpr std::uint8_t kIllegalDataValue = 3;

// Bit by bit on purpose: the simulator must not share the library's CRC code.
std::uint16_t Crc(const std::uint8_t* p, std::size_t n) {
    // CRC-16 as Modbus RTU uses it: start from all ones, shift right, polynomial 0xA001.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// High byte first: 0x01 0x2C gives 300. The int result lies in 0 to 65535, so a start and a count
// can be added without wrapping.
int Word(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

void PutWord(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

ModbusSlaveSimulator::ModbusSlaveSimulator(int slave)
    : slave_(slave),
      coils_(kTableSize),
      discrete_inputs_(kTableSize),
      holding_registers_(kTableSize),
      input_registers_(kTableSize) {}

void ModbusSlaveSimulator::SetSlaveAddress(int slave) { slave_ = slave; }
int ModbusSlaveSimulator::SlaveAddress() const { return slave_; }

void ModbusSlaveSimulator::SetCoil(std::uint16_t address, bool state) { coils_[address] = state; }
bool ModbusSlaveSimulator::Coil(std::uint16_t address) const { return coils_[address]; }
void ModbusSlaveSimulator::SetDiscreteInput(std::uint16_t address, bool state) {
    discrete_inputs_[address] = state;
}
bool ModbusSlaveSimulator::DiscreteInput(std::uint16_t address) const {
    return discrete_inputs_[address];
}
void ModbusSlaveSimulator::SetHoldingRegister(std::uint16_t address, std::uint16_t value) {
    holding_registers_[address] = value;
}
std::uint16_t ModbusSlaveSimulator::HoldingRegister(std::uint16_t address) const {
    return holding_registers_[address];
}
void ModbusSlaveSimulator::SetInputRegister(std::uint16_t address, std::uint16_t value) {
    input_registers_[address] = value;
}
std::uint16_t ModbusSlaveSimulator::InputRegister(std::uint16_t address) const {
    return input_registers_[address];
}

// Keyed by the function code as requested, without the 0x80 bit, which Exception adds. While an
// entry is present Handle skips Execute for that function, so a refused write leaves the tables as
// they were.
void ModbusSlaveSimulator::SetException(int function, std::uint8_t code) {
    exceptions_[function] = code;
}
void ModbusSlaveSimulator::ClearException(int function) { exceptions_.erase(function); }
void ModbusSlaveSimulator::SetSilent(bool silent) { silent_ = silent; }
void ModbusSlaveSimulator::SetChunkSize(std::size_t size) { chunk_size_ = size; }
// Nothing here waits: the first time is put into the first chunk of an answer, the second into
// each later one, and the caller has to apply them.
void ModbusSlaveSimulator::SetDelays(std::chrono::microseconds before_answer,
                                     std::chrono::microseconds between) {
    before_answer_ = before_answer;
    between_chunks_ = between;
}
void ModbusSlaveSimulator::SetCorruptCrc(bool corrupt) { corrupt_crc_ = corrupt; }
// A negative address turns the override off; only its low 8 bits go into the answer.
void ModbusSlaveSimulator::SetAnswerAddress(int address) { answer_address_ = address; }

std::size_t ModbusSlaveSimulator::RequestCount() const { return request_count_; }
// Refers to the member itself, which the next handled request overwrites; copy it to compare two
// requests.
const std::vector<std::uint8_t>& ModbusSlaveSimulator::LastRequest() const { return last_request_; }

// The CRC goes out low byte first, the reverse of the register words: 0x1234 is sent as 34 12.
std::vector<std::uint8_t> ModbusSlaveSimulator::WithCrc(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = Crc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Gives 0 while the length cannot be told yet. Functions 15 and 16 hold their byte count at offset
// 6, so writing two registers takes 7 + 4 + 2 = 13 bytes. Other codes, unknown ones included,
// count as 8 bytes, which lets Execute answer them with an exception.
std::size_t ModbusSlaveSimulator::RequestLength(const std::uint8_t* data, std::size_t length) {
    if (length < 2) return 0;
    const int function = data[1];
    if (function == 15 || function == 16) return length < 7 ? 0 : 7 + data[6] + 2;
    return 8;
}

// Drops a half-received request. No pause ends a frame here, so the leftover bytes would otherwise
// become the start of the next request.
void ModbusSlaveSimulator::ResetReception() { pending_.clear(); }

std::vector<ModbusSlaveSimulator::Chunk> ModbusSlaveSimulator::Receive(const std::uint8_t* data,
                                                                       std::size_t length) {
    std::vector<Chunk> out;
    if (data != nullptr) pending_.insert(pending_.end(), data, data + length);
    for (;;) {
        const std::size_t need = RequestLength(pending_.data(), pending_.size());
        // An incomplete request stays in pending_ for the next call. Two requests in one call are
        // answered in order, their chunks one after the other.
        if (need == 0 || pending_.size() < need) break;
        std::vector<Chunk> answer = Handle(pending_.data(), need);
        out.insert(out.end(), answer.begin(), answer.end());
        // Only erased now because Handle reads the frame in place. The bytes go even when there
        // was no answer, so a frame with a bad CRC is dropped as a whole.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
    }
    return out;
}

std::vector<ModbusSlaveSimulator::Chunk> ModbusSlaveSimulator::Handle(const std::uint8_t* frame,
                                                                      std::size_t length) {
    if (frame == nullptr) return {};
    // Counted and stored before the checks, so frames with a bad CRC or for another slave appear
    // in RequestCount and LastRequest too.
    ++request_count_;
    last_request_.assign(frame, frame + length);
    // Also keeps length - 2 below from wrapping around.
    if (length < 4) return {};
    const std::uint16_t crc = Crc(frame, length - 2);
    if (frame[length - 2] != (crc & 0xFF) || frame[length - 1] != (crc >> 8)) return {};
    const int address = frame[0];
    if (address != slave_ && address != 0) return {};
    const bool broadcast = address == 0;

    const int function = frame[1];
    std::vector<std::uint8_t> answer;
    const auto exception = exceptions_.find(function);
    if (exception != exceptions_.end())
        answer = Exception(function, exception->second);
    else
        answer = Execute(frame, length - 2);
    // Tested after Execute has run: a broadcast or silenced write still changes the tables, and
    // only the answer is held back.
    if (broadcast || silent_) return {};

    // Has to come before WithCrc, so that the answer has a foreign address but a matching CRC.
    if (answer_address_ >= 0) answer[0] = static_cast<std::uint8_t>(answer_address_);
    answer = WithCrc(std::move(answer));
    if (corrupt_crc_) answer.back() ^= 0x01;
    return Split(std::move(answer));
}

// The top bit marks an exception: function 0x03 is answered as 0x83, followed by the code.
std::vector<std::uint8_t> ModbusSlaveSimulator::Exception(int function, std::uint8_t code) const {
    return {static_cast<std::uint8_t>(slave_), static_cast<std::uint8_t>(function | 0x80), code};
}

// frame without its CRC; returns the answer without its CRC.
std::vector<std::uint8_t> ModbusSlaveSimulator::Execute(const std::uint8_t* frame,
                                                        std::size_t length) {
    const int function = frame[1];
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(slave_),
                                     static_cast<std::uint8_t>(function)};
    const bool fixed = function >= 1 && function <= 6;
    const bool multiple = function == 15 || function == 16;
    if (!fixed && !multiple) return Exception(function, kIllegalFunction);
    // Lengths are without the CRC: address, function and two words make 6. The multiple writes
    // need a seventh byte, the byte count read as frame[6] below.
    if ((fixed && length != 6) || (multiple && length < 7)) {
        return Exception(function, kIllegalDataValue);
    }
    const int start = Word(frame + 2);
    // For functions 5 and 6 this word is the value to write, not a count.
    const int count = Word(frame + 4);
    // Start 65535 with count 1 gives 65536 and passes; with count 2 it fails.
    const auto in_range = [&](int n) { return start + n <= static_cast<int>(kTableSize); };

    switch (function) {
        case 1:
        case 2: {
            // The count is judged before the range, so a request wrong in both gets the data value
            // code. 2000 bits make 250 bytes, which fits the one-byte count.
            if (count < 1 || count > 2000) return Exception(function, kIllegalDataValue);
            if (!in_range(count)) return Exception(function, kIllegalDataAddress);
            const std::vector<bool>& table = function == 1 ? coils_ : discrete_inputs_;
            // Rounds up: 10 bits take (10 + 7) / 8 = 2 bytes.
            const int bytes = (count + 7) / 8;
            out.push_back(static_cast<std::uint8_t>(bytes));
            out.resize(out.size() + static_cast<std::size_t>(bytes), 0);
            // The lowest address goes to bit 0 of the first data byte, out[3]. With i = 9 the bit
            // is bit 1 of out[4]; bits past the count stay 0.
            for (int i = 0; i < count; ++i)
                if (table[static_cast<std::size_t>(start + i)])
                    out[3 + static_cast<std::size_t>(i / 8)] |=
                        static_cast<std::uint8_t>(1u << (i % 8));
            return out;
        }
        case 3:
        case 4: {
            if (count < 1 || count > 125) return Exception(function, kIllegalDataValue);
            if (!in_range(count)) return Exception(function, kIllegalDataAddress);
            const std::vector<std::uint16_t>& table =
                function == 3 ? holding_registers_ : input_registers_;
            out.push_back(static_cast<std::uint8_t>(2 * count));
            for (int i = 0; i < count; ++i)
                PutWord(out, table[static_cast<std::size_t>(start + i)]);
            return out;
        }
        case 5:
            // Only the two defined words for on and off pass; anything else is refused before the
            // coil is touched.
            if (count != 0xFF00 && count != 0x0000) return Exception(function, kIllegalDataValue);
            coils_[static_cast<std::size_t>(start)] = count == 0xFF00;
            out.assign(frame, frame + 6);
            out[0] = static_cast<std::uint8_t>(slave_);
            return out;
        case 6:
            holding_registers_[static_cast<std::size_t>(start)] = static_cast<std::uint16_t>(count);
            out.assign(frame, frame + 6);
            out[0] = static_cast<std::uint8_t>(slave_);
            return out;
        default: {  // 15, 16
            const std::size_t byte_count = frame[6];
            const bool coils = function == 15;
            // 0x7B0 is 1968 coils; that many coils and 123 registers both come to 246 data bytes.
            const int limit = coils ? 0x7B0 : 123;
            const std::size_t wanted = coils ? static_cast<std::size_t>((count + 7) / 8)
                                             : static_cast<std::size_t>(2 * count);
            // All checks come before the first write, so a refused request changes nothing. The
            // byte count must fit the count exactly: 10 coils want 2 bytes, 3 registers want 6.
            if (count < 1 || count > limit || byte_count != wanted || length != 7 + byte_count)
                return Exception(function, kIllegalDataValue);
            if (!in_range(count)) return Exception(function, kIllegalDataAddress);
            for (int i = 0; i < count; ++i) {
                const std::size_t at = static_cast<std::size_t>(start + i);
                if (coils)
                    coils_[at] = (frame[7 + i / 8] >> (i % 8)) & 1;
                else
                    holding_registers_[at] = static_cast<std::uint16_t>(Word(frame + 7 + 2 * i));
            }
            // The answer repeats start and count but not the written data.
            out.assign(frame, frame + 6);
            out[0] = static_cast<std::uint8_t>(slave_);
            return out;
        }
    }
}

std::vector<ModbusSlaveSimulator::Chunk> ModbusSlaveSimulator::Split(
    std::vector<std::uint8_t> answer) const {
    std::vector<Chunk> chunks;
    // A chunk size of 0 means the whole answer in one piece. Otherwise the last piece may be
    // shorter: 8 bytes in chunks of 3 give 3, 3 and 2.
    const std::size_t size = chunk_size_ == 0 ? answer.size() : chunk_size_;
    for (std::size_t at = 0; at < answer.size(); at += size) {
        Chunk chunk;
        const std::size_t end = std::min(answer.size(), at + size);
        chunk.bytes.assign(answer.begin() + static_cast<std::ptrdiff_t>(at),
                           answer.begin() + static_cast<std::ptrdiff_t>(end));
        chunk.delay = chunks.empty() ? before_answer_ : between_chunks_;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace qxr::testkit
