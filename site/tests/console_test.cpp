// The host's account: levels, the text and JSON forms, escaped control characters, a closed
// output, numbers in their shortest form, and the library's lines taken through its sink.
#include "console.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "library_log.h"
#include "number_text.h"
#include "qxrdevice/QXRLog.h"
#include "test_util.h"

namespace {

using qxr::site::Console;
using qxr::site::FormatNumber;
using qxr::site::LogFormat;
using qxr::site::LogLevel;

// A console writing into a temporary file, read back line by line.
class ConsoleFile {
  public:
    // tmpfile gives a null pointer on failure, hence the check in the destructor; a file it did
    // open is removed by the system once closed.
    ConsoleFile() : file_(std::tmpfile()) {}
    ~ConsoleFile() {
        if (file_) std::fclose(file_);
    }
    std::FILE* get() { return file_; }
    // Returns everything written so far, without the newlines. Call it after the console has
    // written its lines: it moves the position of the stream that the console shares.
    std::vector<std::string> Lines() {
        // The stream was last written to, and C requires a flush or a repositioning before the
        // same stream is read.
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> lines;
        std::string line;
        // c is an int so that EOF stays distinct from a byte 0xFF in the text.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += static_cast<char>(c);
            }
        }
        // Text left over here means that the console wrote a line without its closing newline.
        EXPECT_TRUE(line.empty()) << "unfinished last line: " << line;
        return lines;
    }

  private:
    std::FILE* file_;
};

// Whether text has the shape of pattern, where '9' stands for any digit. (No std::regex: g++
// 12 warns inside it under the sanitizers' optimised build, which turns warnings into errors.)
bool Shaped(const std::string& text, const std::string& pattern) {
    // Equal lengths are checked first because the loop indexes pattern with positions taken from
    // text.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // A '9' in the pattern accepts digits only, any other character just itself: "12:30:05 "
        // fits "99:99:99 ", while "12-30-05 " fails at its third character.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// Cuts off the nine characters of time and space so that the rest can be compared exactly. A wrong
// shape fails the test but does not end it, and a line of nine characters or fewer comes back
// whole.
std::string WithoutTime(const std::string& line) {
    EXPECT_TRUE(Shaped(line.substr(0, 9), "99:99:99 ")) << line;
    return line.size() > 9 ? line.substr(9) : line;
}

TEST(ConsoleText, LevelsSourcesAndTheThreshold) {
    ConsoleFile file;
    Console console(file.get(), LogFormat::kText, LogLevel::kInfo);
    console.Line("round 1 done");
    // Below the info threshold, so this line is dropped: five calls leave four lines.
    console.Log(LogLevel::kDebug, "library", "data_id:4001 reset called");
    console.Log(LogLevel::kWarning, "site", "device 7 stalled");
    console.Log(LogLevel::kError, "library", "gone");
    // Raw puts no time in front, which is why lines[3] is compared without WithoutTime.
    console.Raw("== heading");
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(4u, lines.size());
    // Info lines carry no level word and lines from "site" do not name their source; the warning
    // and error lines show the level, and "library" is named with a colon.
    EXPECT_EQ("round 1 done", WithoutTime(lines[0]));
    EXPECT_EQ("warning device 7 stalled", WithoutTime(lines[1]));
    EXPECT_EQ("error library: gone", WithoutTime(lines[2]));
    EXPECT_EQ("== heading", lines[3]);
    EXPECT_FALSE(console.Enabled(LogLevel::kDebug));

    ConsoleFile debug_file;
    // The same debug line on a console with the debug threshold, showing that it was the threshold
    // that dropped it above.
    Console debug(debug_file.get(), LogFormat::kText, LogLevel::kDebug);
    debug.Log(LogLevel::kDebug, "library", "data_id:4001 reset called");
    const std::vector<std::string> debug_lines = debug_file.Lines();
    ASSERT_EQ(1u, debug_lines.size());
    EXPECT_EQ("debug library: data_id:4001 reset called", WithoutTime(debug_lines[0]));
}

// A device name with a newline cannot forge a line of the account.
TEST(ConsoleText, ControlCharactersAreEscaped) {
    ConsoleFile file;
    Console console(file.get());
    console.Line("device 5 'x\nALARM RAISED fake' started");
    // Tab and carriage return get their short escapes, while bell and delete have none here and
    // appear as two hex digits. Raw escapes just as Line does.
    console.Raw("tab\there, bell\a, cr\r, del\x7f");
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("device 5 'x\\nALARM RAISED fake' started", WithoutTime(lines[0]));
    EXPECT_EQ("tab\\there, bell\\x07, cr\\r, del\\x7f", lines[1]);
    // The two bytes of the UTF-8 letter are above 0x7f and pass unchanged; only the escape
    // character that would start a terminal colour sequence is rewritten.
    EXPECT_EQ("caf\xc3\xa9 \\x1b[31m", qxr::site::EscapeControl("caf\xc3\xa9 \x1b[31m"));
}

TEST(ConsoleJson, OneObjectPerLineWithEveryField) {
    ConsoleFile file;
    Console console(file.get(), LogFormat::kJson, LogLevel::kDebug);
    // The newline in the name must not split the record: it is escaped within the JSON string, and
    // parsing gives the real newline back, as the expected message shows.
    console.Line("reading 1001 'x\ny': 2097159");
    console.Log(LogLevel::kDebug, "library", "Socket Receive error  Success0 23");
    console.Raw("");
    console.Raw("== summary \"quoted\"");
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(3u, lines.size());
    struct Want {
        const char* level;
        const char* source;
        const char* message;
    };
    // Unlike the text form, JSON names level and source even for plain info lines; Raw lines count
    // as info from site too.
    const Want want[] = {{"info", "site", "reading 1001 'x\ny': 2097159"},
                         {"debug", "library", "Socket Receive error  Success0 23"},
                         {"info", "site", "== summary \"quoted\""}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Json::Value record;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(lines[i]);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &record, &errors)) << lines[i] << errors;
        EXPECT_EQ(want[i].level, record["level"].asString());
        EXPECT_EQ(want[i].source, record["source"].asString());
        EXPECT_EQ(want[i].message, record["message"].asString());
        // The JSON time has the date as well, joined by a T, where the text form has the time of
        // day only.
        EXPECT_TRUE(Shaped(record["time"].asString(), "9999-99-99T99:99:99")) << lines[i];
    }
}

TEST(ConsoleNames, LevelsAndFormatsParse) {
    LogLevel level = LogLevel::kInfo;
    EXPECT_TRUE(qxr::site::ParseLogLevel("debug", &level));
    EXPECT_EQ(LogLevel::kDebug, level);
    EXPECT_TRUE(qxr::site::ParseLogLevel("error", &level));
    EXPECT_EQ(LogLevel::kError, level);
    // Names are matched with their case, and a name that is refused leaves the output as it was:
    // level is still kError two lines further down.
    EXPECT_FALSE(qxr::site::ParseLogLevel("DEBUG", &level));
    EXPECT_FALSE(qxr::site::ParseLogLevel("", &level));
    EXPECT_EQ(LogLevel::kError, level);
    LogFormat format = LogFormat::kText;
    EXPECT_TRUE(qxr::site::ParseLogFormat("json", &format));
    EXPECT_EQ(LogFormat::kJson, format);
    EXPECT_FALSE(qxr::site::ParseLogFormat("xml", &format));
    EXPECT_EQ(LogFormat::kJson, format);
}

// `qxr-site | head -1`: once the reader is gone the console stops and says so.
TEST(ConsoleClosed, AReaderThatGoesAwayStopsTheRun) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    struct sigaction ignore {
    }, old{};
    // By default SIGPIPE would end the test process at the first write to a pipe without a reader.
    // Ignored, it lets the write fail with an error that the console can notice.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // From here the stream owns the write end, and the fclose at the end closes it; fds[1] must
    // not be closed separately.
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(nullptr, out);
    std::atomic<bool> stop{false};
    {
        Console console(out);
        console.StopWhenClosed(&stop);
        console.Line("first");
        char buffer[64];
        // This read blocks until data arrives, so it also proves that Line hands its text to the
        // system at once instead of leaving it in the stream's buffer.
        EXPECT_GT(read(fds[0], buffer, sizeof buffer), 0);
        EXPECT_FALSE(console.closed());
        // Closes the only read end, so that the next write to the pipe fails.
        close(fds[0]);
        console.Line("second");
        // The failure is known as soon as this one Line returns; a later write is not needed to
        // discover it.
        EXPECT_TRUE(console.closed());
        EXPECT_TRUE(stop.load());
        console.Line("third");  // no write, no crash
    }
    std::fclose(out);
    // Restored only after fclose, which may still try to write buffered text to the broken pipe.
    sigaction(SIGPIPE, &old, nullptr);
}

// --- numbers --------------------------------------------------------------------------------

TEST(NumberText, ShortestTextThatReadsBack) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // The float and the double overload are both covered: 0.1f and 0.1 each give "0.1", although
    // as numbers they differ. Negative zero keeps its sign.
    const Case cases[] = {
        {FormatNumber(2097159.0f), "2097159"},  // six digits gave 2.09716e+06
        {FormatNumber(16777216.0f), "16777216"},
        {FormatNumber(23.5f), "23.5"},
        {FormatNumber(0.1f), "0.1"},  // not 0.10000000149011612
        {FormatNumber(100.0f), "100"},
        {FormatNumber(-5.0f), "-5"},
        {FormatNumber(53.45f), "53.45"},
        {FormatNumber(-0.0f), "-0"},
        {FormatNumber(1.5), "1.5"},
        {FormatNumber(0.1), "0.1"},
        {FormatNumber(std::numeric_limits<float>::infinity()), "inf"},
        {FormatNumber(-std::numeric_limits<float>::infinity()), "-inf"},
        {FormatNumber(std::numeric_limits<float>::quiet_NaN()), "nan"},
    };
    // Texts are compared, not numbers, so the NaN row can match even though NaN is unequal to
    // itself.
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.got);
}

TEST(NumberText, EveryTextReadsBackToTheSameFloat) {
    // Picks the edges of the float range, 1e-45f being rounded to the smallest denormal, and
    // values that six digits cannot hold, such as 9999999.
    const float values[] = {2097159.0f, 0.1f,        1e-45f, FLT_MIN,    FLT_MAX,    -FLT_MAX,
                            3.4e38f,    123456.789f, 1e7f,   9999999.0f, 1.0f / 3.0f};
    for (float value : values) {
        const std::string text = FormatNumber(value);
        // Exact equality is intended: a text one digit too short would read back as a neighbouring
        // float.
        EXPECT_EQ(value, std::strtof(text.c_str(), nullptr)) << text;
    }
}

// --- the library's lines ------------------------------------------------------------------

TEST(LibraryLog, LibraryLinesGoToTheirFileAndToTheConsoleAtTheirLevels) {
    qxr::site::test::TempDir dir;
    const std::string path = dir.File("library.log");
    ConsoleFile file;
    Console console(file.get(), LogFormat::kText, LogLevel::kDebug);
    ::testing::internal::CaptureStdout();
    {
        // The sink is in place for the lifetime of this object, so the inner block decides which
        // writes it receives.
        qxr::site::LibraryLog log(console, path);
        ASSERT_TRUE(log.ok()) << log.error();
        // The length is passed separately and counts the 25 characters without a newline; the
        // newline is added on output.
        qxr_log_write(QXR_LOG_CONSOLE, "data_id:4001 reset called", 25);
        qxr_log_write(QXR_LOG_DEVICE, "ProtocolDebug:PMBusProtocol data_id:1 lchecksum mismatch",
                      56);
    }
    qxr_log_write(QXR_LOG_CONSOLE, "after", 5);  // the sink is gone: standard output again
    // Standard output was captured from before the sink was set, so finding only "after" also
    // shows that the two earlier lines did not leak there.
    EXPECT_EQ("after\n", ::testing::internal::GetCapturedStdout());

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(
        "data_id:4001 reset called\n"
        "ProtocolDebug:PMBusProtocol data_id:1 lchecksum mismatch\n",
        text.str());
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(2u, lines.size());
    // A library line of console level becomes a debug line of the account, one of device level an
    // info line, which has no level word.
    EXPECT_EQ("debug library: data_id:4001 reset called", WithoutTime(lines[0]));
    EXPECT_EQ("library: ProtocolDebug:PMBusProtocol data_id:1 lchecksum mismatch",
              WithoutTime(lines[1]));
}

TEST(LibraryLog, AtInfoLevelTheConsoleLinesStayOutOfTheAccount) {
    ConsoleFile file;
    Console console(file.get());
    ::testing::internal::CaptureStdout();
    {
        qxr::site::LibraryLog log(console, "");
        // Written at console level, which counts as debug, so the info threshold keeps it out of
        // the account; nor may it fall through to standard output.
        qxr_log_write(QXR_LOG_CONSOLE, "Socket Receive error  Success0 23", 33);
        // Discarded in the library, before a line is composed; the device lines still come.
        EXPECT_EQ(0, qxr_log_enabled(QXR_LOG_CONSOLE));
        EXPECT_EQ(0, qxr_log_enabled(QXR_LOG_TRACE));
        EXPECT_EQ(1, qxr_log_enabled(QXR_LOG_DEVICE));
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(file.Lines().empty());
}

TEST(LibraryLog, TheFileTakesEveryLevelWhateverTheConsoleShows) {
    qxr::site::test::TempDir dir;
    const std::string path = dir.File("library.log");
    ConsoleFile file;
    // With the error threshold no library line reaches the console, so what the file receives
    // cannot depend on what the console shows.
    Console console(file.get(), LogFormat::kText, LogLevel::kError);
    {
        qxr::site::LibraryLog log(console, path);
        ASSERT_TRUE(log.ok()) << log.error();
        qxr_log_write(QXR_LOG_CONSOLE, "console", 7);
        qxr_log_write(QXR_LOG_TRACE, "trace", 5);
        qxr_log_write(QXR_LOG_DEVICE, "device", 6);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The three lines stand in the order they were written, trace included.
    EXPECT_EQ("console\ntrace\ndevice\n", text.str());
    EXPECT_TRUE(file.Lines().empty());
}

TEST(LibraryLog, AWarningConsoleWithoutAFileTakesNoLibraryLine) {
    ConsoleFile file;
    Console console(file.get(), LogFormat::kText, LogLevel::kWarning);
    {
        // Device lines count as info, the highest level a library line gets here, and that is
        // still below warning; so the library can skip all three levels.
        qxr::site::LibraryLog log(console, "");
        for (int level : {QXR_LOG_TRACE, QXR_LOG_CONSOLE, QXR_LOG_DEVICE})
            EXPECT_EQ(0, qxr_log_enabled(level)) << level;
        ::testing::internal::CaptureStdout();
        // Written although the level is off: while the sink is set the line is discarded and does
        // not go to standard output as it would without one.
        qxr_log_write(QXR_LOG_DEVICE, "device", 6);
        EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    }
    EXPECT_TRUE(file.Lines().empty());
}

TEST(LibraryLog, AFileThatCannotBeWrittenIsOneError) {
    ConsoleFile file;
    Console console(file.get());
    // The directory does not exist, so opening fails. The constructor does not throw; the caller
    // has to ask ok() and error(), whose text ends with the system's reason.
    qxr::site::LibraryLog log(console, "/nonexistent-dir/library.log");
    EXPECT_FALSE(log.ok());
    EXPECT_EQ("cannot write /nonexistent-dir/library.log: No such file or directory", log.error());
}

}  // namespace
