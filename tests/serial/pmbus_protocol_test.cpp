// The power-monitoring protocol base: command frames, reply assembly from chunks, the two
// checksums, return codes and the decoded layout the driver reads.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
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
namespace frames = qxr::test::pmbus_frames;

namespace {

std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Hands a test a driver that is already initialised on a recording host with its call list
// emptied, so counts and arguments read later come from the test's own actions.
class PowerProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_shared<RecordingController>();
        // A failed Init ends SetUp here, and gtest then skips the test body, so no test runs on a
        // half-prepared driver. The 42 is the value that comes back as the first SendData
        // argument.
        ASSERT_EQ(1, driver.Init(host, 42, AppConfig("")));
        driver.RefreshStatus();
        host->Clear();
    }
    std::string SentText() const {
        const auto sends = host->Calls("SendData");
        return sends.empty() ? std::string() : Text(sends.back().bytes);
    }
    // Feeds the chunks in order, capturing what they print; returns each chunk's result.
    std::vector<int> Feed(const std::vector<std::string>& chunks) {
        ::testing::internal::CaptureStdout();
        std::vector<int> results;
        for (const std::string& chunk : chunks) results.push_back(driver.Receive(chunk));
        // Replaces the text of the previous Feed, so check console before feeding again. gtest
        // allows one stdout capture at a time, so Feed cannot be called while a test holds a
        // capture of its own.
        console = ::testing::internal::GetCapturedStdout();
        return results;
    }

    std::shared_ptr<RecordingController> host;
    TestPowerDriver driver;
    std::string console;
};

// --- commands ----------------------------------------------------------------------------

TEST(PowerProtocolDefaults, AddressOneVersion0x20FrameAtDecoded) {
    TestPowerDriver driver;
    EXPECT_EQ(1, driver.address_);
    EXPECT_EQ(0x20, driver.version_);
    EXPECT_EQ(driver.decoded_, driver.frame_);
    EXPECT_EQ(0, driver.rx_length_);
}

// Must not equal a length that a case wants to send: other values, including the negative -5, go
// to write_pmbus_cmd unchanged.
constexpr int kWholeInfo = -1000;

// The length is separate from info so that a case can make the two disagree, such as a null
// pointer with length 5 or one byte with length 0.
struct CommandCase {
    const char* name;
    const char* app_setting;
    unsigned char cid1;
    unsigned char cid2;
    std::vector<unsigned char> info;
    bool null_info;
    int length;  // kWholeInfo: info.size()
    const char* expected;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class PowerCommands : public ::testing::TestWithParam<CommandCase> {};

// Init runs with the case's own setting, which is why these cases do not build on the fixture
// above.
TEST_P(PowerCommands, FrameOnTheLine) {
    const CommandCase& c = GetParam();
    auto host = std::make_shared<RecordingController>();
    // The 18 must come back from write_pmbus_cmd even for the nine-byte case, whose text has 18 +
    // 2 * 9 = 36 characters, so the return value is the host's result and not a length. The Clear
    // below forgets recorded calls but keeps this result.
    host->SetResult("SendData", 18);
    TestPowerDriver driver;
    driver.Init(host, 5, AppConfig(c.app_setting));
    host->Clear();
    const int length = c.length == kWholeInfo ? static_cast<int>(c.info.size()) : c.length;
    EXPECT_EQ(
        18, driver.write_pmbus_cmd(c.cid1, c.cid2, c.null_info ? nullptr : c.info.data(), length));
    const auto sends = host->Calls("SendData");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(c.expected, Text(sends[0].bytes));
    EXPECT_EQ(std::to_string(std::string(c.expected).size()), sends[0].args[1]);
}

// The setting "33" is decimal and gives 0x21; 289 is 0x121, of which the low byte 0x21 is kept.
// The twelve in LenidTwelve is hexadecimal: nine bytes make 18 characters. Address 31 becomes 1F,
// and the character sum 0x277 gives the checksum 0x10000 - 0x277 = 0xFD89.
INSTANTIATE_TEST_SUITE_P(
    PowerProtocol, PowerCommands,
    ::testing::Values(
        CommandCase{
            "GetVersion", "", 0x40, 0x4F, {}, false, kWholeInfo, frames::kGetVersionCommand},
        CommandCase{
            "OneInfoByte", "", 0x40, 0x42, {0x01}, false, kWholeInfo, frames::kGetAnalogCommand},
        CommandCase{"LenidTwelve",
                    "",
                    0x40,
                    0x00,
                    {0, 1, 2, 3, 4, 5, 6, 7, 8},
                    false,
                    kWholeInfo,
                    frames::kNineInfoBytesCommand},
        CommandCase{"Version33",
                    R"({"version":"33"})",
                    0x40,
                    0x4F,
                    {},
                    false,
                    kWholeInfo,
                    frames::kGetVersionCommandV21},
        CommandCase{"Version289LowByte",
                    R"({"version":289})",
                    0x40,
                    0x4F,
                    {},
                    false,
                    kWholeInfo,
                    frames::kGetVersionCommandV21},
        CommandCase{"NullInfoSendsNone", "", 0x40, 0x4F, {}, true, 5, frames::kGetVersionCommand},
        CommandCase{
            "ZeroLengthSendsNone", "", 0x40, 0x4F, {0x01}, false, 0, frames::kGetVersionCommand},
        CommandCase{"NegativeLengthSendsNone",
                    "",
                    0x40,
                    0x4F,
                    {0x01},
                    false,
                    -5,
                    frames::kGetVersionCommand},
        CommandCase{"Address0x1F",
                    R"({"addr":31})",
                    0x40,
                    0x4F,
                    {},
                    false,
                    kWholeInfo,
                    "~201F404F0000FD89\r"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(PowerProtocolTest, TwoArgumentFormSendsNoInfoWithTheConfiguredParity) {
    driver.Init(host, 42, AppConfig(R"({"parity":2})"));
    host->Clear();
    driver.write_pmbus_cmd(0x40, 0x4F);
    const auto sends = host->Calls("SendData");
    ASSERT_EQ(1u, sends.size());
    // Port, byte count and parity, as text. The 18 is the start character, 12 field characters,
    // four of checksum and the carriage return.
    EXPECT_EQ((std::vector<std::string>{"42", "18", "2"}), sends[0].args);
    EXPECT_EQ(frames::kGetVersionCommand, Text(sends[0].bytes));
}

TEST_F(PowerProtocolTest, LongestInfoIsSentWhole) {
    std::vector<unsigned char> info(TestPowerDriver::kMaxInfoBytes);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(i * 13);
    driver.write_pmbus_cmd(0x41, 0x45, info.data(), static_cast<int>(info.size()));
    const std::string sent = SentText();
    ASSERT_EQ(2u * (2047 + 9), sent.size());
    // Offset 9 skips the start character and four two-character fields. The digits F + F + E add
    // up to 44, which is 12 modulo 16, and 16 - 12 = 4 is the leading digit.
    EXPECT_EQ("4FFE", sent.substr(9, 4));  // LENID 4094, LCHKSUM 4
    EXPECT_EQ(PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, 0x45, info), sent);
}

TEST_F(PowerProtocolTest, InfoBeyondLenidSendsNothing) {
    // Had the command reached the host, 99 would come back, so the 0 below shows that
    // write_pmbus_cmd stopped before SendData.
    host->SetResult("SendData", 99);
    // One byte past the limit: 2048 bytes would need a LENID of 4096, or 0x1000, which does not
    // fit in twelve bits. The 4094 characters of 2047 bytes are the largest even count that does.
    std::vector<unsigned char> info(TestPowerDriver::kMaxInfoBytes + 1, 0x55);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, driver.write_pmbus_cmd(0x41, 0x45, info.data(), static_cast<int>(info.size())));
    EXPECT_EQ("PMBusProtocol command not sent: INFO of 2048 bytes exceeds 2047\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, host->Count("SendData"));
}

TEST(PowerProtocolNoHost, WriteReturnsZero) {
    TestPowerDriver driver;
    EXPECT_EQ(0, driver.write_pmbus_cmd(0x40, 0x4F));
}

// --- configuration ---------------------------------------------------------------------

TEST(PowerProtocolSettings, VersionForms) {
    struct Case {
        const char* app_setting;
        int version;
        int address;
    };
    // A bare string is taken as the address, while an object names its fields. Number text is read
    // as decimal, so 33 becomes 0x21; text that is no number gives 0, and null leaves the default
    // 0x20.
    const Case cases[] = {{"", 0x20, 1},
                          {R"("5")", 0x20, 5},
                          {R"({"version":"33"})", 0x21, 1},
                          {R"({"version":33,"addr":2})", 0x21, 2},
                          {R"({"version":"v2"})", 0, 1},
                          {R"({"version":null})", 0x20, 1}};
    for (const Case& c : cases) {
        auto host = std::make_shared<RecordingController>();
        TestPowerDriver driver;
        EXPECT_EQ(1, driver.Init(host, 3, AppConfig(c.app_setting))) << c.app_setting;
        EXPECT_EQ(c.version, driver.version_) << c.app_setting;
        EXPECT_EQ(c.address, driver.address_) << c.app_setting;
    }
}

TEST(PowerProtocolSettings, ArrayVersionThrowsAndKeepsTheVersion) {
    auto host = std::make_shared<RecordingController>();
    TestPowerDriver driver;
    // The exception leaves Init partly done: address 4 is already stored when the array is refused
    // as a version. Code that catches it cannot count on the old address.
    EXPECT_THROW(driver.Init(host, 3, AppConfig(R"({"addr":4,"version":[33]})")), Json::LogicError);
    EXPECT_EQ(0x20, driver.version_);
    EXPECT_EQ(4, driver.address_);
}

// --- reply assembly and checks -----------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<int> results;
    int data_calls;
    int error_calls;
    // The state is on before the first chunk. An accepted reply leaves it alone, a rejected frame
    // or an error code clears it, and a good reply after a rejection does not turn it on again, as
    // RejectedThenAccepted expects.
    bool processing_after;
    const char* console;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring a second ::testing::Test
// base beside the one from the fixture.
class PowerReplies : public PowerProtocolTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PowerReplies, Outcome) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(c.results, Feed(c.chunks));
    EXPECT_EQ(c.data_calls, driver.data_calls);
    EXPECT_EQ(c.error_calls, driver.error_calls);
    EXPECT_EQ(c.processing_after, driver.IsProcessing());
    EXPECT_EQ(0, driver.rx_length_) << "every outcome empties the count";
    EXPECT_EQ(c.console, console);
    // Dropped, rejected and error replies must leave the driver without a reset; the tests below
    // expect one only after a buffer overflow.
    EXPECT_EQ(0, driver.resets);
}

const std::string kAnalog = frames::kAnalogReply;
const std::string kAnalogNoEoi = kAnalog.substr(0, kAnalog.size() - 1);
constexpr int kData = TestPowerDriver::kDataResult;
constexpr int kError = TestPowerDriver::kErrorResult;
constexpr char kErrorLine[] = "ProtocolDebug:PMBusProtocol process error ";

// The mismatch line pairs received with computed characters: 66:46 is f against F, so the checksum
// must be upper case although the fields may be lower case. The total counts one final carriage
// return even when more came: "~12" with three of them is six characters and reports 4. In "~ABC"
// the four checksum characters begin at the start character itself, so the sum covers nothing and
// the computed side is 0000.
INSTANTIATE_TEST_SUITE_P(
    PowerProtocol, PowerReplies,
    ::testing::Values(
        ReplyCase{"WholeReply", {kAnalog}, {kData}, 1, 0, true, ""},
        ReplyCase{"StrayBytesAroundTheFrame",
                  {"xy" + std::string(frames::kGetVersionCommand) + "ZZ~20"},
                  {kData},
                  1,
                  0,
                  true,
                  ""},
        ReplyCase{"SplitInThree",
                  {kAnalog.substr(0, 9), kAnalog.substr(9, 11), kAnalog.substr(20)},
                  {1, 1, kData},
                  1,
                  0,
                  true,
                  ""},
        ReplyCase{"ChunkWithoutSoiDropped",
                  {kAnalog.substr(1), frames::kEmptyReply},
                  {1, kData},
                  1,
                  0,
                  true,
                  ""},
        ReplyCase{"ThreeCarriageReturnsInOneChunk", {kAnalog + "\r\r"}, {kData}, 1, 0, true, ""},
        ReplyCase{"ThreeCarriageReturnsAfterTheFrame",
                  {kAnalogNoEoi, "\r\r\r"},
                  {1, kData},
                  1,
                  0,
                  true,
                  ""},
        ReplyCase{"LowerCaseFieldsAccepted",
                  {frames::kAnalogReplyLowerCaseFields},
                  {kData},
                  1,
                  0,
                  true,
                  ""},
        ReplyCase{"LowerCaseChecksumRejected",
                  {frames::kEmptyReplyLowerCaseChecksum},
                  {1},
                  0,
                  0,
                  false,
                  "PMBusProtocol checksum mismatch total:18, first:7e last:d 66:46 64:44 62:42 "
                  "39:39\n"},
        ReplyCase{"RejectedThenAccepted",
                  {frames::kEmptyReplyLowerCaseChecksum, frames::kEmptyReply},
                  {1, kData},
                  1,
                  0,
                  false,
                  "PMBusProtocol checksum mismatch total:18, first:7e last:d 66:46 64:44 62:42 "
                  "39:39\n"},
        ReplyCase{"LengthChecksumRejected",
                  {frames::kAnalogReplyBadLengthChecksum},
                  {1},
                  0,
                  0,
                  false,
                  "PMBusProtocol checksum mismatch2\n"},
        ReplyCase{"Rtn80Accepted", {frames::kReplyRtn80}, {kData}, 1, 0, true, ""},
        ReplyCase{"Rtn06ToErrorHook", {frames::kReplyRtn06}, {kError}, 0, 1, false, kErrorLine},
        ReplyCase{"RtnE5ToErrorHook", {frames::kReplyRtnE5}, {kError}, 0, 1, false, kErrorLine},
        ReplyCase{"OnlyCarriageReturnsDiscarded",
                  {"~\r", "\r", "\r", "\r", "\r"},
                  {1, 1, 1, 1, 1},
                  0,
                  0,
                  false,
                  "PMBusProtocol frame too short total:2\n"},
        ReplyCase{"ShrinksBelowSixDiscarded",
                  {"~12\r", "\r", "\r"},
                  {1, 1, 1},
                  0,
                  0,
                  false,
                  "PMBusProtocol frame too short total:4\n"},
        // Five characters still hold four checksum characters: compared, not discarded.
        ReplyCase{"ShrinksToFiveComparedAsChecksum",
                  {"~ABC\r", "\r"},
                  {1, 1},
                  0,
                  0,
                  false,
                  "PMBusProtocol checksum mismatch total:5, first:7e last:d 7e:30 41:30 42:30 "
                  "43:30\n"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(PowerProtocolTest, ReturnCodeRanges) {
    struct Case {
        unsigned char rtn;
        bool error;
    };
    // Errors are 0x01 to 0x06 and 0xE0 to 0xEF, so 0x07, 0xDF and 0xF0 test the values just
    // outside. Codes outside those ranges count as data, 0x80 and 0xFF included.
    const Case cases[] = {{0x00, false}, {0x01, true},  {0x06, true}, {0x07, false},
                          {0x80, false}, {0xDF, false}, {0xE0, true}, {0xEF, true},
                          {0xF0, false}, {0xFF, false}, {0x04, true}};
    for (const Case& c : cases) {
        driver.data_calls = driver.error_calls = 0;
        Feed({PowerRectifierSimulator::EncodeFrame(0x20, 1, 0x41, c.rtn)});
        EXPECT_EQ(c.error ? 0 : 1, driver.data_calls) << int(c.rtn);
        EXPECT_EQ(c.error ? 1 : 0, driver.error_calls) << int(c.rtn);
    }
}

TEST_F(PowerProtocolTest, BaseErrorHookGivesOne) {
    driver.use_base_error = true;
    EXPECT_EQ(std::vector<int>{1}, Feed({frames::kReplyRtnE5}));
    EXPECT_EQ(1, driver.error_calls);
}

TEST_F(PowerProtocolTest, DecodedLayoutWithHostOrderLenid) {
    Feed({frames::kAnalogReply});
    ASSERT_EQ(1, driver.data_calls);
    const std::vector<std::uint8_t> expected = {0x20, 0x01, 0x41, 0x00, 0,    0,    0x00,
                                                0x02, 0x01, 0xF4, 0x00, 0x64, 0xFB, 0x3A};
    ASSERT_EQ(expected.size(), driver.reply.size());
    // Twelve characters for six INFO bytes. The length checksum 4 that leads this field on the
    // line is not part of the value.
    EXPECT_EQ(0x000C, driver.Lenid());
    driver.reply[4] = driver.reply[5] = 0;  // compared through Lenid() above
    EXPECT_EQ(expected, driver.reply);
}

TEST_F(PowerProtocolTest, PairsReadAsTheCScanReadsThem) {
    Feed({frames::kSpacedInfoReply});
    ASSERT_EQ(1, driver.data_calls) << console;
    // The C scan skips white space without counting it toward the width of two. A pair of space
    // and 1, followed by 2, therefore reads as 0x12, borrowing a digit from the next pair, which
    // is still read from its own place.
    EXPECT_EQ((std::vector<std::uint8_t>{0x00, 0x12, 0x23, 0xAB}), driver.Info());
    Feed({frames::kSignedInfoReply});
    ASSERT_EQ(2, driver.data_calls) << console;
    EXPECT_EQ((std::vector<std::uint8_t>{0xFF, 0x0F, 0x00}), driver.Info());
}

TEST_F(PowerProtocolTest, FrameFillingTheWholeBufferIsDecoded) {
    // 8192 characters: "~", 8186 field characters, CHKSUM, carriage return. LENID is not
    // compared with the INFO received, so "0000" is a valid LENGTH here.
    std::string fields = "200141000000" + std::string(8186 - 12, '5');
    unsigned sum = 0;
    for (unsigned char ch : fields) sum += ch;
    char checksum[5];
    // The sum here is 433806, beyond 16 bits; its low part 0x9E8E gives the checksum 0x6172. The
    // outer mask turns 0x10000 into 0 when the low part is zero, so the result fits four digits
    // and the terminator.
    std::snprintf(checksum, sizeof checksum, "%04X", (0x10000u - (sum & 0xFFFF)) & 0xFFFF);
    const std::string frame = "~" + fields + checksum + "\r";
    ASSERT_EQ(8192u, frame.size());
    EXPECT_EQ((std::vector<int>{1, kData}), Feed({frame.substr(0, 4000), frame.substr(4000)}));
    // 8186 field characters make 4093 pairs, so the last one has index 4092 and the two checksum
    // bytes follow at 4093 and 4094.
    EXPECT_EQ(0x55, driver.decoded_[4092]);                                     // last field pair
    EXPECT_EQ(std::strtoul(checksum + 2, nullptr, 16), driver.decoded_[4094]);  // last decoded
    EXPECT_EQ(0, driver.resets);
}

TEST_F(PowerProtocolTest, OverflowOfAFirstSpanResetsAndGivesZero) {
    // 8193 characters, one more than the buffer holds. The overflow comes with the chunk that
    // opens the reply, and the result is then 0; when a later chunk overflows, it is 1.
    const std::string span = "~" + std::string(8192, 'A');
    EXPECT_EQ(std::vector<int>{0}, Feed({span}));
    // With position 0, rfind can match only at the very start, so this checks the first line and
    // lets further lines from the reset follow.
    EXPECT_EQ(0, console.rfind("PMBusProtocol buffer overflow\n", 0)) << console;
    EXPECT_EQ(1, driver.resets);
    EXPECT_FALSE(driver.IsProcessing());
    EXPECT_EQ(0, driver.rx_length_);
    EXPECT_EQ(1u, host->Count("ClosePort"));
}

TEST_F(PowerProtocolTest, FirstSpanOfExactlyTheBufferIsKept) {
    EXPECT_EQ(std::vector<int>{1}, Feed({"~" + std::string(8191, 'A')}));
    EXPECT_EQ(8192, driver.rx_length_);
    EXPECT_EQ(0, driver.resets);
    EXPECT_EQ(std::vector<int>{1}, Feed({"\r"}));  // one byte more no longer fits
    EXPECT_EQ(1, driver.resets);
    EXPECT_EQ(0, driver.rx_length_);
}

TEST_F(PowerProtocolTest, OverflowOfAReplyUnderWayResetsAndGivesOne) {
    EXPECT_EQ((std::vector<int>{1, 1}), Feed({"~2001", std::string(8187, 'B')}));
    EXPECT_EQ(8192, driver.rx_length_);
    driver.RefreshStatus();
    EXPECT_EQ((std::vector<int>{1, 1}), Feed({"~2001", std::string(8188, 'B')}));
    EXPECT_EQ(0, console.rfind("PMBusProtocol buffer overflow\n", 0)) << console;
    // The count covers both rounds, so 1 also shows that 5 + 8187 = 8192 characters caused no
    // reset, while 5 + 8188 did.
    EXPECT_EQ(1, driver.resets);
    EXPECT_EQ(0, driver.rx_length_);
    EXPECT_FALSE(driver.IsProcessing());
    // The next reply starts afresh.
    EXPECT_EQ(std::vector<int>{kData}, Feed({frames::kEmptyReply}));
}

TEST_F(PowerProtocolTest, EmptyAndNullChunksChangeNothing) {
    EXPECT_EQ(1, driver.process(nullptr, 0));
    // A null pointer means no data even with a nonzero length; the length alone must not make the
    // driver read.
    EXPECT_EQ(1, driver.process(nullptr, 40));
    EXPECT_EQ((std::vector<int>{1, 1, kData}), Feed({kAnalog.substr(0, 5), "", kAnalog.substr(5)}));
}

}  // namespace
