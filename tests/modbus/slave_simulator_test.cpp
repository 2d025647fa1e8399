/*
 * Checks the simulated slave at byte level: complete request frames go in through Handle and the
 * joined answer chunks are compared with whole expected frames, checksum included. Receive is
 * tested apart, because there the simulator has to find the request boundaries in a stream itself.
 * Register tables and fault settings persist in the simulator, so later checks in a test see
 * earlier writes, and a fault must be switched off before the next one is tried.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "qxrdevice/testkit/ModbusSlaveSimulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qxr::testkit::ModbusSlaveSimulator;
using namespace std::chrono_literals;

Bytes Frame(std::vector<int> bytes) {
    return ModbusSlaveSimulator::WithCrc(Bytes(bytes.begin(), bytes.end()));
}

// Joins the chunks and ignores their delays; an empty result means the slave stayed silent.
Bytes Answer(ModbusSlaveSimulator& sim, const Bytes& request) {
    Bytes out;
    for (const auto& chunk : sim.Handle(request.data(), request.size()))
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
    return out;
}

TEST(ModbusSlaveSimulator, AnswersAsTheApplicationProtocolSays) {
    ModbusSlaveSimulator sim(3);
    sim.SetCoil(0, true);
    sim.SetCoil(9, true);
    sim.SetHoldingRegister(0x6B, 0x022B);
    sim.SetInputRegister(8, 0x000A);
    struct Case {
        const char* name;
        Bytes request;
        Bytes answer;  // empty: no answer
    };
    // An exception answer is the function with 0x80 added, then a code: 3 becomes 0x83. In
    // read_coils, coil 0 is bit 0 of the first data byte and coil 9 is bit 1 of the second, hence
    // 0x01, 0x02. The read past the end starts at 0xFFFF and wants two inputs, one more than the
    // address space holds.
    const Case cases[] = {
        {"read_coils", Frame({3, 1, 0, 0, 0, 10}), Frame({3, 1, 2, 0x01, 0x02})},
        {"read_holding", Frame({3, 3, 0, 0x6B, 0, 1}), Frame({3, 3, 2, 0x02, 0x2B})},
        {"read_input", Frame({3, 4, 0, 8, 0, 1}), Frame({3, 4, 2, 0, 0x0A})},
        {"read_zero_count", Frame({3, 3, 0, 0, 0, 0}), Frame({3, 0x83, 3})},
        {"read_126_registers", Frame({3, 3, 0, 0, 0, 126}), Frame({3, 0x83, 3})},
        {"read_past_the_end", Frame({3, 2, 0xFF, 0xFF, 0, 2}), Frame({3, 0x82, 2})},
        {"write_coil_bad_value", Frame({3, 5, 0, 1, 0x12, 0x34}), Frame({3, 0x85, 3})},
        {"write_coils_1969", Frame({3, 15, 0, 0, 0x07, 0xB1, 0xF7}), Frame({3, 0x8F, 3})},
        {"write_registers_wrong_byte_count", Frame({3, 16, 0, 0, 0, 1, 3, 0, 1, 2}),
         Frame({3, 0x90, 3})},
        {"unknown_function", Frame({3, 0x2B, 0, 0, 0, 0}), Frame({3, 0xAB, 1})},
        {"read_too_long", Frame({3, 3, 0, 0, 0, 1, 0}), Frame({3, 0x83, 3})},
        {"wrong_crc", {3, 3, 0, 0, 0, 1, 0, 0}, {}},
        {"other_slave", Frame({4, 3, 0, 0, 0, 1}), {}},
        {"too_short", {3, 3}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Answer(sim, c.request), c.answer) << c.name;
    // Requests that got no answer are counted and remembered too, even the two-byte fragment.
    EXPECT_EQ(sim.RequestCount(), std::size(cases));
    EXPECT_EQ(sim.LastRequest(), (Bytes{3, 3}));
}

TEST(ModbusSlaveSimulator, WritesChangeTheTables) {
    ModbusSlaveSimulator sim(1);
    EXPECT_EQ(Answer(sim, Frame({1, 5, 0, 7, 0xFF, 0})), Frame({1, 5, 0, 7, 0xFF, 0}));
    EXPECT_TRUE(sim.Coil(7));
    EXPECT_EQ(Answer(sim, Frame({1, 6, 0, 2, 0xAB, 0xCD})), Frame({1, 6, 0, 2, 0xAB, 0xCD}));
    EXPECT_EQ(sim.HoldingRegister(2), 0xABCD);
    EXPECT_EQ(Answer(sim, Frame({1, 15, 0, 20, 0, 10, 2, 0xCD, 0x01})),
              Frame({1, 15, 0, 20, 0, 10}));
    // Coils are packed lowest bit first: 0xCD is 11001101, giving 1,0,1,1,0,0,1,1, and 0x01
    // supplies the last two, 1,0.
    const bool expected[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sim.Coil(static_cast<std::uint16_t>(20 + i)), expected[i]) << i;
    EXPECT_EQ(Answer(sim, Frame({1, 16, 0, 1, 0, 2, 4, 0, 0x0A, 1, 2})),
              Frame({1, 16, 0, 1, 0, 2}));
    EXPECT_EQ(sim.HoldingRegister(1), 0x000A);
    EXPECT_EQ(sim.HoldingRegister(2), 0x0102);

    // Broadcast and silence apply writes without answering.
    EXPECT_TRUE(Answer(sim, Frame({0, 6, 0, 3, 0, 9})).empty());
    EXPECT_EQ(sim.HoldingRegister(3), 9);
    sim.SetSilent(true);
    EXPECT_TRUE(Answer(sim, Frame({1, 6, 0, 4, 0, 8})).empty());
    EXPECT_EQ(sim.HoldingRegister(4), 8);
}

TEST(ModbusSlaveSimulator, FaultsOnRequest) {
    ModbusSlaveSimulator sim(1);
    sim.SetHoldingRegister(0, 0x1234);
    const Bytes read = Frame({1, 3, 0, 0, 0, 1});

    sim.SetException(3, 6);
    EXPECT_EQ(Answer(sim, read), Frame({1, 0x83, 6}));
    sim.ClearException(3);

    sim.SetCorruptCrc(true);
    Bytes corrupt = Frame({1, 3, 2, 0x12, 0x34});
    // Damages the last checksum byte alone, so address, function and data must still arrive
    // intact.
    corrupt.back() ^= 1;
    EXPECT_EQ(Answer(sim, read), corrupt);
    sim.SetCorruptCrc(false);

    // Changes the address in the answer, not the one the slave listens to: the request still goes
    // to 1. Setting -1 restores the slave's own address, as the answer from slave 2 below shows.
    sim.SetAnswerAddress(9);
    EXPECT_EQ(Answer(sim, read), Frame({9, 3, 2, 0x12, 0x34}));
    sim.SetAnswerAddress(-1);

    sim.SetSlaveAddress(2);
    EXPECT_TRUE(Answer(sim, read).empty());
    EXPECT_EQ(Answer(sim, Frame({2, 3, 0, 0, 0, 1})), Frame({2, 3, 2, 0x12, 0x34}));
}

TEST(ModbusSlaveSimulator, ChunksAndDelays) {
    ModbusSlaveSimulator sim(1);
    sim.SetChunkSize(3);
    sim.SetDelays(5ms, 1ms);
    const Bytes request = Frame({1, 3, 0, 0, 0, 1});
    const auto chunks = sim.Handle(request.data(), request.size());
    // Split as 3, 3 and 1. The first delay comes before the answer, the second between chunks.
    ASSERT_EQ(chunks.size(), 3u);  // 7 bytes
    EXPECT_EQ(chunks[0].bytes.size(), 3u);
    EXPECT_EQ(chunks[2].bytes.size(), 1u);
    EXPECT_EQ(chunks[0].delay, std::chrono::microseconds(5000));
    EXPECT_EQ(chunks[1].delay, std::chrono::microseconds(1000));
}

TEST(ModbusSlaveSimulator, StreamFramingAcrossChunks) {
    ModbusSlaveSimulator sim(1);
    Bytes stream = Frame({1, 16, 0, 1, 0, 1, 2, 0, 5});
    const Bytes second = Frame({1, 3, 0, 1, 0, 1});
    stream.insert(stream.end(), second.begin(), second.end());
    std::vector<Bytes> answers;
    // Fed singly, the write is complete at byte 11: 7 bytes up to the byte count, 2 of data, 2 of
    // checksum. The read that follows returns the 5 just written, so the order of handling
    // matters.
    for (std::uint8_t byte : stream) {
        for (const auto& chunk : sim.Receive(&byte, 1)) answers.push_back(chunk.bytes);
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], Frame({1, 16, 0, 1, 0, 1}));
    EXPECT_EQ(answers[1], Frame({1, 3, 2, 0, 5}));

    // Two requests in one chunk give two answers in order; a partial one waits.
    Bytes both = second;
    both.insert(both.end(), second.begin(), second.end());
    both.push_back(1);
    EXPECT_EQ(sim.Receive(both.data(), both.size()).size(), 2u);
    // Drops the lone byte left waiting; otherwise it would become the start of the next request
    // and shift its framing.
    sim.ResetReception();
    EXPECT_EQ(sim.Receive(second.data(), second.size()).size(), 1u);

    struct LengthCase {
        Bytes start;
        std::size_t length;
    };
    // Length 0 means that more bytes are needed to tell. The multiple writes need their byte count
    // first: 7 + 2 + 2 is 11 and 7 + 4 + 2 is 13. An unknown function is taken as 8 bytes.
    const LengthCase lengths[] = {{{1}, 0},
                                  {{1, 3}, 8},
                                  {{1, 15, 0, 0, 0, 10}, 0},
                                  {{1, 15, 0, 0, 0, 10, 2}, 11},
                                  {{1, 16, 0, 0, 0, 2, 4}, 13},
                                  {{1, 0x2B}, 8}};
    for (const auto& c : lengths)
        EXPECT_EQ(ModbusSlaveSimulator::RequestLength(c.start.data(), c.start.size()), c.length);
}

}  // namespace
