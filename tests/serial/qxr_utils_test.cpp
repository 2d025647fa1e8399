// The utilities for plug-ins: a shell command's output, and a time point's calendar fields.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxrdevice/QXRUtils.h"

namespace pt = boost::posix_time;
namespace greg = boost::gregorian;

namespace {

TEST(Exec, ReturnsWhatTheCommandPrinted) {
    struct Case {
        const char* command;
        std::string output;
    };
    const std::string long_line = std::string(300, 'x') + "\n";
    const Case cases[] = {
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"head -c 300 /dev/zero | tr '\\0' x; echo", long_line},  // several pieces, one line
        {"true", ""},
        {"echo partial; exit 3", "partial\n"},  // the exit status is not examined
        {"echo to-stderr >&2", ""},
        {"printf 'a\\0b'", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.output, exec(c.command)) << c.command;
}

TEST(Exec, MissingCommandGivesAnEmptyResult) {
    EXPECT_EQ("", exec("qxr-no-such-command-4711 2>/dev/null"));
    EXPECT_EQ("", exec("qxr-no-such-command-4711"));  // the shell complains on stderr
}

TEST(Exec, NullCommandIsRejected) { EXPECT_THROW(exec(nullptr), std::invalid_argument); }

// Without a free file descriptor the pipe cannot be made. Runs in the death test's child.
void ExecWithoutFileDescriptors() {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const rlimit none{0, saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none);
    try {
        exec("true");
    } catch (const std::runtime_error& e) {
        // Descriptors back first: the sanitizers need some to inspect the exception.
        setrlimit(RLIMIT_NOFILE, &saved);
        std::exit(std::strcmp(e.what(), "popen() failed!") == 0 ? 0 : 1);
    }
    std::exit(2);
}

TEST(ExecDeathTest, PipeThatCannotOpenThrows) {
    EXPECT_EXIT(ExecWithoutFileDescriptors(), ::testing::ExitedWithCode(0), "");
}

std::vector<unsigned char> Bytes(const ttime& t) {
    std::vector<unsigned char> bytes(sizeof t);
    std::memcpy(bytes.data(), &t, sizeof t);
    return bytes;
}

TEST(GetTtime, CalendarFieldsPacked) {
    struct Case {
        pt::ptime time;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {pt::ptime(greg::date(2024, 2, 29), pt::time_duration(23, 59, 59) + pt::milliseconds(750)),
         {0xE8, 0x07, 2, 29, 23, 59, 59}},
        {pt::from_time_t(0), {0xB2, 0x07, 1, 1, 0, 0, 0}},
        {pt::ptime(greg::date(9999, 12, 31), pt::hours(12)), {0x0F, 0x27, 12, 31, 12, 0, 0}},
        {pt::ptime(pt::not_a_date_time), {0, 0, 0, 0, 0, 0, 0}},
        {pt::ptime(pt::pos_infin), {0, 0, 0, 0, 0, 0, 0}},
        {pt::ptime(pt::neg_infin), {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, Bytes(get_ttime(c.time))) << c.time;
    const ttime leap = get_ttime(cases[0].time);
    EXPECT_EQ(2024, leap.year);
    EXPECT_EQ(59, leap.second);
}

}  // namespace
