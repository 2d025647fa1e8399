/*
 * Checks the report path parser by direct calls, then the HTTP service through real requests over
 * loopback. The fixture starts a service for each of its tests; the service's callback appends to
 * a list that shares a mutex with the test body. Requests block until the response is read, so a
 * test sends them one after another and then compares the status codes with what the service
 * stored and what the callback heard.
 */
#include "web_service.h"

#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace qxr::site {
namespace {
namespace http = boost::beast::http;

TEST(ReportPathTest, ValidPathsGiveTheirReport) {
    struct Case {
        const char* target;
        bool analog;
        unsigned int id;
        const char* signal;
        float value;
    };
    // 4294967295 is the largest 32-bit id. In a%2Fb%3Fc the escapes stand for "/" and "?", so the
    // path has to be split into segments before they are decoded. A upload_di path carries no
    // value, and 0 is expected for it.
    const Case cases[] = {
        {"/welcome/upload_ai/data_id/7/signal_id/010101001001/value/23.5", true, 7,
         "010101001001", 23.5f},
        {"/welcome/upload_ai/data_id/4294967295/signal_id/S/value/-1.23457e+06", true,
         4294967295u, "S", -1.23457e+06f},
        {"/welcome/upload_ai/data_id/0/signal_id/a%2Fb%3Fc/value/100", true, 0, "a/b?c", 100},
        {"/welcome/upload_di/data_id/12/signal_id/040100001001", false, 12, "040100001001", 0},
    };
    for (const Case& c : cases) {
        std::optional<WebReport> report = ParseReportPath(c.target);
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(report) << c.target;
        EXPECT_EQ(report->analog, c.analog) << c.target;
        EXPECT_EQ(report->data_id, c.id) << c.target;
        EXPECT_EQ(report->signal_id, c.signal) << c.target;
        EXPECT_FLOAT_EQ(report->value, c.value) << c.target;
    }
    // Kept out of the table because NaN is unequal to itself, so EXPECT_FLOAT_EQ could not match
    // it.
    std::optional<WebReport> nan = ParseReportPath("/welcome/upload_ai/data_id/1/signal_id/S/value/nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->value));
}

TEST(ReportPathTest, MalformedPathsGiveNoReport) {
    // 4294967296 is one past the largest 32-bit id. The "\x80" literal is split from "b" because b
    // is a hex digit and would otherwise be read as part of the escape.
    const char* cases[] = {
        "/welcome/upload_ai/data_id/7/signal_id/S",                       // no value
        "/welcome/upload_ai/data_id/7/signal_id/S/value/",                // empty value
        "/welcome/upload_ai/data_id/7/signal_id/S/value/12abc",           // trailing letters
        "/welcome/upload_ai/data_id/7/signal_id/S/value/1/extra",         // extra segment
        "/welcome/upload_ai/data_id/7/signal_id/S/value/1?x=1",           // query string
        "/welcome/upload_ai/data_id/-7/signal_id/S/value/1",              // signed id
        "/welcome/upload_ai/data_id/4294967296/signal_id/S/value/1",      // id too large
        "/welcome/upload_ai/data_id//signal_id/S/value/1",                // empty id
        "/welcome/upload_ai/data_id/7/signal/S/value/1",                  // wrong key
        "/welcome/upload_di/data_id/7/signal_id/",                        // empty signal
        "/welcome/upload_di/data_id/7/signal_id/S/",                      // trailing slash
        "/welcome/upload_di/data_id/7/signal_id/a%2",                     // cut escape
        "/welcome/upload_di/data_id/7/signal_id/a%zz",                    // bad escape
        "/welcome/upload_di/data_id/7/signal_id/a%20b",                   // space inside
        "/welcome/upload_di/data_id/7/signal_id/a%00b",                   // NUL inside
        "/welcome/upload_xx/data_id/7/signal_id/S",                       // unknown report
        "/welcome/upload_di/data_id/7",                                   // cut short
        "/welcome/upload_di/data_id/7/signal_id/a?b",                     // query string
        "/welcome/upload_di/data_id/7/signal_id/a#b",                     // fragment
        "/welcome/upload_di/data_id/7/signal_id/a+b",                     // reserved, unescaped
        "/welcome/upload_di/data_id/7/signal_id/a\x80" "b",                // not ASCII
    };
    for (const char* target : cases) EXPECT_FALSE(ParseReportPath(target)) << target;
    // The limit on the signal's length from both sides: 65 characters are refused, 64 accepted.
    EXPECT_FALSE(ParseReportPath("/welcome/upload_di/data_id/7/signal_id/" + std::string(65, '1')));
    EXPECT_TRUE(ParseReportPath("/welcome/upload_di/data_id/7/signal_id/" + std::string(64, '1')));
}

// GoogleTest builds a new fixture for each test, so counts and reports start from nothing.
class WebServiceTest : public ::testing::Test {
protected:
    // heard and mutex are declared before service so that they are destroyed after it; its
    // callback uses both through this.
    std::vector<WebReport> heard;
    std::mutex mutex;
    WebService service{[this](const WebReport& r) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(r);
    }};
    unsigned short port = 0;

    void SetUp() override {
        std::string error;
        // Port 0 asks the system for a free port, and the returned number is the one requests go
        // to. A return of 0 means failure, and the ASSERT then keeps the test body from running.
        port = service.Start(0, &error);
        ASSERT_NE(port, 0) << error;
    }

    int Request(http::verb verb, const std::string& target) {
        boost::asio::io_context io;
        boost::beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(10));
        stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // 11 means HTTP/1.1, which requires the Host field set below. The target is sent as given,
        // with no escaping added.
        http::request<http::empty_body> request(verb, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        // Returns once the whole response is parsed; a failed connect, write or read throws, which
        // GoogleTest reports as a test failure.
        http::read(stream, buffer, response);
        return static_cast<int>(response.result_int());
    }
};

TEST_F(WebServiceTest, ReportsAreAnsweredAndTheLatestValueKeptPerSignal) {
    EXPECT_EQ(Request(http::verb::get, "/welcome/upload_ai/data_id/7/signal_id/S/value/23.5"), 200);
    EXPECT_EQ(Request(http::verb::get, "/welcome/upload_ai/data_id/7/signal_id/S/value/24"), 200);
    EXPECT_EQ(Request(http::verb::get, "/welcome/upload_di/data_id/8/signal_id/D"), 200);
    auto latest = service.Latest();
    // Checked before the lookups, because operator[] on a map adds a missing key and would change
    // the size.
    ASSERT_EQ(latest.size(), 2u);
    const LatestReport& s = latest[std::make_pair(7u, std::string("S"))];
    // The second report for (7, "S") replaces 23.5 with 24 and raises count to 2, while
    // ReportCount below totals all three requests.
    EXPECT_FLOAT_EQ(s.value, 24.0f);
    EXPECT_EQ(s.count, 2u);
    EXPECT_FALSE(latest[std::make_pair(8u, std::string("D"))].analog);
    EXPECT_EQ(service.ReportCount(), 3u);
    // Nothing waits here, so the test needs the callback to have run before each 200 arrives.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].signal_id, "D");
}

TEST_F(WebServiceTest, OtherRequestsAreRefusedAndRecordNothing) {
    // A report path with a bad value gives 400, an unrelated path 404, and a well-formed report
    // sent by POST 405.
    EXPECT_EQ(Request(http::verb::get, "/welcome/upload_ai/data_id/7/signal_id/S/value/x"), 400);
    EXPECT_EQ(Request(http::verb::get, "/index.html"), 404);
    EXPECT_EQ(Request(http::verb::post, "/welcome/upload_di/data_id/8/signal_id/D"), 405);
    EXPECT_EQ(service.ReportCount(), 0u);
}

TEST_F(WebServiceTest, SecondServiceOnATakenPortSaysWhy) {
    // The fixture's service still holds port, so this second Start must fail and fill error.
    WebService other{nullptr};
    std::string error;
    EXPECT_EQ(other.Start(port, &error), 0);
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << error;
}

}  // namespace
}  // namespace qxr::site
