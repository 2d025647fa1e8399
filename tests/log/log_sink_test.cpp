// The library's line writer: the standard streams' bytes without a sink, whole lines with
// their levels through a host's sink, InfoLog lines with placeholders filled, and the sink's
// thread-safety and installation guarantees.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/pmbus_frames.h"
#include "qxrdevice/QXRLog.h"
#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/testkit/PowerProtocolProbe.h"
#include "qxrdevice/testkit/RecordingController.h"
#include "qxrdevice/vorn_modbus.h"
#include "serial/serial_fixture.h"

namespace {

using qxr::testkit::RecordingController;
namespace frames = qxr::test::pmbus_frames;

struct Line {
    // A plain int, because levels the library does not know, such as 99 in the mask test, must
    // also be recorded as they came.
    int level;
    std::string text;
    bool operator==(const Line& other) const { return level == other.level && text == other.text; }
};

// GoogleTest finds this operator in the namespace of Line and uses it to print mismatches. The
// quotes make a trailing blank visible, which one of the expected console lines does have.
std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << line.level << " \"" << line.text << "\"";
}

// Installs a sink that records every line for the fixture's lifetime. The sink's calls are
// serialised by the library, so the vector needs no lock of its own: a race here is a fault
// of the writer.
class SinkTest : public ::testing::Test {
  protected:
    // The sink is a plain function pointer, so the fixture travels as its context and Record casts
    // it back. The fixture must therefore stay alive for as long as the sink is installed.
    void SetUp() override { qxr_set_log_sink(&SinkTest::Record, this); }
    // The sink belongs to the whole process. Removing it here keeps it from writing into a
    // destroyed fixture and gives the next test the default streams, also when the test body has
    // installed another sink or mask.
    void TearDown() override { qxr_set_log_sink(nullptr, nullptr); }

    static void Record(int level, const char* line, size_t length, void* context) {
        // Copies exactly `length` bytes, so the recorded text depends neither on a terminating
        // null nor on the buffer after the call.
        static_cast<SinkTest*>(context)->lines.push_back({level, std::string(line, length)});
    }

    std::vector<Line> lines;
};

// The smallest device that can be built. Its Reset writes two console lines, which the tests use
// as a sample of output from the library itself.
class MeterDevice : public QXRVDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    using QXRVDevice::alarm_levels_;
};

// --- without a sink: the standard streams, byte for byte ---------------------------------

TEST(LogDefault, ConsoleLinesReachStandardOutputUnchanged) {
    MeterDevice meter;
    // Runs before the capture begins, so only the lines of Reset and of the two direct writes are
    // compared. The empty first argument means that the device has no host.
    meter.Init({}, 7, Json::Value());
    ::testing::internal::CaptureStdout();
    meter.Reset();
    qxr_log_write(QXR_LOG_CONSOLE, "written by a host", 17);
    // An empty line is still a line: it yields a single newline, which is why the expected text
    // ends with two of them.
    qxr_log_write(QXR_LOG_CONSOLE, "", 0);
    EXPECT_EQ(
        "data_id:7 reset called\ndata_id:7 reset ruleValueVec size is :0\nwritten by a host\n\n",
        ::testing::internal::GetCapturedStdout());
}

TEST(LogDefault, DeviceLinesAndUnknownLevelsWriteNothing) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Without a sink a device line has no stream to go to, and neither has a level outside the
    // known ones.
    qxr_log_write(QXR_LOG_DEVICE, "device line", 11);
    qxr_log_write(99, "unknown", 7);
    // A null pointer drops the whole call, even with a length of 5. Unlike the empty line in the
    // test before, it does not leave a newline behind.
    qxr_log_write(QXR_LOG_CONSOLE, nullptr, 5);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

TEST(LogDefault, TraceLinesGoToTheirStreamAndKeepErrno) {
    vorn_modbus_context* ctx = vorn_modbus_new_rtu();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, vorn_modbus_set_slave(ctx, 1));
    ctx->debug = 1;
    // The last two bytes are the received checksum, here zero, which appears as 0x0 in the
    // message. They do not match the bytes before them, so the check fails.
    const uint8_t bad_crc[] = {0x01, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00};
    // Addressed to slave 5 while the context is set to 1. The check answers 0 for such a frame,
    // not -1, and its message goes to standard output instead of standard error.
    const uint8_t other_slave[] = {0x05, 0x03, 0x00, 0x00};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Cleared first so that the code read after the call can only come from it. Writing the
    // message must not overwrite errno, because callers read the reason for the failure there.
    errno = 0;
    EXPECT_EQ(-1, ctx->backend->check_crc(ctx, bad_crc, sizeof bad_crc));
    EXPECT_EQ(VORN_MODBUS_ERROR_BAD_CRC, errno);
    EXPECT_EQ(0, ctx->backend->check_crc(ctx, other_slave, sizeof other_slave));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 tests whether the text starts with this prefix. The calculated
    // checksum behind it is left open.
    EXPECT_EQ(0u, err.rfind("ERROR CRC received 0x0 != CRC calculated 0x", 0)) << err;
    EXPECT_EQ('\n', err.back());
    EXPECT_EQ("Request for slave 5 ignored (not 1)\n", out);
    vorn_modbus_free(ctx);
}

// --- with a sink: every line, whole, with its level, and nothing on the streams -----------

TEST_F(SinkTest, TakesEveryLineAndLeavesTheStreamsAlone) {
    // The fixture's sink is already installed at this point and `lines` is not cleared, so the
    // comparison at the end also shows that Init and creating the context write no line.
    MeterDevice meter;
    meter.Init({}, 7, Json::Value());
    vorn_modbus_context* ctx = vorn_modbus_new_rtu();
    ASSERT_NE(nullptr, ctx);
    vorn_modbus_set_slave(ctx, 1);
    ctx->debug = 1;
    const uint8_t other_slave[] = {0x05, 0x03, 0x00, 0x00};

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    meter.Reset();
    ctx->backend->check_crc(ctx, other_slave, sizeof other_slave);
    qxr_log_write(QXR_LOG_DEVICE, "from a host", 11);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    vorn_modbus_free(ctx);

    // The order matters as well as the content: the lines must arrive in the order of the calls,
    // each without its newline.
    const std::vector<Line> expected = {
        {QXR_LOG_CONSOLE, "data_id:7 reset called"},
        {QXR_LOG_CONSOLE, "data_id:7 reset ruleValueVec size is :0"},
        {QXR_LOG_TRACE, "Request for slave 5 ignored (not 1)"},
        {QXR_LOG_DEVICE, "from a host"},
    };
    EXPECT_EQ(expected, lines);
}

// The protocol base's checksum and return-code errors: the console lines as before, and the
// InfoLog lines, which the host interface discards, now reach the sink filled in.
TEST_F(SinkTest, ProtocolErrorsReachTheSinkWithTheirDeviceLines) {
    // Kept in a local for the whole test, because InfoLog writes nothing once its host is gone.
    auto host = std::make_shared<RecordingController>();
    qxr::testkit::PowerProtocolProbe driver;
    ASSERT_EQ(1, driver.Init(host, 42, serial_test::AppConfig("")));
    driver.RefreshStatus();
    // Drops whatever Init and RefreshStatus wrote, so the comparison covers only the two replies
    // below.
    lines.clear();

    driver.Receive(frames::kAnalogReplyBadLengthChecksum);
    driver.Receive(frames::kReplyRtn06);
    // Both errors write their device line first and a shorter console line after it. The cid
    // values are decimal, so 65 stands for the byte 0x41.
    const std::vector<Line> expected = {
        {QXR_LOG_DEVICE,
         "ProtocolDebug:PMBusProtocol data_id:42 cid1:65 cid2:0 lchecksum mismatch"},
        {QXR_LOG_CONSOLE, "PMBusProtocol checksum mismatch2"},
        {QXR_LOG_DEVICE, "ProtocolDebug:PMBusProtocol process error data_id:42 cid1:64 cid2:6"},
        {QXR_LOG_CONSOLE, "ProtocolDebug:PMBusProtocol process error "},
    };
    EXPECT_EQ(expected, lines);
}

// A sink for some levels: the others reach neither the sink nor a stream, whoever writes
// them (the engine, a Modbus context's trace, a device's InfoLog, a host).
TEST_F(SinkTest, LevelsLeftOutOfTheMaskAreDiscardedEverywhere) {
    auto host = std::make_shared<RecordingController>();
    MeterDevice meter;
    meter.Init(host, 7, Json::Value());
    vorn_modbus_context* ctx = vorn_modbus_new_rtu();
    ASSERT_NE(nullptr, ctx);
    vorn_modbus_set_slave(ctx, 1);
    ctx->debug = 1;
    const uint8_t other_slave[] = {0x05, 0x03, 0x00, 0x00};
    // Writes six lines from four kinds of source: two from Reset, one trace line, one from InfoLog
    // and two direct ones. The same calls run for each case, so a difference in the result can
    // come only from the mask.
    auto write_every_level = [&] {
        meter.Reset();
        ctx->backend->check_crc(ctx, other_slave, sizeof other_slave);
        meter.InfoLog("device {}", 1);
        qxr_log_write(QXR_LOG_CONSOLE, "console", 7);
        qxr_log_write(99, "unknown", 7);
    };
    struct Case {
        const char* name;
        // A set of level bits. Zero is a valid choice: the sink is installed but gets nothing, and
        // the lines do not fall back to the streams either.
        unsigned int levels;
        std::vector<Line> expected;
    };
    // The unknown level 99 appears only with QXR_LOG_ALL_LEVELS; masks built from single level
    // bits leave it out.
    const std::vector<Case> cases = {
        {"none", 0u, {}},
        {"device only", QXR_LOG_LEVEL_BIT(QXR_LOG_DEVICE), {{QXR_LOG_DEVICE, "device 1"}}},
        {"console and trace",
         QXR_LOG_LEVEL_BIT(QXR_LOG_CONSOLE) | QXR_LOG_LEVEL_BIT(QXR_LOG_TRACE),
         {{QXR_LOG_CONSOLE, "data_id:7 reset called"},
          {QXR_LOG_CONSOLE, "data_id:7 reset ruleValueVec size is :0"},
          {QXR_LOG_TRACE, "Request for slave 5 ignored (not 1)"},
          {QXR_LOG_CONSOLE, "console"}}},
        {"every level",
         QXR_LOG_ALL_LEVELS,
         {{QXR_LOG_CONSOLE, "data_id:7 reset called"},
          {QXR_LOG_CONSOLE, "data_id:7 reset ruleValueVec size is :0"},
          {QXR_LOG_TRACE, "Request for slave 5 ignored (not 1)"},
          {QXR_LOG_DEVICE, "device 1"},
          {QXR_LOG_CONSOLE, "console"},
          {99, "unknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the sink of the previous case directly, without removing it first. Clearing
        // `lines` afterwards keeps the cases apart.
        qxr_set_log_sink_levels(&SinkTest::Record, this, c.levels);
        lines.clear();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        write_every_level();
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.expected, lines);
        // qxr_log_enabled must agree with the mask, as a caller that asks first would otherwise
        // skip lines that the sink wants or prepare lines that are discarded.
        for (int level : {QXR_LOG_TRACE, QXR_LOG_CONSOLE, QXR_LOG_DEVICE})
            EXPECT_EQ((c.levels & QXR_LOG_LEVEL_BIT(level)) != 0, qxr_log_enabled(level) == 1)
                << level;
    }
    vorn_modbus_free(ctx);

    // Without a sink, whatever mask came before: the streams' levels.
    qxr_set_log_sink_levels(nullptr, nullptr, 0u);
    // The mask of 0 passed along with the null sink has no effect. Console and trace are on again,
    // device lines are off, and a negative level counts as disabled.
    EXPECT_EQ(1, qxr_log_enabled(QXR_LOG_CONSOLE));
    EXPECT_EQ(1, qxr_log_enabled(QXR_LOG_TRACE));
    EXPECT_EQ(0, qxr_log_enabled(QXR_LOG_DEVICE));
    EXPECT_EQ(0, qxr_log_enabled(-1));
    ::testing::internal::CaptureStdout();
    qxr_log_write(QXR_LOG_CONSOLE, "back", 4);
    EXPECT_EQ("back\n", ::testing::internal::GetCapturedStdout());
}

TEST_F(SinkTest, InfoLogWithoutAHostWritesNothing) {
    // Not initialised, so it has never had a host. The second half covers the other way to be
    // without one: the host existed and is gone.
    MeterDevice meter;
    meter.InfoLog("no host {}", 1);
    auto host = std::make_shared<RecordingController>();
    meter.Init(host, 3, Json::Value());
    // Releases the test's reference. The device does not keep the host alive, so the next InfoLog
    // finds none.
    host.reset();
    meter.InfoLog("host gone {}", 2);
    EXPECT_TRUE(lines.empty());
}

// A line the sink writes through the library goes to the stream instead of deadlocking, and
// a sink cannot replace itself from inside a call.
TEST_F(SinkTest, ASinkThatLogsDoesNotDeadlock) {
    // Static so that the member function of the local struct can reach it; a local class cannot
    // use the ordinary variables of its function.
    static std::atomic<int> calls{0};
    struct Echo {
        static void Sink(int, const char* line, size_t length, void*) {
            ++calls;
            // Called from inside the sink, so the library sends it to standard output and does not
            // call the sink again. Otherwise the two would call each other without end.
            qxr_log_write(QXR_LOG_CONSOLE, line, length);
            // Must have no effect here. If it removed the sink during the first line, the second
            // would still be printed, but the counter would stop at 1 instead of reaching 2.
            qxr_set_log_sink(nullptr, nullptr);
        }
    };
    qxr_set_log_sink(&Echo::Sink, nullptr);
    ::testing::internal::CaptureStdout();
    qxr_log_write(QXR_LOG_CONSOLE, "one", 3);
    qxr_log_write(QXR_LOG_CONSOLE, "two", 3);
    EXPECT_EQ("one\ntwo\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, calls.load());
}

// --- threads ------------------------------------------------------------------------------

struct Tally {
    std::vector<std::string> lines;  // no lock: the library serialises the calls
    std::atomic<bool> released{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> count{0};  // read while other threads write
    static void Sink(int, const char* line, size_t length, void* context) {
        auto* tally = static_cast<Tally*>(context);
        // The test sets `released` only after the swap has returned, so a call that sees it came
        // too late.
        if (tally->released) ++tally->late_calls;
        tally->lines.emplace_back(line, length);
        ++tally->count;
    }
};

std::string ThreadLine(int thread, int n) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + " " +
           std::string(static_cast<std::size_t>(40 + thread), char('a' + thread));
}

// Each of `threads` threads writes its lines 0 .. lines-1 at once with the others.
void WriteFromThreads(int threads, int lines) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, lines] {
            for (int n = 0; n < lines; ++n) {
                const std::string line = ThreadLine(t, n);
                qxr_log_write(QXR_LOG_CONSOLE, line.data(), line.size());
            }
        });
    // No writer is left when the function returns, so the caller may remove the sink and read the
    // results.
    for (std::thread& writer : writers) writer.join();
}

TEST(LogThreads, LinesFromManyThreadsStayWholeInTheSink) {
    Tally tally;
    qxr_set_log_sink(&Tally::Sink, &tally);
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    WriteFromThreads(kThreads, kLines);
    // Comes before the checks and before `tally` goes out of scope, since the library holds a
    // pointer to it.
    qxr_set_log_sink(nullptr, nullptr);

    ASSERT_EQ(std::size_t{kThreads * kLines}, tally.lines.size());
    // The next line number expected from each thread. Threads may interleave in any way, but the
    // lines of one thread must keep their order, without gaps or repeats.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : tally.lines) {
        // "thread " is seven characters long, so the digit stands at index 7. The range is checked
        // before the value is used as an index.
        const int t = line[7] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(ThreadLine(t, next[t]), line);
        ++next[t];
    }
}

TEST(LogThreads, LinesFromManyThreadsStayWholeOnStandardOutput) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    ::testing::internal::CaptureStdout();
    WriteFromThreads(kThreads, kLines);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<int> next(kThreads, 0);
    std::size_t begin = 0;
    int count = 0;
    // Cuts the output at the newlines: `end` is set in the condition, and `begin` moves past each
    // newline. The loop stops at the first stretch without one.
    for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = out.substr(begin, end - begin);
        // Guards the access to index 7 below, as a torn or empty line could be shorter than that.
        ASSERT_GT(line.size(), 8u) << line;
        const int t = line[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(ThreadLine(t, next[t]++), line);
        ++count;
    }
    EXPECT_EQ(kThreads * kLines, count);
    // After the last newline nothing may remain, so the output consists of whole lines only.
    EXPECT_EQ(out.size(), begin);
}

// Once qxr_set_log_sink returns, the old sink is never called again: its context may go.
TEST(LogThreads, ReplacedSinkIsNotCalledAfterTheSwap) {
    // Held on the heap so that it can be destroyed in the middle of the test, while the writers
    // are still running.
    auto first = std::make_unique<Tally>();
    Tally second;
    qxr_set_log_sink(&Tally::Sink, first.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&stop] {
            while (!stop) qxr_log_write(QXR_LOG_CONSOLE, "busy", 4);
        });
    while (first->count < 100) std::this_thread::yield();
    // Swapped while three threads are writing. The wait before it makes sure that the first sink
    // is really in use, and the one after it that the writers have gone on to the second.
    qxr_set_log_sink(&Tally::Sink, &second);
    first->released = true;
    const int late = first->late_calls.load();
    // The late count must be read before this. From here on a call to the old sink would touch
    // freed memory.
    first.reset();
    while (second.count < 100) std::this_thread::yield();
    stop = true;
    // The writers must have ended before the sink is removed and `second` is destroyed.
    for (std::thread& writer : writers) writer.join();
    qxr_set_log_sink(nullptr, nullptr);
    EXPECT_EQ(0, late);
}

// --- placeholders -------------------------------------------------------------------------

TEST(LogFormat, PlaceholdersAreFilledInTurn) {
    struct Case {
        std::string got;
        std::string expected;
    };
    // An unsigned char that must be printed as a number: 0x41 gives 65, not the letter A.
    const unsigned char cid = 0x41;
    // Surplus placeholders stay in the text and surplus arguments are dropped. Only an exact {}
    // counts, so { } and {x} are copied as they are, and a null format gives an empty string.
    // Floating-point values take a short form: 0.1f gives 0.1 without the digits of its conversion
    // to double, and 2097159.0f keeps all seven digits without an exponent.
    const Case cases[] = {
        {qxr::log::Format("data_id:{} cid1:{} cid2:{}", 42u, cid, 0u), "data_id:42 cid1:65 cid2:0"},
        {qxr::log::Format("no placeholders"), "no placeholders"},
        {qxr::log::Format("{} left {}", 1), "1 left {}"},
        {qxr::log::Format("one {} only", 1, 2, 3), "one 1 only"},
        {qxr::log::Format("{}{}", std::string("a"), "b"), "ab"},
        {qxr::log::Format("{ } {x} {}", -5), "{ } {x} -5"},
        {qxr::log::Format("flag {}", true), "flag 1"},
        {qxr::log::Format(nullptr, 1), ""},
        {qxr::log::Format("energy {} kWh", 2097159.0f), "energy 2097159 kWh"},
        {qxr::log::Format("{} {} {}", 0.1f, 23.5, -0.0f), "0.1 23.5 -0"},
        {qxr::log::Format("{}", std::numeric_limits<float>::max()), "3.4028235e+38"},
        {qxr::log::Format("{}", FLT_TRUE_MIN), "1e-45"},
        {qxr::log::Format("{} {}", INFINITY, std::nan("")), "inf nan"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.got);
}

}  // namespace
