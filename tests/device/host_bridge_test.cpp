// The operations that forward one request to the host: arguments as the host receives them,
// the host's result unchanged, and the fixed result when there is no live host.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "qxrdevice/testkit/RecordingController.h"

using qxr::testkit::RecordingController;

namespace {

const unsigned char kBytes[] = {0x7E, 0x00, 0x0D};
const char kCacheBytes[] = {'a', '\0', 'c'};

struct BridgeCase {
    const char* op;
    // Calls the device operation; the result widened to double so int and float compare alike.
    std::function<double(TestDevice&)> call;
    std::vector<std::string> host_args;  // as the host receives them, data id 42
    std::vector<unsigned char> host_bytes;
    double no_host_result;
};

std::vector<BridgeCase> BridgeCases() {
    return {
        {"SendDoData", [](TestDevice& d) { return d.SendDoData(3, 1); }, {"3", "1"}, {}, 0},
        {"SendDelayData", [](TestDevice& d) { return d.SendDelayData(5); }, {"42", "5"}, {}, 0},
        {"ReadDi", [](TestDevice& d) { return d.ReadDi(2); }, {"2"}, {}, -1},
        {"ReadAi", [](TestDevice& d) { return d.ReadAi(6); }, {"6"}, {}, 0},
        {"Get_SP_Value",
         [](TestDevice& d) { return d.Get_SP_Value(9, "volt"); },
         {"9", "volt"},
         {},
         0},
        {"SendSP",
         [](TestDevice& d) { return d.SendSP(4, kBytes, 3, true); },
         {"42", "4", "3", "true"},
         {0x7E, 0x00, 0x0D},
         0},
        {"SaveCache",
         [](TestDevice& d) { return d.SaveCache("k1", kCacheBytes, 3, 11); },
         {"k1", "3", "11"},
         {'a', '\0', 'c'},
         0},
        {"SaveCache",
         [](TestDevice& d) { return d.SaveCache("k2", std::string("text"), 12); },
         {"k2", "text", "12"},
         {},
         0},
        {"GetCacheValue",
         [](TestDevice& d) {
             std::string value = "mine";
             return d.GetCacheValue("k3", value);
         },
         {"k3"},
         {},
         0},
        {"GetCacheInt",
         [](TestDevice& d) {
             int value = 5;
             return d.GetCacheInt("k4", value);
         },
         {"k4"},
         {},
         0},
    };
}

bool IsFloatOp(const std::string& op) { return op == "ReadAi" || op == "Get_SP_Value"; }

// The three ways a device can be without a live host. The recording host itself stays
// alive in every case so the test can see that it was not called.
enum class HostState { Live, NeverSet, Released };

class HostBridgeTest : public ::testing::TestWithParam<HostState> {
  protected:
    void SetUp() override {
        if (GetParam() == HostState::NeverSet) return;
        // Owner without ownership: releasing it expires the device's weak reference while
        // the recorder stays inspectable.
        owner = std::shared_ptr<QXRController>(&recorder, [](QXRController*) {});
        device.Init(owner, 42, Json::Value());
        if (GetParam() == HostState::Released) owner.reset();
    }

    bool Live() const { return GetParam() == HostState::Live; }

    RecordingController recorder;
    std::shared_ptr<QXRController> owner;
    TestDevice device;
};

}  // namespace

TEST_P(HostBridgeTest, ArgumentsInHostOrderAndResultsUnchanged) {
    for (const BridgeCase& c : BridgeCases()) {
        SCOPED_TRACE(c.op);
        recorder.Clear();
        // Negative results must come back as they are.
        if (IsFloatOp(c.op))
            recorder.SetFloatResult(c.op, -2.5f);
        else
            recorder.SetResult(c.op, -7);
        const double result = c.call(device);
        if (!Live()) {
            EXPECT_EQ(result, c.no_host_result);
            EXPECT_TRUE(recorder.Calls().empty());
            continue;
        }
        EXPECT_EQ(result, IsFloatOp(c.op) ? -2.5 : -7.0);
        const auto calls = recorder.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_EQ(calls[0].args, c.host_args);
        EXPECT_EQ(calls[0].bytes, c.host_bytes);
    }
}

TEST_P(HostBridgeTest, CacheValuesFilledByTheHostOnly) {
    recorder.SetCacheValue("k3", "from host");
    recorder.SetCacheInt("k4", 99);
    std::string text = "mine";
    int number = 5;
    const int text_result = device.GetCacheValue("k3", text);
    const int int_result = device.GetCacheInt("k4", number);
    if (Live()) {
        EXPECT_EQ(text_result, 1);
        EXPECT_EQ(int_result, 1);
        EXPECT_EQ(text, "from host");
        EXPECT_EQ(number, 99);
    } else {
        EXPECT_EQ(text_result, 0);
        EXPECT_EQ(int_result, 0);
        EXPECT_EQ(text, "mine");
        EXPECT_EQ(number, 5);
    }
}

TEST_P(HostBridgeTest, SendSPRecordsTheTrafficTimeHostOrNot) {
    const auto before = boost::posix_time::second_clock::local_time();
    device.SendSP(1, kBytes, sizeof kBytes, false);
    const auto after = boost::posix_time::second_clock::local_time();
    EXPECT_GE(device.last_send_time_, before);
    EXPECT_LE(device.last_send_time_, after);
    // One-second resolution.
    EXPECT_EQ(device.last_send_time_.time_of_day().fractional_seconds(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostBridgeTest,
                         ::testing::Values(HostState::Live, HostState::NeverSet,
                                           HostState::Released),
                         [](const ::testing::TestParamInfo<HostState>& info) {
                             switch (info.param) {
                                 case HostState::Live:
                                     return std::string("Live");
                                 case HostState::NeverSet:
                                     return std::string("NeverSet");
                                 default:
                                     return std::string("Released");
                             }
                         });

// A host that throws from ReadDi, or drops its last owner while ReadAi runs.
class FragileHost : public RecordingController {
  public:
    int ReadDi(int channel) override {
        RecordingController::ReadDi(channel);
        throw std::runtime_error("port gone");
    }
    float ReadAi(int channel) override {
        if (during_call) during_call();
        return RecordingController::ReadAi(channel);
    }
    std::function<void()> during_call;
};

TEST(HostBridgeLifetime, HostExceptionPassesOutAndReleasesTheHost) {
    auto host = std::make_shared<FragileHost>();
    TestDevice device;
    device.Init(host, 42, Json::Value());
    EXPECT_THROW(device.ReadDi(1), std::runtime_error);
    EXPECT_EQ(host.use_count(), 1);
    host.reset();
    EXPECT_EQ(device.ReadDi(1), -1);
}

TEST(HostBridgeLifetime, HostDroppedDuringACallLivesUntilItReturns) {
    auto host = std::make_shared<FragileHost>();
    host->SetFloatResult("ReadAi", 3.5f);
    std::weak_ptr<FragileHost> watch = host;
    TestDevice device;
    device.Init(host, 42, Json::Value());
    // The last outside owner goes away inside the call; the device's strong reference keeps
    // the host alive until the call has returned (the sanitizer build catches a use after
    // free).
    host->during_call = [&host] { host.reset(); };
    EXPECT_EQ(device.ReadAi(1), 3.5f);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(device.ReadAi(1), 0.0f);
}
