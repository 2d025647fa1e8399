// The device reset: communication-status alarm from the last traffic, and the flush.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace qxr::test {
namespace {

// Drives a device's Reset and checks what it prints, queues and hands to the host. Readings wait
// in ruleValueVec; Reset adds a communication-status record for a configured alarm whose state has
// changed, then passes the whole queue to the host as one batch and empties it. The state comes
// from the age of last_send_time_ and is remembered in last_check_values_, so a result depends on
// what earlier resets of the same device stored.
constexpr const char* kAlarmInfo = "设备智能口通信状态告警";
constexpr const char* kMeaning = "通信异常";

class ResetTest : public ::testing::Test, public EngineFixtureBase {
  protected:
    // Runs Reset and returns what it printed.
    std::string ResetOutput() {
        ::testing::internal::CaptureStdout();
        // A non-fatal check: a fatal gtest assertion does not compile in a function that returns a
        // value, and this way the capture is also ended when the check fails.
        EXPECT_EQ(device->Reset(), 1);
        return ::testing::internal::GetCapturedStdout();
    }
    // Writes the level straight into the device's map, without the settings code. Reset passes
    // over a listed identifier whose level is missing or 0.
    void Level(const std::string& id, int level) { device->alarm_levels_[id] = level; }
};

TEST_F(ResetTest, NothingConfiguredFlushesTheReadings) {
    device->CheckThreshold("S", "m", 1.0f, 1);
    // The size is printed before the queue is emptied, so it counts the one reading. No alarm line
    // appears because no level is set.
    EXPECT_EQ(ResetOutput(), "data_id:7 reset called\ndata_id:7 reset ruleValueVec size is :1\n");
    ASSERT_EQ(host->Batches().size(), 1u);
    EXPECT_EQ(host->Batches()[0].at(0).signal_id, "S");
    EXPECT_TRUE(device->ruleValueVec.empty());
}

TEST_F(ResetTest, EmptyQueueDoesNotCallTheHost) {
    EXPECT_EQ(ResetOutput(), "data_id:7 reset called\ndata_id:7 reset ruleValueVec size is :0\n");
    EXPECT_EQ(host->Count("DoBatchCheckThreshold"), 0u);
}

TEST_F(ResetTest, RecentTrafficClearsTheAlarmOncePerTransition) {
    Level("120910010010", 3);  // listed twice (rows 5 and 31)
    device->last_send_time_ = SecondsAgo(30);
    // Each of the two rows prints its line, yet the size is 1: the first row stores state 0 and
    // the second finds it unchanged. The first 0 counts as a change because nothing was stored
    // before.
    EXPECT_EQ(ResetOutput(),
              "data_id:7 reset called\n"
              "data_id:7 reset from rounddone\n"
              "data_id:7 reset from rounddone\n"
              "data_id:7 reset ruleValueVec size is :1\n");
    ASSERT_EQ(host->Batches().size(), 1u);
    const auto batches = host->Batches();
    const auto& batch = batches[0];
    ASSERT_EQ(batch.size(), 1u);
    const rule_value& r = batch[0];
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.value, 0.0f);
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.signal_id, "120910010010");
    EXPECT_EQ(r.alarm_id, "120910010010");
    EXPECT_EQ(r.alarm_info, kAlarmInfo);
    EXPECT_EQ(r.meaning, kMeaning);
    EXPECT_EQ(r.index, 1);
    // The remembered state is keyed by the level, then the signal and alarm identifiers run
    // together; level 3 gives a key starting with 3_.
    EXPECT_EQ(device->last_check_values_.count("3_120910010010120910010010_1"), 1u);
}

TEST_F(ResetTest, SilenceRaisesTheAlarmUntilTrafficReturns) {
    Level("120910010010", 3);
    device->last_send_time_ = SecondsAgo(120);
    EXPECT_EQ(ResetOutput(),
              "data_id:7 reset called\n"
              "data_id:7 reset from refreshstatus\n"
              "data_id:7 reset from refreshstatus\n"
              "data_id:7 reset ruleValueVec size is :1\n");
    ASSERT_EQ(host->Batches().size(), 1u);
    EXPECT_EQ(host->Batches()[0].at(0).value, 1.0f);

    // Still silent: the state did not change, nothing is queued.
    ResetOutput();
    EXPECT_EQ(host->Batches().size(), 1u);

    device->SendSP(1, nullptr, 0, false);  // new traffic
    ResetOutput();
    ASSERT_EQ(host->Batches().size(), 2u);
    // Both rows see the new state 0, but only the first finds a change from 1, so the batch holds
    // one record.
    ASSERT_EQ(host->Batches()[1].size(), 1u);
    EXPECT_EQ(host->Batches()[1][0].value, 0.0f);
}

TEST_F(ResetTest, ThresholdOfTwoMinutes) {
    struct Case {
        long seconds_ago;
        float state;
    } cases[] = {
        {0, 0.0f}, {119, 0.0f}, {120, 1.0f}, {-30, 0.0f} /* clock set back */, {100000, 1.0f}};
    // The alarm starts at exactly 120 seconds: an age of 119 gives 0 and 120 gives 1. A time 30
    // seconds ahead has a negative age, which counts as recent.
    for (const Case& c : cases) {
        EngineDevice d;
        d.alarm_levels_["121230280010"] = 1;
        d.last_send_time_ = SecondsAgo(c.seconds_ago);
        ::testing::internal::CaptureStdout();
        d.Reset();
        ::testing::internal::GetCapturedStdout();
        // No host: the record was queued and then dropped with the batch.
        EXPECT_TRUE(d.ruleValueVec.empty());
        // The state is remembered although no host received the record; at() would throw had it
        // not been stored.
        EXPECT_EQ(d.last_check_values_.at("1_121230280010121230280010_1"), c.state)
            << c.seconds_ago;
    }
}

TEST_F(ResetTest, NeverCommunicatedRaisesEveryConfiguredAlarm) {
    // Row 27 is 11 characters; rows 6 and 42 repeat; an unlisted identifier and a zero level
    // have no effect.
    Level("12044010001", 1);
    Level("121200010010", 2);
    Level("121220060010", 4);
    Level("120800010010", 0);
    Level("999999999999", 5);
    const std::string out = ResetOutput();
    // Four rows print but three records are queued, since row 42 finds the state that row 6 has
    // just stored. The records follow the order of the rows, not that of the Level calls.
    EXPECT_EQ(out,
              "data_id:7 reset called\n"
              "data_id:7 reset from refreshstatus\n"  // row 6
              "data_id:7 reset from refreshstatus\n"  // row 27
              "data_id:7 reset from refreshstatus\n"  // row 42
              "data_id:7 reset from refreshstatus\n"  // row 43
              "data_id:7 reset ruleValueVec size is :3\n");
    ASSERT_EQ(host->Batches().size(), 1u);
    const auto batches = host->Batches();
    const auto& batch = batches[0];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].signal_id, "121200010010");
    EXPECT_EQ(batch[1].signal_id, "12044010001");
    EXPECT_EQ(batch[2].signal_id, "121220060010");
    EXPECT_EQ(batch[2].level, 4);
}

TEST_F(ResetTest, AlarmRecordsFollowTheReadingsInOneBatch) {
    Level("120910010010", 3);
    device->CheckThreshold("S", "m", 1.0f, 1);
    device->CheckThresholdBool(2, "S", "A", "i", "m", true, 1);
    ResetOutput();
    ASSERT_EQ(host->Batches().size(), 1u);
    const auto batches = host->Batches();
    const auto& batch = batches[0];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].signal_id, "S");
    EXPECT_EQ(batch[1].alarm_id, "A");
    EXPECT_EQ(batch[2].alarm_id, "120910010010");
}

TEST_F(ResetTest, QueueEmptiedWhateverTheHostAnswers) {
    host->SetResult("DoBatchCheckThreshold", 0);  // the host refuses the batch
    device->CheckThreshold("S", "m", 1.0f, 1);
    ResetOutput();
    EXPECT_EQ(host->Batches().size(), 1u);
    EXPECT_TRUE(device->ruleValueVec.empty());

    device->CheckThreshold("S", "m", 2.0f, 1);
    host.reset();  // the host is gone: the batch is dropped
    EXPECT_EQ(ResetOutput(), "data_id:7 reset called\ndata_id:7 reset ruleValueVec size is :1\n");
    EXPECT_TRUE(device->ruleValueVec.empty());
}

class ThrowingHost : public qxr::testkit::RecordingController {
  public:
    bool DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>&) override {
        throw std::runtime_error("host failed");
    }
};

TEST(ResetHostFailure, ExceptionPassesOutAndTheQueueIsEmptied) {
    auto host = std::make_shared<ThrowingHost>();
    EngineDevice d;
    d.Init(host, 7, Json::Value());
    d.CheckThreshold("S", "m", 1.0f, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(d.Reset(), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    // The queue is already empty when the exception leaves Reset, so a later reset does not send
    // the failed batch again.
    EXPECT_TRUE(d.ruleValueVec.empty());
}

}  // namespace
}  // namespace qxr::test
