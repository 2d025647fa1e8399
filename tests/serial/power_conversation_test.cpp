// The rectifier simulator on its own, and a power-protocol driver talking to it through the
// recording host: command out through SendData, answer chunks back through process().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "data/pmbus_frames.h"
#include "qxrdevice/testkit/PowerProtocolProbe.h"
#include "qxrdevice/testkit/PowerRectifierSimulator.h"
#include "qxrdevice/testkit/RecordingController.h"
#include "serial_fixture.h"

using qxr::testkit::PowerRectifierSimulator;
using qxr::testkit::RecordingController;
using serial_test::AppConfig;
using TestPowerDriver = qxr::testkit::PowerProtocolProbe;
using Bytes = PowerRectifierSimulator::Bytes;
namespace frames = qxr::test::pmbus_frames;

namespace {

std::string Joined(const std::vector<Bytes>& chunks) {
    std::string text;
    for (const Bytes& chunk : chunks) text.append(chunk.begin(), chunk.end());
    return text;
}

// --- the simulator -----------------------------------------------------------------------

TEST(PowerSimulator, EncodesTheGoldenFrames) {
    // Other tests use EncodeFrame for their expected values, so its output is pinned here against
    // stored texts. It builds commands and replies alike: the fourth argument is CID2 in one and
    // the return code in the other.
    EXPECT_EQ(frames::kGetVersionCommand,
              PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x40, 0x4F));
    EXPECT_EQ(frames::kGetAnalogCommand,
              PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x40, 0x42, {0x01}));
    EXPECT_EQ(frames::kNineInfoBytesCommand, PowerRectifierSimulator::EncodeFrame(
                                                 0x20, 1, 0x40, 0x00, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(frames::kAnalogReply,
              PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x00, {0, 2, 1, 0xF4, 0, 0x64}));
}

struct AnswerCase {
    const char* name;
    std::string command;
    int rtn;  // -1: no answer
    Bytes info;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class PowerSimulatorAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PowerSimulatorAnswers, AnswerToOneCommand) {
    const AnswerCase& c = GetParam();
    PowerRectifierSimulator sim;
    // Values go out as signed 16-bit numbers, high byte first: 5350 is 0x14E6 and -20 is 0xFFEC,
    // which gives the last four INFO bytes of the AnalogValues case.
    sim.SetAnalogValues({5350, -20});
    sim.SetAlarmStates({0x00, 0x01, 0xF0});
    const std::string answer = Joined(sim.Feed(c.command));
    ASSERT_EQ(1u, sim.Commands().size());
    EXPECT_EQ(c.rtn, sim.Commands()[0].answered_rtn);
    // A command that gets no answer is still recorded, with -1. The return has to come before CID1
    // is read below: the text of AddressUnreadable has four characters, and substr(5, 2) on it
    // would throw.
    if (c.rtn < 0) {
        EXPECT_EQ("", answer);
        return;
    }
    // Offset 5 skips the start character, version and address. The answer repeats the command's
    // CID1.
    const auto cid1 = static_cast<std::uint8_t>(std::stoi(c.command.substr(5, 2), nullptr, 16));
    EXPECT_EQ(PowerRectifierSimulator::EncodeFrame(0x20, 1, cid1, static_cast<std::uint8_t>(c.rtn),
                                                   c.info),
              answer);
}

// BadLengthChecksum carries a matching frame checksum: writing 0 for E lowers the character sum by
// 0x15 and raises 0xFD3B to 0xFD50. LenidDisagrees claims four INFO characters and brings two. In
// NotHexPairs the matching checksum would be FD65, so the expected 0x05 also shows that unreadable
// pairs are judged before the checksum.
INSTANTIATE_TEST_SUITE_P(
    PowerSimulator, PowerSimulatorAnswers,
    ::testing::Values(
        AnswerCase{"ProtocolVersion", frames::kGetVersionCommand, 0x00, {}},
        AnswerCase{"ProtocolVersionWhateverTheVer", frames::kGetVersionCommandV21, 0x00, {}},
        AnswerCase{
            "AnalogValues", frames::kGetAnalogCommand, 0x00, {0x00, 2, 0x14, 0xE6, 0xFF, 0xEC}},
        AnswerCase{"AlarmStates",
                   PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x44, {0xFF}),
                   0x00,
                   {0x00, 3, 0x00, 0x01, 0xF0}},
        AnswerCase{
            "OtherVersion", PowerRectifierSimulator::EncodeFrame(0x21, 1, 0x41, 0x42), 0x01, {}},
        AnswerCase{"BadChecksum", "~2001404F0000FD9E\r", 0x02, {}},
        AnswerCase{"BadLengthChecksum", "~20014042000201FD50\r", 0x03, {}},
        AnswerCase{
            "UnknownCid2", PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x47), 0x04, {}},
        AnswerCase{"LenidDisagrees", "~20014042C00401FD3B\r", 0x05, {}},
        AnswerCase{"NotHexPairs", "~200140ZZ0000FD9F\r", 0x05, {}},
        AnswerCase{
            "OtherAddress", PowerRectifierSimulator::EncodeFrame(0x20, 2, 0x40, 0x4F), -1, {}},
        AnswerCase{"AddressUnreadable", "~20\r", -1, {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(PowerSimulator, CommandsInAnyChunkingNoiseBeforeIgnored) {
    PowerRectifierSimulator sim;
    // The early carriage return and the noise make no command, and the second start character
    // abandons the "~20" begun before it, so only the complete command is recorded.
    const std::string command = std::string("\r\x01noise~20") + frames::kGetVersionCommand;
    std::vector<Bytes> answers;
    for (char c : command)
        for (Bytes& chunk : sim.Feed(std::string(1, c))) answers.push_back(chunk);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(frames::kEmptyReply, Joined(answers));
    ASSERT_EQ(1u, sim.Commands().size());
    EXPECT_EQ(frames::kGetVersionCommand, sim.Commands()[0].text);
    EXPECT_EQ(0x4F, sim.Commands()[0].cid2);
}

TEST(PowerSimulator, FaultsShapeTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(PowerRectifierSimulator::Faults&)> set;
        std::vector<std::string> chunks;
    };
    const std::string reply = frames::kEmptyReply;  // ~200140000000FDB9\r
    // WrongChecksum is the right value plus one, FDB9 to FDBA. The expected noise is built with an
    // explicit length of 3 because its NUL would otherwise end the string. Chunks of seven split
    // 18 characters into 7, 7 and 4.
    const Case cases[] = {
        {"None", [](auto&) {}, {reply}},
        {"Silent", [](auto& f) { f.silent = true; }, {}},
        {"ErrorRtn",
         [](auto& f) { f.error_rtn = 0xE2; },
         {PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x40, 0xE2)}},
        {"WrongChecksum", [](auto& f) { f.wrong_checksum = true; }, {"~200140000000FDBA\r"}},
        {"LowerCaseChecksum",
         [](auto& f) { f.lower_case_checksum = true; },
         {frames::kEmptyReplyLowerCaseChecksum}},
        {"LeadingNoise",
         [](auto& f) {
             f.leading_noise = {'x', 0x00, '\r'};
         },
         {std::string("x\0\r", 3) + reply}},
        {"ExtraCarriageReturns", [](auto& f) { f.extra_carriage_returns = 2; }, {reply + "\r\r"}},
        {"ChunksOfSeven",
         [](auto& f) { f.chunk_size = 7; },
         {reply.substr(0, 7), reply.substr(7, 7), reply.substr(14)}},
        {"ChunksOfOne", [](auto& f) { f.chunk_size = 1; }, {}},
    };
    for (const Case& c : cases) {
        PowerRectifierSimulator sim;
        c.set(sim.faults);
        const std::vector<Bytes> chunks = sim.Feed(frames::kGetVersionCommand);
        std::vector<std::string> texts;
        for (const Bytes& chunk : chunks) texts.emplace_back(chunk.begin(), chunk.end());
        // This case's empty chunk list is not compared. The case is picked out by name, so
        // renaming it in the table alone would send it to the comparison below and fail.
        if (std::string(c.name) == "ChunksOfOne") {
            EXPECT_EQ(reply.size(), texts.size());
            EXPECT_EQ(reply, Joined(chunks));
            continue;
        }
        EXPECT_EQ(c.chunks, texts) << c.name;
    }
}

TEST(PowerSimulator, UnfinishedCommandBeyondTheLimitIsDropped) {
    PowerRectifierSimulator sim;
    // The start character makes the text one longer than the limit, so it is dropped before a
    // carriage return arrives. The last check shows that the next command is answered as usual.
    EXPECT_TRUE(sim.Feed("~" + std::string(PowerRectifierSimulator::kMaxCommandText, '0')).empty());
    EXPECT_TRUE(sim.Feed("\r").empty()) << "the overlong text is gone";
    EXPECT_TRUE(sim.Commands().empty());
    EXPECT_EQ(frames::kEmptyReply, Joined(sim.Feed(frames::kGetVersionCommand)));
}

// --- a driver talking to the simulator ---------------------------------------------------

// Decodes the analog values the way a rectifier driver would.
class RectifierDriver : public TestPowerDriver {
  public:
    int process_data() override {
        // The probe's own version runs first because the data_calls count and the reply read below
        // come from it.
        TestPowerDriver::process_data();
        // Six header bytes and two of INFO make 8, and two INFO bytes are four LENID characters.
        // The loop reads info[1] without another check, so it relies on this condition. A shorter
        // reply leaves the earlier values in place.
        if (reply.size() >= 8 && Lenid() >= 4) {
            values.clear();
            const std::vector<std::uint8_t> info = Info();
            // Stops at the count in info[1] or at the last whole pair, whichever comes first. With
            // a count of 3 the last pass reads bytes 6 and 7, so eight are needed. The 16-bit cast
            // restores the sign: 0xFFFD becomes -3.
            for (std::size_t i = 0; i < info[1] && 2 + 2 * i + 1 < info.size(); ++i)
                values.push_back(
                    static_cast<std::int16_t>((info[2 + 2 * i] << 8) | info[3 + 2 * i]));
        }
        return kDataResult;
    }
    std::vector<std::int16_t> values;
};

class PowerConversation : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_shared<RecordingController>();
        // The host hands the command to the line; the answer comes back later, not inside
        // SendData, as it would from a real port.
        host->on_send_data = [this](unsigned int, const unsigned char* data, unsigned int length) {
            for (Bytes& chunk : sim.Feed(data, length)) line.push_back(std::move(chunk));
        };
        // No Clear follows, so the OpenPort recorded during setup stays in the host's list, where
        // OnePollingRound checks it.
        ASSERT_EQ(1, driver.Init(host, 77, AppConfig(R"({"addr":1,"baud_rate":"19200"})")));
        sim.SetAnalogValues({5350, 121, -3});
    }
    // Delivers what is on the line, chunk by chunk; the results of process().
    std::vector<int> DeliverLine() {
        std::vector<int> results;
        // The list must not grow during this loop: a driver hook that sent a command from inside
        // process() would append to it through on_send_data and invalidate the iteration.
        for (Bytes& chunk : line)
            results.push_back(
                driver.process(chunk.data(), static_cast<unsigned int>(chunk.size())));
        line.clear();
        return results;
    }

    std::shared_ptr<RecordingController> host;
    PowerRectifierSimulator sim;
    RectifierDriver driver;
    std::vector<Bytes> line;
};

TEST_F(PowerConversation, OnePollingRound) {
    driver.RefreshStatus();
    const unsigned char group = 0x01;
    // The 0 is what the host returns when no result has been set, not a sign of failure; the next
    // checks show that the command went out.
    EXPECT_EQ(0, driver.write_pmbus_cmd(0x41, 0x42, &group, 1));
    ASSERT_EQ(1u, host->Count("SendData"));
    EXPECT_EQ(PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x42, {0x01}),
              sim.Commands().at(0).text);

    EXPECT_EQ(std::vector<int>{TestPowerDriver::kDataResult}, DeliverLine());
    EXPECT_EQ(sim.AnalogValues(), driver.values);
    EXPECT_EQ(0x41, driver.frame_[2]);
    // The three values take six bytes, so INFO has eight bytes, counted as 16 characters.
    EXPECT_EQ(16, driver.Lenid());  // DATAFLAG, count, three values
    EXPECT_FALSE(driver.IsStalled());
    EXPECT_TRUE(driver.IsProcessing());

    ::testing::internal::CaptureStdout();  // the reset's own report lines
    EXPECT_EQ(1, driver.Reset());
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(driver.IsProcessing());
    std::vector<std::string> ops;
    for (const auto& call : host->Calls()) ops.push_back(call.op);
    // The whole call list is compared, so a polling round may cause no other host call, and the
    // order counts too. The close belongs to the Reset above.
    EXPECT_EQ((std::vector<std::string>{"OpenPort", "SendData", "ClosePort"}), ops);
    EXPECT_EQ((std::vector<std::string>{"77", "19200", "8", "1"}), host->Calls("OpenPort")[0].args);
}

TEST_F(PowerConversation, AnswersShapedByFaults) {
    struct Case {
        const char* name;
        std::function<void(PowerRectifierSimulator::Faults&)> set;
        int data_calls;
        int error_calls;
    };
    const Case cases[] = {
        {"OneChunk", [](auto&) {}, 1, 0},
        {"OneBytePerChunk", [](auto& f) { f.chunk_size = 1; }, 1, 0},
        {"ChunksOfFive", [](auto& f) { f.chunk_size = 5; }, 1, 0},
        {"LeadingNoise",
         [](auto& f) {
             // The noise holds a carriage return but no start character, so the driver has to drop
             // it without taking that return for the end of a frame.
             f.leading_noise = {'#', '\r', 0xFF};
         },
         1, 0},
        {"ExtraCarriageReturns", [](auto& f) { f.extra_carriage_returns = 3; }, 1, 0},
        {"ErrorRtn", [](auto& f) { f.error_rtn = 0xE1; }, 0, 1},
        {"WrongChecksum", [](auto& f) { f.wrong_checksum = true; }, 0, 0},
        {"LowerCaseChecksum", [](auto& f) { f.lower_case_checksum = true; }, 0, 0},
        {"Silent", [](auto& f) { f.silent = true; }, 0, 0},
    };
    for (const Case& c : cases) {
        // Simulator and driver are shared by the cases, so faults, counters and values are cleared
        // for each one. RefreshStatus is repeated because a rejected answer or an error code turns
        // the processing state off.
        sim.faults = {};
        c.set(sim.faults);
        driver.data_calls = driver.error_calls = 0;
        driver.values.clear();
        driver.RefreshStatus();
        ::testing::internal::CaptureStdout();
        driver.write_pmbus_cmd(0x41, 0x42);
        const std::vector<int> results = DeliverLine();
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.data_calls, driver.data_calls) << c.name << ": " << console;
        EXPECT_EQ(c.error_calls, driver.error_calls) << c.name;
        EXPECT_EQ(0, driver.rx_length_) << c.name;
        // The guard also protects results.back(): in the Silent case nothing is delivered and the
        // list is empty.
        if (c.data_calls == 1) {
            EXPECT_EQ(sim.AnalogValues(), driver.values) << c.name;
            EXPECT_EQ(TestPowerDriver::kDataResult, results.back()) << c.name;
        }
    }
}

}  // namespace
