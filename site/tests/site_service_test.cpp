// qxr-site as a service and its other commands, run as their users run them: check, history
// export, the notify protocol with a socket of the test's own, and SIGHUP reload.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "history_file.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// The program in a child process, its standard output and error read by a thread.
class Child {
  public:
    // Starts the program at once. An env value of "$PID" becomes the child's own process id, which
    // the test cannot know beforehand; it stays right because execv keeps the id. If the pipe
    // fails, pid_ stays -1 and Wait() returns -1.
    Child(const std::vector<std::string>& arguments,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams share one pipe, so output() holds messages and errors in the order they
            // were written.
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Drops a value inherited from the test's own environment. This has to come before the
            // loop, which may set the test's own socket under the same name.
            unsetenv("NOTIFY_SOCKET");
            for (const auto& [name, value] : env)
                setenv(name.c_str(),
                       value == "$PID" ? std::to_string(getpid()).c_str() : value.c_str(), 1);
            // argv holds pointers into these strings, so words must be complete before the first
            // pointer is taken; growing it later could move the text.
            std::vector<std::string> words{QXR_SITE_PROGRAM};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // that fork copied from the test; 127 is what a shell reports for a command it cannot
            // run.
            _exit(127);
        }
        // While the parent kept this write end open, read would never report end of file and
        // joining the reader would hang.
        close(fds[1]);
        out_ = fds[0];
        // Reading all the time also keeps the child from blocking on a full pipe. The loop ends
        // once the last write end is closed.
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t got;
            while ((got = read(out_, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    // A child that a failed assertion left running is killed and reaped here. The descriptor is
    // closed last, after the reader has stopped using it.
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) close(out_);
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Waits (a bound on a hung test, not a timing check) until text appears after offset.
    bool WaitFor(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string now = output();
            // A match must begin at or after from. With from set to the output's size before a
            // signal, the same text printed earlier does not count.
            if (now.size() > from && now.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void Signal(int number) { kill(pid_, number); }
    // Reaps the child once and keeps the result, so later calls return the same status. A normal
    // end gives the exit code, a signal 128 plus its number: SIGKILL (9) gives 137. Joining the
    // reader makes output() complete afterwards, as long as no other process holds the pipe open.
    int Wait() {
        if (status_ >= 0 || pid_ <= 0) return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    // Below zero until the child has been reaped; Wait() and the destructor both go by this.
    int status_ = -1;
    // Started in the constructor's body rather than its initializer list, so the mutex and the
    // text declared below already exist when the thread uses them.
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Counting "\n" gives the number of finished lines.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One entry for the "devices" array, without a separating comma. app goes in as raw JSON, so a
// test changes a device's configuration by passing another object, such as {"a": 0.5}.
std::string AnalogInput(unsigned int id, int channel, const std::string& app = "{}") {
    return R"({"name": "ai-)" + std::to_string(id) +
           R"(", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput", "data_id": )" +
           std::to_string(id) + R"(, "channels": [)" + std::to_string(channel) +
           R"(], "config": {"appSetting": )" + app + "}}";
}

class SiteServiceTest : public ::testing::Test {
  protected:
    qxr::site::test::TempDir dir;
    std::string Write(const std::string& devices, const std::string& name = "site.json") {
        std::string path = dir.File(name);
        std::string tmp = path + ".new";
        // Replaced whole, as an editor saving the file does: a reload never reads half.
        std::ofstream(tmp)
            << R"({"history_file": "h.bin", "io_board": {"ai": {"1": 21, "2": 22, "3": 23}},
                               "devices": [)" +
                   devices + "]}";
        // The stream above is a temporary, flushed and closed at the end of its statement, so the
        // file is complete before it takes the final name.
        std::rename(tmp.c_str(), path.c_str());
        return path;
    }
    // rounds is text because it goes straight onto the command line. The reload test passes "0"
    // and ends its run with SIGTERM.
    std::vector<std::string> Run(const std::string& site, const std::string& rounds) {
        return {"run",      "--site", site,         "--plugins", QXR_DRIVER_DIR,
                "--rounds", rounds,   "--interval", "0.2"};
    }
};

TEST_F(SiteServiceTest, CheckListsEveryErrorWithItsPathAndStartsNothing) {
    // The second entry has two errors at once: no data_id, and a misspelt "channels". Both must be
    // reported, not just the first.
    std::string site = Write(AnalogInput(4001, 1) + "," +
                             R"({"name": "x", "plugin": "p.so", "type": "T", "chanels": [2]})");
    Child check({"check", "--site", site, "--plugins", QXR_DRIVER_DIR});
    EXPECT_EQ(check.Wait(), 2);
    std::string out = check.output();
    EXPECT_EQ(Count(out, site + ": devices[1].data_id: missing"), 1u) << out;
    EXPECT_EQ(Count(out, site + ": devices[1].chanels: unknown key \"chanels\", did you mean "
                                "\"channels\"?"),
              1u)
        << out;
    EXPECT_EQ(Count(out, site + ": invalid, 2 errors"), 1u) << out;
    // Two error lines and the summary, nothing else.
    EXPECT_EQ(Count(out, "\n"), 3u) << out;
    // Nothing ran: no history file, no web service, no round.
    EXPECT_NE(access(dir.File("h.bin").c_str(), F_OK), 0);
    EXPECT_EQ(out.find("web service"), std::string::npos) << out;

    // A part's section is checked by its owner, as at run.
    std::string uplink = dir.File("uplink.json");
    // Port 99999 is above the limit of 65535, while the device entry is valid, so the section's
    // error is the only one.
    std::ofstream(uplink) << R"({"uplink": {"broker": "127.0.0.1:99999", "unit": "u1"},
                                "devices": [)" +
                                 AnalogInput(4001, 1) + "]}";
    Child part({"check", "--site", uplink, "--plugins", QXR_DRIVER_DIR});
    EXPECT_EQ(part.Wait(), 2);
    EXPECT_EQ(part.output(), uplink +
                                 ": uplink.broker: must be \"host:port\" with a port from 1 "
                                 "to 65535, not \"127.0.0.1:99999\"\n" +
                                 uplink + ": invalid, 1 error\n");
    // Running the same file must also fail with exit 2, in a single line and before the web
    // service is announced.
    Child refused(Run(uplink, "1"));
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_EQ(Count(refused.output(), "\n"), 1u) << refused.output();
    EXPECT_EQ(refused.output().find("web service"), std::string::npos) << refused.output();

    // A plug-in file is looked for, not loaded.
    std::string ghost =
        Write(AnalogInput(4001, 1) + "," +
                  R"({"plugin": "/nonexistent/liby.so", "type": "T", "data_id": 9})",
              "ghost.json");
    Child missing({"check", "--site", ghost, "--plugins", QXR_DRIVER_DIR});
    EXPECT_EQ(missing.Wait(), 2);
    EXPECT_EQ(missing.output(), ghost +
                                    ": devices[1].plugin: cannot read /nonexistent/liby.so: "
                                    "No such file or directory\n" +
                                    ghost + ": invalid, 1 error\n");

    std::string good = Write(AnalogInput(4001, 1), "good.json");
    Child ok({"check", "--site", good, "--plugins", QXR_DRIVER_DIR});
    EXPECT_EQ(ok.Wait(), 0);
    EXPECT_EQ(ok.output(), good + ": valid, 1 device\n");

    std::string broken = dir.File("broken.json");
    std::ofstream(broken) << "{\"devices\": [\n";
    // The array and the object are never closed. Only the start of the message is compared,
    // leaving the parser's own wording free.
    Child bad({"check", "--site", broken});
    EXPECT_EQ(bad.Wait(), 2);
    EXPECT_NE(bad.output().find(broken + ": site file does not parse"), std::string::npos)
        << bad.output();
}

// The history commands through the program: what a run stored comes out as CSV, an old
// history file goes into the store; bad usage is one line and exit 2.
TEST_F(SiteServiceTest, HistoryExportAndImportWorkOnTheStoreOfARunSite) {
    std::string site = Write(AnalogInput(4001, 1) + "," + AnalogInput(4002, 2));
    Child run(Run(site, "2"));
    ASSERT_EQ(run.Wait(), 0) << run.output();

    Child all({"history", "export", "--site", site, "--csv"});
    EXPECT_EQ(all.Wait(), 0) << all.output();
    std::string csv = all.output();
    // rfind with position 0 tests for a prefix: the header must be the very first line.
    EXPECT_EQ(csv.rfind("time,data_id,signal_id,value,kind\n", 0), 0u) << csv;
    // The match starts at the comma after the time, which differs from run to run. 21 is what the
    // site file's io_board gives channel 1.
    EXPECT_NE(csv.find(",4001,040101001001,21,reading\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",4002,040101001002,22,reading\n"), std::string::npos) << csv;
    Child one({"history", "export", "--site", site, "--device", "4002", "--csv"});
    EXPECT_EQ(one.Wait(), 0) << one.output();
    EXPECT_EQ(one.output().find(",4001,"), std::string::npos) << one.output();
    EXPECT_NE(one.output().find(",4002,"), std::string::npos) << one.output();

    std::string old = dir.File("old.bin");
    // Rounded down to a full minute, then an hour back: 1000000030 becomes 1000000020, then
    // 999996420. The seconds of the expected time are therefore 00.
    const std::uint64_t saved = static_cast<std::uint64_t>(std::time(nullptr)) / 60 * 60 - 3600;
    std::time_t at = static_cast<std::time_t>(saved);
    std::tm utc{};
    gmtime_r(&at, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    {
        // The block ends this object's life before the import command opens the same file.
        qxr::site::HistoryFile history(old);
        std::string error;
        // An hour ago: well inside the store's retention.
        ASSERT_TRUE(history.Append({saved, 1001, "YDT1363Rectifier", {0x01, 0xab}}, &error))
            << error;
    }
    Child import({"history", "import", "--site", site, "--file", old});
    EXPECT_EQ(import.Wait(), 0) << import.output();
    Child records({"history", "export", "--site", site, "--records", "--device", "1001", "--csv"});
    EXPECT_EQ(records.Wait(), 0) << records.output();
    // The two payload bytes 0x01 and 0xab come out as lower-case hex with the leading zero kept.
    EXPECT_EQ(records.output(), "time,data_id,device_type,payload_hex\n" + std::string(when) +
                                    ",1001,YDT1363Rectifier,01ab\n");

    // In turn: no --csv, a date that does not exist (30 February), an unknown option, and no
    // subcommand.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"history", "export", "--site", site},
          {"history", "export", "--site", site, "--from", "2025-02-30", "--csv"},
          {"history", "export", "--site", site, "--bogus", "--csv"},
          {"history"}}) {
        Child usage(bad);
        EXPECT_EQ(usage.Wait(), 2) << bad.back();
        EXPECT_EQ(Count(usage.output(), "\n"), 1u) << usage.output();
    }
    Child help({"history", "--help"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.output().find("Examples:"), std::string::npos) << help.output();
}

// A unix datagram socket of the test's own stands in for the service manager.
class NotifySocket {
  public:
    // Binding creates the socket's file, so this must be built before the program that sends to it
    // starts. A constructor cannot return failure; the test asks bound() instead.
    explicit NotifySocket(const std::string& path) : path_(path) {
        // Datagrams keep message borders, so one recv yields one message. The close-on-exec flag
        // keeps the descriptor out of the program under test.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Every message that arrives within limit.
    std::vector<std::string> Drain(std::chrono::milliseconds limit) {
        // Uses up the whole limit even when messages come early; the 20 ms poll lets it overrun
        // only slightly.
        std::vector<std::string> messages;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[1024];
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) messages.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        return messages;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(SiteServiceTest, UnderAServiceManagerItTellsReadinessKeepAlivesAndStopping) {
    // sun_path is short: a name of its own under /tmp rather than the deep test folder.
    std::string path = "/tmp/qxr-notify-" + std::to_string(getpid()) + ".sock";
    NotifySocket manager(path);
    ASSERT_TRUE(manager.bound()) << path;
    std::string site = Write(AnalogInput(4001, 1));
    // The watchdog time is 300000 microseconds, 0.3 s, and the keep-alive is due at half of it.
    Child run(Run(site, "8"),
              {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "300000"}, {"WATCHDOG_PID", "$PID"}});
    std::vector<std::string> messages;
    // Collects until the newest message starts with STOPPING=1, for at most 200 drains of 100 ms,
    // about 20 s.
    for (int i = 0; i < 200 && (messages.empty() || messages.back().find("STOPPING=1") != 0); ++i) {
        for (std::string& m : manager.Drain(100ms)) messages.push_back(std::move(m));
    }
    EXPECT_EQ(run.Wait(), 0) << run.output();
    // Readiness, at least one keep-alive and stopping. Asserted, because front() and back() need a
    // message to look at.
    ASSERT_GE(messages.size(), 3u) << run.output();
    EXPECT_EQ(messages.front().rfind("READY=1\nSTATUS=running " + site, 0), 0u) << messages.front();
    EXPECT_EQ(messages.back(), "STOPPING=1\nSTATUS=stopping");
    // 8 rounds of 0.2 s with a keep-alive due every 0.15 s.
    std::size_t pings = 0;
    for (const std::string& m : messages) pings += m == "WATCHDOG=1";
    // About 1.6 s at 0.15 s each would allow some ten; the low bound leaves room for a slow
    // machine.
    EXPECT_GE(pings, 3u);
    // The two others are readiness and stopping, so nothing else was sent and neither came twice.
    EXPECT_EQ(pings + 2, messages.size());

    // Without NOTIFY_SOCKET the same run tells nobody and runs as ever.
    Child plain(Run(site, "2"));
    EXPECT_EQ(plain.Wait(), 0) << plain.output();
    // The socket is still bound, so a message from the second run would have shown up here.
    EXPECT_TRUE(manager.Drain(100ms).empty());
}

TEST_F(SiteServiceTest, SighupRestartsTheDevicesThatChangedAndKeepsTheOthers) {
    std::string site = Write(AnalogInput(4001, 1) + "," + AnalogInput(4002, 2));
    // JSON lines: the refusal below is a record at level error.
    std::vector<std::string> arguments = Run(site, "0");
    arguments.insert(arguments.end(), {"--log-format", "json"});
    Child run(arguments);
    // By default SIGHUP ends a process, so the signal waits until the run is plainly under way.
    ASSERT_TRUE(run.WaitFor("round 2 done")) << run.output();

    // 4001 unchanged, 4002 with another setting, 4003 new.
    Write(AnalogInput(4001, 1) + "," + AnalogInput(4002, 2, R"({"a": 0.5})") + "," +
          AnalogInput(4003, 3));
    // Taken before the signal, so that what the reload prints lies after it.
    std::size_t mark = run.output().size();
    run.Signal(SIGHUP);
    ASSERT_TRUE(run.WaitFor("reload   done", mark)) << run.output();
    // Waits for a later round line as well, so the text examined below reaches past the reload.
    ASSERT_TRUE(run.WaitFor("round", run.output().size())) << run.output();
    std::string after = run.output().substr(mark);
    EXPECT_EQ(Count(after, "reload   done: added 4003; removed none; restarted 4002; kept 4001"),
              1u)
        << after;
    EXPECT_EQ(Count(after, "reload   restarting device 'ai-4002' (data_id 4002)"), 1u) << after;
    EXPECT_EQ(Count(after, "device   4002 'ai-4002' AnalogInput"), 1u) << after;
    EXPECT_EQ(Count(after, "device   4003 'ai-4003' AnalogInput"), 1u) << after;
    // A kept device is not announced again; this line would mean that it had been started afresh.
    EXPECT_EQ(Count(after, "device   4001"), 0u) << after;
    ASSERT_TRUE(run.WaitFor("reading  4003 'ai-4003': analog input 3", mark)) << run.output();

    // 4001 removed; then a file that does not load keeps the running site and says why.
    Write(AnalogInput(4002, 2, R"({"a": 0.5})") + "," + AnalogInput(4003, 3));
    mark = run.output().size();
    run.Signal(SIGHUP);
    ASSERT_TRUE(run.WaitFor("reload   done", mark)) << run.output();
    // 4002 carries the same changed setting as in the previous file, so this time it is kept.
    EXPECT_NE(run.output().find("removed 4001; restarted none; kept 4002 4003", mark),
              std::string::npos)
        << run.output().substr(mark);
    { std::ofstream(site) << "{\"devices\": ["; }
    // The broken file was written in place and closed in its own block, so the signal finds it
    // finished.
    mark = run.output().size();
    run.Signal(SIGHUP);
    ASSERT_TRUE(run.WaitFor("reload   refused", mark)) << run.output();
    EXPECT_NE(run.output().find(R"("level":"error","message":"reload   refused: the site keeps )"
                                R"(running as it was","source":"site")",
                                mark),
              std::string::npos)
        << run.output().substr(mark);
    EXPECT_NE(run.output().find("reload   " + site + ": site file does not parse", mark),
              std::string::npos)
        << run.output().substr(mark);
    // A fresh mark after the refusal: only rounds that ran since then can show that both devices
    // go on.
    mark = run.output().size();
    ASSERT_TRUE(run.WaitFor("round", mark)) << run.output();
    EXPECT_TRUE(run.WaitFor("ai-4002 done", mark)) << run.output().substr(mark);
    EXPECT_NE(run.output().find("ai-4003 done", mark), std::string::npos);

    run.Signal(SIGTERM);
    // Exit 0 means the program handled SIGTERM and stopped in order; being killed by it would give
    // 128 + 15 = 143.
    EXPECT_EQ(run.Wait(), 0) << run.output();
}

}  // namespace
