// The drop path of unchanged readings: it must agree with last_check_values_ through stores,
// drops, run-time updates and a driver's own changes to the map (in-place overwrites among
// them), for keys of any length, and must not touch the heap once warm.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/allocation_counting.h"
#include "engine_fixture.h"

using qxr::test::g_allocations;

namespace qxr::test {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// --- the engine against a model of its rule --------------------------------------------------

// What the engine must do: queue unless the key holds an equal value, then store the value.
struct Model {
    std::map<std::string, float> last;
    // Compares with ==, so NaN queues each time and -0 matches a stored 0. On a drop the old value
    // stays, sign bit included.
    bool Queues(const std::string& key, float value) {
        const auto it = last.find(key);
        if (it != last.end() && it->second == value) return false;
        last[key] = value;
        return true;
    }
};

// The device's map equals the model's, NaN stored counting as equal to NaN stored.
::testing::AssertionResult SameMap(const std::map<std::string, float>& device,
                                   const std::map<std::string, float>& model) {
    // Equal sizes let the loop below move both iterators together without passing an end. Both
    // maps are sorted, so equal key sets line up pair by pair.
    if (device.size() != model.size())
        return ::testing::AssertionFailure()
               << device.size() << " keys on the device, " << model.size() << " in the model";
    auto d = device.begin();
    for (auto m = model.begin(); m != model.end(); ++m, ++d) {
        if (d->first != m->first) return ::testing::AssertionFailure() << "key " << d->first;
        // Compares bits, not values: a stored NaN matches the same NaN, while 0 and -0 differ. An
        // engine that overwrote a stored 0 when it dropped a -0 would therefore fail here.
        if (std::memcmp(&d->second, &m->second, sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "value of " << d->first;
    }
    return ::testing::AssertionSuccess();
}

// A test that changes the device's map directly must make the same change in the model, or the two
// decide differently from then on.
class DropPathTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    Model model;

    // One reading through the engine and the model; true when both decided alike.
    ::testing::AssertionResult Reading(const std::string& signal, float value, int index) {
        const std::size_t before = device->ruleValueVec.size();
        device->CheckThreshold(signal, "m", value, index);
        const bool queued = device->ruleValueVec.size() != before;
        // Queues also updates the model, so it must run exactly once for each reading given to the
        // device. Signal "S" at index -1 becomes "S_-1" here.
        if (queued != model.Queues(signal + "_" + std::to_string(index), value))
            return ::testing::AssertionFailure()
                   << (queued ? "queued " : "dropped ") << signal << "_" << index << " = " << value;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Alarm(int level, const std::string& signal, const std::string& alarm,
                                     bool state, unsigned short index) {
        const std::size_t before = device->ruleValueVec.size();
        device->CheckThresholdBool(level, signal, alarm, "i", "m", state, index);
        const bool queued = device->ruleValueVec.size() != before;
        // No separator stands between signal and alarm id: level 2, "S", "A" and index 1 give
        // "2_SA_1".
        const std::string key =
            std::to_string(level) + "_" + signal + alarm + "_" + std::to_string(index);
        if (queued != model.Queues(key, state ? 1.0f : 0.0f))
            return ::testing::AssertionFailure()
                   << (queued ? "queued " : "dropped ") << key << " = " << state;
        return ::testing::AssertionSuccess();
    }
};

TEST_F(DropPathTest, AgreesWithTheMapThroughStoresDropsUpdatesAndDriverChanges) {
    // Besides several lengths, the list holds an empty signal, one with a zero byte inside, which
    // a C-string comparison would cut short, and ones with underscores. "1_S" at index 1 gives
    // "1_S_1", the key of a level 1 alarm for "S" with an empty alarm id.
    const std::vector<std::string> signals = {
        "S",
        "120101010010",
        "1201010100101234",
        std::string(40, '7'),
        std::string(161, 'q'),
        std::string(1000, 'w'),
        "a_b",
        "",
        std::string("n\0l", 3),
        "1_S",
    };
    const int indices[] = {0, 1, -1, 1000, 65535, INT_MIN, INT_MAX};
    const float values[] = {0.0f, -0.0f, 1.5f, 2.0f, kNaN, std::numeric_limits<float>::infinity()};
    const std::vector<std::string> alarms = {"", "A", std::string(30, 'z')};
    const int levels[] = {0, 1, 2, -1};
    const unsigned short alarm_indices[] = {0, 1, 65535};

    // The fixed seed repeats the same sequence on each run with the same library, so a reported
    // step number can be reached again.
    std::mt19937 random(20261222);
    // Gives a number from 0 to n - 1. n must not be 0, since n - 1 would wrap around; the branches
    // that pick from the model check that it is not empty.
    auto pick = [&random](std::size_t n) {
        return static_cast<std::size_t>(
            std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
    };
    for (int step = 0; step < 20000; ++step) {
        // What a driver may do between two checks: change the map in any way.
        const std::size_t action = pick(100);
        auto& map = device->last_check_values_;
        // Out of 100 rolls, 2 update, 2 clear, 6 erase, 4 overwrite, 6 insert and 80 leave the map
        // alone. While the model is empty, rolls 4 to 13 fail both non-empty conditions and fall
        // through to the insert.
        if (action < 2) {
            ASSERT_EQ(Update("{}"), 0);
            model.last.clear();
        } else if (action < 4) {
            map.clear();
            model.last.clear();
        } else if (action < 10 && !model.last.empty()) {
            auto victim = model.last.begin();
            std::advance(victim, static_cast<long>(pick(model.last.size())));
            // The device's key goes first, because erasing from the model invalidates victim and
            // the key it refers to. A result of 1 shows that the device held the key.
            ASSERT_EQ(map.erase(victim->first), 1u);
            model.last.erase(victim);
        } else if (action < 14 && !model.last.empty()) {
            // An overwrite in place: the size stays, the stored value changes.
            auto victim = model.last.begin();
            std::advance(victim, static_cast<long>(pick(model.last.size())));
            // The new value may equal the old one or be NaN; both are legal overwrites.
            const float value = values[pick(6)];
            map.at(victim->first) = value;
            victim->second = value;
        } else if (action < 20) {
            const std::string key =
                signals[pick(signals.size())] + "_" + std::to_string(indices[pick(7)]);
            // emplace leaves an existing value alone, so the branch is kept to keys that are
            // really new.
            if (!model.last.count(key)) {
                const float value = values[pick(6)];
                map.emplace(key, value);
                model.last.emplace(key, value);
            }
        }

        // Two steps in three are readings, the rest alarms. Both draw on the same signals and on
        // the map as the action above left it.
        if (pick(3) < 2) {
            ASSERT_TRUE(Reading(signals[pick(signals.size())], values[pick(6)], indices[pick(7)]))
                << "step " << step;
        } else {
            ASSERT_TRUE(Alarm(levels[pick(4)], signals[pick(signals.size())],
                              alarms[pick(alarms.size())], pick(2) == 1, alarm_indices[pick(3)]))
                << "step " << step;
        }
        // Comparing the whole maps after each step reports a wrong store at the step that made it,
        // not at a later reading of that key.
        ASSERT_TRUE(SameMap(device->last_check_values_, model.last)) << "step " << step;
        // Keeps the queue small. It is safe between steps because the map decides what is a
        // change, and Reading and Alarm take their counts within one call.
        if (device->ruleValueVec.size() > 1000) device->ruleValueVec.clear();
    }
}

TEST_F(DropPathTest, RunTimeUpdateForgetsEveryKey) {
    for (int code : {310, 330}) {
        device->CheckThreshold("S", "m", 1.0f, 1);
        device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
        device->ruleValueVec.clear();
        // The keys outlive the cleared queue, so this second pair is dropped. That shows there is
        // something to forget before the update is tried.
        device->CheckThreshold("S", "m", 1.0f, 1);
        device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
        ASSERT_TRUE(device->ruleValueVec.empty()) << code;

        int returned = 0;
        const std::string bad = "{";
        EXPECT_EQ(device->DeviceIoControl(code, bad.data(), 1, nullptr, 0, returned), -1);
        device->CheckThreshold("S", "m", 1.0f, 1);
        EXPECT_TRUE(device->ruleValueVec.empty()) << code << ": text that does not parse";

        const std::string good = "{}";
        EXPECT_EQ(device->DeviceIoControl(code, good.data(), 2, nullptr, 0, returned), 0);
        EXPECT_TRUE(device->last_check_values_.empty());
        device->CheckThreshold("S", "m", 1.0f, 1);
        device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
        // Both checks count as first ones again. They also store their keys anew, so the next code
        // starts with a filled map.
        EXPECT_EQ(device->ruleValueVec.size(), 2u) << code;
        device->ruleValueVec.clear();
    }
}

TEST_F(DropPathTest, DriverChangesToTheMapAreHonoured) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Reading("S" + std::to_string(i), 1.0f, 1));
    ASSERT_TRUE(Reading("S3", 1.0f, 1));  // dropped

    // Erasing one key: only that reading is queued again.
    device->last_check_values_.erase("S3_1");
    model.last.erase("S3_1");
    // A neighbouring key is still held after the erase, so this reading is dropped and only S3
    // adds a record: 50 + 1 = 51.
    EXPECT_TRUE(Reading("S4", 1.0f, 1));
    EXPECT_TRUE(Reading("S3", 1.0f, 1));
    EXPECT_EQ(device->ruleValueVec.size(), 51u);

    // A key the driver stores itself counts as queued with that value.
    device->last_check_values_.emplace("T_1", 7.0f);
    model.last.emplace("T_1", 7.0f);
    EXPECT_TRUE(Reading("T", 7.0f, 1));
    EXPECT_TRUE(Reading("T", 8.0f, 1));
    // 7.0 equals the driver's value and is dropped; 8.0 is queued: 51 + 1 = 52.
    EXPECT_EQ(device->ruleValueVec.size(), 52u);

    // Clearing: every reading is queued again, then dropped again.
    device->last_check_values_.clear();
    model.last.clear();
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(Reading("S" + std::to_string(i), 1.0f, 1));
    // The first round queues all 50 again and the second none: 52 + 50 = 102.
    EXPECT_EQ(device->ruleValueVec.size(), 102u);
    EXPECT_TRUE(SameMap(device->last_check_values_, model.last));
}

// A driver overwrites a stored value in place (the map keeps its size): the next reading is
// decided against the overwritten value, and a reading that differs from it reaches the host.
TEST_F(DropPathTest, ChangedReadingAfterAnInPlaceOverwriteReachesTheHost) {
    device->CheckThreshold("120101010010", "m", 1.0f, 1);
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
    // Reset sends the two records queued so far, and clearing the recorder then removes that
    // batch. What the host holds at the end comes from the checks after the overwrite.
    device->Reset();
    host->Clear();

    device->last_check_values_.at("120101010010_1") = 5.0f;
    device->last_check_values_.at("2_SA_1") = 0.0f;
    device->CheckThreshold("120101010010", "m", 1.0f, 1);        // differs from 5: queued
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);  // differs from 0: queued
    device->CheckThreshold("120101010010", "m", 1.0f, 1);        // now equal: dropped
    device->Reset();

    const auto batches = host->Batches();
    // One batch with two records, in the order they were queued; the repeated reading is not among
    // them.
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0].signal_id, "120101010010");
    EXPECT_EQ(batches[0][0].value, 1.0f);
    EXPECT_EQ(batches[0][1].alarm_id, "A");
    EXPECT_EQ(batches[0][1].value, 1.0f);
    EXPECT_EQ(device->last_check_values_.at("120101010010_1"), 1.0f);

    // Overwritten with the very reading that comes next: that reading is dropped.
    device->last_check_values_.at("120101010010_1") = 7.0f;
    device->ruleValueVec.clear();
    device->CheckThreshold("120101010010", "m", 7.0f, 1);
    EXPECT_TRUE(device->ruleValueVec.empty());
}

TEST_F(DropPathTest, MapFilledBeforeTheFirstCheckIsHonoured) {
    // Written before any check has run, so the engine has to find these values in the map itself
    // and cannot rely on what it remembers from earlier checks.
    device->last_check_values_["S_1"] = 1.0f;
    device->last_check_values_["2_SA_1"] = 1.0f;
    device->CheckThreshold("S", "m", 1.0f, 1);
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
    EXPECT_TRUE(device->ruleValueVec.empty());
}

TEST_F(DropPathTest, KeysAreTextWhicheverCheckStoredThem) {
    // Level 1, signal "S", no alarm id, index 1 and the reading "1_S" at index 1 share the key
    // "1_S_1".
    ASSERT_TRUE(Alarm(1, "S", "", true, 1));
    // The alarm stored true as 1.0, so this reading is dropped. The 0.0 that follows is queued and
    // stored, and the alarm going false then meets its own value: two records.
    EXPECT_TRUE(Reading("1_S", 1.0f, 1));
    EXPECT_TRUE(Reading("1_S", 0.0f, 1));
    EXPECT_TRUE(Alarm(1, "S", "", false, 1));
    EXPECT_EQ(device->ruleValueVec.size(), 2u);
}

TEST_F(DropPathTest, LongKeysAndKeysThatDifferOnlyAtTheEnd) {
    // Lengths on both sides of 16, 32 and 160, and one far longer. Some signals recur: 15
    // characters plus "x" is the base of length 16. Its reading is then dropped by engine and
    // model alike, and Reading only asks that they agree.
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 159u, 160u, 161u, 4096u}) {
        const std::string base(length, 'x');
        // The four signals share their beginning: one differs in its last character, one is a
        // character longer and one a character shorter. A comparison that ignored the end or the
        // length would mix them up.
        const std::string neighbours[] = {base, base.substr(0, length - 1) + "y", base + "x",
                                          base.substr(0, length - 1)};
        for (const std::string& signal : neighbours) ASSERT_TRUE(Reading(signal, 1.0f, 2));
        for (const std::string& signal : neighbours) {
            EXPECT_TRUE(Reading(signal, 1.0f, 2)) << length;
            EXPECT_TRUE(Reading(signal, 1.0f, 22)) << length;  // "_22" against "_2"
            // The first call stores the key and the second must be dropped. Signal and alarm id
            // together make the key more than twice as long as the signal.
            EXPECT_TRUE(Alarm(3, signal, signal, true, 2)) << length;
            EXPECT_TRUE(Alarm(3, signal, signal, true, 2)) << length;
        }
    }
    EXPECT_TRUE(SameMap(device->last_check_values_, model.last));
}

TEST_F(DropPathTest, CopiedDeviceFollowsItsOwnMap) {
    ASSERT_TRUE(Reading("S", 1.0f, 1));
    // The copy brings the map along, so 1.0 is known to it. It also brings the queued record,
    // which is why its queue is cleared before counting.
    EngineDevice copy(*device);
    copy.ruleValueVec.clear();
    copy.CheckThreshold("S", "m", 1.0f, 1);
    EXPECT_TRUE(copy.ruleValueVec.empty());
    // Stored in the copy's map only. If the two shared any state, the original would see 2.0 and
    // queue its next 1.0.
    copy.CheckThreshold("S", "m", 2.0f, 1);
    EXPECT_EQ(copy.ruleValueVec.size(), 1u);
    // The original still holds 1.0.
    EXPECT_TRUE(Reading("S", 1.0f, 1));
    EXPECT_EQ(device->ruleValueVec.size(), 1u);

    // Assignment must replace the copy's 2.0 with the original's 1.0. Had anything of the old
    // state remained, the 1.0 below would differ from it and be queued.
    copy = *device;
    copy.ruleValueVec.clear();
    copy.CheckThreshold("S", "m", 1.0f, 1);
    EXPECT_TRUE(copy.ruleValueVec.empty());
}

TEST_F(DropPathTest, DropPathMakesNoHeapAllocation) {
    struct Case {
        const char* name;
        std::string suffix;  // makes identifiers of 12, 16 and 40 characters
        int index;
    } cases[] = {{"short keys", "", 1},
                 {"16-character identifiers", "0001", 1000},
                 {"40-character identifiers", std::string(28, '5'), -7}};
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (int i = 0; i < 500; ++i) {
            char id[16];
            // Always 12 characters: i = 437 gives 043 and 07, so "120104307010". With the closing
            // zero that is 13 of the 16 bytes. The suffixes make it 12 + 4 = 16 and 12 + 28 = 40.
            std::snprintf(id, sizeof id, "1201%03d%02d010", i / 10, i % 10);
            ids.push_back(id + c.suffix);
        }
        // Built outside the measured loop, so that passing them creates no temporary strings
        // there.
        const std::string meaning = "m", info = "i";
        // The warm-up: each key is stored once, and whatever memory that takes is allocated before
        // counting starts.
        for (const std::string& id : ids) {
            device->CheckThreshold(id, meaning, 1.0f, c.index);
            device->CheckThresholdBool(2, id, id, info, meaning, true, 3);
        }
        device->ruleValueVec.clear();
        // Normally gives the queue's memory back, so a record queued by mistake would show up as
        // an allocation too.
        device->ruleValueVec.shrink_to_fit();

        const long long before = g_allocations.load();
        for (const std::string& id : ids) {
            device->CheckThreshold(id, meaning, 1.0f, c.index);
            // With 40-character identifiers this key has 2 + 40 + 40 + 2 = 84 characters, and
            // still no heap memory may be used to look it up.
            device->CheckThresholdBool(2, id, id, info, meaning, true, 3);
        }
        // Read before the expectations below, so nothing the test framework allocates is counted.
        const long long made = g_allocations.load() - before;
        EXPECT_TRUE(device->ruleValueVec.empty()) << c.name;
        EXPECT_EQ(made, 0) << c.name;
    }
}

}  // namespace
}  // namespace qxr::test
