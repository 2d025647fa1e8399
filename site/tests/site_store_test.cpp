// The site's SQLite store: history records, the alarm journal, the alarm state a restart
// takes over, retention, the CSV export and the import of the old history file, and what a
// SIGKILL in the middle of writes leaves.
#include "site_store.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "history_command.h"
#include "site_file.h"
#include "test_util.h"
#include "uplink_spool.h"

namespace qxr::site {
namespace {

// Reads the file as raw bytes. A path that cannot be opened gives an empty string rather than a
// failure, so a before-and-after comparison also works for a file that never existed: it stays ""
// only while nothing with content has appeared there.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the next line of a test can already open the finished file.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. Text
// that does not parse fails the test with the parser's message, and the caller still gets a value
// back.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
}

// The device type is fixed to "rectifier", a word the CSV tests expect in their output. The time
// is in seconds, unlike the journal and reading times, which are in milliseconds.
HistoryRecord Record(std::uint64_t time_s, std::uint32_t id, std::vector<unsigned char> bytes) {
    HistoryRecord r;
    r.unix_time = time_s;
    r.data_id = id;
    r.device_type = "rectifier";
    r.payload = std::move(bytes);
    return r;
}

// A raise and a clear built here carry the same device, signal and alarm identifiers, so the store
// sees them as two steps of one alarm. Only the direction and the value differ.
AlarmEvent Event(bool raised, float value) {
    AlarmEvent e;
    e.raised = raised;
    e.data_id = 1001;
    e.signal_id = "010101001001";
    e.alarm_id = "010201003001";
    e.level = 2;
    e.meaning = "output voltage above upper limit 55";
    e.value = value;
    e.index = 1;
    return e;
}

class SiteStoreTest : public ::testing::Test {
  protected:
    // Every call opens the same path_, so letting one store go out of scope and calling this again
    // plays a restart of the site. Both bounds default to 0, which lets tests with old fixed dates
    // keep their records. A store that does not open fails the test with its error text, and the
    // caller receives null.
    std::unique_ptr<SiteStore> OpenStore(double retention_days = 0, double max_size_mb = 0) {
        StoreSettings settings;
        settings.path = path_;
        settings.retention_days = retention_days;
        settings.max_size_mb = max_size_mb;
        std::string error;
        auto store = SiteStore::Open(settings, &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    test::TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it: members are built in declaration
    // order.
    std::string path_ = dir_.File("site.db");
};

// Valid sections are compared by resulting path and retention; refused ones by a piece of the
// first error's text. A relative path is joined to the folder passed in, so "data/s.db" with
// "/etc/site" becomes "/etc/site/data/s.db", while "/var/lib/s.db" is kept as it is. A null
// section, or one without the key, falls back to qxr-site.db in that folder and to 365 days.
TEST(StoreSettingsTest, SectionIsCheckedWithPathsBesideTheSiteFile) {
    struct Case {
        const char* section;
        const char* error;  // "" valid
        const char* path;
        double retention_days;
    } cases[] = {
        {"null", "", "/etc/site/qxr-site.db", 365},
        {R"({"retention_days": 0})", "", "/etc/site/qxr-site.db", 0},
        {R"({"path": "data/s.db", "retention_days": 30, "max_size_mb": 64})", "",
         "/etc/site/data/s.db", 30},
        {R"({"path": "/var/lib/s.db"})", "", "/var/lib/s.db", 365},
        {R"({"retention": 3})", "store.retention: unknown key", "", 0},
        {R"({"retention_dayz": 3})", "did you mean \"retention_days\"", "", 0},
        {R"({"retention_days": -1})", "store.retention_days: must be a number from 0", "", 0},
        {R"({"max_size_mb": "big"})", "store.max_size_mb: must be a number", "", 0},
        {R"({"max_size_mb": true})", "store.max_size_mb: must be a number", "", 0},
        {R"({"path": ""})", "store.path: must be a file path", "", 0},
        {R"({"path": 5})", "store.path: must be a file path", "", 0},
        {"[1]", "store: must be an object", "", 0},
    };
    for (const Case& c : cases) {
        StoreSettings settings;
        ConfigErrors errors;
        bool ok = ParseStoreSettings(ParseJson(c.section), "/etc/site", &settings, &errors);
        if (*c.error == '\0') {
            EXPECT_TRUE(ok) << c.section;
            EXPECT_EQ(settings.path, c.path) << c.section;
            EXPECT_EQ(settings.retention_days, c.retention_days) << c.section;
        } else {
            ASSERT_FALSE(ok) << c.section;
            // front() on an empty list is undefined, so the test has to stop here if the parser
            // refused a section without saying why.
            ASSERT_FALSE(errors.empty()) << c.section;
            EXPECT_NE(errors.front().Line().find(c.error), std::string::npos)
                << c.section << ": " << errors.front().Line();
        }
    }
}

// One section carries two faults, a value out of range and a misspelt key, and both have to be
// reported in one pass. The lines are joined before searching, so the order in which the parser
// finds them does not matter.
TEST(StoreSettingsTest, TheSiteFileParserReportsEveryStoreFaultWithItsPath) {
    SiteConfig site;
    std::string error;
    ConfigErrors all;
    EXPECT_FALSE(ParseSiteFile(R"({"store": {"retention_days": -3, "max_sise_mb": 5},
        "devices": [{"plugin": "p.so", "type": "T", "data_id": 1}]})",
                               SiteFilePaths{"/etc/site", "/etc/site"}, &site, &error, &all));
    std::string lines;
    for (const ConfigError& e : all) lines += e.Line() + "\n";
    EXPECT_NE(lines.find("store.retention_days: must be a number from 0"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("store.max_sise_mb: unknown key"), std::string::npos) << lines;
}

// Builds one file for each way a path can fail to be a store, then tries each with both the
// writing and the reading open. The later blocks cover a file that only looks foreign because the
// spool came first, and a folder that cannot be written.
TEST_F(SiteStoreTest, StoresThatCannotBeOpenedGetOneLineAndAreLeftUntouched) {
    WriteFile(dir_.File("garbage.db"), std::string(8192, 'x'));
    WriteFile(dir_.File("site.json"), R"({"devices": []})");
    WriteFile(dir_.File("a-file"), "x");
    {
        // A sound SQLite database with somebody else's table: it passes as a database, so it has
        // to be refused for its contents. It is closed before the store tries it, leaving no
        // second connection on the file.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.File("other.db").c_str(), &other), SQLITE_OK);
        sqlite3_exec(other, "CREATE TABLE accounts(id INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    {
        // A store whose pages were overwritten in the middle.
        auto store = OpenStore();
        // 2000 payloads of 200 bytes come to 400,000 bytes, far more than the 40,000 that the
        // damage below reaches. The enclosing scope closes the store before the file is read as
        // plain bytes.
        for (int i = 0; i < 2000; ++i)
            store->AddHistory(Record(1766400000 + i, 1, std::vector<unsigned char>(200, 7)));
        ASSERT_TRUE(store->Flush());
    }
    std::string damaged = FileText(path_);
    ASSERT_GT(damaged.size(), 40000u);
    // The first 8192 bytes stay as they were, SQLite's file header among them, so the file still
    // presents itself as a database and the damage has to be found further in.
    for (std::size_t i = 8192; i < 40000; ++i) damaged[i] = static_cast<char>(i * 31);
    WriteFile(dir_.File("damaged.db"), damaged);

    // An empty cause accepts any wording, because find("") succeeds at position 0. The damaged
    // file uses that: it must be refused with the usual prefix on one line, but the reason given
    // is left open.
    struct Case {
        std::string path;
        const char* cause;
    } cases[] = {
        {dir_.File("missing-folder/s.db"), "unable to open"},
        {dir_.File("a-file/s.db"), "unable to open"},
        {dir_.File("garbage.db"), "not a database"},
        {dir_.File("site.json"), "not a database"},
        {dir_.File("other.db"), "not a qxr-site store"},
        {dir_.File("damaged.db"), ""},
    };
    for (const Case& c : cases) {
        std::string before = FileText(c.path);
        StoreSettings settings;
        settings.path = c.path;
        std::string error;
        EXPECT_EQ(SiteStore::Open(settings, &error), nullptr) << c.path;
        // Position 0 means the message has to begin with the store's path, not merely mention it
        // somewhere.
        EXPECT_EQ(error.find("store " + c.path + ": "), 0u) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(FileText(c.path), before) << c.path << " was changed";
        EXPECT_EQ(SiteStore::OpenReadOnly(c.path, &error), nullptr) << c.path;
    }

    // The uplink's spool tables may come first in the file: that file is a store to be.
    {
        // A reader cannot create the store's tables, so the first read-only open has to fail with
        // a message of its own. The writing open then adds them next to uplink_spool, after which
        // the same read-only open succeeds.
        std::string shared = dir_.File("shared.db");
        sqlite3* uplink = nullptr;
        ASSERT_EQ(sqlite3_open(shared.c_str(), &uplink), SQLITE_OK);
        sqlite3_exec(uplink, "CREATE TABLE uplink_spool(seq INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(uplink);
        std::string error;
        EXPECT_EQ(SiteStore::OpenReadOnly(shared, &error), nullptr);
        EXPECT_NE(error.find("no site has written its store here yet"), std::string::npos) << error;
        StoreSettings settings;
        settings.path = shared;
        // The store returned here is a temporary that ends with the statement, so the read-only
        // open on the next line meets a file that no writer holds any more.
        EXPECT_NE(SiteStore::Open(settings, &error), nullptr) << error;
        EXPECT_NE(SiteStore::OpenReadOnly(shared, &error), nullptr) << error;
    }

    if (geteuid() != 0) {  // root writes into a read-only folder anyway
        std::string folder = dir_.File("read-only");
        // Mode 0555 allows listing and entering the folder but not creating files in it, so s.db
        // cannot come into being.
        ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
        StoreSettings settings;
        settings.path = folder + "/s.db";
        std::string error;
        EXPECT_EQ(SiteStore::Open(settings, &error), nullptr);
        EXPECT_NE(error.find("unable to open"), std::string::npos) << error;
    }
}

// Writes through every route used here, AddHistory, OnHistory, OnBatch and Journal, closes the
// store, and checks the rows through a read-only open, so that nothing can be answered from the
// writer's memory.
TEST_F(SiteStoreTest, HistoryReadingsAndJournalReadBackAfterReopening) {
    {
        auto store = OpenStore();
        store->AddHistory(Record(1766400000, 1001, {1, 2, 3}));
        store->AddHistory(Record(1766400005, 2002, {}));
        // The zero byte in the middle shows that the payload is kept by its length: handling it as
        // a C string would drop the last two of the five bytes.
        const unsigned char saved[] = {9, 8, 7, 0, 255};
        store->OnHistory(1001, "meter", saved, sizeof saved);
        rule_value reading;
        reading.kind = 0;
        reading.signal_id = "010101001001";
        reading.value = 0.1f;
        // A copy of the first value with kind 1, which has to come back as ReadingKind::kState.
        // Both travel in one batch and count as two readings.
        rule_value state = reading;
        state.kind = 1;
        state.signal_id = "010301001001";
        state.value = 1.0f;
        store->OnBatch(1001, {reading, state});
        std::string error;
        EXPECT_TRUE(store->Journal(Event(true, 56.5f), 1766400001000, &error)) << error;
        EXPECT_TRUE(store->Journal(Event(false, 54.0f), 1766400009000, &error)) << error;
        EXPECT_TRUE(store->Flush()) << store->last_error();
    }
    std::string error;
    auto store = SiteStore::OpenReadOnly(path_, &error);
    ASSERT_NE(store, nullptr) << error;
    StoreCounts counts = store->Counts();
    // Two records from AddHistory and one from OnHistory. Device 1001 owns two of them and 2002
    // the one with the empty payload.
    EXPECT_EQ(counts.history, 3u);
    EXPECT_EQ(counts.readings, 2u);
    EXPECT_EQ(counts.journal, 2u);

    auto history = store->History(1001, std::nullopt, std::nullopt);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].unix_time, 1766400000u);
    EXPECT_EQ(history[0].payload, (std::vector<unsigned char>{1, 2, 3}));
    // OnHistory was given no time by its caller, so only the type and bytes of this record are
    // compared.
    EXPECT_EQ(history[1].device_type, "meter");
    EXPECT_EQ(history[1].payload, (std::vector<unsigned char>{9, 8, 7, 0, 255}));
    auto empty = store->History(2002, std::nullopt, std::nullopt);
    // A record without bytes is still a record: it has to come back with an empty payload instead
    // of being dropped.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].payload.empty());

    auto journal = store->JournalEntries({});
    ASSERT_EQ(journal.size(), 2u);  // newest first
    EXPECT_FALSE(journal[0].event.raised);
    EXPECT_TRUE(journal[1].event.raised);
    EXPECT_EQ(journal[1].time_ms, 1766400001000);
    EXPECT_EQ(journal[1].event.signal_id, "010101001001");
    EXPECT_EQ(journal[1].event.alarm_id, "010201003001");
    EXPECT_EQ(journal[1].event.level, 2);
    EXPECT_FLOAT_EQ(journal[1].event.value, 56.5f);

    auto readings = store->Readings({});
    ASSERT_EQ(readings.size(), 2u);
    // The store holds a double, and 0.1f widened to double is not equal to 0.1. Narrowing it again
    // restores exactly the float that went in, so an exact comparison is right here.
    EXPECT_EQ(static_cast<float>(readings[0].value), 0.1f);
    EXPECT_EQ(readings[1].kind, ReadingKind::kState);

    // A store opened for reading refuses writes rather than pretending to keep them.
    EXPECT_FALSE(store->Journal(Event(true, 1.0f), 1, &error));
    EXPECT_NE(error.find("reading only"), std::string::npos);
}

// An alarm raised before a restart stays raised without being reported again, clears
// through the normal path, and a pending raise keeps the part of its delay it had held.
TEST_F(SiteStoreTest, AlarmStateCarriesOverARestart) {
    const char* volt = "010101001001";
    auto reading = [&](float value) {
        rule_value r;
        r.kind = 0;
        r.signal_id = volt;
        r.meaning = "output voltage";
        r.value = value;
        r.index = 1;
        return r;
    };
    // Each run starts with an empty evaluator, so the limits and delays have to be set again every
    // time. They are set before Restore, so a saved alarm meets the rules it belongs to.
    auto limits = [&](AlarmEvaluator& alarms) {
        alarms.SetThreshold(1001, volt, "upper", 2, "010201003001", 55.0f);
        alarms.SetBeginDelay(1001, volt, 10.0f);
        alarms.SetEndDelay(1001, volt, 0.0f);
    };
    // Run 1: raised after its delay, then the site stops with the alarm active.
    {
        // Declared ahead of the evaluator, whose callback and sink both use it. Locals are
        // destroyed in reverse order, so the store outlives them.
        auto store = OpenStore();
        ManualClock clock;
        std::vector<AlarmEvent> events;
        AlarmEvaluator alarms(clock, [&](const AlarmEvent& e) {
            events.push_back(e);
            store->OnAlarm(e);
        });
        alarms.SetStateSink(store.get());
        limits(alarms);
        // 56 is above 55, which only starts the delay. The manual clock is then moved exactly the
        // 10 s on, without real waiting, and Tick turns the pending raise into an event.
        alarms.Evaluate(1001, {reading(56.0f)});
        clock.Advance(std::chrono::seconds(10));
        alarms.Tick();
        ASSERT_EQ(events.size(), 1u);
        // The sink is a bare pointer to the store, so it is taken away before the store goes.
        alarms.SetStateSink(nullptr);
    }
    // Run 2: the condition still holds: nothing is raised again; it clears when it ends.
    {
        auto store = OpenStore();
        // Run 1 never called Flush, so finding its alarm here also shows that an ordinary shutdown
        // leaves the state in the file.
        auto saved = store->LoadAlarmState();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(saved[0].active);
        EXPECT_EQ(store->ActiveAlarms().size(), 1u);
        ManualClock clock;
        std::vector<AlarmEvent> events;
        AlarmEvaluator alarms(clock, [&](const AlarmEvent& e) {
            events.push_back(e);
            store->OnAlarm(e);
        });
        limits(alarms);
        // Restoring comes before the sink is attached, so nothing it does is sent back through the
        // sink to the store it was just loaded from.
        alarms.Restore(saved);
        alarms.SetStateSink(store.get());
        EXPECT_EQ(alarms.Active().size(), 1u);
        alarms.Evaluate(1001, {reading(57.0f)});
        // 20 s is twice the raise delay: an evaluator that had lost the active state would have
        // raised the alarm again by now.
        clock.Advance(std::chrono::seconds(20));
        alarms.Tick();
        EXPECT_TRUE(events.empty()) << "raised a second time";
        // 50 is below the limit and the end delay is 0, so the clear comes out of Evaluate itself,
        // with no Tick needed.
        alarms.Evaluate(1001, {reading(50.0f)});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_FALSE(events[0].raised);
        // A new raise starts: 6 of its 10 s have held when the site stops.
        alarms.Evaluate(1001, {reading(58.0f)});
        clock.Advance(std::chrono::seconds(6));
        alarms.Tick();
        EXPECT_EQ(events.size(), 1u);
        // The snapshot is taken after the clock has moved, so the rows carry the 6 s held so far
        // rather than the moment the raise began to wait. Flush makes sure they are in the file
        // before this run ends.
        for (const SavedAlarm& state : alarms.Snapshot()) store->AlarmStateChanged(state);
        ASSERT_TRUE(store->Flush());
        alarms.SetStateSink(nullptr);
    }
    // Run 3: the pending raise needs the 4 s left, not 10.
    {
        auto store = OpenStore();
        auto saved = store->LoadAlarmState();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_FALSE(saved[0].active);
        EXPECT_TRUE(saved[0].pending);
        // One second of tolerance either way leaves room for rounding and for real time passing
        // between saving and loading.
        EXPECT_NEAR(saved[0].held_seconds, 6.0, 1.0);
        ManualClock clock;
        std::vector<AlarmEvent> events;
        // This run's callback only collects events and no sink is attached, so the raise it
        // produces never reaches the store. That is why the journal below still holds just the
        // raise of run 1 and the clear of run 2.
        AlarmEvaluator alarms(clock, [&](const AlarmEvent& e) { events.push_back(e); });
        limits(alarms);
        alarms.Restore(saved);
        alarms.Evaluate(1001, {reading(58.0f)});
        // With the restored 6 s this makes 9 s, short of the delay of 10. The next 2 s bring it to
        // 11 and the raise comes. Had the delay started over, only 5 s would have been held by
        // then.
        clock.Advance(std::chrono::seconds(3));
        alarms.Tick();
        EXPECT_TRUE(events.empty());
        clock.Advance(std::chrono::seconds(2));
        alarms.Tick();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].raised);

        auto journal = store->JournalEntries({});
        ASSERT_EQ(journal.size(), 2u) << "one raise and one clear";
        EXPECT_FALSE(journal[0].event.raised);
        EXPECT_TRUE(journal[1].event.raised);
    }
}

// A device that leaves the site leaves nothing in the store's alarm state: its active alarm
// is journalled as cleared with the reason, its pending raise is forgotten, and another
// device's alarm stays as it was.
TEST_F(SiteStoreTest, ForgottenDeviceLeavesNoAlarmState) {
    auto store = OpenStore();
    ManualClock clock;
    AlarmEvaluator alarms(clock, [&](const AlarmEvent& e) { store->OnAlarm(e); });
    alarms.SetStateSink(store.get());
    auto reading = [](const char* signal, float value) {
        rule_value r;
        r.kind = 0;
        r.signal_id = signal;
        r.meaning = "output voltage";
        r.value = value;
        r.index = 1;
        return r;
    };
    // These two limits get no begin delay, so their alarms are raised within Evaluate. Both
    // devices use the same signal and alarm identifiers, so only the data_id tells their rows
    // apart.
    for (unsigned int id : {1001u, 1002u})
        alarms.SetThreshold(id, "010101001001", "upper", 2, "010201003001", 55.0f);
    alarms.SetThreshold(1001, "010101001002", "upper", 2, "010201003002", 55.0f);
    alarms.SetBeginDelay(1001, "010101001002", 30.0f);  // a raise left pending
    alarms.Evaluate(1001, {reading("010101001001", 60.0f), reading("010101001002", 60.0f)});
    alarms.Evaluate(1002, {reading("010101001001", 60.0f)});
    ASSERT_TRUE(store->Flush());
    // Two active alarms and one pending raise: a pending raise has a row of its own before it has
    // become an event.
    ASSERT_EQ(store->LoadAlarmState().size(), 3u);

    // The result is 1 because only the active alarm is cleared with an event. The pending raise
    // had never been reported, so it goes without one.
    EXPECT_EQ(alarms.ForgetDevice(1001, "device removed"), 1u);
    ASSERT_TRUE(store->Flush());
    auto saved = store->LoadAlarmState();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].event.data_id, 1002u);
    EXPECT_TRUE(saved[0].active);
    auto journal = store->JournalEntries({});
    // Two raises and one clear. The pending raise appears in neither form.
    ASSERT_EQ(journal.size(), 3u);
    int cleared = 0;
    // Looks for the clear by its content, so the check does not rely on where the journal places
    // it.
    for (const auto& entry : journal) {
        if (entry.event.raised) continue;
        ++cleared;
        EXPECT_EQ(entry.event.data_id, 1001u);
        EXPECT_EQ(entry.event.signal_id, "010101001001");
        EXPECT_EQ(entry.event.info, "[device removed]");
    }
    EXPECT_EQ(cleared, 1);
    // Its limits are gone too: a late batch raises nothing.
    alarms.Evaluate(1001, {reading("010101001001", 60.0f)});
    // 60 s is longer than the 30 s delay the second signal once had, so nothing left waiting for
    // the device could still be hidden. The one alarm remaining is that of device 1002.
    clock.Advance(std::chrono::seconds(60));
    alarms.Tick();
    EXPECT_EQ(alarms.Active().size(), 1u);
    alarms.SetStateSink(nullptr);
}

// Saves an ordinary pending raise, then rewrites its start time to each end of the 64-bit range.
// Taking the smallest value from the present time would overflow a signed 64-bit integer, and the
// largest lies far in the future and would give a negative duration.
TEST_F(SiteStoreTest, AlarmStateRowsOutOfRangeAreBoundedNotOverflowed) {
    {
        auto store = OpenStore();
        SavedAlarm pending;
        pending.event = Event(true, 60);
        pending.pending = true;
        store->AlarmStateChanged(pending);
        ASSERT_TRUE(store->Flush());
    }
    for (const char* since : {"-9223372036854775808", "9223372036854775807"}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // There is no WHERE clause because the table holds a single row. The raw connection is
        // closed again before the store opens the file.
        std::string sql = std::string("UPDATE alarm_state SET pending_since_ms = ") + since;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        auto store = OpenStore();
        auto saved = store->LoadAlarmState();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_GE(saved[0].held_seconds, 0.0) << since;
        // 1e8 seconds is a little over three years, so an absurd start time still gives a duration
        // of ordinary size.
        EXPECT_LE(saved[0].held_seconds, 1e8) << since;
        ManualClock clock;
        std::vector<AlarmEvent> events;
        AlarmEvaluator alarms(clock, [&](const AlarmEvent& e) { events.push_back(e); });
        // No limits are set on this evaluator, so there is no delay to wait for: even a held time
        // of 0 is enough, and the first Tick raises the alarm without a new reading.
        alarms.Restore(saved);
        alarms.Tick();
        EXPECT_EQ(events.size(), 1u) << since << ": the pending raise without a delay ripens";
    }
}

// Both bounds are tried on one database, first age alone and then size alone. The alarm marked
// active in the first block has to survive both.
TEST_F(SiteStoreTest, RetentionDeletesByAgeAndBySizeButKeepsActiveAlarms) {
    // Ages are measured against the present, so the test takes it from the store's own clock.
    // Fixed dates would drift out of the seven days as time passes.
    const std::int64_t now_s = SiteStore::NowMs() / 1000;
    {
        auto store = OpenStore(/*retention_days=*/7);
        // Eight days is past the bound of seven and six days is within it, so only the payload {2}
        // may remain. History takes seconds, while the readings and the journal entry below are
        // multiplied by 1000 for milliseconds.
        store->AddHistory(Record(now_s - 8 * 86400, 1, {1}));
        store->AddHistory(Record(now_s - 6 * 86400, 1, {2}));
        store->AddReading({(now_s - 8 * 86400) * 1000, 1, "s", 1.0, ReadingKind::kReading});
        store->AddReading({(now_s - 1) * 1000, 1, "s", 2.0, ReadingKind::kReading});
        std::string error;
        ASSERT_TRUE(store->Journal(Event(true, 60), (now_s - 9 * 86400) * 1000, &error)) << error;
        // The raise itself is nine days old and its journal entry will be deleted. The alarm is
        // still active, though, and its state must not age away with the entry.
        SavedAlarm active;
        active.event = Event(true, 60);
        active.active = true;
        store->AlarmStateChanged(active);
        // No Flush comes first, so what was just added has to be taken into account even if it was
        // still queued.
        store->EnforceRetention();
        auto history = store->History(std::nullopt, std::nullopt, std::nullopt);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].payload[0], 2);
        auto readings = store->Readings({});
        ASSERT_EQ(readings.size(), 1u);
        EXPECT_EQ(readings[0].value, 2.0);
        EXPECT_TRUE(store->JournalEntries({}).empty());
        EXPECT_EQ(store->ActiveAlarms().size(), 1u);
    }
    {
        // A retention of 0 days turns the age bound off, which leaves the 1 MB size bound as the
        // only reason to delete.
        auto store = OpenStore(/*retention_days=*/0, /*max_size_mb=*/1);
        for (int i = 0; i < 600; ++i)  // about 6 MiB of history
            store->AddHistory(Record(now_s - 600 + i, 2, std::vector<unsigned char>(10000, 3)));
        store->EnforceRetention();
        auto history = store->History(2, std::nullopt, std::nullopt);
        // Guards against the opposite mistake, a size bound that empties the table, and makes
        // back() below valid.
        ASSERT_FALSE(history.empty());
        // 1,048,576 bytes divided by 10,000 per payload is about 104, and the rows' own overhead
        // lowers that further, so 110 is a ceiling with a little room.
        EXPECT_LT(history.size(), 110u);  // 1 MiB holds about a hundred records
        // The loop gave record i the time now_s - 600 + i, so the last one, i = 599, carries now_s
        // - 1.
        EXPECT_EQ(history.back().unix_time, static_cast<std::uint64_t>(now_s - 1))
            << "the newest records are kept";
        EXPECT_EQ(store->ActiveAlarms().size(), 1u);
    }
    struct stat info {};
    // Measured after the store has closed. Deleting rows in SQLite normally only marks their pages
    // as free, so a file that had taken in some 6 MB shrinks only if those pages are handed back.
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_LT(info.st_size, 3 * 1024 * 1024) << "the space deleted was not given back";
}

// The uplink's spool lives in the store's file, and is not the store's to cut: a spool over
// the bound (a long outage) must not make the size retention delete every reading and
// history record, as it would if it measured the whole file.
TEST_F(SiteStoreTest, SizeRetentionCountsOnlyTheStoresOwnDataNotTheSpoolBesideIt) {
    const std::int64_t now_s = SiteStore::NowMs() / 1000;
    auto store = OpenStore(/*retention_days=*/0, /*max_size_mb=*/1);
    UplinkSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(path_, 16 << 20, &error)) << error;
    std::vector<SpoolMessage> waiting;
    // 300 payloads of 10,000 bytes are 3,000,000 bytes, nearly three times the store's bound.
    // Measured by the whole file, the store would be over its limit no matter how much it deleted
    // of its own.
    for (int i = 0; i < 300; ++i) {  // about 3 MiB waiting for the broker
        SpoolMessage m;
        m.seq = spool.TakeSeq();
        m.topic = "qxr/unit/1/s";
        m.payload = std::string(10000, 'x');
        waiting.push_back(std::move(m));
    }
    ASSERT_TRUE(spool.Write(waiting, {}, &error)) << error;
    // A thousand small readings and one record stay far below 1 MB, so every one of them has to be
    // there after the pass.
    for (int i = 0; i < 1000; ++i)
        store->AddReading({(now_s - 1000 + i) * 1000, 1, "s", 1.0 * i, ReadingKind::kReading});
    store->AddHistory(Record(now_s, 1, {1}));
    store->EnforceRetention();
    EXPECT_EQ(store->Readings({}).size(), 1000u) << "readings deleted for the spool's size";
    EXPECT_EQ(store->History(std::nullopt, std::nullopt, std::nullopt).size(), 1u);
    // An unchanged row count could also come from a pass that failed, so the store must have no
    // error to report either.
    EXPECT_EQ(store->last_error(), "");

    // The store's own data over the bound still goes, oldest first; the spool is untouched.
    for (int i = 0; i < 600; ++i)  // about 6 MiB of history
        store->AddHistory(Record(now_s - 600 + i, 2, std::vector<unsigned char>(10000, 3)));
    store->EnforceRetention();
    auto history = store->History(2, std::nullopt, std::nullopt);
    ASSERT_FALSE(history.empty());
    EXPECT_LT(history.size(), 110u);
    EXPECT_EQ(history.back().unix_time, static_cast<std::uint64_t>(now_s - 1));
    // Checks the spool both by its own count and by reading the messages back; the 1000 asked for
    // leaves room for all 300.
    EXPECT_EQ(spool.pending(), 300u);
    EXPECT_EQ(spool.ReadAfter(0, 1000).size(), 300u);
}

// The end flag stretches a time to the last millisecond of the unit it names, so that an upper
// bound includes it. A bare day gains 86,400,000 - 1, a minute 59,999 and a full second 999. For
// 18:40 the offset is 67,200 s, or 67,200,000 ms. A bare number is taken as Unix seconds and
// multiplied by 1000. Refused are days missing from the calendar, such as 29 February 2025, other
// time zones, negative numbers and a number too large for 64 bits.
TEST(HistoryTimeTest, TimesParseAsUtcAndBadOnesAreRefused) {
    struct Case {
        const char* text;
        bool end;
        std::int64_t ms;  // -1: refused
    } cases[] = {
        {"1766500000", false, 1766500000000},
        {"2026-12-23", false, 1797984000000},
        {"2026-12-23", true, 1797984000000 + 86400000 - 1},
        {"2026-12-23T18:40", false, 1797984000000 + (18 * 3600 + 40 * 60) * 1000LL},
        {"2026-12-23T18:40", true, 1797984000000 + (18 * 3600 + 40 * 60) * 1000LL + 59999},
        {"2026-12-23 18:40:05Z", false, 1797984000000 + (18 * 3600 + 40 * 60 + 5) * 1000LL},
        {"2026-12-23T18:40:05Z", true, 1797984000000 + (18 * 3600 + 40 * 60 + 5) * 1000LL + 999},
        {"2024-02-29", false, 1709164800000},
        {"2025-02-29", false, -1},
        {"2026-13-01", false, -1},
        {"2026-12-23T25:00", false, -1},
        {"2026-12-23T18:40:05+02", false, -1},
        {"yesterday", false, -1},
        {"", false, -1},
        {"-5", false, -1},
        {"99999999999999999999", false, -1},
    };
    for (const Case& c : cases) {
        std::int64_t ms = 0;
        std::string error;
        bool ok = ParseHistoryTime(c.text, c.end, &ms, &error);
        if (c.ms < 0) {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_NE(error.find("is not a time"), std::string::npos) << error;
        } else {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    // 5120 ms past midnight splits into 5 seconds and 120 milliseconds, and the fraction keeps its
    // three digits.
    EXPECT_EQ(FormatHistoryTime(1797984000000 + 5120), "2026-12-23T00:00:05.120Z");
}

class HistoryExportTest : public SiteStoreTest {
  protected:
    // Fills the store with five readings one second apart and one raw record, then closes it,
    // since the export opens the file by its path. The rows differ in device, signal and kind so
    // that each filter can pick out a different part.
    void SetUp() override {
        auto store = OpenStore();
        const std::int64_t t = 1797984000000;  // 2026-12-23T00:00:00Z
        store->AddReading({t, 1001, "010101001001", 53.5, ReadingKind::kReading});
        store->AddReading({t + 1000, 1001, "010102001001", 0.1f, ReadingKind::kReading});
        store->AddReading({t + 2000, 2002, "010101001001", 2097159.0, ReadingKind::kReport});
        // A negative number, to set against the signal on the next line that also starts with a
        // minus sign. The number is printed as it is, while the text gets a leading apostrophe,
        // because spreadsheets take a cell beginning with "-" for a formula.
        store->AddReading({t + 3000, 1001, "010101001001", -5.0, ReadingKind::kReading});
        store->AddReading({t + 4000, 1001, "-cmd", 1.0, ReadingKind::kState});
        store->AddHistory(Record(1797984001, 1001, {0x0a, 0xff}));
        ASSERT_TRUE(store->Flush());
    }
    // Runs the export into an unnamed temporary file and returns what was written, whatever the
    // status, so a refused export can also be checked for having printed nothing. A status other
    // than the expected one fails the test with the export's error text.
    std::string Export(const HistoryExportOptions& options, int expected = 0) {
        std::FILE* out = std::tmpfile();
        std::string error;
        int status = ExportHistoryCsv(path_, options, out, &error);
        EXPECT_EQ(status, expected) << error;
        // The position stands at the end after writing. C also requires a repositioning or a flush
        // between writing to a stream and reading from it.
        std::rewind(out);
        std::string text;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, got);
        std::fclose(out);
        last_error_ = error;
        return text;
    }
    std::string last_error_;
};

TEST_F(HistoryExportTest, CsvHoldsTheRowsOfTheFilterInTimeOrder) {
    const std::string header = "time,data_id,signal_id,value,kind\n";
    HistoryExportOptions all;
    EXPECT_EQ(Export(all), header +
                               "2026-12-23T00:00:00.000Z,1001,010101001001,53.5,reading\n"
                               "2026-12-23T00:00:01.000Z,1001,010102001001,0.1,reading\n"
                               "2026-12-23T00:00:02.000Z,2002,010101001001,2097159,report\n"
                               "2026-12-23T00:00:03.000Z,1001,010101001001,-5,reading\n"
                               "2026-12-23T00:00:04.000Z,1001,'-cmd,1,state\n");
    HistoryExportOptions filtered;
    // Both conditions have to hold for a row: device 2002 reports the same signal and is left out,
    // and so is the other signal of device 1001.
    filtered.data_id = 1001;
    filtered.signal_id = "010101001001";
    EXPECT_EQ(Export(filtered), header +
                                    "2026-12-23T00:00:00.000Z,1001,010101001001,53.5,reading\n"
                                    "2026-12-23T00:00:03.000Z,1001,010101001001,-5,reading\n");
    HistoryExportOptions range;
    // Both ends are inclusive: the bounds fall exactly on the times of the second and third rows,
    // and both are printed.
    range.from_ms = 1797984001000;
    range.to_ms = 1797984002000;
    EXPECT_EQ(Export(range), header +
                                 "2026-12-23T00:00:01.000Z,1001,010102001001,0.1,reading\n"
                                 "2026-12-23T00:00:02.000Z,2002,010101001001,2097159,report\n");
    HistoryExportOptions none;
    // A filter that matches nothing is a success with only the header, unlike a store that cannot
    // be read.
    none.data_id = 9;
    EXPECT_EQ(Export(none), header);

    // While a site writes: what it has committed, nothing it has not.
    auto running = OpenStore();
    // Gives device 9 its first reading, so the filter that found nothing a moment ago now shows
    // exactly this row while the writing store is still open.
    running->AddReading({1797984009000, 9, "s", 7.0, ReadingKind::kReading});
    ASSERT_TRUE(running->Flush());
    EXPECT_EQ(Export(none), header + "2026-12-23T00:00:09.000Z,9,s,7,reading\n");
    running.reset();

    HistoryExportOptions records;
    records.records = true;
    EXPECT_EQ(Export(records),
              "time,data_id,device_type,payload_hex\n"
              "2026-12-23T00:00:01.000Z,1001,rectifier,0aff\n");
    // Raw records carry no signal, so this filter cannot apply to them. The export is refused with
    // status 2 before even the header is written.
    records.signal_id = "010101001001";
    EXPECT_EQ(Export(records, 2), "");
}

// The store keeps a reading as the double its float widens to; the CSV shows the float, as
// the shortest text that reads back to it.
TEST_F(HistoryExportTest, AReadingIsTheShortestTextOfItsFloat) {
    // Values where careless formatting shows. Near 57.2 neighbouring floats lie about 0.0000038
    // apart, so the one just below needs the digits 57.199997 to be told from it. Above 2097152
    // the step is 0.25: 2097159.2f is really 2097159.25, but "2097159.2" is enough to read back to
    // the same float. 16777216 is 2 to the 24th and must not turn into exponent form.
    const std::pair<float, const char*> cases[] = {
        {57.2f, "57.2"},           {0.1f, "0.1"},
        {2097159.0f, "2097159"},   {std::nextafter(57.2f, 0.0f), "57.199997"},
        {2097159.2f, "2097159.2"}, {16777216.0f, "16777216"},
    };
    std::string expected = "time,data_id,signal_id,value,kind\n";
    {
        // Adds to the store that SetUp filled. Device 7 does not occur there, so the filter below
        // returns these rows alone.
        auto store = OpenStore();
        std::int64_t t = 1797984010000;
        for (const auto& [value, text] : cases) {
            store->AddReading({t, 7, "v", value, ReadingKind::kReading});  // widened, as stored
            expected += FormatHistoryTime(t) + ",7,v," + text + ",reading\n";
            t += 1000;
        }
        ASSERT_TRUE(store->Flush());
    }
    HistoryExportOptions seven;
    seven.data_id = 7;
    EXPECT_EQ(Export(seven), expected);
}

// Both failures give status 1 and leave the output at position 0. The second call can therefore
// reuse the same stream: nothing from the first is in it.
TEST_F(HistoryExportTest, AMissingOrBrokenStoreIsAnErrorNotAnEmptyHistory) {
    std::string error;
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(ExportHistoryCsv(dir_.File("none.db"), {}, out, &error), 1);
    EXPECT_NE(error.find(dir_.File("none.db")), std::string::npos) << error;
    EXPECT_EQ(std::ftell(out), 0L) << "no header for a store that is not there";
    // Starts with the words of SQLite's header, but a space stands where the real one has a zero
    // byte, so it is not a database.
    WriteFile(dir_.File("bad.db"), "SQLite format 3 but not really");
    EXPECT_EQ(ExportHistoryCsv(dir_.File("bad.db"), {}, out, &error), 1);
    EXPECT_EQ(std::ftell(out), 0L);
    std::fclose(out);
    // SQLite creates a missing file when it opens one for writing, so this shows that the export
    // did not open the path that way.
    EXPECT_FALSE(std::ifstream(dir_.File("none.db")).good()) << "export created a store";
}

// The same old file is imported in several conditions into one store: whole, whole again, mended
// after a torn end, and torn. The store has to gather each distinct record once across all of
// them.
TEST_F(SiteStoreTest, OldHistoryFileImportsOnceAndStopsAtATornRecord) {
    std::string old = dir_.File("history.bin");
    {
        HistoryFile file(old);
        std::string error;
        for (std::uint32_t i = 1; i <= 3; ++i)
            ASSERT_TRUE(
                file.Append(Record(1766400000 + i, i, {static_cast<unsigned char>(i)}), &error))
                << error;
    }
    StoreSettings settings;
    settings.path = path_;
    settings.retention_days = 0;  // the records are a year old
    HistoryImportResult result;
    std::string error;
    ASSERT_EQ(ImportHistoryFile(old, settings, &result, &error), 0) << error;
    EXPECT_EQ(result.read, 3u);
    EXPECT_EQ(result.added, 3);
    // The same three records are read again, but each is already in the store, so none counts as
    // added.
    ASSERT_EQ(ImportHistoryFile(old, settings, &result, &error), 0) << error;
    EXPECT_EQ(result.added, 0) << "a second import duplicated the records";

    // The whole file is kept in memory because it is cut twice from the same bytes. Losing the
    // last two bytes breaks into the third record and leaves the first two intact.
    std::string bytes = FileText(old);
    WriteFile(old, bytes.substr(0, bytes.size() - 2));
    {
        HistoryFile file(old);  // the torn tail is cut before this record is appended
        ASSERT_TRUE(file.Append(Record(1766400009, 9, {9}), &error)) << error;
    }
    ASSERT_EQ(ImportHistoryFile(old, settings, &result, &error), 0) << error;
    // The file now holds records 1, 2 and 9. The first two are known already, so only record 9 is
    // new.
    EXPECT_EQ(result.added, 1);

    WriteFile(old, bytes.substr(0, bytes.size() - 2));
    // Status 3 sets a file that ends in a torn record apart from one that cannot be used at all,
    // which gives 1. The two whole records ahead of the tear are still read.
    EXPECT_EQ(ImportHistoryFile(old, settings, &result, &error), 3);
    EXPECT_EQ(result.read, 2u);
    EXPECT_NE(result.torn.find("record cut short at byte"), std::string::npos) << result.torn;

    auto store = SiteStore::OpenReadOnly(path_, &error);
    ASSERT_NE(store, nullptr) << error;
    auto history = store->History(std::nullopt, std::nullopt, std::nullopt);
    // Records 1, 2, 3 and 9. The third came with the first import and stays, although the old file
    // has since lost it.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.back().data_id, 9u);

    WriteFile(dir_.File("site.json"), R"({"devices": []})");
    EXPECT_EQ(ImportHistoryFile(dir_.File("site.json"), settings, &result, &error), 1);
    EXPECT_NE(error.find("not a history file"), std::string::npos) << error;
    EXPECT_EQ(ImportHistoryFile(dir_.File("none.bin"), settings, &result, &error), 1);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// A child process writes history records and alarm transitions as fast as it can and tells
// the parent, through a pipe, each sequence number once its commit returned. The parent kills
// it with SIGKILL at a random moment and reopens the store: every acknowledged record is there,
// whole, and what is there is a gap-free prefix of what was written.
TEST_F(SiteStoreTest, SigkillInTheMiddleOfWritesLosesNothingCommittedAndTearsNothing) {
    // A fixed seed repeats the same waiting times on each run of the test, although scheduling
    // still decides which write the kill meets.
    std::mt19937 random(20261223);
    for (int run = 0; run < 4; ++run) {
        std::string path = dir_.File("kill-" + std::to_string(run) + ".db");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit or the kill, never by returning, so it runs none of
        // the destructors and test code it inherited from the parent. Each exit code names the
        // step that failed: 3 opening, 4 journalling, 5 writing to the pipe.
        if (child == 0) {
            close(pipe_fds[0]);
            StoreSettings settings;
            settings.path = path;
            settings.retention_days = 0;  // the records' times are small numbers
            std::string error;
            auto store = SiteStore::Open(settings, &error);
            if (!store) _exit(3);
            for (std::uint32_t seq = 1;; ++seq) {
                // Size and content follow from the number alone, so the parent can recompute them
                // from the record's time. Number 3 gives 67 bytes that start with 21, 22, 23. The
                // sizes run from 64 to 575 bytes.
                std::vector<unsigned char> payload(64 + seq % 512);
                for (std::size_t i = 0; i < payload.size(); ++i)
                    payload[i] = static_cast<unsigned char>(seq * 7 + i);
                store->AddHistory(Record(seq, seq, payload));
                // Every 16th record is followed by a journal entry. Multiples of 32 raise the
                // alarm and the ones between clear it, so its state keeps changing: 16 clears, 32
                // raises, 48 clears.
                if (seq % 16 == 0) {
                    AlarmEvent event = Event(seq % 32 == 0, static_cast<float>(seq));
                    if (!store->Journal(event, seq, &error)) _exit(4);
                    // Journal returns once committed, with every record queued before it.
                    if (write(pipe_fds[1], &seq, sizeof seq) != sizeof seq) _exit(5);
                }
            }
        }
        // The parent has to give up its copy of the writing end. A pipe reports its end only when
        // every writer has closed it, and the loop after the kill would otherwise wait for ever.
        close(pipe_fds[1]);
        std::uint32_t acknowledged = 0, seq = 0;
        // The first commit may be slow (a sanitizer build): the kill comes after it.
        if (read(pipe_fds[0], &seq, sizeof seq) == sizeof seq) acknowledged = seq;
        // Between 300 and 999 ms, counted from the first acknowledgement.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(300 + random() % 700);
        // Reading on until the deadline also keeps the pipe from filling up, which would stop the
        // child in write() and leave no database work for the kill to interrupt.
        while (std::chrono::steady_clock::now() < deadline &&
               read(pipe_fds[0], &seq, sizeof seq) == sizeof seq)
            acknowledged = seq;
        // Numbers sent before the kill remain in the pipe. The loop that follows reads them up to
        // the end of the pipe, so the checks below hold the store to everything it had confirmed.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        while (read(pipe_fds[0], &seq, sizeof seq) == sizeof seq) acknowledged = seq;
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Any other ending means the child met an error of its own and the round proved nothing
        // about being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
        ASSERT_GT(acknowledged, 0u) << "the child committed nothing in time";

        std::string error;
        auto store = SiteStore::OpenReadOnly(path, &error);  // includes the integrity check
        ASSERT_NE(store, nullptr) << error;
        auto history = store->History(std::nullopt, std::nullopt, std::nullopt);
        // There may be more than was acknowledged: a commit can finish just before the kill and
        // never be reported. Fewer would mean a confirmed record was lost.
        ASSERT_GE(history.size(), acknowledged) << "run " << run << ": committed records lost";
        for (std::size_t i = 0; i < history.size(); ++i) {
            const HistoryRecord& r = history[i];
            // Times were numbered from 1 without gaps, so the record at index i must carry i + 1.
            // This catches a missing, a doubled and a misplaced record alike.
            ASSERT_EQ(r.unix_time, i + 1) << "run " << run << ": a gap before record " << i + 1;
            ASSERT_EQ(r.payload.size(), 64 + r.unix_time % 512);
            for (std::size_t b = 0; b < r.payload.size(); ++b)
                ASSERT_EQ(r.payload[b], static_cast<unsigned char>(r.unix_time * 7 + b))
                    << "run " << run << ": record " << r.unix_time << " torn";
        }
        JournalFilter every;
        // The count and the loop below need the whole journal, hence a limit of 0.
        every.limit = 0;
        auto journal = store->JournalEntries(every);
        // Acknowledged numbers are multiples of 16 with one entry each, so 480 acknowledged means
        // at least 30 entries.
        ASSERT_GE(journal.size(), acknowledged / 16);
        // The alarm's state is the one its newest journal entry left, never a step apart.
        const bool raised_last = !journal.empty() && journal.front().event.raised;
        EXPECT_EQ(store->ActiveAlarms().size(), raised_last ? 1u : 0u) << "run " << run;
        // An entry's time is the number of the record queued just ahead of it. With gap-free
        // history, a time above the record count would mean an entry was committed before the
        // records it follows.
        for (const JournalEntry& j : journal)
            ASSERT_LE(j.time_ms, static_cast<std::int64_t>(history.size()));
    }
}

}  // namespace
}  // namespace qxr::site

namespace qxr::site {
namespace {

// Drives the history command as its main function would, with an argument vector and two output
// streams, and hands back the exit status with both texts.
class HistoryCommandTest : public ::testing::Test {
  protected:
    struct Result {
        int status;
        std::string out, err;
    };
    // Puts the program name and "history" in front, so tests pass only what follows them. The
    // argument pointers are taken after that insertion, because it may move the strings.
    Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"qxr-site", "history"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        Result r;
        r.status = RunHistoryCommand(static_cast<int>(argv.size()), argv.data(), out, err);
        // Returns to the start, reads everything written and closes the stream, which also removes
        // the temporary file.
        auto text = [](std::FILE* f) {
            std::rewind(f);
            std::string t;
            char buffer[4096];
            std::size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) t.append(buffer, got);
            std::fclose(f);
            return t;
        };
        r.out = text(out);
        r.err = text(err);
        return r;
    }
    test::TempDir dir_;
    // Only the path is prepared here; each test writes the site file it needs.
    std::string site_ = dir_.File("site.json");
};

// Follows one site from no store at all, through importing its old file, to exporting what
// arrived. Both paths in the site file are relative and have to resolve beside it, which the
// expected messages confirm by naming the files in dir_.
TEST_F(HistoryCommandTest, ExportAndImportThroughTheCommandLine) {
    WriteFile(site_, R"({"history_file": "h.bin", "store": {"path": "s.db", "retention_days": 0},
                         "devices": [{"plugin": "p.so", "type": "T", "data_id": 1}]})");
    // Nothing there yet: an error, not an empty CSV.
    Result missing = Run({"export", "--site", site_, "--csv"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("store " + dir_.File("s.db")), std::string::npos) << missing.err;

    {
        // The name matches history_file in the site file, so the import below finds it without a
        // --file argument.
        HistoryFile old(dir_.File("h.bin"));
        std::string error;
        ASSERT_TRUE(old.Append(Record(1797984001, 1, {0xab}), &error)) << error;
        ASSERT_TRUE(old.Append(Record(1797984002, 2, {0xcd}), &error)) << error;
    }
    Result imported = Run({"import", "--site", site_});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.err.find("2 records read from " + dir_.File("h.bin") + ", 2 new"),
              std::string::npos)
        << imported.err;

    // A valid site file whose store cannot be opened: exit 1, not bad usage.
    const std::string unopened = dir_.File("unopened.json");
    WriteFile(unopened, R"({"history_file": "h.bin", "store": {"path": "missing/s.db"},
                           "devices": [{"plugin": "p.so", "type": "T", "data_id": 1}]})");
    for (const char* command : {"export", "import"}) {
        // export also needs --csv. Without it the status would be 2 for bad usage, which would
        // hide the store failure this loop is after.
        std::vector<std::string> args = {command, "--site", unopened};
        if (args[0] == "export") args.push_back("--csv");
        Result r = Run(args);
        EXPECT_EQ(r.status, 1) << command << ": " << r.err;
        EXPECT_NE(r.err.find(dir_.File("missing/s.db")), std::string::npos) << r.err;
    }

    // Of the two imported records only that of device 2 matches, and its single byte is printed as
    // the hex text cd.
    Result exported = Run({"export", "--site", site_, "--records", "--device", "2", "--csv"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out,
              "time,data_id,device_type,payload_hex\n"
              "2026-12-23T00:00:02.000Z,2,rectifier,cd\n");
    // Names the store directly, without a site file. The import brought raw records and no
    // readings, so the readings export holds only its header.
    Result readings = Run({"export", "--store", dir_.File("s.db"), "--csv"});
    EXPECT_EQ(readings.status, 0) << readings.err;
    EXPECT_EQ(readings.out, "time,data_id,signal_id,value,kind\n");

    // One byte short, so the second record is torn. The first is read but was imported before,
    // which gives "1 record read" with 0 new and status 3.
    std::string bytes = FileText(dir_.File("h.bin"));
    WriteFile(dir_.File("torn.bin"), bytes.substr(0, bytes.size() - 1));
    Result torn = Run({"import", "--site", site_, "--file", dir_.File("torn.bin")});
    EXPECT_EQ(torn.status, 3) << torn.err;
    EXPECT_NE(torn.err.find("1 record read from " + dir_.File("torn.bin") + ", 0 new"),
              std::string::npos)
        << torn.err;
    EXPECT_NE(torn.err.find("stopped at " + dir_.File("torn.bin") + ": record cut short at byte"),
              std::string::npos)
        << torn.err;
}

// Each case has to end with status 2, exactly one line of error and nothing on the output. Faults
// in the arguments and faults in the site file count alike.
TEST_F(HistoryCommandTest, BadUsageIsOneLineAndExitTwo) {
    WriteFile(site_, R"({"devices": [{"plugin": "p.so", "type": "T", "data_id": 1}]})");
    const std::string bad_store = dir_.File("bad-store.json");
    WriteFile(bad_store, R"({"store": {"retention_dyas": 3},
                            "devices": [{"plugin": "p.so", "type": "T", "data_id": 1}]})");
    const std::string bad_device = dir_.File("bad-device.json");
    WriteFile(bad_device, R"({"devices": [{"plugin": "p.so", "type": "T", "data_id": "one"}]})");
    // The message is a piece of the expected error line. 4294967296 is 2 to the 32nd, one more
    // than the largest 32-bit identifier, and must be refused instead of wrapping round to 0. The
    // case with no arguments leaves just the program name and "history".
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"export", "--csv"}, "needs --site FILE or --store FILE"},
        {{"export", "--site", site_}, "needs --csv"},
        {{"export", "--site", site_, "--device", "x1", "--csv"}, "--device is a data identifier"},
        {{"export", "--site", site_, "--device", "4294967296", "--csv"}, "not '4294967296'"},
        {{"export", "--site", site_, "--from", "yesterday", "--csv"}, "--from: 'yesterday' is not"},
        {{"export", "--site", site_, "--from", "2026-12-24", "--to", "2026-12-23", "--csv"},
         "--from is after --to"},
        {{"export", "--site", site_, "--records", "--signal", "1", "--csv"}, "have no signal"},
        {{"export", "--site", dir_.File("absent.json"), "--csv"}, "absent.json"},
        // A site file the host would refuse: its fault, as run and check tell it.
        {{"export", "--site", bad_store, "--csv"}, "store.retention_dyas: unknown key"},
        {{"import", "--site", bad_store}, "store.retention_dyas: unknown key"},
        {{"import", "--site", bad_device}, "devices[0].data_id"},
        {{"export", "--bogus"}, "--bogus"},
        {{"import"}, "import needs --site FILE"},
        {{"frobnicate"}, "frobnicate"},
        {{}, "needs a subcommand: export or import"},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args);
        // Only labels failures: the cases run in one loop, so a message has to say which command
        // line it belongs to.
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << r.err;
        // One line break exactly: the message is finished with one and has none inside.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
    // Asking for help is not an error, so it ends with 0 and the text goes to the output stream.
    Result help = Run({"export", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("qxr-site history export --site"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("2 bad usage or a site file that cannot be read or is invalid"),
              std::string::npos)
        << help.out;
}

}  // namespace
}  // namespace qxr::site
