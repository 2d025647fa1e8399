// Change-only queuing of readings and alarm states, and the direct host checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_fixture.h"

namespace qxr::test {
namespace {

class ChecksTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    // The queue grows across the steps of a test, so the tests compare this count before and after
    // a call instead of expecting a fixed size.
    std::size_t Queued() const { return device->ruleValueVec.size(); }
    // Needs a queued record: back() on an empty vector is undefined, so callers assert the count
    // first.
    const rule_value& Last() const { return device->ruleValueVec.back(); }
};

// The steps share one map and depend on their order. The fourth uses index 2 and so a new key; the
// fifth returns to index 1, where 1.6 is stored by then, so 1.5 counts as a change again.
TEST_F(ChecksTest, ReadingsQueueOnlyWhenChanged) {
    struct Step {
        const char* signal;
        float value;
        int index;
        bool queued;
    } steps[] = {
        {"S", 1.5f, 1, true},   {"S", 1.5f, 1, false},  {"S", 1.6f, 1, true},
        {"S", 1.5f, 2, true},   {"S", 1.5f, 1, true},   {"T", 1.5f, 1, true},
        {"S", -0.0f, -1, true}, {"S", 0.0f, -1, false},  // -0 equals 0
    };
    for (const Step& s : steps) {
        const std::size_t before = Queued();
        device->CheckThreshold(s.signal, "m", s.value, s.index);
        EXPECT_EQ(Queued() - before, s.queued ? 1u : 0u)
            << s.signal << " " << s.value << " " << s.index;
    }
    // The key is the signal, an underscore and the index in decimal, with the sign kept for a
    // negative index.
    EXPECT_EQ(device->last_check_values_.count("S_-1"), 1u);
    EXPECT_EQ(device->last_check_values_.count("S_2"), 1u);
    EXPECT_FLOAT_EQ(device->last_check_values_.at("S_1"), 1.5f);
}

TEST_F(ChecksTest, ReadingRecordFields) {
    device->CheckThreshold("120101010010", "温度", 23.5f, -3);
    ASSERT_EQ(Queued(), 1u);
    const rule_value& r = Last();
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.signal_id, "120101010010");
    EXPECT_EQ(r.meaning, "温度");
    EXPECT_EQ(r.value, 23.5f);
    EXPECT_EQ(r.level, 0);
    EXPECT_TRUE(r.alarm_id.empty());
    EXPECT_TRUE(r.alarm_info.empty());
    EXPECT_EQ(r.index, -3);
    EXPECT_EQ(device->last_check_values_.count("120101010010_-3"), 1u);
}

TEST_F(ChecksTest, NotANumberIsQueuedEveryTime) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    device->CheckThreshold("S", "m", nan, 1);
    device->CheckThreshold("S", "m", nan, 1);
    ASSERT_EQ(Queued(), 2u);
    EXPECT_TRUE(std::isnan(Last().value));
    device->CheckThreshold("S", "m", 1.0f, 1);
    device->CheckThreshold("S", "m", 1.0f, 1);
    EXPECT_EQ(Queued(), 3u);
}

TEST_F(ChecksTest, EveryReadingQueuedWhenNotChangeOnly) {
    device->check_changes_only_ = false;
    device->CheckThreshold("S", "m", 1.0f, 1);
    device->CheckThreshold("S", "m", 1.0f, 1);
    device->CheckThresholdBool(1, "S", "A", "i", "m", true, 1);
    device->CheckThresholdBool(1, "S", "A", "i", "m", true, 1);
    EXPECT_EQ(Queued(), 4u);
    // With the flag off the map is not written either, so these readings leave no key behind for a
    // later comparison.
    EXPECT_TRUE(device->last_check_values_.empty());
}

// The key is level, underscore, signal and alarm id run together, underscore, index: "2_SA_1" for
// the first step. The state is stored as 1 or 0, and a first state is queued even when it is no
// alarm.
TEST_F(ChecksTest, AlarmStatesQueueOnTransitions) {
    struct Step {
        int level;
        const char* info;
        const char* meaning;
        bool alarm;
        unsigned short index;
        bool queued;
    } steps[] = {
        {2, "i", "m", true, 1, true},
        {2, "i", "m", true, 1, false},
        {2, "other", "other", true, 1, false},  // meaning and text share the key
        {2, "i", "m", false, 1, true},
        {3, "i", "m", false, 1, true},  // another level, another key
        {2, "i", "m", false, 65535, true},
    };
    for (const Step& s : steps) {
        const std::size_t before = Queued();
        device->CheckThresholdBool(s.level, "S", "A", s.info, s.meaning, s.alarm, s.index);
        EXPECT_EQ(Queued() - before, s.queued ? 1u : 0u) << s.level << " " << s.alarm;
    }
    // The fourth step stored 0 here; the fifth, at level 3, wrote to its own key.
    EXPECT_EQ(device->last_check_values_.at("2_SA_1"), 0.0f);
    EXPECT_EQ(device->last_check_values_.count("3_SA_1"), 1u);
    EXPECT_EQ(device->last_check_values_.count("2_SA_65535"), 1u);
    // Checked before the call below, so the key found afterwards must come from level -1.
    EXPECT_EQ(device->last_check_values_.count("-1_SA_1"), 0u);
    device->CheckThresholdBool(-1, "S", "A", "i", "m", true, 1);
    EXPECT_EQ(device->last_check_values_.count("-1_SA_1"), 1u);
}

TEST_F(ChecksTest, AlarmRecordFields) {
    device->CheckThresholdBool(2, "S", "A", "info", "meaning", true, 9);
    ASSERT_EQ(Queued(), 1u);
    const rule_value& r = Last();
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.signal_id, "S");
    EXPECT_EQ(r.alarm_id, "A");
    EXPECT_EQ(r.alarm_info, "info");
    EXPECT_EQ(r.meaning, "meaning");
    EXPECT_EQ(r.value, 1.0f);
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.index, 9);
}

// The two kinds of key live in one map: a reading whose key has the shape of an alarm key
// meets the alarm's stored state.
TEST_F(ChecksTest, ReadingAndAlarmKeysShareOneMap) {
    // True is stored as 1.0 under "2_SA_1". The reading "2_SA" at index 1 builds the same key with
    // 1.0 and is dropped. The reading 0.0 is queued and stored, so the alarm going false, also
    // 0.0, is dropped in turn: two records in all.
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
    device->CheckThreshold("2_SA", "m", 1.0f, 1);
    EXPECT_EQ(Queued(), 1u);
    device->CheckThreshold("2_SA", "m", 0.0f, 1);
    device->CheckThresholdBool(2, "S", "A", "i", "m", false, 1);
    EXPECT_EQ(Queued(), 2u);
}

TEST_F(ChecksTest, RunTimeUpdateForgetsEveryKey) {
    device->CheckThreshold("S", "m", 1.5f, 1);
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
    // Emptying the queue forgets no key; whether a reading is a change depends on the map alone.
    device->ruleValueVec.clear();

    EXPECT_EQ(Update("{"), -1);  // does not parse: nothing forgotten
    device->CheckThreshold("S", "m", 1.5f, 1);
    EXPECT_EQ(Queued(), 0u);

    int returned = 0;
    const std::string json = "{}";
    // The checks in the first round store both keys again, so the second code also has something
    // to forget.
    for (int code : {310, 330}) {
        EXPECT_EQ(device->DeviceIoControl(code, json.data(), 2, nullptr, 0, returned), 0);
        device->CheckThreshold("S", "m", 1.5f, 1);
        device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
        EXPECT_EQ(Queued(), 2u) << code;
        device->ruleValueVec.clear();
    }
    // Code 311 succeeds as well but keeps the keys: "S_1", stored in the last round, still drops
    // the same reading.
    EXPECT_EQ(device->DeviceIoControl(311, json.data(), 2, nullptr, 0, returned), 0);
    device->CheckThreshold("S", "m", 1.5f, 1);
    EXPECT_EQ(Queued(), 0u);
}

// The entry with the lowest key, 0, means no alarm; the other listed values mean alarm. Value 2
// after 1 is still state 1.0 and is dropped. Value 7 is not in the table and changes nothing, so
// the last 0 is compared with the stored 1.0 and queued.
TEST_F(ChecksTest, AlertMapFirstStateIsNoAlarm) {
    const std::map<unsigned char, std::string> states{{0, "N"}, {1, "P"}, {2, "Q"}};
    struct Step {
        unsigned char value;
        bool queued;
        float state;
        const char* meaning;
    } steps[] = {
        {0, true, 0.0f, "pre-N"}, {1, true, 1.0f, "pre-P"},
        {2, false, 0, nullptr},  // still present: nothing new, although the text differs
        {7, false, 0, nullptr},  // unknown value
        {0, true, 0.0f, "pre-N"},
    };
    for (const Step& s : steps) {
        const std::size_t before = Queued();
        device->CheckAlertMap(s.value, 1, "S", "A", "info", "pre-", states, 4);
        // An ASSERT, because the checks below read the last record, which must be the one from
        // this step.
        ASSERT_EQ(Queued() - before, s.queued ? 1u : 0u) << int(s.value);
        if (s.queued) {
            EXPECT_EQ(Last().value, s.state) << int(s.value);
            EXPECT_EQ(Last().meaning, s.meaning);
            EXPECT_EQ(Last().alarm_info, "info");
            EXPECT_EQ(Last().index, 4);
        }
    }
    device->CheckAlertMap(0, 1, "S", "A", "info", "pre-", {}, 4);  // empty table
    EXPECT_EQ(Queued(), 3u);
}

// The state is 1 when the value equals the trigger. The text is the byte written as a decimal
// number, so 10 gives "10" and not a control character.
TEST_F(ChecksTest, RuleAlarmInfoIsTheValueAsText) {
    struct Case {
        unsigned char value;
        unsigned char trigger;
        float state;
        const char* info;
    } cases[] = {
        {1, 1, 1.0f, "1"}, {0, 1, 0.0f, "0"}, {255, 255, 1.0f, "255"}, {10, 0, 0.0f, "10"}};
    for (const Case& c : cases) {
        // A new device for each case has an empty map, so even a state of 0 is a first state and
        // is queued.
        EngineDevice d;
        d.CheckThresholdBoolRule(2, "S", c.value, {c.trigger, "A", "rule meaning"}, 3);
        ASSERT_EQ(d.ruleValueVec.size(), 1u);
        const rule_value& r = d.ruleValueVec[0];
        EXPECT_EQ(r.value, c.state) << int(c.value);
        EXPECT_EQ(r.alarm_info, c.info);
        EXPECT_EQ(r.alarm_id, "A");
        EXPECT_EQ(r.meaning, "rule meaning");
        EXPECT_EQ(r.level, 2);
    }
    // The index is narrowed to 16 bits.
    EngineDevice d;
    // 65537 - 65536 = 1, and the key is built from the narrowed index too.
    d.CheckThresholdBoolRule(2, "S", 1, {1, "A", "m"}, 65537);
    EXPECT_EQ(d.ruleValueVec.at(0).index, 1);
    EXPECT_EQ(d.last_check_values_.count("2_SA_1"), 1u);
}

TEST_F(ChecksTest, DirectChecksReturnTheHostsAnswer) {
    host->SetResult("DoCheckThreshold", -4);
    EXPECT_EQ(device->DoCheckThreshold("S", 2.5f, 3), -4);
    // The host gets the device's data id, 7, ahead of the caller's arguments.
    EXPECT_EQ(host->Calls("DoCheckThreshold").at(0).ToString(), "DoCheckThreshold(7, S, 2.5, 3)");
    // A direct check passes by both the queue and the map, so it does not affect which later
    // readings count as changed.
    EXPECT_EQ(Queued(), 0u);
    EXPECT_TRUE(device->last_check_values_.empty());

    // The recorder's answer before any SetResult comes back as true; a host result of 0 comes back
    // as false.
    EXPECT_TRUE(device->DoBatchCheckThreshold({rule_value{}}));
    host->SetResult("DoBatchCheckThreshold", 0);
    EXPECT_FALSE(device->DoBatchCheckThreshold({}));
    // The empty batch was forwarded as well, not answered by the device itself.
    EXPECT_EQ(host->Batches().size(), 2u);

    EngineDevice lone;
    EXPECT_EQ(lone.DoCheckThreshold("S", 2.5f, 3), 0);
    EXPECT_FALSE(lone.DoBatchCheckThreshold({rule_value{}}));
}

TEST_F(ChecksTest, WorkGoesToTheHostOrRunsInline) {
    int runs = 0;
    device->CheckThresholdWork([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    // With a live host the job is only handed over; it runs when the recorder is told to run its
    // jobs.
    EXPECT_EQ(host->PendingJobs(), 1u);
    host->RunJobs();
    EXPECT_EQ(runs, 1);

    EngineDevice lone;
    lone.CheckThresholdWork([&] { ++runs; });
    EXPECT_EQ(runs, 2);
    lone.CheckThresholdWork(nullptr);  // an empty job is nothing to run

    host.reset();  // the host is gone: no owner, the job runs here
    device->CheckThresholdWork([&] { ++runs; });
    EXPECT_EQ(runs, 3);
}

TEST_F(ChecksTest, QueuingNeedsNoHost) {
    EngineDevice lone;
    lone.CheckThreshold("S", "m", 1.0f, 1);
    lone.CheckThresholdBool(1, "S", "A", "i", "m", true, 1);
    // Both records wait in the device's own queue, which is filled without asking for a host.
    EXPECT_EQ(lone.ruleValueVec.size(), 2u);
}

}  // namespace
}  // namespace qxr::test
