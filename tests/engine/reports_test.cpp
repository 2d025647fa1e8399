// Web reports against a real HTTP server on 127.0.0.1, the report rules, and history saving.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "http_test_server.h"
#include "qxrdevice/HttpTool.h"
#include "report_thread_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own, while Clang may have to be asked
// through __has_feature; both branches set the same flag, which leaves out the address-space tests
// further down.
#define QXR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXR_TEST_ASAN 1
#endif
#endif

namespace qxr::test {
namespace {

using BAO = QXRVDevice::BAOSetting;

// Gives each test a fresh server and a device initialised with identifier 7, and points the global
// web_port at that server. Uploads read the global, so whatever a test calls, directly or through
// the device, ends up in this server's list of targets.
class ReportsTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    // The old port is kept first, because web_port is shared by the whole process and TearDown has
    // to put it back for later tests.
    void SetUp() override {
        saved_port_ = web_port;
        web_port = server.Port();
    }
    void TearDown() override { web_port = saved_port_; }

    std::string Prefix() const { return "http://127.0.0.1:" + std::to_string(server.Port()); }

    // Built anew for every test, so the recorded targets start empty and counts can be compared
    // exactly.
    RecordingHttpServer server;
    int saved_port_ = 0;
};

// Calls the uploads directly on the test's thread. The server records a target before it answers,
// so the list can be read without waiting once they return, and it keeps the order of the calls.
TEST_F(ReportsTest, UploadPathsAndConsoleLines) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UploadAiReport(7, "120101010010", 23.5f), 0);
    EXPECT_EQ(UploadDiReport(4294967295u, "120101010010"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string ai =
        Prefix() + "/welcome/upload_ai/data_id/7/signal_id/120101010010/value/23.5";
    const std::string di =
        Prefix() + "/welcome/upload_di/data_id/4294967295/signal_id/120101010010";
    EXPECT_EQ(out, ai + " start \n" + ai + " done \n" + di + " start \n" + di + " done \n");
    EXPECT_EQ(
        server.Targets(),
        (std::vector<std::string>{"/welcome/upload_ai/data_id/7/signal_id/120101010010/value/23.5",
                                  "/welcome/upload_di/data_id/4294967295/signal_id/120101010010"}));
}

// The analog value moved by 1 from 10, beyond the limit of 0.5, while the digital report needs no
// record at all.
TEST_F(ReportsTest, ReportsRunOnTheirOwnThreads) {
    device->ao_report_settings_["S"] = BAO{true, 0.5f, false, 0, false, 0, 0, 10.0f};
    EXPECT_EQ(device->CheckAOReport("S", 11.0f), 1);
    EXPECT_EQ(device->CheckDIReport("120101010010"), 1);
    // Both uploads run in the background, so the test waits for two arrivals and sorts them, as
    // either thread may get there first.
    std::vector<std::string> targets = server.WaitFor(2);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/welcome/upload_ai/data_id/7/signal_id/S/value/11",
                                        "/welcome/upload_di/data_id/7/signal_id/120101010010"}));
}

TEST_F(ReportsTest, HostAddressIsASetting) {
    const std::string saved = web_host;
    web_host = "localhost";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UploadDiReport(7, "S"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Restored before the checks, so that a failing expectation cannot leave the changed host
    // behind for other tests.
    web_host = saved;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(out.rfind("http://localhost:" + std::to_string(server.Port()) +
                            "/welcome/upload_di/data_id/7/signal_id/S start \n",
                        0),
              0u)
        << out;
    EXPECT_EQ(server.Targets(),
              std::vector<std::string>{"/welcome/upload_di/data_id/7/signal_id/S"});
}

// This device never went through Init: it has no host and its identifier is still 0, yet the
// report goes out.
TEST_F(ReportsTest, ReportsNeedNoHost) {
    EngineDevice lone;
    EXPECT_EQ(lone.CheckDIReport("1"), 1);
    EXPECT_EQ(server.WaitFor(1),
              std::vector<std::string>{"/welcome/upload_di/data_id/0/signal_id/1"});
}

// A counter above 10^6 reaches the server with every digit; the usual values keep their text.
TEST_F(ReportsTest, ValuesTravelWithEveryDigit) {
    ::testing::internal::CaptureStdout();
    // Six significant digits would turn 2097159 into 2.09716e+06 and lose the last digit; minus
    // zero checks that the sign survives too.
    for (float value : {2097159.0f, 23.5f, 0.1f, 100.0f, -0.0f})
        EXPECT_EQ(UploadAiReport(7, "S", value), 0);
    ::testing::internal::GetCapturedStdout();
    const std::string path = "/welcome/upload_ai/data_id/7/signal_id/S/value/";
    EXPECT_EQ(server.Targets(),
              (std::vector<std::string>{path + "2097159", path + "23.5", path + "0.1", path + "100",
                                        path + "-0"}));
}

// The slashes and the question mark are escaped, so the server sees neither extra path levels nor
// a query.
TEST_F(ReportsTest, EncodedIdentifierReachesTheServerAsOneSegment) {
    EXPECT_EQ(UploadDiReport(7, "a/../b?c"), 0);
    EXPECT_EQ(server.Targets(),
              std::vector<std::string>{"/welcome/upload_di/data_id/7/signal_id/a%2F..%2Fb%3Fc"});
    // Dot segments would be resolved by the server whatever their encoding: dropped.
    ::testing::internal::CaptureStdout();
    // A dropped report still returns 0, so the console line and the unchanged number of targets
    // are the only signs of it.
    EXPECT_EQ(UploadAiReport(7, "..", 1.0f), 0);
    EXPECT_EQ(UploadDiReport(7, "."), 0);
    EXPECT_EQ(UploadDiReport(7, ""), 0);  // an empty segment: the path would not parse
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "UploadAiReport data_id:7 signal_id:.. report dropped: not a path segment\n"
              "UploadDiReport data_id:7 signal_id:. report dropped: not a path segment\n"
              "UploadDiReport data_id:7 signal_id: report dropped: not a path segment\n");
    EXPECT_EQ(server.Targets().size(), 1u);
}

// One reading against one report record; time members set directly.
struct RuleCase {
    const char* name;
    // In the initialiser the switches alternate with their values: absolute change, relative
    // change in percent, interval in minutes. The seventh member stays 0 because the loop writes
    // the time, and the eighth is the last reported value.
    BAO rule;          // switches and values; last_value set here, time from seconds_ago
    long seconds_ago;  // last report this many seconds ago (negative: in the future)
    float value;
    bool reports;
};

// Limits are exclusive: from 10 with 0.5 allowed, 10.5 is silent and 10.6 reports. The percentage
// applies to the size of the last value, so 10% of -10 allows 1 either way and -8.9 reports. From
// zero any change reports. One rule that fires is enough, a last time in the future counts as due,
// and NaN fires no threshold.
TEST_F(ReportsTest, ReportRules) {
    const RuleCase cases[] = {
        {"absolute at the edge", {true, 0.5f, false, 0, false, 0, 0, 10.0f}, 0, 10.5f, false},
        {"absolute beyond", {true, 0.5f, false, 0, false, 0, 0, 10.0f}, 0, 10.6f, true},
        {"absolute below", {true, 0.5f, false, 0, false, 0, 0, 10.0f}, 0, 9.4f, true},
        {"absolute from 10.6", {true, 0.5f, false, 0, false, 0, 0, 10.6f}, 0, 10.2f, false},
        {"relative at +10%", {false, 0, true, 10.0f, false, 0, 0, 200.0f}, 0, 220.0f, false},
        {"relative at -10%", {false, 0, true, 10.0f, false, 0, 0, 200.0f}, 0, 180.0f, false},
        {"relative beyond", {false, 0, true, 10.0f, false, 0, 0, 200.0f}, 0, 221.0f, true},
        {"relative below", {false, 0, true, 10.0f, false, 0, 0, 200.0f}, 0, 179.0f, true},
        {"relative negative unchanged",
         {false, 0, true, 10.0f, false, 0, 0, -10.0f},
         0,
         -10.0f,
         false},
        {"relative negative -9", {false, 0, true, 10.0f, false, 0, 0, -10.0f}, 0, -9.0f, false},
        {"relative negative -11", {false, 0, true, 10.0f, false, 0, 0, -10.0f}, 0, -11.0f, false},
        {"relative negative -8.9", {false, 0, true, 10.0f, false, 0, 0, -10.0f}, 0, -8.9f, true},
        {"relative negative -11.1", {false, 0, true, 10.0f, false, 0, 0, -10.0f}, 0, -11.1f, true},
        {"relative from zero", {false, 0, true, 10.0f, false, 0, 0, 0.0f}, 0, 0.0f, false},
        {"relative from zero moved", {false, 0, true, 10.0f, false, 0, 0, 0.0f}, 0, 0.001f, true},
        {"1 minute not yet", {false, 0, false, 0, true, 1.0f, 0, 5.0f}, 59, 5.0f, false},
        {"1 minute exactly", {false, 0, false, 0, true, 1.0f, 0, 5.0f}, 60, 5.0f, false},
        {"1 minute passed", {false, 0, false, 0, true, 1.0f, 0, 5.0f}, 62, 5.0f, true},
        {"5 minutes not yet", {false, 0, false, 0, true, 5.0f, 0, 5.0f}, 298, 5.0f, false},
        {"5 minutes passed", {false, 0, false, 0, true, 5.0f, 0, 5.0f}, 302, 5.0f, true},
        {"half a minute", {false, 0, false, 0, true, 0.5f, 0, 5.0f}, 32, 5.0f, true},
        {"clock set back", {false, 0, false, 0, true, 5.0f, 0, 5.0f}, -3600, 5.0f, true},
        {"two rules, threshold", {true, 1.0f, false, 0, true, 5.0f, 0, 10.0f}, 10, 11.5f, true},
        {"two rules, interval", {true, 1.0f, false, 0, true, 5.0f, 0, 10.0f}, 400, 10.0f, true},
        {"two rules, neither", {true, 1.0f, false, 0, true, 5.0f, 0, 10.0f}, 10, 10.5f, false},
        {"all off", {false, 1.0f, false, 1.0f, false, 1.0f, 0, 10.0f}, 100000, 99.0f, false},
        {"not a number", {true, 1.0f, true, 10.0f, false, 0, 0, 10.0f}, 0, NAN, false},
    };
    // Counts the expected reports, to be compared with the arrivals at the server at the end.
    std::size_t started = 0;
    for (const RuleCase& c : cases) {
        // The device gets a copy, so the original remains for comparing the record after the call.
        BAO rule = c.rule;
        const std::time_t now = std::time(nullptr);
        // A negative seconds_ago moves the last report into the future, as happens when the clock
        // is set back.
        rule.last_report_time = static_cast<std::uint32_t>(now - c.seconds_ago);
        device->ao_report_settings_["S"] = rule;
        const int result = device->CheckAOReport("S", c.value);
        const BAO& after = device->ao_report_settings_["S"];
        EXPECT_EQ(result, c.reports ? 1 : 0) << c.name;
        if (c.reports) {
            ++started;
            EXPECT_EQ(after.last_value, c.value) << c.name;
            // Not an exact match, since the clock may tick between the reading of now and the
            // call.
            EXPECT_GE(after.last_report_time, static_cast<std::uint32_t>(now)) << c.name;
        } else {
            // Nothing reported: last value and time stay, so small drifts add up.
            EXPECT_EQ(after.last_value, rule.last_value) << c.name;
            EXPECT_EQ(after.last_report_time, rule.last_report_time) << c.name;
        }
    }
    // The uploads are still under way when the loop ends, so the total is compared only after
    // waiting for them.
    EXPECT_EQ(server.WaitFor(started).size(), started);
}

// The interval of 5 minutes is overdue by 100 seconds, and the change of 1.5 exceeds 1 as well.
// One report must settle both: the second call sees no change and a fresh time. If only the value
// were updated, the interval would fire at once.
TEST_F(ReportsTest, ReportResetsTheTimeForEveryRule) {
    device->ao_report_settings_["S"] = BAO{true, 1.0f, false, 0, true, 5.0f, 0, 10.0f};
    device->ao_report_settings_["S"].last_report_time =
        static_cast<std::uint32_t>(std::time(nullptr) - 400);
    EXPECT_EQ(device->CheckAOReport("S", 11.5f), 1);  // the threshold fires
    EXPECT_EQ(device->CheckAOReport("S", 11.5f), 0);  // and the interval starts again
    // Keeps the server up until the background report has arrived.
    server.WaitFor(1);
}

// The lookup inserts a record for an unseen identifier with its rules switched off, so even a jump
// from 1e9 to -1e9 reports nothing.
TEST_F(ReportsTest, UnknownSignalGetsASilentRecord) {
    EXPECT_EQ(device->CheckAOReport("unknown", 1e9f), 0);
    ASSERT_EQ(device->ao_report_settings_.count("unknown"), 1u);
    EXPECT_FALSE(device->ao_report_settings_["unknown"].threshold_on);
    EXPECT_EQ(device->CheckAOReport("unknown", -1e9f), 0);
}

// A web service that accepts and never answers holds no report for longer than the timeout.
TEST(ReportTimeout, SilentServiceDoesNotHoldTheReport) {
    SilentServer silent;
    const int saved_port = web_port, saved_timeout = http_timeout_ms;
    web_port = silent.Port();
    // Short enough for a quick test and far below the 30 seconds waited later, so a timeout and a
    // hang cannot be confused.
    http_timeout_ms = 200;
    ::testing::internal::CaptureStdout();
    // Runs on a thread of its own, so that this one can limit how long it waits for the upload.
    auto report = std::async(std::launch::async, [] { return UploadDiReport(7, "S"); });
    // Generous: only a hang fails here.
    const bool finished = report.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::string out = ::testing::internal::GetCapturedStdout();
    web_port = saved_port;
    http_timeout_ms = saved_timeout;
    ASSERT_TRUE(finished);
    // A timed-out upload gives the caller the same result as an answered one, and its "done" line
    // is still printed.
    EXPECT_EQ(report.get(), 0);
    EXPECT_NE(out.find("/welcome/upload_di/data_id/7/signal_id/S done \n"), std::string::npos)
        << out;
}

// The job measures its own thread and hands the size back through a promise, since a detached
// thread cannot be joined for a result.
TEST(ReportThread, RunsDetachedOnASmallStack) {
    std::promise<std::size_t> stack;
    auto result = stack.get_future();
    ASSERT_TRUE(qxr::detail::StartDetachedReport([&stack] {
        pthread_attr_t attr;
        // Stays 0 if the attributes cannot be read, which the check for a size above 0 then
        // catches.
        std::size_t size = 0;
        // A GNU extension that reads the attributes of the running thread, so the test sees the
        // stack really in use and not just the one requested.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        stack.set_value(size);
    }));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::size_t size = result.get();
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 256u * 1024u);
}

// An exception that leaves a thread's function ends the whole process through std::terminate, so
// the starter has to catch it. The promise is set before the throw to prove that the job ran.
TEST(ReportThread, ExceptionInAJobStaysOnItsThread) {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(qxr::detail::StartDetachedReport([&ran] {
        ran.set_value();
        throw std::runtime_error("lost");
    }));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// What a job holds is released on the report's own thread once the job has run, never by the
// thread that started it, which may be busy with the next reading by then. (A thread
// library's shared handle let the last of the two threads free it, and the thread sanitizer
// saw the starting thread free what the report thread had just read.)
TEST(ReportThread, JobIsReleasedOnItsOwnThreadAfterRunning) {
    // Reports from its destructor which thread destroyed it; whichever thread drops the last
    // reference to the job's data runs that destructor.
    struct Probe {
        explicit Probe(std::promise<std::thread::id>* p) : released(p) {}
        ~Probe() { released->set_value(std::this_thread::get_id()); }
        std::promise<std::thread::id>* released;
    };
    // Which thread lets go last is a matter of timing, so a single round could pass by luck.
    for (int i = 0; i < 200; ++i) {
        std::promise<std::thread::id> ran, released;
        auto ran_on = ran.get_future();
        auto released_on = released.get_future();
        // The job alone holds the probe: this thread keeps no copy of it.
        std::function<void()> job = [&ran, probe = std::make_shared<Probe>(&released)] {
            ran.set_value(std::this_thread::get_id());
        };
        // Moved rather than copied, so that no second owner stays behind on this thread.
        ASSERT_TRUE(qxr::detail::StartDetachedReport(std::move(job)));
        // The release follows the run, so once this future is ready the other one is too and
        // ran_on.get() does not block.
        ASSERT_EQ(released_on.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const std::thread::id releaser = released_on.get();
        EXPECT_EQ(releaser, ran_on.get()) << "round " << i;
        EXPECT_NE(releaser, std::this_thread::get_id()) << "round " << i;
    }
}

#if !defined(QXR_TEST_ASAN)
// The sanitizer reserves terabytes of address space, so these run in the plain build only.

long VirtualMemoryBytes() {
    // The kernel gives VmSize in kB, hence the factor 1024. The label is seven characters long,
    // and stol skips the blanks after it and stops before the unit. Without such a line the result
    // is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
    return -1;
}

// RLIMIT_AS bounds the total address space, not its growth, so the present size is added to the
// allowance. Failures leave with exit codes of their own, 90 and 91, to be told apart from the
// results of the tests. Call it only in a process that may be given up.
void LimitAddressSpace(long extra) {
    const long now = VirtualMemoryBytes();
    if (now < 0) std::exit(90);
    rlimit limit{static_cast<rlim_t>(now + extra), static_cast<rlim_t>(now + extra)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(91);
}

// Starts up to count threads that wait for a release; returns how many started.
template <typename Start>
int StartWaiting(int count, Start start, std::mutex& m, std::condition_variable& cv, bool& released,
                 std::atomic<int>& running) {
    // Also the result: the loop breaks before the increment when a start is refused, so it holds
    // the number of successful starts.
    int started = 0;
    for (; started < count; ++started) {
        // Each job blocks until released is set, so all the stacks exist at the same time. The
        // jobs refer to the caller's mutex, condition variable, flag and counter, so the caller
        // must release them and let them finish before those go away.
        const bool ok = start([&] {
            ++running;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return released; });
            --running;
        });
        if (!ok) break;
    }
    return started;
}

// Two thousand slow reports within the 1 GiB left to a 32-bit controller: impossible with
// the usual 8 MiB thread stack, easy with the report threads' own.
[[noreturn]] void TwoThousandSlowReports() {
    // Stacks of 8 MiB for 2000 threads would need about 15.6 GiB, whereas 2000 of at most 256 KiB
    // need no more than 500 MiB.
    LimitAddressSpace(1024L * 1024 * 1024);
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> running{0};
    const auto release = [&] {
        {
            // The flag is changed under the mutex the jobs wait with; otherwise a job could test
            // it, miss the notification and sleep on.
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    };

    // Threads with the usual default stack of 8 MiB, whatever this shell's ulimit -s is.
    std::vector<boost::thread> plain;
    // Boost reports a refused thread by an exception; turning that into false gives the same
    // interface as StartDetachedReport, so StartWaiting serves both.
    const auto start_plain = [&](std::function<void()> job) {
        try {
            boost::thread::attributes attributes;
            attributes.set_stack_size(8 * 1024 * 1024);
            plain.emplace_back(attributes, std::move(job));
            return true;
        } catch (...) {
            return false;
        }
    };
    const int plain_started = StartWaiting(2000, start_plain, m, cv, released, running);
    release();
    for (auto& t : plain) t.join();
    // The control run has to fail. If all 2000 large stacks fitted, success with the small ones
    // would prove nothing.
    if (plain_started >= 2000) std::exit(2);  // the limit does not bite

    // The flag can be reset because the plain threads have been joined and no job is reading it
    // any more.
    released = false;
    const int small_started =
        StartWaiting(2000, qxr::detail::StartDetachedReport, m, cv, released, running);
    release();
    while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Detached threads cannot be joined, so the loop above polls the counter. Code 3 means that
    // some small-stack threads were refused.
    std::exit(small_started == 2000 ? 0 : 3);
}

TEST(ReportThreadDeathTest, TwoThousandSlowReportsFitInOneGigabyte) {
    // This style runs the death test in a freshly started copy of the program, so the memory limit
    // and the exit stay out of the process that runs the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TwoThousandSlowReports(), ::testing::ExitedWithCode(0), "");
}

// A refused thread drops the report: one line, no exception, the record keeps its new last
// value and time.
[[noreturn]] void RefusedReports() {
    // Without Init the identifier is 0, which is why the expected lines say data_id:0.
    EngineDevice d;
    d.ao_report_settings_["S"] = BAO{true, 0.5f, false, 0, false, 0, 0, 10.0f};
    ::testing::internal::CaptureStdout();
    // 64 KiB of further address space is too little for a new thread's stack. The capture starts
    // before this, while its own resources can still be allocated.
    LimitAddressSpace(64 * 1024);
    // The two checks answer differently when no thread can be had: the analog one returns 0, the
    // digital one still returns 1.
    const int ao = d.CheckAOReport("S", 20.0f);
    const int di = d.CheckDIReport("S");
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &unlimited);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Each check has its own exit code, 4 to 7, so a failed death test tells which one broke.
    if (ao != 0) std::exit(4);
    if (di != 1) std::exit(5);
    if (d.ao_report_settings_["S"].last_value != 20.0f) std::exit(6);
    if (out !=
        "CheckAOReport data_id:0 signal_id:S report dropped: no thread for it\n"
        "CheckDIReport data_id:0 signal_id:S report dropped: no thread for it\n")
        std::exit(7);
    std::exit(0);
}

TEST(ReportThreadDeathTest, RefusedThreadDropsTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RefusedReports(), ::testing::ExitedWithCode(0), "");
}
#endif

class HistoryTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    // Offers one record; returns whether the host received it, and the console line.
    bool Offer(std::string* line = nullptr) {
        // Counts the host's save calls; a missing host counts as 0, so Offer also works after the
        // host has been reset.
        const auto saved = [this] { return host ? host->Count("SaveDeviceHistory") : 0u; };
        const std::size_t before = saved();
        const unsigned char record[] = {1, 2, 3};
        ::testing::internal::CaptureStdout();
        // The result is 0 whether the record was saved or skipped, so a save has to be recognised
        // by the host's call count.
        EXPECT_EQ(device->SaveDeviceHistory(record, sizeof record), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (line) *line = out;
        return saved() > before;
    }
};

// A device that never saved is due at once. After that the default of 28800 seconds decides: 28700
// is too early and 28802 is late enough.
TEST_F(HistoryTest, FirstSaveThenOncePerInterval) {
    device->SetTypeForTest("UPS");
    std::string line;
    EXPECT_TRUE(Offer(&line));  // never saved before
    EXPECT_EQ(host->Calls("SaveDeviceHistory").at(0).ToString(),
              "SaveDeviceHistory(7, UPS, 3) [01 02 03]");
    EXPECT_EQ(line.rfind("QXRVDevice::SaveDeviceHistory data_id:7 diff:", 0), 0u) << line;

    device->last_save_time_ = SecondsAgo(60);
    EXPECT_FALSE(Offer(&line));
    // The clock may move on by one second between setting the time and the call, so 61 is accepted
    // as well.
    EXPECT_TRUE(line == "QXRVDevice::SaveDeviceHistory data_id:7 diff:60 save_interval_:28800\n" ||
                line == "QXRVDevice::SaveDeviceHistory data_id:7 diff:61 save_interval_:28800\n")
        << line;

    device->last_save_time_ = SecondsAgo(28700);
    EXPECT_FALSE(Offer());
    device->last_save_time_ = SecondsAgo(28802);
    EXPECT_TRUE(Offer());
    EXPECT_FALSE(Offer());  // the save moved last_save_time_ to now
}

TEST_F(HistoryTest, ForceSwitchesSaveEveryTime) {
    // Takes the two switches in turn with the other one off, to show that either is enough by
    // itself.
    for (bool* force : {&device->force_save_, &device->force_save2_}) {
        device->force_save_ = device->force_save2_ = false;
        *force = true;
        // A save dated now would block the next one under the interval rule, so a save here can
        // come only from the switch.
        device->last_save_time_ = SecondsAgo(0);
        EXPECT_TRUE(Offer());
        EXPECT_TRUE(Offer());
    }
    // The second switch is still on from the last round of the loop.
    device->save_interval_ = 0;  // force wins over a switched-off interval
    EXPECT_TRUE(Offer());
}

// Zero switches history off altogether: even the first save, due at once with other intervals,
// does not happen, though the console line is still printed.
TEST_F(HistoryTest, IntervalZeroNeverSaves) {
    device->save_interval_ = 0;
    std::string line;
    EXPECT_FALSE(Offer(&line));
    EXPECT_NE(line.find(" save_interval_:0\n"), std::string::npos) << line;
    EXPECT_FALSE(Offer());
}

TEST_F(HistoryTest, ClockSetBackDoesNotStopHistory) {
    // A negative age puts the last save an hour ahead. The record is saved and the time returns to
    // now, so the next offer is refused as usual.
    device->last_save_time_ = SecondsAgo(-3600);
    EXPECT_TRUE(Offer());
    EXPECT_FALSE(Offer());
}

TEST_F(HistoryTest, NoHostNothingPrinted) {
    // The device must not keep the host alive itself: once the fixture lets go of it, the offer
    // ends early, with no line printed and no save time set.
    host.reset();
    std::string line = "untouched";
    EXPECT_FALSE(Offer(&line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(device->last_save_time_.is_not_a_date_time());
}

}  // namespace
}  // namespace qxr::test
