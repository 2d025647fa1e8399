// The devices of a site on a bounded pool of threads: never two threads inside one device,
// no more threads than the pool has, and a silent BACnet controller holding none of the
// threads the other devices need.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qxrdevice/testkit/BacnetDeviceSimulator.h"
#include "site.h"
#include "test_util.h"

namespace qxr::site {
namespace {

/// Watches the device operations that reach the host: each batch is handed over inside the
/// device's runner, so two batches of one device at once mean two threads inside it.
class ThreadWatch : public SiteObserver {
  public:
    void OnBatch(unsigned int id, const std::vector<rule_value>&) override {
        std::atomic<int>* inside;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inside = &inside_[id];
            threads_.insert(std::this_thread::get_id());
            ++batches_[id];
        }
        if (inside->fetch_add(1) != 0) ++overlaps_;
        // Long enough for another thread to come in, were the strand not there.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside->fetch_sub(1);
    }
    void OnRound(int, const std::vector<RoundOutcome>& outcomes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<unsigned int> told;
        for (const RoundOutcome& o : outcomes) {
            results_[o.data_id].push_back(o.result);
            if (!told.insert(o.data_id).second) ++told_twice_;
        }
    }
    void OnProblem(unsigned int id, const std::string& problem) override {
        std::lock_guard<std::mutex> lock(mutex_);
        problems_[id].push_back(problem);
    }
    int overlaps() const { return overlaps_; }
    /// Devices told more than once in one round's outcomes.
    int told_twice() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_twice_;
    }
    std::size_t rounds_told(unsigned int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_[id].size();
    }
    std::size_t threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    int batches(unsigned int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_[id];
    }
    int Count(unsigned int id, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& r : results_[id]) n += r.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> problems(unsigned int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_[id];
    }

  private:
    std::mutex mutex_;
    std::map<unsigned int, std::atomic<int>> inside_;
    std::set<std::thread::id> threads_;
    std::map<unsigned int, int> batches_;
    std::map<unsigned int, std::vector<std::string>> results_;
    std::map<unsigned int, std::vector<std::string>> problems_;
    std::atomic<int> overlaps_{0};
    int told_twice_ = 0;
};

/// Holds one device inside the round that hands over its n-th batch, until released.
class Holder : public SiteObserver {
  public:
    Holder(unsigned int id, int batch) : id_(id), batch_(batch) {}
    void OnBatch(unsigned int id, const std::vector<rule_value>&) override {
        if (id != id_) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (++batches_ != batch_) return;
        released_.wait(lock, [this] { return release_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

  private:
    const unsigned int id_;
    const int batch_;
    std::mutex mutex_;
    std::condition_variable released_;
    int batches_ = 0;
    bool release_ = false;
};

class SitePoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        if (!out_) return;
        if (HasFailure()) {
            std::rewind(out_);
            char text[1024];
            while (std::fgets(text, sizeof text, out_)) std::fputs(text, stderr);
        }
        std::fclose(out_);
    }
    // Analog-input devices 4001 ... on channels 1 ... of the board, plus extra entries.
    std::string SiteText(int inputs, const std::string& settings, const std::string& extra = "") {
        std::string text =
            "{" + settings + R"(, "history_file": ")" + dir_.File("h.bin") + R"(", "devices": [)";
        for (int i = 1; i <= inputs; ++i)
            text +=
                (i > 1 ? ", " : "") + std::string(R"({"name": "ai-)") + std::to_string(i) +
                R"(", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput", "data_id": )" +
                std::to_string(4000 + i) + R"(, "channels": [)" + std::to_string(i) + "]}";
        if (inputs == 0 && extra.rfind(", ", 0) == 0) return text + extra.substr(2) + "]}";
        return text + extra + "]}";
    }
    // Runs the site; every round moves every input, so every device hands over a batch.
    void RunSite(const std::string& text, int rounds, SiteObserver* also = nullptr,
                 std::function<void(int round)> tick = {}) {
        SiteConfig config;
        std::string error;
        ASSERT_TRUE(ParseSiteFile(text, {dir_.path(), QXR_DRIVER_DIR}, &config, &error)) << error;
        Console console(out_);
        Site site(console, config);
        site.AddObserver(&watch_);
        if (also) site.AddObserver(also);
        ASSERT_TRUE(site.Start());
        Site::Hooks hooks;
        int current = 0;
        hooks.before_round = [&site, &current](int round) {
            current = round;
            for (int channel = 1; channel <= 16; ++channel)
                site.board().SetAnalogInput(channel, static_cast<float>(round * 100 + channel));
        };
        if (tick) hooks.tick = [&tick, &current] { tick(current); };
        site.Run(rounds, hooks);
        site.Stop();
    }

    // The host's account so far.
    std::string Text() { return test::ReadAll(out_); }

    test::TempDir dir_;
    std::FILE* out_ = nullptr;
    ThreadWatch watch_;
};

TEST_F(SitePoolTest, SixteenDevicesOnTwoThreadsNeverHaveTwoThreadsInOneDevice) {
    RunSite(SiteText(16, R"("interval": 0.03, "pool_threads": 2)"), 15);
    EXPECT_EQ(watch_.overlaps(), 0);
    EXPECT_LE(watch_.threads(), 2u);
    for (unsigned int id = 4001; id <= 4016; ++id) EXPECT_GE(watch_.batches(id), 10) << id;
    // At this scale a round line counts the devices and names only the slowest.
    std::string text = Text();
    std::size_t at = text.find("round 15/15 done: 16 devices, 16 done; slowest: ai-");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    std::size_t named = 0;
    for (std::size_t p = line.find("ai-"); p != std::string::npos; p = line.find("ai-", p + 1))
        ++named;
    EXPECT_EQ(named, 5u) << line;
}

// A round that ends after the next one began: the device's late outcome and its next one
// land in the same round's account, where it must still be told once.
TEST_F(SitePoolTest, ADeviceThatEndedARoundLateIsToldOnceARound) {
    Holder holder(4001, 2);  // held in round 2, let go once round 3 is under way
    RunSite(SiteText(2, R"("interval": 0.05, "pool_threads": 2)"), 6, &holder,
            [&holder](int round) {
                if (round >= 3) holder.Release();
            });
    holder.Release();
    EXPECT_EQ(watch_.told_twice(), 0);
    EXPECT_GE(watch_.Count(4001, "busy"), 1);
    // One outcome a round, each device: the account holds as many rounds as ran.
    for (unsigned int id : {4001u, 4002u}) EXPECT_EQ(watch_.rounds_told(id), 6u) << id;
    std::string text = Text();
    for (std::size_t at = text.find("round "); at != std::string::npos;
         at = text.find("round ", at + 1)) {
        std::string line = text.substr(at, text.find('\n', at) - at);
        std::size_t first = line.find("ai-1 ");
        if (first != std::string::npos) {
            EXPECT_EQ(line.find("ai-1 ", first + 1), std::string::npos) << line;
        }
    }
}

TEST_F(SitePoolTest, ASilentBacnetControllerHoldsNoThreadTheOthersNeed) {
    // A UDP port that takes requests and never answers.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    std::string bacnet = R"(, {"name": "ahu", "plugin": "libqxr_example_bacnet_ai.so",
        "type": "BacnetAnalogInput", "data_id": 3001, "address": "127.0.0.1:)" +
                         std::to_string(ntohs(address.sin_port)) + R"(",
        "config": {"appSetting": {"device_id": 7, "instances": [1], "retries": 0}}})";
    // The controller blocks for 5 s in its round; the inputs keep their 0.1 s pace meanwhile,
    // on the single pool thread.
    RunSite(SiteText(4, R"("interval": 0.1, "round_timeout": 0.5, "pool_threads": 1)", bacnet), 20);
    close(silent);
    for (unsigned int id = 4001; id <= 4004; ++id) {
        EXPECT_EQ(watch_.Count(id, "done"), 20) << id;
        EXPECT_GE(watch_.batches(id), 19) << id;
    }
    EXPECT_LE(watch_.threads(), 1u);
    EXPECT_EQ(watch_.overlaps(), 0);
    EXPECT_GE(watch_.Count(3001, "busy"), 15);
    std::vector<std::string> problems = watch_.problems(3001);
    ASSERT_EQ(problems.size(), 1u);  // once, not every round
    EXPECT_NE(problems[0].find("no answer within round_timeout"), std::string::npos) << problems[0];
}

// Socket devices a reload adds get a thread each too: before, the blocking lane kept the
// size it had at start (one thread when there was no socket device), and a silent
// controller held the answering one's rounds for 5 s each.
TEST_F(SitePoolTest, SocketDevicesAddedByAReloadGetAThreadEach) {
    testkit::BacnetDeviceSimulator answering;
    answering.SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                          testkit::BacnetValue::Real(21.5f));
    testkit::BacnetDeviceSimulator silent;
    silent.SetAnswer(testkit::BacnetDeviceSimulator::Answer::Silent);
    auto controller = [](unsigned int id, unsigned short port) {
        return R"(, {"name": "ahu-)" + std::to_string(id) +
               R"(", "plugin": "libqxr_example_bacnet_ai.so", "type": "BacnetAnalogInput",
                 "data_id": )" +
               std::to_string(id) + R"(, "address": "127.0.0.1:)" + std::to_string(port) + R"(",
                 "config": {"appSetting": {"device_id": 7, "instances": [1], "retries": 0}}})";
    };
    const std::string settings = R"("interval": 0.3, "round_timeout": 6)";
    SiteConfig config;
    SiteConfig next;
    std::string error;
    ASSERT_TRUE(
        ParseSiteFile(SiteText(1, settings), {dir_.path(), QXR_DRIVER_DIR}, &config, &error))
        << error;
    ASSERT_TRUE(ParseSiteFile(
        SiteText(1, settings, controller(3001, silent.Port()) + controller(3002, answering.Port())),
        {dir_.path(), QXR_DRIVER_DIR}, &next, &error))
        << error;
    Console console(out_);
    Site site(console, config);
    site.AddObserver(&watch_);
    ASSERT_TRUE(site.Start());
    Site::Hooks hooks;
    bool reloaded = false;
    hooks.idle = [&] {
        if (reloaded) return;
        reloaded = true;
        Site::ReloadOutcome outcome = site.Reload(next);
        EXPECT_EQ(outcome.added, (std::vector<unsigned int>{3001, 3002}));
    };
    site.Run(12, hooks);
    site.Stop();
    ASSERT_TRUE(reloaded);
    // The silent one is busy in its 5 s wait meanwhile; the answering one keeps its pace.
    EXPECT_GE(watch_.Count(3001, "busy"), 5);
    EXPECT_GE(watch_.Count(3002, "done"), 9) << Text();
    EXPECT_TRUE(watch_.problems(3002).empty()) << watch_.problems(3002)[0];
}

TEST_F(SitePoolTest, ABacnetRoundThatEndsBeyondRoundTimeoutIsToldOnce) {
    // The controller never answers: its round (one request, 5 s) ends past the bound of
    // 4.5 s, after the rounds' lines were written.
    testkit::BacnetDeviceSimulator controller;
    controller.SetAnswer(testkit::BacnetDeviceSimulator::Answer::Silent);
    std::string bacnet = R"({"name": "ahu", "plugin": "libqxr_example_bacnet_ai.so",
        "type": "BacnetAnalogInput", "data_id": 3001, "address": "127.0.0.1:)" +
                         std::to_string(controller.Port()) + R"(",
        "config": {"appSetting": {"device_id": 7, "instances": [1], "retries": 0}}})";
    RunSite(SiteText(0, R"("interval": 0.1, "round_timeout": 4.5)", bacnet), 3);
    std::vector<std::string> problems = watch_.problems(3001);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("no answer within round_timeout (4.5 s)"), std::string::npos)
        << problems[0];
}

TEST_F(SitePoolTest, ALostBacnetRequestIsSentAgainOnce) {
    testkit::BacnetDeviceSimulator controller;
    controller.SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                           testkit::BacnetValue::Real(21.5f));
    controller.SetAnswer(testkit::BacnetDeviceSimulator::Answer::Silent);
    std::string bacnet = R"({"name": "ahu", "plugin": "libqxr_example_bacnet_ai.so",
        "type": "BacnetAnalogInput", "data_id": 3001, "address": "127.0.0.1:)" +
                         std::to_string(controller.Port()) + R"(",
        "config": {"appSetting": {"device_id": 7, "instances": [1]}}})";
    // The first request goes unanswered (as if lost); the one sent again is answered.
    std::thread answer_again([&controller] {
        controller.WaitForRequests(1, std::chrono::seconds(10));
        controller.SetAnswer(testkit::BacnetDeviceSimulator::Answer::Value);
    });
    RunSite(SiteText(0, R"("interval": 0.1)", bacnet), 1);
    answer_again.join();
    EXPECT_EQ(controller.RequestCount(), 2u);
    EXPECT_EQ(watch_.batches(3001), 1);
    EXPECT_EQ(watch_.Count(3001, "done"), 1);
}

}  // namespace
}  // namespace qxr::site
