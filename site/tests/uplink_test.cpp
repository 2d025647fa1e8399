// The northbound uplink against Debian's mosquitto, started by each test on 127.0.0.1 with
// authentication and a TLS listener: what the demo publishes arrives, across a broker
// outage and a killed host; wrong credentials are refused; commands change a limit. The
// spool and the site-file section are also checked on their own.
#include "uplink.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/peer_check.h"
#include "demo.h"
#include "mqtt_test_broker.h"
#include "site.h"
#include "uplink_settings.h"
#include "uplink_spool.h"

namespace qxr::site {
namespace {

using test::ReadAll;
using test::TempDir;
using test::TestBroker;
using test::TestSubscriber;

// Gives a null value for text that is not JSON, so callers test the result with isObject or
// isArray instead of handling an error. Indexing that null by name gives null again, which lets
// the waiting loops read members of a message before checking it.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        return Json::Value();
    return root;
}

// ---- the spool -----------------------------------------------------------------------------

SpoolMessage Message(UplinkSpool& spool, SpoolClass kind, const std::string& topic,
                     std::size_t payload_bytes = 10) {
    SpoolMessage m;
    // The number is taken here and not at Write, so the order of the Message calls is the order of
    // the sequence. On a fresh spool the first call gets 1.
    m.seq = spool.TakeSeq();
    m.kind = kind;
    m.topic = topic;
    m.payload = std::string(payload_bytes, 'x');
    return m;
}

std::vector<std::uint64_t> Seqs(const std::vector<SpoolMessage>& messages) {
    std::vector<std::uint64_t> out;
    for (const SpoolMessage& m : messages) out.push_back(m.seq);
    return out;
}

// Takes one file through three opens. Messages 1 to 5 go in and 1 and 2 are acknowledged, so the
// second open finds 3, 4 and 5. Once those are acknowledged too, the third open must still offer
// 6, which a spool that worked out the next number from its stored rows could not do.
TEST(UplinkSpool, KeepsMessagesInOrderAndTheSequenceRisingAcrossAReopen) {
    TempDir dir;
    std::string error;
    {
        UplinkSpool spool;
        ASSERT_TRUE(spool.Open(dir.File("s.db"), 1 << 20, &error)) << error;
        std::vector<SpoolMessage> added;
        for (int i = 0; i < 5; ++i) added.push_back(Message(spool, SpoolClass::kReading, "t"));
        ASSERT_TRUE(spool.Write(added, {}, &error)) << error;
        ASSERT_TRUE(spool.Write({}, {1, 2}, &error)) << error;  // acknowledged
        EXPECT_EQ(spool.pending(), 3u);
    }
    UplinkSpool spool;
    ASSERT_TRUE(spool.Open(dir.File("s.db"), 1 << 20, &error)) << error;
    EXPECT_EQ(spool.pending(), 3u);
    EXPECT_EQ(Seqs(spool.ReadAfter(0, 10)), (std::vector<std::uint64_t>{3, 4, 5}));
    // ReadAfter leaves out the number it is given and stops at the count: after 3, with room for
    // one, comes 4 alone.
    EXPECT_EQ(Seqs(spool.ReadAfter(3, 1)), (std::vector<std::uint64_t>{4}));
    // Everything delivered: the next number still follows the last one given out.
    ASSERT_TRUE(spool.Write({}, {3, 4, 5}, &error)) << error;
    // The previous spool object still has the file open, so what is seen here was stored by Write
    // itself and does not depend on a close.
    UplinkSpool again;
    ASSERT_TRUE(again.Open(dir.File("s.db"), 1 << 20, &error)) << error;
    EXPECT_EQ(again.pending(), 0u);
    EXPECT_EQ(again.next_seq(), 6u);
}

TEST(UplinkSpool, BoundDropsTheOldestReadingsOnlyAndCountsThem) {
    TempDir dir;
    std::string error;
    UplinkSpool spool;
    // Messages of 100 bytes; room for twenty.
    ASSERT_TRUE(spool.Open(dir.File("s.db"), 2000, &error)) << error;
    // The size of a message is its topic plus its payload, here 5 + 95 = 100 bytes, and both
    // topics have five letters on purpose of that sum. Thirty messages make 3000 bytes against a
    // bound of 2000, so ten have to go, and the twenty readings are the ones to give way.
    std::vector<SpoolMessage> added;
    for (int i = 0; i < 30; ++i)  // seq 1, 4, 7 ... alarms; the rest readings
        added.push_back(Message(spool, i % 3 == 0 ? SpoolClass::kKept : SpoolClass::kReading,
                                i % 3 == 0 ? "alarm" : "reads", 95));
    ASSERT_TRUE(spool.Write(added, {}, &error)) << error;
    std::vector<SpoolMessage> left = spool.ReadAfter(0, 100);
    std::size_t alarms = 0;
    for (const SpoolMessage& m : left) alarms += m.kind == SpoolClass::kKept;
    EXPECT_EQ(alarms, 10u);       // every alarm stays
    EXPECT_EQ(left.size(), 20u);  // the bound is kept, and no more is dropped than it takes
    // The ten dropped are 2, 3, 5, 6, 8, 9, 11, 12, 14 and 15, which makes 17 the oldest reading
    // left.
    EXPECT_EQ(spool.dropped(), 10u);
    EXPECT_EQ(spool.bytes(), 2000u);
    EXPECT_EQ(left.back().seq, 30u);  // the newest readings are the ones kept
    EXPECT_EQ(left[1].seq, 4u);       // readings 2, 3 went first

    // Alarms alone beyond the bound: every one kept; only readings were dropped for them.
    std::vector<SpoolMessage> more;
    for (int i = 0; i < 20; ++i) more.push_back(Message(spool, SpoolClass::kKept, "alarm", 95));
    ASSERT_TRUE(spool.Write(more, {}, &error)) << error;
    left = spool.ReadAfter(0, 100);
    EXPECT_EQ(left.size(), 30u);
    for (const SpoolMessage& m : left) EXPECT_EQ(m.kind, SpoolClass::kKept) << m.seq;
    // The twenty new alarms push out the ten readings still held, so the count goes from 10 to 20.
    // The thirty alarms that remain take 3000 bytes: the bound gives way before an alarm does.
    EXPECT_EQ(spool.dropped(), 20u);
    UplinkSpool reopened;
    ASSERT_TRUE(reopened.Open(dir.File("s.db"), 2000, &error)) << error;
    EXPECT_EQ(reopened.dropped(), 20u);  // the count survives a restart
    EXPECT_EQ(reopened.pending(), 30u);
}

TEST(UplinkSpool, RetainedStateKeepsOnlyItsNewestMessage) {
    TempDir dir;
    std::string error;
    UplinkSpool spool;
    ASSERT_TRUE(spool.Open(dir.File("s.db"), 1 << 20, &error)) << error;
    // The elements of a braced list are evaluated from left to right, so the three messages surely
    // get 1, 2 and 3. The second "active" replaces the first, which removes 1, while the kept
    // "event" between them is untouched.
    ASSERT_TRUE(spool.Write(
        {Message(spool, SpoolClass::kLatest, "active"), Message(spool, SpoolClass::kKept, "event"),
         Message(spool, SpoolClass::kLatest, "active")},
        {}, &error))
        << error;
    EXPECT_EQ(Seqs(spool.ReadAfter(0, 10)), (std::vector<std::uint64_t>{2, 3}));
}

TEST(UplinkSpool, AFileThatIsNotADatabaseIsRefusedWithAReason) {
    TempDir dir;
    // The unnamed stream is closed at the end of this statement, so the junk is in the file before
    // Open looks at it.
    std::ofstream(dir.File("junk.db")) << std::string(4096, 'j');
    UplinkSpool spool;
    std::string error;
    EXPECT_FALSE(spool.Open(dir.File("junk.db"), 1000, &error));
    EXPECT_NE(error.find("junk.db"), std::string::npos) << error;
    // The parent folder is missing, and Open has to fail instead of creating it.
    EXPECT_FALSE(spool.Open(dir.File("no/such/dir/s.db"), 1000, &error));
}

// ---- the site-file section -----------------------------------------------------------------

TEST(UplinkSettings, AFullSectionIsReadWithFileNamesBesideTheSiteFile) {
    UplinkSettings s;
    ConfigErrors errors;
    Json::Value section = ParseJson(R"({"broker": "broker.example:8883", "unit": "site-7",
        "prefix": "fleet/north", "qos_readings": 0, "refresh_seconds": 60, "username": "u",
        "password_file": "pw", "spool_max_mb": 2,
        "tls": {"ca_file": "/etc/ca.crt", "cert_file": "c.crt", "key_file": "c.key"}})");
    // "/site" is the folder that relative names are joined to: "pw" becomes "/site/pw", while the
    // absolute "/etc/ca.crt" stays as written.
    ASSERT_TRUE(ParseUplinkSettings(section, "/site", &s, &errors));
    EXPECT_EQ(s.host, "broker.example");
    EXPECT_EQ(s.port, 8883);
    EXPECT_EQ(s.prefix, "fleet/north");
    EXPECT_EQ(s.qos_readings, 0);
    EXPECT_EQ(s.password_file, "/site/pw");
    EXPECT_TRUE(s.tls);
    EXPECT_TRUE(s.verify);  // checked unless the file says otherwise
    EXPECT_EQ(s.ca_file, "/etc/ca.crt");
    EXPECT_EQ(s.cert_file, "/site/c.crt");
}

TEST(UplinkSettings, FaultsNameTheirPath) {
    struct Case {
        const char* section;
        const char* path;
        const char* says;
    } cases[] = {
        {R"({"unit": "a"})", "uplink.broker", "required"},
        {R"({"broker": "h:0", "unit": "a"})", "uplink.broker", "1 to 65535"},
        {R"({"broker": "h", "unit": "a"})", "uplink.broker", "host:port"},
        {R"({"broker": "h:1883", "unit": "a/b"})", "uplink.unit", "letters"},
        {R"({"broker": "h:1883", "unit": "a", "prefix": "x/#"})", "uplink.prefix", "'#'"},
        {R"({"broker": "h:1883", "unit": "a", "qos_readings": 3})", "uplink.qos_readings",
         "0 to 2"},
        {R"({"broker": "h:1883", "unit": "a", "password_file": "p"})", "uplink.password_file",
         "username"},
        {R"({"broker": "h:1883", "unit": "a", "tls": {}})", "uplink.tls.ca_file", "required"},
        {R"({"broker": "h:1883", "unit": "a", "tls": {"ca_file": "c", "cert_file": "x"}})",
         "uplink.tls.key_file", "cert_file"},
        {R"({"broker": "h:1883", "unit": "a", "tls": {"ca_file": "c", "verify": "no"}})",
         "uplink.tls.verify", "true or false"},
        {R"({"broker": "h:1883", "unit": "a", "spool_max_mb": 0})", "uplink.spool_max_mb", "from"},
        {R"({"brokr": "h:1883", "unit": "a"})", "uplink", "broker"},
        {R"([1])", "uplink", "object"},
    };
    for (const Case& c : cases) {
        UplinkSettings s;
        ConfigErrors errors;
        EXPECT_FALSE(ParseUplinkSettings(ParseJson(c.section), "/site", &s, &errors)) << c.section;
        // Fatal, because the failure message below reads errors[0], which an empty list does not
        // have.
        ASSERT_FALSE(errors.empty()) << c.section;
        // One error has to match both the path and the text, but others may stand beside it. A
        // section can break two rules at once: with "brokr" there is an unknown key and also no
        // broker.
        bool found = false;
        for (const ConfigError& e : errors)
            found = found || (e.path == c.path && e.message.find(c.says) != std::string::npos);
        EXPECT_TRUE(found) << c.section << " gave " << errors[0].Line();
    }
}

// ---- against the broker --------------------------------------------------------------------

// What the site told its observers, to compare with what the centre received.
class Recorder : public SiteObserver {
  public:
    // The key, such as "1001/010101001001", is also what Digest leaves of a reading's topic, so
    // the two maps can be compared directly. Values are appended in the order they were told, and
    // that order is part of the comparison.
    void OnBatch(unsigned int id, const std::vector<rule_value>& rules) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const rule_value& r : rules)
            if (r.kind == 0 || r.kind == 1)
                readings[std::to_string(id) + "/" + r.signal_id].push_back(r.value);
    }
    void OnAlarm(const AlarmEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Written the way Digest writes an alarm event, for example "raised 4001/040101001001", so
        // that the two lists can be compared as they stand.
        alarms.push_back(std::string(e.raised ? "raised " : "cleared ") +
                         std::to_string(e.data_id) + "/" + e.alarm_id);
    }
    std::mutex mutex_;
    std::map<std::string, std::vector<float>> readings;  // "data_id/signal" -> values in order
    std::vector<std::string> alarms;
};

// What arrived, with duplicates (the same seq again) dropped as a consumer would.
struct Received {
    std::map<std::string, std::vector<float>> readings;
    std::map<std::string, std::vector<std::uint64_t>> seqs;  // per reading topic
    std::vector<std::string> alarms;
    std::vector<std::string> status;
    std::set<std::uint64_t> all_seqs;
    Json::Value active;
    std::size_t duplicates = 0;
};

// Sorts messages by what follows base in their topic: with base "qxr/demo-a/", the topic
// "qxr/demo-a/1001/010101001001" is filed under "1001/010101001001". base has to end in a slash
// for these names to match. The result is built afresh from the whole list at each call, so a
// waiting loop can call it again and again.
Received Digest(const std::vector<TestSubscriber::Message>& messages, const std::string& base) {
    Received r;
    for (const TestSubscriber::Message& m : messages) {
        if (m.topic.compare(0, base.size(), base) != 0) continue;
        std::string rest = m.topic.substr(base.size());
        Json::Value v = ParseJson(m.payload);
        if (!v.isObject()) continue;  // the centre's own commands
        // Handled ahead of the seq check, so a status is recorded whether or not it carries a
        // number, and repeated ones are kept in the order of arrival.
        if (rest == "status") {
            r.status.push_back(v["state"].asString());
            continue;
        }
        if (!v.isMember("seq")) continue;
        std::uint64_t seq = v["seq"].asUInt64();
        // One set serves all the topics, since a unit numbers its messages in a single sequence.
        // insert gives false for a number already seen; that message is counted as a duplicate and
        // goes no further, so a redelivery cannot put a value or an alarm in the lists twice.
        if (!r.all_seqs.insert(seq).second) {
            ++r.duplicates;
            continue;
        }
        if (rest == "alarm/event") {
            r.alarms.push_back(v["event"].asString() + " " + std::to_string(v["data_id"].asUInt()) +
                               "/" + v["alarm_id"].asString());
        } else if (rest == "alarm/active") {
            // Each message carries the whole set, so the latest to arrive replaces the one before.
            r.active = v["active"];
        } else if (rest.find('/') != std::string::npos && rest.compare(0, 5, "comm/") != 0 &&
                   rest.compare(0, 4, "cmd/") != 0 && !v.isMember("refresh")) {
            // What gets here has a slash in its name, is not under "comm/" or "cmd/" and has no
            // "refresh" member. Were refreshes let in, a value sent again would lengthen the list
            // and the comparison with the recorder would fail.
            r.readings[rest].push_back(v["value"].asFloat());
            r.seqs[rest].push_back(seq);
        }
    }
    return r;
}

class UplinkBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing peer program fails the test and does not skip it. A fatal failure in SetUp
        // also keeps the test body from running, so the bodies use broker_ without checking it.
        std::string missing = qxr::test::MissingPeerParts("uplink");
        ASSERT_TRUE(missing.empty()) << missing;
        broker_ = std::make_unique<TestBroker>(dir_);
        ASSERT_TRUE(broker_->Start()) << "mosquitto did not start: " << broker_->Log();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(lines_mutex_);
            for (const std::string& line : lines_) std::fprintf(stderr, "  | %s\n", line.c_str());
            std::string log = broker_->Log();
            std::size_t from = log.size() > 6000 ? log.find('\n', log.size() - 6000) : 0;
            std::fprintf(stderr, "broker log (end):\n%s\n", log.substr(from).c_str());
        }
    }
    Json::Value Section(const std::string& unit, bool password = true) {
        Json::Value s;
        s["broker"] = "127.0.0.1:" + std::to_string(broker_->port());
        s["unit"] = unit;
        s["username"] = TestBroker::kUser;
        // The caller that passes false puts in a password file of its own.
        if (password) s["password_file"] = broker_->File("unit.pass");
        s["refresh_seconds"] = 0;
        // Caps the wait between attempts at a second, so that several attempts, or a reconnection
        // and the delivery after it, fit in the waits of 10 and 15 seconds.
        s["backoff_max_seconds"] = 1;
        return s;
    }
    // An uplink of its own for unit, with its spool in the test's folder, connected or not.
    std::unique_ptr<Uplink> StartUplink(const std::string& unit) {
        UplinkSettings settings;
        ConfigErrors errors;
        if (!ParseUplinkSettings(Section(unit), ".", &settings, &errors)) {
            // The ASSERT macros return nothing and so cannot be used in a function with a result.
            // The failure is recorded here and null is returned, which the caller has to assert on
            // before it uses the uplink.
            ADD_FAILURE() << "the uplink section of " << unit << " was refused";
            return nullptr;
        }
        // Named after the unit, so that uplinks of different units in one test do not share a
        // spool or its numbering.
        settings.spool_path = dir_.File(unit + ".db");
        auto uplink = std::make_unique<Uplink>(settings, nullptr, Logger());
        std::string error;
        if (!uplink->Start(&error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return uplink;
    }
    Uplink::Logger Logger() {
        // The uplink goes on working while the test waits, so lines are added and copied out under
        // the mutex. The function holds this, which is valid as long as the fixture: the uplinks
        // are locals of the test bodies and are gone before it.
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        return lines_;
    }
    // The demo, in this process, with the uplink of section and a recorder.
    int RunQuickDemo(const Json::Value& section, Recorder* recorder, std::FILE* out,
                     double interval = 0.0) {
        Console console(out);
        DemoOptions options;
        options.quick = true;
        options.interval = interval;
        options.plugin_dir = QXR_DRIVER_DIR;
        // The outage test opens "demo/qxr-site.db" afterwards to deliver what is left, so this
        // name and that path have to change together.
        options.work_dir = dir_.File("demo");
        mkdir(options.work_dir.c_str(), 0755);
        options.uplink = section;
        options.observers.push_back(recorder);
        // Nothing sets this flag: the quick demo ends by itself, and RunDemo returns then.
        std::atomic<bool> stop{false};
        return RunDemo(options, console, &stop);
    }
    // Requires, for each signal the recorder heard, the same values in the same order, so a lost,
    // an extra or a misplaced reading fails. It looks from the recorder's side: a signal that
    // arrived without having been recorded goes unnoticed. An ASSERT in here leaves this function
    // and not the calling test, which goes on with its next check.
    void ExpectEverythingArrived(Recorder& recorder, const Received& got) {
        std::lock_guard<std::mutex> lock(recorder.mutex_);
        ASSERT_FALSE(recorder.readings.empty());
        for (const auto& [signal, values] : recorder.readings) {
            auto it = got.readings.find(signal);
            ASSERT_NE(it, got.readings.end()) << signal << " never arrived";
            EXPECT_EQ(it->second, values) << signal;
            // The numbers are kept in the order of arrival, so a sorted list means that the broker
            // passed the signal's messages on in the order they were numbered.
            const std::vector<std::uint64_t>& seqs = got.seqs.at(signal);
            EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << signal << " out of order";
        }
        EXPECT_EQ(got.alarms, recorder.alarms);
        EXPECT_GE(recorder.alarms.size(), 8u);  // the quick demo's four raised, four cleared
        // Both parts are needed: if no active set arrived at all, the value is null and not an
        // empty array, and the check fails.
        EXPECT_TRUE(got.active.isArray() && got.active.empty()) << got.active.toStyledString();
    }

    // Declared before broker_, which is built on it, and so destroyed after it: the folder is
    // still there while the broker shuts down.
    TempDir dir_;
    std::unique_ptr<TestBroker> broker_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

TEST_F(UplinkBrokerTest, EveryReadingAndAlarmOfTheDemoArrives) {
    TestSubscriber centre(broker_->port(), "qxr/#");
    // Subscribed before the demo starts, because a broker passes a message that is not retained
    // only to those subscribed at that moment. A later start could miss the first readings.
    ASSERT_TRUE(centre.Start());
    Recorder recorder;
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(RunQuickDemo(Section("demo-a"), &recorder, out), 0);
    std::fclose(out);
    // RunQuickDemo can return while messages are still on their way to the centre. The offline
    // status marks the end of the unit's stream, so the lists are compared after it has come.
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        auto s = Digest(centre.Messages(), "qxr/demo-a/").status;
        return !s.empty() && s.back() == "offline";
    })) << "no offline status after the stop";
    Received got = Digest(centre.Messages(), "qxr/demo-a/");
    ExpectEverythingArrived(recorder, got);
    EXPECT_EQ(got.status.front(), "online");
    EXPECT_EQ(got.duplicates, 0u);
}

// The broker goes away for 8 s in the middle of the 17 s demo (the point of the issue's 30 s,
// in a bounded test): the unit spools, reconnects with back-off and delivers in order.
TEST_F(UplinkBrokerTest, ABrokerOutageInTheMiddleOfTheDemoLosesNothing) {
    TestSubscriber centre(broker_->port(), "qxr/#");
    ASSERT_TRUE(centre.Start());
    Recorder recorder;
    // The thread that restarts the broker lives until the test ends: the broker's death
    // signal follows the thread that started it.
    struct Outage {
        std::atomic<bool> restarted{false}, done{false};
        std::thread thread;
        // Runs also when an ASSERT leaves the test early. Setting done first ends the thread's
        // last loop, and the join is needed because destroying a std::thread that is still
        // joinable ends the whole program.
        ~Outage() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } outage;
    // 30 s without the broker, from the 5th second of a demo slowed to 11 rounds of 4 s, so that
    // its scenes play on both sides of the outage.
    outage.thread = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // The broker is away from about second 5 to second 35. Eleven rounds of 4 s take about 44
        // s, which leaves some rounds after it is back.
        broker_->Stop();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        outage.restarted = broker_->Start();
        while (!outage.done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::FILE* out = std::tmpfile();
    int status = RunQuickDemo(Section("demo-b"), &recorder, out, 4.0);
    // The wait covers a restart that is still under way when the demo returns. If Start failed,
    // restarted stays false and the wait runs out.
    const bool restarted =
        TestSubscriber::WaitFor([&] { return outage.restarted.load(); }, std::chrono::seconds(15));
    // Read before the close, since a file from tmpfile is gone once it is closed.
    std::string account = ReadAll(out);
    std::fclose(out);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(restarted);
    // The account tells the outage once and the reconnection.
    std::size_t lost = account.find(" was lost (");
    EXPECT_NE(lost, std::string::npos) << account;
    // The search begins at the loss, so the line of the first connection, which stands earlier in
    // the account, does not count.
    EXPECT_NE(account.find("uplink: connected to the broker", lost), std::string::npos) << account;
    // The demo's stop gives the uplink a second; what was left went out at the reconnection
    // or waits in the spool: run the uplink again over the same spool to finish.
    Uplink::Stats left;
    {
        UplinkSettings settings;
        ConfigErrors errors;
        ASSERT_TRUE(ParseUplinkSettings(Section("demo-b"), ".", &settings, &errors));
        // The demo's own spool, and the section names the same unit, so what is left goes out
        // under the topics and numbers it was given during the demo.
        settings.spool_path = dir_.File("demo/qxr-site.db");
        Uplink again(settings, nullptr, Logger());
        std::string error;
        ASSERT_TRUE(again.Start(&error)) << error;
        // Pending falls when messages are acknowledged, so zero means that the broker has taken
        // them over, not merely that they were sent.
        ASSERT_TRUE(TestSubscriber::WaitFor(
            [&] { return again.stats().connected && again.stats().pending == 0; },
            std::chrono::seconds(15)));
        left = again.stats();
    }
    ASSERT_TRUE(TestSubscriber::WaitFor(
        [&] {
            // At least two, because the birth before the outage already left a status. The last
            // must be the offline that follows the end of the uplink in the block above.
            auto s = Digest(centre.Messages(), "qxr/demo-b/").status;
            return s.size() >= 2 && s.back() == "offline";
        },
        std::chrono::seconds(10)));
    Received got = Digest(centre.Messages(), "qxr/demo-b/");
    ExpectEverythingArrived(recorder, got);
    EXPECT_EQ(left.pending, 0u);
}

// The host is killed while the broker is down; started again, it delivers its spool.
TEST_F(UplinkBrokerTest, TheSpoolOfAKilledHostIsDeliveredByTheNextRunAndItsWillTellsTheKill) {
    // Relative names are looked up beside the site file, so "unit.pass" and the spool
    // "qxr-site.db" are both in the test's folder. The input stays at 20, and it is the refresh
    // twice a second that keeps messages coming.
    std::ofstream(dir_.File("site.json")) << R"({"interval": 0.1, "history_file": "h.bin",
        "io_board": {"ai": {"1": 20}}, "devices": [
        {"name": "temp", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
         "data_id": 4001, "channels": [1],
         "config": {"thresholdSetting": {"040101001001": {"HLimit": 30, "AlarmLevel": 2}}}}],
        "uplink": {"broker": "127.0.0.1:)" << broker_->port()
                                          << R"(", "unit": "site-k",
         "username": "unit", "password_file": "unit.pass", "refresh_seconds": 0.5,
         "backoff_max_seconds": 1}})";
    TestSubscriber centre(broker_->port(), "qxr/site-k/#");
    ASSERT_TRUE(centre.Start());
    // Starts the host as a process of its own, so that it can be killed as a whole without its
    // destructors or its Stop running. The runs to be killed get "0" rounds, and the one that must
    // end by itself gets "5".
    auto start_host = [&](const char* rounds, const std::string& log) {
        pid_t pid = fork();
        if (pid == 0) {
            std::freopen(log.c_str(), "w", stdout);
            execl(QXR_SITE_PROGRAM, QXR_SITE_PROGRAM, "run", "--site",
                  dir_.File("site.json").c_str(), "--plugins", QXR_DRIVER_DIR, "--rounds", rounds,
                  static_cast<char*>(nullptr));
            // Reached only when execl failed. _exit skips the exit handlers and the buffered
            // output that the child copied from the test process, and 127 shows up as a status
            // other than 0.
            _exit(127);
        }
        return pid;
    };
    pid_t host = start_host("0", dir_.File("run1.log"));
    ASSERT_GT(host, 0) << "fork failed";
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return centre.Messages().size() > 3; }))
        << "the first run published nothing";
    broker_->Stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // refreshes pile up in the spool
    kill(host, SIGKILL);
    // Waits until the process is really gone, so that the spool read next can no longer change.
    waitpid(host, nullptr, 0);

    // What the killed run left in its spool.
    std::map<std::uint64_t, std::string> spooled;
    {
        // Read with plain SQLite and read-only, so that looking at the spool changes nothing in
        // what the second run will find.
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(dir_.File("qxr-site.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT seq, topic FROM uplink_spool", -1, &q, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(q) == SQLITE_ROW)
            spooled[static_cast<std::uint64_t>(sqlite3_column_int64(q, 0))] =
                reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
    // Two seconds with a refresh every 0.5 s make about four refreshes of the reading, so three is
    // a careful lower limit.
    ASSERT_GE(spooled.size(), 3u) << "the outage left nothing to deliver";

    ASSERT_TRUE(broker_->Start());
    pid_t second = start_host("5", dir_.File("run2.log"));
    ASSERT_GT(second, 0) << "fork failed";
    int status = -1;
    waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<std::uint64_t, std::string> arrived;
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        // Rebuilt at each poll and keyed by number, so a message delivered twice takes one entry.
        // Comparing the topic as well as the number catches a second run that gave a spooled
        // number to a different message.
        arrived.clear();
        for (const auto& m : centre.Messages()) {
            Json::Value v = ParseJson(m.payload);
            if (v.isObject() && v.isMember("seq")) arrived[v["seq"].asUInt64()] = m.topic;
        }
        for (const auto& [seq, topic] : spooled)
            if (!arrived.count(seq) || arrived[seq] != topic) return false;
        return true;
    })) << "spooled messages missing after the restart";
    // The second run found the spool at its start (and may have added its own first
    // messages before the connection), and numbers on from the first.
    std::ifstream log(dir_.File("run2.log"));
    std::string text((std::istreambuf_iterator<char>(log)), {});
    std::size_t at = text.find(" spooled messages to deliver");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the number in front of the phrase: the search for a space goes backwards from the
    // character before it. In "uplink: 12 spooled messages to deliver", from is the position of
    // the 1, at - from is 2, and the text cut out is "12".
    std::size_t from = text.rfind(' ', at - 1) + 1;
    EXPECT_GE(std::stoul(text.substr(from, at - from)), spooled.size()) << text;
    EXPECT_GT(arrived.rbegin()->first, spooled.rbegin()->first);

    // Killed while connected: the broker tells the centre with the unit's will, retained.
    auto last_status = [&] {
        Json::Value last;
        for (const auto& m : centre.Messages())
            if (m.topic == "qxr/site-k/status") last = ParseJson(m.payload);
        return last;
    };
    // Waits for the farewell of the second run first. Otherwise its earlier "online" could satisfy
    // the next wait before the third host has connected, and the kill would come too soon for a
    // will.
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return last_status()["reason"] == "stopped"; }));
    pid_t third = start_host("0", dir_.File("run3.log"));
    ASSERT_GT(third, 0) << "fork failed";
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return last_status()["state"] == "online"; }));
    kill(third, SIGKILL);
    waitpid(third, nullptr, 0);
    // The reason tells the two kinds of offline apart: "stopped" comes from a unit that ended in
    // order, "connection lost" from the will that the broker publishes for it.
    ASSERT_TRUE(
        TestSubscriber::WaitFor([&] { return last_status()["reason"] == "connection lost"; }));
    EXPECT_EQ(last_status()["state"].asString(), "offline");
    // Subscribes after the kill and so can get only what the broker has kept, which shows that the
    // will was retained and replaced the earlier "online".
    TestSubscriber late(broker_->port(), "qxr/site-k/status", "late-centre");
    ASSERT_TRUE(late.Start());
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return !late.Messages().empty(); }));
    EXPECT_TRUE(late.Messages().back().retain);
    EXPECT_NE(late.Messages().back().payload.find("\"offline\""), std::string::npos);
}

// A long outage fills the spool's bound: the oldest readings go and are counted, and the
// centre is told; every alarm arrives.
TEST_F(UplinkBrokerTest, AFullSpoolDropsOldReadingsCountsThemAndKeepsEveryAlarm) {
    TestSubscriber centre(broker_->port(), "qxr/full/#");
    ASSERT_TRUE(centre.Start());
    // Down before the uplink exists, so no reading can leave and the whole load has to pass
    // through the bounded spool.
    broker_->Stop();
    Json::Value section = Section("full");
    section["spool_max_mb"] = 0.02;  // about 20 KB: some 100 readings
    UplinkSettings settings;
    ConfigErrors errors;
    ASSERT_TRUE(ParseUplinkSettings(section, ".", &settings, &errors));
    settings.spool_path = dir_.File("full.db");
    Uplink uplink(settings, nullptr, Logger());
    std::string error;
    ASSERT_TRUE(uplink.Start(&error)) << error;
    const int kAlarms = 30, kReadings = 1000;
    for (int i = 0; i < kReadings; ++i) {
        rule_value r;
        r.kind = 0;
        r.signal_id = "010101001001";
        r.value = static_cast<float>(i);
        uplink.OnBatch(1001, {r});
        // In whole numbers 1000 / 30 is 33, so alarms go with readings 0, 33, 66 and so on up to
        // 957. The second condition is needed because 990 is a multiple of 33 as well and would
        // make a thirty-first. Even ones are raised and odd ones cleared, fifteen of each.
        if (i % (kReadings / kAlarms) == 0 && i / (kReadings / kAlarms) < kAlarms) {
            AlarmEvent e;
            e.raised = (i / (kReadings / kAlarms)) % 2 == 0;
            e.data_id = 1001;
            e.signal_id = e.alarm_id = "010101001001";
            e.value = static_cast<float>(i);
            uplink.OnAlarm(e);
        }
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The broker comes back only after readings have been dropped, so the birth message has a
    // count to carry.
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return uplink.stats().dropped > 0; }));
    ASSERT_TRUE(broker_->Start());
    ASSERT_TRUE(TestSubscriber::WaitFor(
        [&] { return uplink.stats().connected && uplink.stats().pending == 0; },
        std::chrono::seconds(10)));
    uplink.Stop();
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        auto s = Digest(centre.Messages(), "qxr/full/").status;
        return !s.empty() && s.back() == "offline";
    }));
    Received got = Digest(centre.Messages(), "qxr/full/");
    Uplink::Stats stats = uplink.stats();
    EXPECT_EQ(got.alarms.size(), static_cast<std::size_t>(kAlarms));
    const std::vector<float>& values = got.readings["1001/010101001001"];
    ASSERT_FALSE(values.empty());
    // A reading is either delivered or counted as dropped: had 900 been dropped, exactly 100 would
    // have to arrive. Digest has already taken out duplicates, which would spoil the sum.
    EXPECT_EQ(values.size() + stats.dropped, static_cast<std::size_t>(kReadings));
    EXPECT_EQ(values.back(), static_cast<float>(kReadings - 1));  // the newest are kept
    // The values are the loop's own counter, so sorted values mean that the order of the readings
    // was kept.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // The birth message and the account carry the count.
    bool birth = false;
    for (const auto& m : centre.Messages()) {
        Json::Value v = ParseJson(m.payload);
        // Compared with the final count, so the birth must have told the centre about the full
        // loss and not just the part known at some earlier moment.
        if (m.topic == "qxr/full/status" && v["state"] == "online")
            birth = birth || v["dropped_readings"].asUInt64() == stats.dropped;
    }
    EXPECT_TRUE(birth);
    bool told = false;
    for (const std::string& line : Lines())
        told = told || line.find(std::to_string(stats.dropped) + " readings were dropped") !=
                           std::string::npos;
    EXPECT_TRUE(told);
}

// Readings are floats: a payload holds each as the shortest text that reads back to the same
// float, as the account and the console show it.
TEST_F(UplinkBrokerTest, PayloadsHoldTheShortestTextOfEachFloat) {
    TestSubscriber centre(broker_->port(), "qxr/floats/#");
    ASSERT_TRUE(centre.Start());
    UplinkSettings settings;
    ConfigErrors errors;
    ASSERT_TRUE(ParseUplinkSettings(Section("floats"), ".", &settings, &errors));
    settings.spool_path = dir_.File("floats.db");
    Uplink uplink(settings, nullptr, Logger());
    std::string error;
    ASSERT_TRUE(uplink.Start(&error)) << error;
    // Near 57.2 floats lie about 0.0000038 apart, so its lower neighbour needs the digits
    // 57.199997 to be told from it. From 2097152 up to 4194304 the step is 0.25: 2097159.2f is
    // really 2097159.25, yet "2097159.2" is enough, since it reads back to that same float.
    const std::vector<std::pair<float, std::string>> cases = {
        {57.2f, "57.2"},           {0.1f, "0.1"},
        {2097159.0f, "2097159"},   {std::nextafter(57.2f, 0.0f), "57.199997"},
        {2097159.2f, "2097159.2"}, {16777216.0f, "16777216"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        rule_value r;
        r.kind = 0;
        // Gives each case a signal of its own, 010101001000 to 010101001005, by which its messages
        // are found again below.
        r.signal_id = "01010100100" + std::to_string(i);
        r.value = cases[i].first;
        uplink.OnBatch(1001, {r});
        AlarmEvent e;
        e.raised = true;
        e.data_id = 1001;
        e.signal_id = e.alarm_id = r.signal_id;
        e.value = cases[i].first;
        uplink.OnAlarm(e);
    }
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        std::size_t events = 0;
        for (const auto& m : centre.Messages()) events += m.topic == "qxr/floats/alarm/event";
        return events == cases.size();
    }));
    uplink.Stop();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        const std::string signal = "01010100100" + std::to_string(i);
        // The comma ends the number, so a longer text such as 57.20000076 does not pass for 57.2.
        // It also means that "value" may not be the last member of a payload.
        const std::string value = "\"value\":" + cases[i].second + ",";
        bool reading = false, alarm = false;
        for (const auto& m : centre.Messages()) {
            if (m.payload.find("\"" + signal + "\"") == std::string::npos) continue;
            bool has = m.payload.find(value) != std::string::npos;
            if (m.topic == "qxr/floats/1001/" + signal) reading = reading || has;
            if (m.topic == "qxr/floats/alarm/event") alarm = alarm || has;
            if (m.topic == "qxr/floats/1001/" + signal || m.topic == "qxr/floats/alarm/event") {
                EXPECT_TRUE(has) << m.topic << " " << m.payload;
            }
        }
        EXPECT_TRUE(reading);
        EXPECT_TRUE(alarm);
    }
}

// A device a reload took out of the site: its retained state says so, for a centre that
// subscribes later too, and the other devices keep theirs.
TEST_F(UplinkBrokerTest, ARemovedDeviceLeavesARetainedRemovedState) {
    std::unique_ptr<Uplink> started = StartUplink("gone");
    ASSERT_TRUE(started);
    Uplink& uplink = *started;
    for (unsigned int id : {1001u, 1002u}) {
        DeviceSpec spec;
        spec.name = "meter-" + std::to_string(id);
        spec.type = "Meter";
        spec.data_id = id;
        uplink.OnDeviceStarted(spec);
    }
    uplink.OnDeviceRemoved(1001);
    // Subscribing once everything is acknowledged leaves just the retained states to receive.
    // Device 1001 had two states on one topic, and a broker keeps the last retained message of a
    // topic.
    ASSERT_TRUE(TestSubscriber::WaitFor(
        [&] { return uplink.stats().connected && uplink.stats().pending == 0; },
        std::chrono::seconds(10)));
    TestSubscriber later(broker_->port(), "qxr/gone/comm/#");
    ASSERT_TRUE(later.Start());
    std::map<std::string, std::string> state;
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        state.clear();
        for (const auto& m : later.Messages())
            if (m.retain) state[m.topic] = ParseJson(m.payload)["state"].asString();
        // A retained message comes once per topic, so two entries mean that both devices have
        // answered, the removed one included.
        return state.size() == 2;
    })) << "retained states missing";
    EXPECT_EQ(state["qxr/gone/comm/1001"], "removed");
    EXPECT_EQ(state["qxr/gone/comm/1002"], "started");
    uplink.Stop();
}

// An alarm the site took over from its store at start stays in the retained active set when
// the next alarm is raised: before, the set held only the alarms of this run.
TEST_F(UplinkBrokerTest, AnAlarmTakenOverAtStartStaysInTheRetainedActiveSet) {
    std::unique_ptr<Uplink> started = StartUplink("kept");
    ASSERT_TRUE(started);
    Uplink& uplink = *started;
    AlarmEvent old;
    old.raised = true;
    old.data_id = 4001;
    old.signal_id = "040101001001";
    old.alarm_id = "040101001001";
    old.level = 2;
    uplink.OnAlarmTakenOver(old, 1798000000123);  // 2026-12-23T04:26:40.123Z
    // A copy with another device and signal, so that the set has two separate entries at the same
    // level.
    AlarmEvent fresh = old;
    fresh.data_id = 4002;
    fresh.signal_id = fresh.alarm_id = "040101001002";
    uplink.OnAlarm(fresh);
    ASSERT_TRUE(TestSubscriber::WaitFor(
        [&] { return uplink.stats().connected && uplink.stats().pending == 0; },
        std::chrono::seconds(10)));
    TestSubscriber later(broker_->port(), "qxr/kept/alarm/active");
    ASSERT_TRUE(later.Start());
    Json::Value active;
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        for (const auto& m : later.Messages())
            if (m.retain) active = ParseJson(m.payload)["active"];
        return active.isArray();
    })) << "no retained active set";
    // Raising the second alarm publishes the whole set again, and the older alarm must be in it,
    // first, with the time it was handed over with and not the time of this run: the last three
    // digits, 123, are the milliseconds.
    ASSERT_EQ(active.size(), 2u) << active.toStyledString();
    EXPECT_EQ(active[0]["data_id"].asUInt(), 4001u);
    EXPECT_EQ(active[0]["since"].asString(), "2026-12-23T04:26:40.123Z");
    EXPECT_EQ(active[1]["data_id"].asUInt(), 4002u);
    uplink.Stop();
}

TEST_F(UplinkBrokerTest, AWrongPasswordOrAForeignCertificateIsRefusedWithOneLine) {
    std::ofstream(dir_.File("wrong.pass")) << "not-the-password\n";
    const auto& certs = broker_->certificates();
    Json::Value wrong_password = Section("u-pw", false);
    wrong_password["password_file"] = dir_.File("wrong.pass");
    Json::Value tls = Section("u-tls");
    tls["broker"] = "127.0.0.1:" + std::to_string(broker_->tls_port());
    tls["tls"]["ca_file"] = certs.File("ca.crt");
    tls["tls"]["cert_file"] = certs.File("client.crt");
    tls["tls"]["key_file"] = certs.File("client.key");
    // Copying a Json::Value copies the whole tree, so each variant differs from the working
    // section in just the part it replaces.
    Json::Value rogue_client = tls;  // a client certificate the broker's CA did not sign
    rogue_client["tls"]["cert_file"] = certs.File("rogue.crt");
    rogue_client["tls"]["key_file"] = certs.File("rogue.key");
    Json::Value rogue_ca = tls;  // the broker's certificate is not of this CA
    rogue_ca["tls"]["ca_file"] = certs.File("rogue-ca.crt");
    struct Case {
        const char* name;
        Json::Value section;
        bool connects;
        const char* says;
    } cases[] = {
        {"right TLS", tls, true, ""},
        {"wrong password", wrong_password, false, "not authorised"},
        {"foreign client certificate", rogue_client, false, "client certificate"},
        {"broker certificate of another CA", rogue_ca, false, "not signed by \"ca_file\""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        UplinkSettings settings;
        ConfigErrors errors;
        ASSERT_TRUE(ParseUplinkSettings(c.section, ".", &settings, &errors));
        settings.spool_path = dir_.File(std::string(c.name) + ".db");
        // Lines piles up over the cases, so those from this index on belong to the present one.
        std::size_t before = Lines().size();
        Uplink uplink(settings, nullptr, Logger());
        std::string error;
        ASSERT_TRUE(uplink.Start(&error)) << error;
        // Shows that the listener, the certificates and the login work together, so a refusal in
        // the other cases comes from the one thing that was changed.
        if (c.connects) {
            EXPECT_TRUE(TestSubscriber::WaitFor([&] { return uplink.stats().connected; }));
            continue;
        }
        // Three attempts are awaited so that the count below means something: a line per attempt
        // would give at least three, not one.
        ASSERT_TRUE(TestSubscriber::WaitFor([&] { return uplink.stats().attempts >= 3; },
                                            std::chrono::seconds(10)));
        Uplink::Stats stats = uplink.stats();
        EXPECT_EQ(stats.connections, 0u);
        EXPECT_FALSE(stats.last_error.empty());
        uplink.Stop();
        std::vector<std::string> lines = Lines();
        std::size_t faults = 0;
        for (std::size_t i = before; i < lines.size(); ++i)
            faults += lines[i].find("trying again with back-off") != std::string::npos;
        EXPECT_EQ(faults, 1u) << "one line for the fault, not one per attempt";
        EXPECT_NE(stats.last_error.find(c.says), std::string::npos) << stats.last_error;
    }
}

class UplinkCommandTest : public UplinkBrokerTest {
  protected:
    void SetUp() override {
        UplinkBrokerTest::SetUp();
        out_ = std::tmpfile();
        // The input stands at 20 under an HLimit of 30, so the site raises no alarm until the
        // limit goes below 20. The test rests on this in both directions.
        std::string text = R"({"interval": 0.05, "history_file": ")" + dir_.File("h.bin") +
                           R"(", "io_board": {"ai": {"1": 20}}, "devices": [
            {"name": "temp", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
             "data_id": 4001, "channels": [1],
             "config": {"thresholdSetting": {"040101001001": {"HLimit": 30, "AlarmLevel": 2}}}}]})";
        std::string error;
        ASSERT_TRUE(ParseSiteFile(text, {dir_.path(), QXR_DRIVER_DIR}, &config_, &error)) << error;
        config_.uplink = Section("cmd-unit");
    }
    void TearDown() override {
        UplinkBrokerTest::TearDown();
        // Closed last: the Console and the Site that write to it are locals of the test body and
        // are gone by now.
        if (out_) std::fclose(out_);
    }
    std::FILE* out_ = nullptr;
    SiteConfig config_;
};

TEST_F(UplinkCommandTest, ACommandChangesALimitTheAlarmEvaluationUsesAndBadOnesApplyNothing) {
    TestSubscriber centre(broker_->port(), "qxr/cmd-unit/#");
    ASSERT_TRUE(centre.Start());
    Console console(out_);
    // Declared before the uplink, so it is destroyed after it. The uplink is attached before Start
    // and so hears what the site reports while starting.
    Site site(console, config_);
    std::unique_ptr<Uplink> uplink;
    ASSERT_TRUE(AttachUplink(config_, console, site, &uplink));
    ASSERT_TRUE(site.Start());
    // A command is not retained, so one published before the unit is connected and listening could
    // be lost without a reply.
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return uplink->stats().connected; }));
    const std::string topic = "qxr/cmd-unit/cmd/4001/thresholds";
    auto replies = [&] {
        std::vector<Json::Value> out;
        for (const auto& m : centre.Messages())
            if (m.topic == "qxr/cmd-unit/cmd/4001/reply") out.push_back(ParseJson(m.payload));
        return out;
    };

    // The table's order is the order of publishing, which the matching of replies below depends
    // on. The case "b6" differs from a valid command by one small letter, as names of limits are
    // matched exactly. The oversized "b5" expects no correlation id back although it holds one,
    // since it is refused for its length.
    struct Bad {
        std::string payload;
        const char* correlation;  // echoed when the command got that far
        const char* says;
    } bad[] = {
        {"not json", nullptr, "not JSON"},
        {"[1, 2]", nullptr, "object"},
        {R"({"settings": {"040101001001": {"HLimit": 15}}})", nullptr, "correlation_id"},
        {R"({"correlation_id": "b1", "settings": {}})", "b1", "settings"},
        {R"({"correlation_id": "b2", "code": 320, "settings": {"x": {}}})", "b2", "310"},
        {R"({"correlation_id": "b3", "settings": {"040101001001": {"HLimit": 15}}, "extra": 1})",
         "b3", "extra"},
        {R"({"correlation_id": "b4", "settings": {"040101001001": {"HLimit": "low"}}})", "b4",
         "must be a number"},
        {R"({"correlation_id": "b6", "settings": {"040101001001": {"Hlimit": 15}}})", "b6",
         "HLimit"},
        {R"({"correlation_id": "b7", "settings": {"040101001001": 15}})", "b7", "object"},
        {"{\"correlation_id\": \"b5\", \"settings\": {\"a\": \"" + std::string(20000, 'x') + "\"}}",
         nullptr, "bytes"},
    };
    for (const Bad& b : bad) centre.Publish(topic, b.payload);
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return replies().size() >= std::size(bad); }))
        << replies().size() << " replies";
    // Replies with a correlation id are found by it; the others come in their commands' order.
    std::vector<Json::Value> got = replies(), uncorrelated;
    for (const Json::Value& r : got)
        if (r["correlation_id"].isNull()) uncorrelated.push_back(r);
    // Four cases expect no id: the text that is not JSON, the array, the command without an id and
    // the oversized one. They take the replies without an id in turn. If a reply is missing, reply
    // stays null and the check for an object stops the test.
    std::size_t next_uncorrelated = 0;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.payload.substr(0, 80));
        Json::Value reply;
        if (b.correlation) {
            for (const Json::Value& r : got)
                if (r["correlation_id"].asString() == b.correlation) reply = r;
        } else if (next_uncorrelated < uncorrelated.size()) {
            reply = uncorrelated[next_uncorrelated++];
        }
        ASSERT_TRUE(reply.isObject()) << "no reply";
        EXPECT_EQ(reply["status"].asString(), "error");
        std::string says = reply["error"].asString();
        EXPECT_NE(says.find(b.says), std::string::npos) << says;
    }
    // The input of 20 would pass a limit of 15, so had one of the refused commands with that value
    // been applied, these rounds would raise an alarm.
    site.Run(4, {});
    EXPECT_EQ(site.alarms_raised(), 0u) << "a refused command changed the limit";

    centre.Publish(topic, R"({"correlation_id": "c-1", "code": 310,
                               "settings": {"040101001001": {"HLimit": 15}}})");
    // The ten refusals stay in the list, so the answer to this command is the eleventh reply and
    // stands at its end.
    ASSERT_TRUE(TestSubscriber::WaitFor([&] { return replies().size() > std::size(bad); }));
    Json::Value reply = replies().back();
    EXPECT_EQ(reply["correlation_id"].asString(), "c-1");
    EXPECT_EQ(reply["status"].asString(), "applied");
    EXPECT_EQ(reply["result"].asInt(), 0);
    // A device the site does not have: the library's -2, answered on that device's topic.
    centre.Publish("qxr/cmd-unit/cmd/9999/thresholds",
                   R"({"correlation_id": 7, "settings": {"040101001001": {"HLimit": 15}}})");
    Json::Value unknown;
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        for (const auto& m : centre.Messages())
            if (m.topic == "qxr/cmd-unit/cmd/9999/reply") unknown = ParseJson(m.payload);
        return unknown.isObject();
    }));
    // The id was sent as a number and has to come back as one, since asInt does not accept text.
    EXPECT_EQ(unknown["correlation_id"].asInt(), 7);
    EXPECT_EQ(unknown["result"].asInt(), -2);
    // With the limit now at 15, the input of 20 is over it. Four rounds must still give one alarm:
    // it is raised when the limit is passed and not again in each round.
    site.Run(4, {});
    // The site stops first, while the uplink can still take what it reports on the way down.
    site.Stop();
    uplink->Stop();
    EXPECT_EQ(site.alarms_raised(), 1u);
    ASSERT_TRUE(TestSubscriber::WaitFor([&] {
        auto s = Digest(centre.Messages(), "qxr/cmd-unit/").status;
        return !s.empty() && s.back() == "offline";
    }));
    Received r = Digest(centre.Messages(), "qxr/cmd-unit/");
    ASSERT_EQ(r.alarms.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(r.alarms[0].rfind("raised 4001/", 0), 0u) << r.alarms[0];
    ASSERT_EQ(r.active.size(), 1u);  // retained: the centre sees the alarm still active
    EXPECT_EQ(r.active[0]["value"].asFloat(), 20.0f);
}

}  // namespace
}  // namespace qxr::site
