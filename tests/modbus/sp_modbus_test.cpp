/*
 * Drives the Modbus RTU master one request at a time and checks the bytes it sends and what it
 * makes of the replies. A request leaves through the recording host's SendData hook; when wired,
 * the simulator answers inside that same call, so the reply has already passed through process()
 * when the request method returns. Otherwise the test delivers the reply by hand. Outcomes show in
 * the probe's recorded calls, its decoded tables and the kept return values of process(). The
 * fixture does not clear these between requests, so tests that loop reset what they check.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/modbus_frames.h"
#include "qxrdevice/testkit/ModbusMasterProbe.h"
#include "qxrdevice/testkit/ModbusSlaveSimulator.h"
#include "qxrdevice/testkit/RecordingController.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using TestModbusDevice = qxr::testkit::ModbusMasterProbe;
using qxr::testkit::ModbusSlaveSimulator;
using qxr::testkit::RecordingController;
using DataCall = TestModbusDevice::DataCall;
namespace frames = qxr::test::modbus_frames;

Bytes Frame(std::vector<int> bytes) {
    Bytes out(bytes.begin(), bytes.end());
    return ModbusSlaveSimulator::WithCrc(out);
}

// A negative address leaves the key out altogether, which gives a device with no configured
// address.
Json::Value ConfigWithAddress(int address) {
    Json::Value config(Json::objectValue);
    if (address >= 0) config["appSetting"]["addr"] = address;
    return config;
}

// A master on slave 1 whose transmissions are recorded and, when wired, answered by the
// simulator (its answer chunks go back to process() at once).
class SPModbusTest : public ::testing::Test {
  protected:
    void SetUp() override { Start(ConfigWithAddress(1)); }

    // May be called again inside a test to swap in a new host and device. The simulator, the
    // wiring flags and the recorded bytes and results carry over.
    void Start(const Json::Value& config) {
        host = std::make_shared<RecordingController>();
        device = std::make_shared<TestModbusDevice>();
        host->on_send_data = [this](unsigned int, const unsigned char* data, unsigned int n) {
            sent.emplace_back(data, data + n);
            if (!wired) return;
            // The reply comes in while the master is still inside its send call, so the state
            // needed to decode it must be in place before the master transmits.
            for (const auto& chunk : sim.Handle(data, n)) Deliver(chunk.bytes, chunk_size);
        };
        device->Init(host, 7, config);
    }

    // Hands bytes to process() in chunks of chunk bytes (0: whole); the results are kept.
    void Deliver(const Bytes& bytes, std::size_t chunk = 0) {
        // With empty input and chunk 0 the step is 0 as well, but the loop body then never runs,
        // so there is no endless loop and no call to process().
        const std::size_t size = chunk == 0 ? bytes.size() : chunk;
        for (std::size_t at = 0; at < bytes.size(); at += size) {
            Bytes piece(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + size));
            results.push_back(
                device->process(piece.data(), static_cast<unsigned int>(piece.size())));
        }
    }

    std::shared_ptr<RecordingController> host;
    std::shared_ptr<TestModbusDevice> device;
    ModbusSlaveSimulator sim{1};
    bool wired = true;
    // Applies to the simulator's answers alone; a test that calls Deliver itself passes its own
    // chunk size.
    std::size_t chunk_size = 0;
    std::vector<Bytes> sent;
    std::vector<int> results;
};

TEST_F(SPModbusTest, RequestsOnTheLine) {
    wired = false;
    // The 7 shows that any nonzero state counts as on. Packed lowest bit first, the first eight
    // states give 1 + 4 + 8 + 64 + 128 = 0xCD, and the last two give 0x01.
    const unsigned char states[10] = {1, 0, 1, 1, 0, 0, 1, 1, 7, 0};
    const unsigned short values[2] = {0x000A, 0x0102};
    struct Case {
        const char* name;
        std::function<int(TestModbusDevice&)> request;
        Bytes frame;
        int meta_length;
    };
    // The value 0x11234 does not fit a register and goes out as its low 16 bits, 0x1234. Likewise
    // any nonzero argument to write_bit, even -9, becomes 0xFF00 on the line.
    const Case cases[] = {
        {"read_bits", [](auto& d) { return d.modbus_read_bits(0x13, 10); },
         Frame({1, 1, 0x00, 0x13, 0x00, 0x0A}), 3},
        {"read_input_bits", [](auto& d) { return d.modbus_read_input_bits(0xC4, 22); },
         Frame({1, 2, 0x00, 0xC4, 0x00, 0x16}), 3},
        {"read_registers", [](auto& d) { return d.modbus_read_registers(0, 1); },
         Bytes(std::begin(frames::kReadOneRegisterRequest),
               std::end(frames::kReadOneRegisterRequest)),
         3},
        {"read_input_registers", [](auto& d) { return d.modbus_read_input_registers(8, 1); },
         Frame({1, 4, 0x00, 0x08, 0x00, 0x01}), 3},
        {"write_bit_on", [](auto& d) { return d.modbus_write_bit(5, 1); },
         Frame({1, 5, 0x00, 0x05, 0xFF, 0x00}), 6},
        {"write_bit_any_nonzero", [](auto& d) { return d.modbus_write_bit(5, -9); },
         Frame({1, 5, 0x00, 0x05, 0xFF, 0x00}), 6},
        {"write_bit_off", [](auto& d) { return d.modbus_write_bit(5, 0); },
         Frame({1, 5, 0x00, 0x05, 0x00, 0x00}), 6},
        {"write_register", [](auto& d) { return d.modbus_write_register(1, 0x11234); },
         Frame({1, 6, 0x00, 0x01, 0x12, 0x34}), 6},
        {"write_bits", [&](auto& d) { return d.modbus_write_bits(0x13, 10, states); },
         Frame({1, 15, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}), 7},
        {"write_registers", [&](auto& d) { return d.modbus_write_registers(1, 2, values); },
         Frame({1, 16, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}), 7},
    };
    // An unusual result, so that the check below proves the request methods pass on what SendData
    // returned.
    host->SetResult("SendData", 42);
    for (const Case& c : cases) {
        sent.clear();
        EXPECT_EQ(c.request(*device), 42) << c.name;
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], c.frame) << c.name;
        EXPECT_EQ(device->meta_length_, c.meta_length) << c.name;
        // The reply length is worked out from the reply's own bytes, so it has to be back at 0
        // after each send.
        EXPECT_EQ(device->expected_length_, 0) << c.name;
        EXPECT_EQ(device->function_, c.frame[1]) << c.name;
    }
    // Every transmission goes out with the configured parity.
    for (const auto& call : host->Calls("SendData")) EXPECT_EQ(call.args[2], "0");
}

TEST_F(SPModbusTest, SingleWritesLeaveTheCountAlone) {
    wired = false;
    device->modbus_read_registers(4, 9);
    device->modbus_write_register(6, 1);
    // Still the 9 of the read, although the address has moved on to 6: after a single write,
    // quantity_ does not describe the request last sent.
    EXPECT_EQ(device->quantity_, 9);
    EXPECT_EQ(device->start_address_, 6);
}

TEST_F(SPModbusTest, RequestLimits) {
    wired = false;
    // One element more than the largest accepted write, so that even the refused oversize calls
    // are given arrays of the length they claim.
    std::vector<unsigned char> states(2001, 1);
    std::vector<unsigned short> values(124, 0xBEEF);
    struct Case {
        const char* name;
        std::function<int(TestModbusDevice&)> request;
        std::size_t sent_length;  // 0: refused
        int err_no;               // checked when refused; -1: not set by the refusal
    };
    // The longest frames are 7 bytes of header, the data and 2 of checksum: 7 + 246 + 2 = 255 for
    // 123 registers and 7 + 250 + 2 = 259 for 2000 coils. Refusals differ in what they leave in
    // errno: oversize reads do not touch it, oversize writes set a Modbus code, and negative
    // counts or null data set EINVAL.
    const Case cases[] = {
        {"read_bits_2000", [](auto& d) { return d.modbus_read_bits(0, 2000); }, 8, 0},
        {"read_bits_2001", [](auto& d) { return d.modbus_read_bits(0, 2001); }, 0, -1},
        {"read_input_bits_2001", [](auto& d) { return d.modbus_read_input_bits(0, 2001); }, 0, -1},
        {"read_registers_125", [](auto& d) { return d.modbus_read_registers(0, 125); }, 8, 0},
        {"read_registers_126", [](auto& d) { return d.modbus_read_registers(0, 126); }, 0, -1},
        {"read_input_registers_126", [](auto& d) { return d.modbus_read_input_registers(0, 126); },
         0, -1},
        {"write_registers_123",
         [&](auto& d) { return d.modbus_write_registers(0, 123, values.data()); }, 255, 0},
        {"write_registers_124",
         [&](auto& d) { return d.modbus_write_registers(0, 124, values.data()); }, 0, 112345694},
        {"write_bits_2000", [&](auto& d) { return d.modbus_write_bits(0, 2000, states.data()); },
         259, 0},
        {"write_bits_2001", [&](auto& d) { return d.modbus_write_bits(0, 2001, states.data()); }, 0,
         112345694},
        {"write_bits_negative", [&](auto& d) { return d.modbus_write_bits(0, -1, states.data()); },
         0, EINVAL},
        {"write_bits_null", [](auto& d) { return d.modbus_write_bits(0, 3, nullptr); }, 0, EINVAL},
        {"write_registers_negative",
         [&](auto& d) { return d.modbus_write_registers(0, -5, values.data()); }, 0, EINVAL},
        {"write_registers_null", [](auto& d) { return d.modbus_write_registers(0, 2, nullptr); }, 0,
         EINVAL},
        {"read_negative", [](auto& d) { return d.read_registers(3, 0, -1); }, 0, EINVAL},
    };
    host->SetResult("SendData", 1);
    for (const Case& c : cases) {
        sent.clear();
        device->modbus_read_registers(77, 3);  // the pending request a refusal must keep
        // Drops the frame of the preparatory read, so that sent holds just what the case itself
        // transmits.
        sent.clear();
        // A marker that no refusal sets, so finding it afterwards proves errno was left alone.
        errno = -1;
        const int result = c.request(*device);
        if (c.sent_length == 0) {
            // SendData is set to return 1 here, so a 0 can't have come from a transmission.
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(errno, c.err_no) << c.name;
            // These three fields are used to decode the reply still due for the earlier read. A
            // refusal that changed them would make that reply be judged against a request that was
            // never sent.
            EXPECT_EQ(device->function_, 3) << c.name;
            EXPECT_EQ(device->start_address_, 77) << c.name;
            EXPECT_EQ(device->quantity_, 3) << c.name;
        } else {
            EXPECT_EQ(result, 1) << c.name;
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].size(), c.sent_length) << c.name;
            // Recomputes the checksum over everything but the last two bytes, which covers the
            // longest frames as well.
            EXPECT_EQ(sent[0],
                      ModbusSlaveSimulator::WithCrc(Bytes(sent[0].begin(), sent[0].end() - 2)))
                << c.name;
        }
    }
}

// The longest request is kept whole, and nothing after request_ is overwritten.
TEST_F(SPModbusTest, LongestWriteBitsRequestIsKeptForTheConfirmation) {
    wired = false;
    std::vector<unsigned char> states(2000, 0);
    // Coil 1999 is the top bit of data byte 249. With 7 header bytes before the data that is index
    // 256 of the frame, the last byte before the checksum, so a frame cut short would lose it.
    states[1999] = 1;
    ASSERT_EQ(device->modbus_write_bits(0x0102, 2000, states.data()), 0);  // no host result set
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 259u);
    EXPECT_EQ(Bytes(device->request_, device->request_ + 259), sent[0]);
    EXPECT_EQ(sent[0][6], 250);
    EXPECT_EQ(sent[0][256], 0x80);
    EXPECT_EQ(device->function_, 15);
    EXPECT_EQ(device->quantity_, 2000);

    Deliver(Frame({1, 15, 0x01, 0x02, 0x07, 0xD0}));
    // result_ carries the number of coils confirmed, 0x07D0 or 2000, while on_data is told 2, the
    // number of echoed words placed in registers_.
    EXPECT_EQ(device->result_, 2000);
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(device->registers_[0], 0x0102);
    EXPECT_EQ(device->registers_[1], 2000);
}

TEST_F(SPModbusTest, WorkedExampleOneRegister) {
    wired = false;
    device->modbus_read_registers(0, 1);
    Deliver(
        Bytes(std::begin(frames::kReadOneRegisterReply), std::end(frames::kReadOneRegisterReply)));
    // The return values of process() tell the states apart: 5 for data delivered, 1 while more
    // bytes are awaited, -3 after on_error and 0 after an overflow reset.
    EXPECT_EQ(results, (std::vector<int>{5}));
    EXPECT_EQ(device->result_, 1);
    EXPECT_EQ(device->registers_[0], 0x1234);
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{1, 1}}));
    EXPECT_EQ(device->rx_length_, 0);
    // Made up of 3 header bytes, 2 data bytes and 2 checksum bytes. It stays readable after
    // completion, whereas the receive count is already back at 0.
    EXPECT_EQ(device->expected_length_, 7);
}

TEST_F(SPModbusTest, TenCoilsStoreExactlyTen) {
    for (int i = 0; i < 16; ++i) sim.SetCoil(static_cast<std::uint16_t>(0x13 + i), i % 3 == 0);
    // Decoding writes 0 or 1, so a 9 marks an untouched entry. The reply's second byte has room
    // for eight coils but just two were asked for, and the eleventh entry must keep its 9.
    std::memset(device->bits_, 9, sizeof device->bits_);
    device->modbus_read_bits(0x13, 10);
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{0, 10}}));
    EXPECT_EQ(Bytes(device->bits_, device->bits_ + 11), (Bytes{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 9}));
}

// Every function through the simulator, whole and one byte per chunk: same outcome.
TEST_F(SPModbusTest, RepliesDecodeAlikeInAnyChunking) {
    for (int i = 0; i < 125; ++i) {
        sim.SetHoldingRegister(static_cast<std::uint16_t>(100 + i),
                               static_cast<std::uint16_t>(0x1000 + i));
        sim.SetInputRegister(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(0xA000 + i));
        sim.SetDiscreteInput(static_cast<std::uint16_t>(i), i % 2 == 1);
    }
    const unsigned char states[3] = {1, 0, 1};
    const unsigned short values[3] = {0x0BAD, 0xF00D, 0x0042};
    struct Case {
        const char* name;
        std::function<void(TestModbusDevice&)> request;
        DataCall call;
        std::function<void(const TestModbusDevice&)> check;
    };
    // The calls give kind 0 for bits and 1 for registers. Writes report the echoed words as
    // registers: 0xFF00 for a coil switched on, the value for a single register, the start address
    // and count for multiple writes.
    const Case cases[] = {
        {"coils",
         [](auto& d) { d.modbus_read_input_bits(0, 9); },
         {0, 9},
         [](const auto& d) {
             EXPECT_EQ(Bytes(d.bits_, d.bits_ + 9), (Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0}));
         }},
        {"holding",
         [](auto& d) { d.modbus_read_registers(100, 125); },
         {1, 125},
         [](const auto& d) {
             EXPECT_EQ(d.registers_[0], 0x1000);
             EXPECT_EQ(d.registers_[124], 0x1000 + 124);
         }},
        {"input",
         [](auto& d) { d.modbus_read_input_registers(3, 2); },
         {1, 2},
         [](const auto& d) {
             EXPECT_EQ(d.registers_[0], 0xA003);
             EXPECT_EQ(d.registers_[1], 0xA004);
         }},
        {"write_bit",
         [](auto& d) { d.modbus_write_bit(9, 1); },
         {1, 1},
         [](const auto& d) { EXPECT_EQ(d.registers_[0], 0xFF00); }},
        {"write_register",
         [](auto& d) { d.modbus_write_register(3, 0xCAFE); },
         {1, 2},
         [](const auto& d) { EXPECT_EQ(d.registers_[0], 0xCAFE); }},
        {"write_bits",
         [&](auto& d) { d.modbus_write_bits(40, 3, states); },
         {1, 2},
         [](const auto& d) {
             EXPECT_EQ(d.registers_[0], 40);
             EXPECT_EQ(d.registers_[1], 3);
         }},
        {"write_registers",
         [&](auto& d) { d.modbus_write_registers(500, 3, values); },
         {1, 2},
         [](const auto& d) {
             EXPECT_EQ(d.registers_[0], 500);
             EXPECT_EQ(d.registers_[1], 3);
         }},
    };
    // Whole replies, single bytes, and threes. The 255-byte reply to the read of 125 registers
    // thus comes as 1, 255 or 85 calls to process().
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (const Case& c : cases) {
            chunk_size = chunk;
            device->data_calls.clear();
            results.clear();
            // Clears what the previous pass decoded; the same values are expected again, so
            // leftovers could pass for a correct result.
            std::memset(device->registers_, 0, sizeof device->registers_);
            std::memset(device->bits_, 0, sizeof device->bits_);
            c.request(*device);
            EXPECT_EQ(device->data_calls, (std::vector<DataCall>{c.call}))
                << c.name << " chunk " << chunk;
            ASSERT_FALSE(results.empty()) << c.name;
            EXPECT_EQ(results.back(), 5) << c.name;
            // Each chunk before the last must ask for more. For a reply delivered whole there is
            // none, and the loop does nothing.
            for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], 1) << c.name;
            // The error count is not reset between cases, so one stray error fails every case
            // after it too.
            EXPECT_EQ(device->error_calls, 0) << c.name;
            c.check(*device);
        }
    }
    // Looks at the slave's own tables, since an echo alone would not prove that the values
    // arrived: coils 40 to 42 got 1, 0, 1 and register 501 the second of three values.
    EXPECT_TRUE(sim.Coil(9));
    EXPECT_TRUE(sim.Coil(40));
    EXPECT_FALSE(sim.Coil(41));
    EXPECT_TRUE(sim.Coil(42));
    EXPECT_EQ(sim.HoldingRegister(3), 0xCAFE);
    EXPECT_EQ(sim.HoldingRegister(501), 0xF00D);
}

// An exception to any function completes at its 5 bytes, also for the writes.
TEST_F(SPModbusTest, ExceptionRepliesGoToOnErrorWithTheirCode) {
    const unsigned char states[2] = {1, 1};
    const unsigned short values[2] = {1, 2};
    const std::vector<std::pair<int, std::function<void(TestModbusDevice&)>>> requests = {
        {1, [](auto& d) { d.modbus_read_bits(0, 1); }},
        {2, [](auto& d) { d.modbus_read_input_bits(0, 1); }},
        {3, [](auto& d) { d.modbus_read_registers(0, 1); }},
        {4, [](auto& d) { d.modbus_read_input_registers(0, 1); }},
        {5, [](auto& d) { d.modbus_write_bit(0, 1); }},
        {6, [](auto& d) { d.modbus_write_register(0, 1); }},
        {15, [&](auto& d) { d.modbus_write_bits(0, 2, states); }},
        {16, [&](auto& d) { d.modbus_write_registers(0, 2, values); }},
    };
    // One byte at a time is the harder case: the master must notice the 0x80 in the function byte
    // and switch to the 5-byte length, although a normal write confirmation has 8.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
        for (const auto& [function, request] : requests) {
            chunk_size = chunk;
            sim.SetException(function, 4);
            device->error_calls = 0;
            // Reset so that the code checked below must come from this reply and not from the
            // previous function's.
            device->error_code_ = 0;
            results.clear();
            request(*device);
            // Can be cleared at once, because the simulator answered while the request was being
            // sent.
            sim.ClearException(function);
            EXPECT_EQ(device->error_calls, 1) << function;
            EXPECT_TRUE(device->data_calls.empty()) << function;
            EXPECT_EQ(device->result_, -1) << function;
            // The code in the reply is added to a fixed base, so exception 4 gives 112345682.
            EXPECT_EQ(device->error_code_, 112345678 + 4) << function;
            ASSERT_FALSE(results.empty());
            EXPECT_EQ(results.back(), -3) << function;
            // Exceptions to the multiple writes empty the receive buffer as well, unlike their
            // normal confirmations, which leave 8 bytes counted.
            EXPECT_EQ(device->rx_length_, 0) << function;
        }
    }
}

TEST_F(SPModbusTest, IllegalFunctionFromTheSimulator) {
    // read_registers sends whatever function code it is given, which makes it possible to provoke
    // exception 1 with a function the simulator does not serve.
    device->read_registers(0x2B, 0, 1);
    EXPECT_EQ(device->error_calls, 1);
    EXPECT_EQ(device->error_code_, 112345678 + 1);
}

TEST_F(SPModbusTest, ExceptionToReadOfRegisters) {
    wired = false;
    // Uses fixed reply bytes, so this check does not depend on how the simulator builds its
    // exceptions.
    device->modbus_read_registers(0, 1);
    Deliver(Bytes(std::begin(frames::kReadRegistersException2),
                  std::end(frames::kReadRegistersException2)));
    EXPECT_EQ(device->error_calls, 1);
    EXPECT_EQ(device->error_code_, 112345678 + 2);
}

// A corrupted or foreign reply is never reported as data, and error_code_ is not touched.
TEST_F(SPModbusTest, WrongCrcOrOtherSlaveGoToOnError) {
    const unsigned short values[1] = {7};
    const std::vector<std::pair<const char*, std::function<void(TestModbusDevice&)>>> requests = {
        {"read", [](auto& d) { d.modbus_read_registers(0, 2); }},
        {"write_bit", [](auto& d) { d.modbus_write_bit(0, 0); }},
        {"write_registers", [&](auto& d) { d.modbus_write_registers(0, 1, values); }},
    };
    struct Fault {
        const char* name;
        bool corrupt;
        int answer_address;
        int err_no;
    };
    // Answer address -1 means the simulator's own. An err_no of 0 means that errno is not checked
    // for that fault.
    const Fault faults[] = {{"crc", true, -1, 112345690}, {"other_slave", false, 2, 0}};
    for (const Fault& f : faults) {
        for (const auto& [name, request] : requests) {
            // Both settings are written on each pass, so the checksum fault does not carry over
            // into the foreign address cases.
            sim.SetCorruptCrc(f.corrupt);
            sim.SetAnswerAddress(f.answer_address);
            device->error_calls = 0;
            // A value no exception reply can produce, so a write to error_code_ would show.
            device->error_code_ = -77;
            errno = 0;
            request(*device);
            if (f.err_no != 0) {
                EXPECT_EQ(errno, f.err_no) << f.name << " " << name;
            }
            EXPECT_EQ(device->error_calls, 1) << f.name << " " << name;
            EXPECT_TRUE(device->data_calls.empty()) << f.name << " " << name;
            // A driver therefore can't tell from error_code_ alone what went wrong: after a
            // checksum or address fault it still holds whatever was there before.
            EXPECT_EQ(device->error_code_, -77) << f.name << " " << name;
            EXPECT_EQ(device->result_, -1) << f.name << " " << name;
        }
    }
}

TEST_F(SPModbusTest, WriteRegistersReplyEchoesAddressAndCount) {
    wired = false;
    const unsigned short values[1] = {7};
    device->modbus_write_registers(0x10, 1, values);
    Deliver(Frame({1, 16, 0x00, 0x10, 0x00, 0x01}));
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(device->registers_[0], 0x10);
    EXPECT_EQ(device->registers_[1], 1);
    // The register count from the confirmation, not the two words reported to on_data.
    EXPECT_EQ(device->result_, 1);
    EXPECT_EQ(device->rx_length_, 8);  // kept, as before: only the next request restarts
}

TEST_F(SPModbusTest, DeviceWithoutAddressTalksBroadcast) {
    Start(ConfigWithAddress(-1));
    wired = false;
    // Without a configured address the master falls back to 0, the broadcast address, rather than
    // to the 1 it is constructed with.
    EXPECT_EQ(device->ctx_->slave, 0);
    device->modbus_read_registers(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0);
    Deliver(
        Bytes(std::begin(frames::kReadOneRegisterReply), std::end(frames::kReadOneRegisterReply)));
    EXPECT_EQ(device->error_calls, 1);  // the answer carries slave 1
    EXPECT_TRUE(device->data_calls.empty());
}

TEST_F(SPModbusTest, SlaveAddressFromConfigAndPeerAddress) {
    Start(ConfigWithAddress(17));
    EXPECT_EQ(device->ctx_->slave, 17);
    // 247 is the highest slave address accepted. A refused one returns -1 and leaves the current
    // address in force.
    EXPECT_EQ(device->set_peer_addr(248), -1);
    EXPECT_EQ(device->ctx_->slave, 17);
    EXPECT_EQ(device->set_peer_addr(247), 0);
    EXPECT_EQ(device->ctx_->slave, 247);
    Start(ConfigWithAddress(250));  // refused: the constructor's 1 stays
    EXPECT_EQ(device->ctx_->slave, 1);
}

TEST_F(SPModbusTest, ReplyLongerThanExpectedKeepsGathering) {
    wired = false;
    device->modbus_read_registers(0, 1);
    Bytes reply(std::begin(frames::kReadOneRegisterReply), std::end(frames::kReadOneRegisterReply));
    reply.push_back(0);
    Deliver(reply);
    // A reply completes when the byte count equals the expected length. Here 8 bytes arrive where
    // 7 are due, so the match is missed and process() goes on asking for more, with neither
    // handler called.
    EXPECT_EQ(results, (std::vector<int>{1}));
    EXPECT_TRUE(device->data_calls.empty());
    EXPECT_EQ(device->error_calls, 0);
    EXPECT_EQ(device->rx_length_, 8);
}

TEST_F(SPModbusTest, MoreThan4096BytesResetTheDevice) {
    wired = false;
    device->modbus_read_registers(0, 1);
    // Slave 1, function 3, 255 data bytes announced: 260 bytes expected, overshot at once.
    Bytes noise(4000, 0x01);
    noise[1] = 0x03;
    noise[2] = 0xFF;
    Deliver(noise);
    // Fills the buffer to exactly 4096, which is still accepted; the single byte sent next is what
    // tips it over.
    Deliver(Bytes(96, 0));
    EXPECT_EQ(device->rx_length_, 4096);
    // Taken just before the overflow, so port closes from earlier do not count.
    const std::size_t closes = host->Count("ClosePort");
    Deliver(Bytes(1, 0));
    EXPECT_EQ(results.back(), 0);
    EXPECT_EQ(device->rx_length_, 0);
    EXPECT_EQ(host->Count("ClosePort"), closes + 1);
    EXPECT_TRUE(device->data_calls.empty());
    EXPECT_EQ(device->error_calls, 0);
}

TEST_F(SPModbusTest, BytesBeforeTheFirstRequestOnlyGather) {
    wired = false;
    // With no request made there is no function to decode by, so even well-formed replies are
    // stored without being examined.
    EXPECT_EQ(device->function_, 0);
    EXPECT_EQ(device->meta_length_, 0);
    EXPECT_EQ(device->expected_length_, 0);
    EXPECT_EQ(device->error_code_, 0);
    const Bytes reply(std::begin(frames::kReadOneRegisterReply),
                      std::end(frames::kReadOneRegisterReply));
    // 585 replies of 7 bytes each stop one short of the 4096 limit.
    for (int i = 0; i < 585; ++i) Deliver(reply);  // 4095 bytes
    EXPECT_EQ(device->rx_length_, 4095);
    EXPECT_TRUE(device->data_calls.empty());
    EXPECT_EQ(device->error_calls, 0);
    // One more byte would still fit; the second makes 4097 and empties the buffer, these two bytes
    // included.
    Deliver(Bytes(2, 0));
    EXPECT_EQ(results.back(), 0);
    EXPECT_EQ(device->rx_length_, 0);
    // The first request starts a clean exchange.
    device->modbus_read_registers(0, 1);
    Deliver(reply);
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{1, 1}}));
}

TEST_F(SPModbusTest, EmptyChunkChangesNothing) {
    wired = false;
    device->modbus_read_registers(0, 1);
    const auto before = device->last_send_time_;
    // Null data with a length, then a valid pointer with length 0: either one alone makes the
    // chunk empty. request_ merely serves as a valid address here.
    EXPECT_EQ(device->process(nullptr, 5), 1);
    EXPECT_EQ(device->process(device->request_, 0), 1);
    EXPECT_EQ(device->rx_length_, 0);
    // An empty chunk does not count as traffic, so it can't make a silent line look alive.
    EXPECT_EQ(device->last_send_time_, before);
}

TEST_F(SPModbusTest, EveryChunkRecordsTheReceptionTime) {
    wired = false;
    device->modbus_read_registers(0, 1);
    // A device that has recorded no time yet is accepted too; what matters is that the stamp is
    // older than the chunk to come.
    ASSERT_TRUE(device->last_send_time_.is_not_a_date_time() ||
                device->last_send_time_ < boost::posix_time::microsec_clock::local_time());
    const auto before = boost::posix_time::microsec_clock::local_time();
    Deliver(Bytes{0x01});
    // Despite its name, the field is updated on reception. Equality is allowed because both
    // readings may fall in the same microsecond.
    EXPECT_GE(device->last_send_time_, before);
    device->RefreshStatus();
    EXPECT_FALSE(device->IsStalled());
}

// Decoding stays inside bits_ and registers_ even when a direct read asks for more.
TEST_F(SPModbusTest, DecodingNeverLeavesTheTables) {
    wired = false;
    // Fills the neighbouring table with a pattern, so that a bit written past the end of bits_
    // would alter registers_[0].
    std::memset(device->registers_, 0x5A, sizeof device->registers_);
    // Calling read_registers directly passes by the limit of 2000 that modbus_read_bits applies.
    // 2040 is the most that a byte count of 255 can announce.
    device->read_registers(1, 0, 2040);  // 255 data bytes
    Bytes reply = {1, 1, 255};
    reply.resize(3 + 255, 0xFF);
    Deliver(ModbusSlaveSimulator::WithCrc(reply));
    // on_data is told how many bits were stored, not how many were requested, so a handler that
    // loops up to the count stays inside the table.
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{0, 2000}}));
    EXPECT_EQ(device->bits_[1999], 1);
    EXPECT_EQ(device->registers_[0], 0x5A5A);  // the member right after bits_

    device->data_calls.clear();
    sent.clear();
    device->read_registers(3, 0, 127);
    // Kept for comparison after decoding: registers 125 and 126 of the reply, if stored, would
    // land on the first bytes of request_.
    const Bytes request = sent.at(0);
    reply = {1, 3, 254};
    for (int i = 0; i < 127; ++i) {
        reply.push_back(0x12);
        reply.push_back(static_cast<std::uint8_t>(i));
    }
    Deliver(ModbusSlaveSimulator::WithCrc(reply));
    EXPECT_EQ(device->data_calls, (std::vector<DataCall>{{1, 125}}));
    // The last entry that fits: 0x12 as the high byte and 124, or 0x7C, as the low one.
    EXPECT_EQ(device->registers_[124], 0x127C);
    EXPECT_EQ(Bytes(device->request_, device->request_ + 8), request);  // right after registers_
}

TEST_F(SPModbusTest, OnErrorOfTheBaseReturnsZero) {
    // Overrides the data handlers but not on_error, so the base version is the one that runs.
    struct PlainDriver : SPModbus {
        int on_data(int, int) override { return 9; }
        int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    };
    PlainDriver driver;
    // Needed although nothing is transmitted: it sets the function to decode by, without which the
    // reply would just be gathered and on_error never reached.
    driver.modbus_read_registers(0, 1);  // no host: nothing sent
    Bytes reply = Frame({1, 3, 2, 0, 1});
    reply.back() ^= 0xFF;
    // Capture starts after the request, so the text compared is what process() printed.
    testing::internal::CaptureStdout();
    // An overflow reset returns 0 as well; the printed line is what proves that on_error ran.
    EXPECT_EQ(driver.process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
}

}  // namespace
