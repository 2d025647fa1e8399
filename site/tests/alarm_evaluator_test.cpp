/*
 * Drives the alarm evaluator with hand-made records and a clock that moves only when told, so each
 * delay is checked to the tenth of a second without waiting. Evaluate takes a batch of records for
 * one data identifier; a condition that changes starts a delay, and the change is reported once
 * that delay has run out, on a later Tick or the next batch. Reported events reach the fixture's
 * list through a callback, and the tests read them by position. Analog records are judged against
 * limits set beforehand, while state records carry their own alarm identifier and level.
 */
#include "alarm_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qxr::site {
namespace {

// An analog record: kind 0 is what makes the evaluator compare value with the signal's limits. The
// index tells apart several instances of one signal.
rule_value Reading(const std::string& signal, float value, int index = 1) {
    rule_value r;
    r.kind = 0;
    r.signal_id = signal;
    r.meaning = "output voltage";
    r.value = value;
    r.index = index;
    return r;
}

// A state record: kind 1, with the alarm's presence coded as 1 or 0 in value. No threshold is
// needed, since alarm identifier and level come with the record.
rule_value State(const std::string& signal, const std::string& alarm, int level, bool present) {
    rule_value r;
    r.kind = 1;
    r.signal_id = signal;
    r.alarm_id = alarm;
    r.level = level;
    r.meaning = "AC input failure";
    r.alarm_info = "mains";
    r.value = present ? 1.0f : 0.0f;
    r.index = 1;
    return r;
}

// Members are built in the order they are declared, so clock and events must stay above alarms,
// which is given the clock and a callback that fills events.
class AlarmEvaluatorTest : public ::testing::Test {
  protected:
    ManualClock clock;
    std::vector<AlarmEvent> events;
    AlarmEvaluator alarms{clock, [this](const AlarmEvent& e) { events.push_back(e); }};

    static constexpr const char* kVolt = "010101001001";
    static constexpr const char* kHigh = "010201003001";
    static constexpr const char* kOuterHigh = "010201004001";

    void SetUp() override {
        alarms.SetThreshold(7, kVolt, "upper", 2, kHigh, 55.0f);
        alarms.SetBeginDelay(7, kVolt, 10.0f);
        alarms.SetEndDelay(7, kVolt, 5.0f);
    }
    // Does not move the clock, so only a change with a zero delay can be reported from the first
    // Feed itself.
    void Feed(float value) { alarms.Evaluate(7, {Reading(kVolt, value)}); }
    // Moves the clock first and ticks second; a Tick before the step would still see the old time
    // and report nothing.
    void After(double seconds) {
        clock.Advance(std::chrono::duration<double>(seconds));
        alarms.Tick();
    }
};

TEST_F(AlarmEvaluatorTest, UpperLimitRaisesAfterBeginDelayAndClearsAfterEndDelay) {
    Feed(56.0f);
    After(9.9);
    EXPECT_TRUE(events.empty()) << "raised before its begin delay";
    // 9.9 s and 0.1 s make exactly the 10 s begin delay: the alarm rises when the delay is
    // reached, not at some later tick.
    After(0.1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].raised);
    EXPECT_EQ(events[0].data_id, 7u);
    EXPECT_EQ(events[0].signal_id, kVolt);
    EXPECT_EQ(events[0].alarm_id, kHigh);
    EXPECT_EQ(events[0].level, 2);
    // The text is put together from the record's own meaning, the bound and the limit, with 55.0f
    // written as 55.
    EXPECT_EQ(events[0].meaning, "output voltage above upper limit 55");
    EXPECT_EQ(alarms.Active().size(), 1u);

    Feed(54.0f);
    After(4.9);
    EXPECT_EQ(events.size(), 1u) << "cleared before its end delay";
    After(0.1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].raised);
    EXPECT_EQ(events[1].alarm_id, kHigh);
    EXPECT_FLOAT_EQ(events[1].value, 54.0f);
    EXPECT_TRUE(alarms.Active().empty());
}

TEST_F(AlarmEvaluatorTest, ConditionThatFlipsBackWithinTheDelayCancelsTheChange) {
    Feed(56.0f);
    After(5);
    Feed(55.0f);  // not strictly above: inside again
    // 30 s is far beyond the 10 s begin delay, so a pending raise that had survived the 55.0
    // reading would show up here.
    After(30);
    EXPECT_TRUE(events.empty());

    Feed(60.0f);
    After(10);
    ASSERT_EQ(events.size(), 1u);
    Feed(50.0f);
    After(2);
    Feed(61.0f);  // back beyond before the end delay ran out: stays raised, nothing reported
    After(30);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(alarms.Active().size(), 1u);
}

TEST_F(AlarmEvaluatorTest, DelayRipensOnTheNextBatchAsWellAsOnTick) {
    Feed(56.0f);
    clock.Advance(std::chrono::seconds(11));
    // No Tick is called: 11 s have passed since the first reading, and this batch, still above 55,
    // has to raise the alarm itself.
    Feed(56.5f);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].raised);
}

TEST_F(AlarmEvaluatorTest, EachLimitIsItsOwnAlarmAndLowerLimitsCompareBelow) {
    // A new alarm identifier adds a limit beside the one from SetUp instead of replacing it.
    // Delays belong to the signal, so the zero delays below hold for all three limits.
    alarms.SetThreshold(7, kVolt, "upper", 1, kOuterHigh, 58.0f);
    alarms.SetThreshold(7, kVolt, "lower", 2, "010201001001", 42.0f);
    alarms.SetBeginDelay(7, kVolt, 0.0f);
    alarms.SetEndDelay(7, kVolt, 0.0f);
    EXPECT_EQ(alarms.LimitCount(7, kVolt), 3u);

    // 59 is above both 55 and 58, so one reading raises two alarms, in the order their limits were
    // set.
    Feed(59.0f);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].alarm_id, kHigh);
    EXPECT_EQ(events[1].alarm_id, kOuterHigh);
    EXPECT_EQ(events[1].level, 1);

    Feed(41.0f);  // both upper alarms clear, the lower one rises
    ASSERT_EQ(events.size(), 5u);
    EXPECT_FALSE(events[2].raised);
    EXPECT_FALSE(events[3].raised);
    EXPECT_TRUE(events[4].raised);
    EXPECT_EQ(events[4].meaning, "output voltage below lower limit 42");
}

TEST_F(AlarmEvaluatorTest, LimitIsReplacedBySameAlarmIdAndUnknownBoundIsRefused) {
    using Change = AlarmEvaluator::LimitChange;
    EXPECT_EQ(alarms.SetThreshold(7, kVolt, "upper", 2, kHigh, 55.0f), Change::kUnchanged);
    EXPECT_EQ(alarms.SetThreshold(7, kVolt, "upper", 2, kHigh, 60.0f), Change::kChanged);
    EXPECT_EQ(alarms.LimitCount(7, kVolt), 1u);
    EXPECT_EQ(alarms.SetThreshold(7, kVolt, "sideways", 2, "x", 1.0f), Change::kRefused);
    EXPECT_EQ(alarms.SetThreshold(7, kVolt, "lower", 2, "y", 1.0f), Change::kAdded);
    EXPECT_EQ(alarms.LimitCount(7, kVolt), 2u);
    // CheckNow ignores delays and answers at once. The limit is now 60, so 59 is inside although
    // it was beyond the former 55.
    EXPECT_EQ(alarms.CheckNow(7, kVolt, 59.0f), 0);
    EXPECT_EQ(alarms.CheckNow(7, kVolt, 61.0f), 1);
    EXPECT_EQ(alarms.CheckNow(7, kVolt, 0.5f), 1) << "below the lower limit";
    EXPECT_EQ(alarms.CheckNow(8, kVolt, 61.0f), 0) << "limits belong to one data identifier";
}

TEST_F(AlarmEvaluatorTest, NotANumberReadingIsInsideEveryLimit) {
    alarms.SetBeginDelay(7, kVolt, 0.0f);
    alarms.SetEndDelay(7, kVolt, std::numeric_limits<float>::quiet_NaN());
    // Comparisons with NaN are false in both directions, so such a reading is neither above nor
    // below a limit; it raises nothing here and later clears the raised alarm.
    Feed(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(events.empty());
    Feed(70.0f);
    ASSERT_EQ(events.size(), 1u);
    Feed(std::numeric_limits<float>::quiet_NaN());  // NaN end delay acts at once
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].raised);
}

TEST_F(AlarmEvaluatorTest, StateRecordsRaiseAndClearTheirAlarmOnce) {
    const std::string comm = "120800010010";
    alarms.Evaluate(9, {State(comm, comm, 3, false)});
    EXPECT_TRUE(events.empty()) << "clearing an alarm that was never raised reports nothing";
    // No delay is set for data identifier 9, so the first record raises at once; the second finds
    // the alarm already raised and adds no event.
    alarms.Evaluate(9, {State(comm, comm, 3, true)});
    alarms.Evaluate(9, {State(comm, comm, 3, true)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].raised);
    EXPECT_EQ(events[0].level, 3);
    EXPECT_EQ(events[0].meaning, "AC input failure");
    EXPECT_EQ(events[0].info, "mains");
    alarms.Evaluate(9, {State(comm, comm, 3, false)});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].raised);
}

TEST_F(AlarmEvaluatorTest, StateRecordsUseTheirSignalsDelays) {
    const std::string door = "040100001001";
    // The delay is set under the signal identifier, not under the different alarm identifier that
    // the record carries.
    alarms.SetBeginDelay(9, door, 3.0f);
    alarms.Evaluate(9, {State(door, "040200001001", 2, true)});
    After(2.5);
    EXPECT_TRUE(events.empty());
    After(0.5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].alarm_id, "040200001001");
}

TEST_F(AlarmEvaluatorTest, RecordsOfOtherKindsAndSignalsWithoutLimitsChangeNothing) {
    // 99 is well above the limit of 55, so this record would raise an alarm if its unknown kind
    // were taken for analog.
    rule_value odd = Reading(kVolt, 99.0f);
    odd.kind = 7;
    alarms.Evaluate(7, {odd, Reading("999999999999", 1e9f)});
    After(60);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(alarms.Active().empty());
}

TEST_F(AlarmEvaluatorTest, InstancesOfOneSignalAreSeparateAlarms) {
    alarms.SetBeginDelay(7, kVolt, 0.0f);
    // Instance 2 at 50 must not cancel the alarm of instance 1 at 56, although both share signal
    // and limit.
    alarms.Evaluate(7, {Reading(kVolt, 56.0f, 1), Reading(kVolt, 50.0f, 2)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index, 1);
    alarms.Evaluate(7, {Reading(kVolt, 57.0f, 2)});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].index, 2);
}

}  // namespace
}  // namespace qxr::site
