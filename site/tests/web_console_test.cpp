// The web console's API, sessions and server, without a Site: a ConsoleState fed the way a
// Site feeds its observers, an updater that records what would reach the device, and the
// server on 127.0.0.1 at a free port, spoken to through raw sockets.
#include "web_console.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "passwd_command.h"
#include "report_gate.h"
#include "site.h"
#include "test_util.h"
#include "web_console_api.h"
#include "web_console_auth.h"
#include "web_console_server.h"
#include "web_console_settings.h"
#include "web_console_state.h"

namespace qxr::site {
namespace {

// Pasted unescaped between quotes into the JSON login bodies below, so it must hold no quote,
// backslash or control character. SetUp hashes this same text, which is what makes those logins
// succeed.
const char kPassword[] = "correct horse battery";

// The parser's verdict and error text are dropped. Text that does not parse therefore shows up in
// the caller as null or missing members, and it is the caller's expectations that fail.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    // newCharReader hands over an owning raw pointer, so the unique_ptr is what frees it.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// One call of the updater callback, kept as it arrived, so a test can tell both what would have
// reached the device and that nothing did.
struct Update {
    unsigned int data_id;
    int code;
    std::string json;
};

// A console over one known device: meter 2001 with a single voltage signal, limits 207 to 253, and
// one reading of 230.5. Requests go straight into ConsoleApi::Handle, with no socket. Both clocks
// are under the test's control: the session clock moves when a test changes now_, and the state's
// clock is fixed. api_ is declared after state_ and auth_, which it is built on, so it is
// destroyed before them.
class ConsoleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string hash, error;
        ASSERT_TRUE(HashPassword(kPassword, true, &hash, &error)) << error;
        // The clock is read through the fixture at each call, so a test that advances now_ makes
        // the login delay run out without sleeping.
        auth_ = std::make_unique<ConsoleAuth>(hash, [this] { return now_; });
        DeviceSpec meter;
        meter.data_id = 2001;
        meter.name = "meter";
        meter.type = "ModbusMeter";
        meter.plugin = "/x/libqxr_example_modbus_meter.so";
        meter.port = "/dev/ttyUSB0";
        // Keyed by signal id. HLimit 253 comes back as the signal's settings in the read test, and
        // LLimit 207 is the floor that makes a new HLimit of 200 unacceptable later on.
        meter.config = ParseJson(R"({"thresholdSetting": {
            "020101001001": {"HLimit": 253, "LLimit": 207, "Threshold": 1}}})");
        state_.OnDeviceStarted(meter);
        rule_value voltage;
        voltage.kind = 0;
        voltage.signal_id = "020101001001";
        voltage.meaning = "voltage";
        // 230.5 lies within 207 to 253, so the signal starts out "normal". It is also exact in
        // binary, so its text in the CSV answer can be compared character by character.
        voltage.value = 230.5f;
        state_.OnBatch(2001, {voltage});
        // The second option is the one that adds "; Secure" to the session cookie when true, as
        // the TLS test shows. The third maps a signal id to the unit displayed with its value.
        api_ = std::make_unique<ConsoleApi>(
            state_, *auth_, state_,
            [this](unsigned int id, int code, const std::string& json) {
                // Recorded before the result is returned, so an update that the device side
                // refuses still counts in updates_.
                updates_.push_back({id, code, json});
                return result_;
            },
            ConsoleApi::Options{"unit-7", false, {{"020101001001", "V"}}});
    }

    // An anonymous read: neither cookie, token nor origin is set. It passes because this api_
    // leaves reads_need_session unset.
    ConsoleResponse Get(const std::string& target) {
        ConsoleRequest r;
        r.method = "GET";
        r.target = target;
        r.host = "127.0.0.1:8080";
        r.client = "127.0.0.1";
        return api_->Handle(r);
    }
    // By default the request looks like one from the console's own page: JSON, with an origin that
    // matches the host. Tests then vary the cookie, the token or the client address, and a refusal
    // can be put down to that one difference.
    ConsoleResponse Post(const std::string& target, const std::string& body,
                         const std::string& cookie = "", const std::string& csrf = "",
                         const std::string& client = "127.0.0.1") {
        ConsoleRequest r;
        r.method = "POST";
        r.target = target;
        r.body = body;
        r.content_type = "application/json";
        r.cookie = cookie;
        r.csrf = csrf;
        r.host = "127.0.0.1:8080";
        r.origin = "http://127.0.0.1:8080";
        r.client = client;
        return api_->Handle(r);
    }
    // Logs in; the session cookie and the CSRF token.
    std::pair<std::string, std::string> LogIn() {
        ConsoleResponse r = Post("/api/login", std::string("{\"password\":\"") + kPassword + "\"}");
        // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a
        // function that returns a value.
        EXPECT_EQ(r.status, 200) << r.body;
        std::string cookie;
        // Keeps the part before the first semicolon, which is what a browser sends back:
        // "qxr_session=abc; HttpOnly" becomes "qxr_session=abc".
        for (const auto& h : r.headers)
            if (h.first == "Set-Cookie") cookie = h.second.substr(0, h.second.find(';'));
        return {cookie, ParseJson(r.body)["csrf"].asString()};
    }

    // Starts at the real time and then stands still until a test adds to it.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    // Milliseconds since the epoch, 2026-12-23T04:26:40Z. Everything the state stamps gets this
    // one time, which lets the tests ask for history from 1797999999000, one second earlier, and
    // compare the returned time exactly.
    ConsoleState state_{[] { return std::int64_t{1798000000000}; }};
    std::unique_ptr<ConsoleAuth> auth_;
    std::unique_ptr<ConsoleApi> api_;
    std::vector<Update> updates_;
    // What the updater answers: 0 stands for an accepted change, and a test sets -1 to play a
    // refusal.
    int result_ = 0;
};

TEST_F(ConsoleFixture, ReadRoutesAnswerJsonOfTheSite) {
    ConsoleResponse site = Get("/api/site");
    ASSERT_EQ(site.status, 200) << site.body;
    Json::Value v = ParseJson(site.body);
    EXPECT_EQ(v["unit"].asString(), "unit-7");
    ASSERT_EQ(v["devices"].size(), 1u);
    // The fixture's device has a serial port, and that path is what the answer shows as its place.
    EXPECT_EQ(v["devices"][0]["where"].asString(), "/dev/ttyUSB0");
    EXPECT_EQ(v["devices"][0]["values"][0]["unit"].asString(), "V");
    EXPECT_FLOAT_EQ(v["devices"][0]["values"][0]["value"].asFloat(), 230.5f);

    Json::Value signals = ParseJson(Get("/api/devices/2001/signals").body)["signals"];
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0]["state"].asString(), "normal");
    EXPECT_EQ(signals[0]["settings"]["HLimit"].asInt(), 253);

    AlarmEvent e;
    e.raised = true;
    e.data_id = 2001;
    e.signal_id = "020101001001";
    e.alarm_id = "020201001001";
    e.level = 2;
    // The reading is still 230.5, inside its limits, yet the signal's state turns to "alarm"
    // below. The state follows the alarm events and is not worked out from the reading and the
    // limits.
    state_.OnAlarm(e);
    Json::Value alarms = ParseJson(Get("/api/alarms").body);
    ASSERT_EQ(alarms["active"].size(), 1u);
    EXPECT_EQ(alarms["journal"].size(), 1u);
    EXPECT_EQ(ParseJson(Get("/api/devices/2001/signals").body)["signals"][0]["state"].asString(),
              "alarm");
    e.raised = false;
    // Clearing takes the alarm off the active list but adds a journal entry of its own, so one
    // raise and one clear leave 0 active and 2 in the journal.
    state_.OnAlarm(e);
    alarms = ParseJson(Get("/api/alarms").body);
    EXPECT_EQ(alarms["active"].size(), 0u);
    EXPECT_EQ(alarms["journal"].size(), 2u);
    // Both entries have level 2, so a filter on level 3 leaves neither.
    EXPECT_EQ(ParseJson(Get("/api/alarms?level=3").body)["journal"].size(), 0u);

    Json::Value history =
        ParseJson(Get("/api/history?device=2001&signal=020101001001&from=1797999999000").body);
    ASSERT_EQ(history["points"].size(), 1u);
    // A point is a pair, time first and value second. The time is the state's fixed clock, since
    // the batch carried no time that the fixture set.
    EXPECT_EQ(history["points"][0][0].asInt64(), 1798000000000);
    ConsoleResponse csv =
        Get("/api/history?device=2001&signal=020101001001&from=1797999999000&format=csv");
    EXPECT_EQ(csv.content_type.rfind("text/csv", 0), 0u);
    EXPECT_EQ(csv.body, "time,value\n2026-12-23T04:26:40.000Z,230.5\n");
    EXPECT_EQ(Get("/").content_type.rfind("text/html", 0), 0u);
}

// Readings are floats: each answer shows one as the shortest text that reads back to the same
// float, never its widened double nor a text cut to a fixed count of digits (which would read
// back as another float: 57.199997 as 57.2, 2097159.2 as 2097159, 16777216 as 16777220).
TEST_F(ConsoleFixture, ReadingsAreServedAsTheShortestTextOfTheirFloat) {
    // The values sit where a careless conversion shows. nextafter gives the float just below 57.2,
    // which must not be rounded up to it. 16777216 needs eight digits. Near 2097159 floats are
    // 0.25 apart, so 2097159.2 is really stored as 2097159.25 and the shorter text is enough to
    // read it back.
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {57.2f, "57.2"},           {0.1f, "0.1"},
        {2097159.0f, "2097159"},   {std::nextafter(57.2f, 0.0f), "57.199997"},
        {2097159.2f, "2097159.2"}, {16777216.0f, "16777216"},
        {-1.5e-7f, "-1.5e-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rule_value voltage;
        voltage.kind = 0;
        voltage.signal_id = "020101001001";
        voltage.meaning = "voltage";
        voltage.value = c.value;
        state_.OnBatch(2001, {voltage});
        // The key before and the comma after pin both ends of the number. Without the comma,
        // looking for 57.2 would also be satisfied by a widened 57.20000076.
        const std::string value = std::string("\"value\":") + c.text + ",";
        EXPECT_NE(Get("/api/site").body.find(value), std::string::npos) << Get("/api/site").body;
        std::string signals = Get("/api/devices/2001/signals").body;
        EXPECT_NE(signals.find(value), std::string::npos) << signals;
        std::string history =
            Get("/api/history?device=2001&signal=020101001001&from=1797999999000").body;
        // The closing brackets tie the match to the last point. Readings of earlier rounds stay in
        // the history, so a match elsewhere would say nothing about this one.
        EXPECT_NE(history.find(std::string(",") + c.text + "]]}"), std::string::npos) << history;
        std::string csv =
            Get("/api/history?device=2001&signal=020101001001&from=1797999999000&format=csv").body;
        // The search starts exactly where the last line's value must begin: ",57.2\n" is the
        // text's 4 characters plus 2, counted back from the end. An earlier row therefore cannot
        // satisfy it.
        EXPECT_NE(csv.find(std::string(",") + c.text + "\n", csv.size() - std::strlen(c.text) - 2),
                  std::string::npos)
            << csv;
        AlarmEvent e;
        e.raised = true;
        e.data_id = 2001;
        e.signal_id = "020101001001";
        e.alarm_id = "020201001001";
        e.value = c.value;
        state_.OnAlarm(e);
        std::string alarms = Get("/api/alarms").body;
        EXPECT_NE(alarms.find(value), std::string::npos) << alarms;
        // Ends the alarm, so that the next round raises a fresh one with its own value and does
        // not repeat one that is still active.
        e.raised = false;
        state_.OnAlarm(e);
    }
}

// Each malformed request: its status, and nothing reaches the device.
TEST_F(ConsoleFixture, MalformedRequestsGetTheirStatusAndReason) {
    // The table separates two kinds of failure. A well-formed name for something that is not there
    // gives 404, such as device 99. Text that breaks a rule gives 400: 4294967296 is one more than
    // a 32-bit id can hold and would wrap to device 0, "12x" has a tail after the number, and 31
    // February is no date. Paths that climb upwards are refused plain as well as percent-encoded.
    struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/api/devices/99/signals", 404},
        {"/api/devices/4294967296/signals", 400},
        {"/api/devices/12x/signals", 400},
        {"/api/history?device=2001&signal=nope", 404},
        {"/api/history?device=2001&signal=a/b", 400},
        {"/api/history?device=2001&signal=020101001001&from=5&to=4", 400},
        {"/api/history?device=2001&signal=020101001001&from=0&to=99999999999999", 400},
        {"/api/history?device=2001&signal=020101001001&max_points=0", 400},
        {"/api/history?device=2001&signal=020101001001&format=xml", 400},
        {"/api/alarms?limit=100000", 400},
        {"/api/alarms?level=-1", 400},
        {"/api/alarms?from=2026-02-31T00:00Z", 400},
        {"/api/alarms?device=1&device=2", 400},
        {"/api/alarms?colour=red", 400},
        {"/api/alarms?device=%zz", 400},
        {"/../etc/passwd", 400},
        {"/%2e%2e/etc/passwd", 400},
        {"/static/..%2f..%2fetc%2fpasswd", 400},
        {"//etc/passwd", 400},
        {"/etc/passwd", 404},
        {"/api/nothing", 404},
    };
    for (const Case& c : cases) {
        ConsoleResponse r = Get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target << " -> " << r.body;
        // The reason is demanded where the answer is JSON. An error of another content type is
        // judged by its status alone.
        if (r.status >= 400 && r.content_type == "application/json") {
            EXPECT_FALSE(ParseJson(r.body)["error"].asString().empty()) << c.target;
        }
        // A Unix password file normally has an entry starting with this text, so finding it would
        // mean that a path got out to the file system.
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.target;
    }
    EXPECT_TRUE(updates_.empty());
}

TEST_F(ConsoleFixture, ThresholdChangesNeedASessionAndItsCsrfToken) {
    const std::string body = R"({"signal_id":"020101001001","HLimit":220})";
    const std::string route = "/api/devices/2001/thresholds";
    // With no cookie at all the answer is 401, meaning log in first. A valid session without its
    // token gets 403 further down.
    EXPECT_EQ(Post(route, body).status, 401);

    // Logs in by hand because LogIn cuts off the cookie's attributes, and those are what is
    // checked here.
    ConsoleResponse login = Post("/api/login", std::string("{\"password\":\"") + kPassword + "\"}");
    ASSERT_EQ(login.status, 200);
    std::string set_cookie;
    for (const auto& h : login.headers)
        if (h.first == "Set-Cookie") set_cookie = h.second;
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    auto [cookie, csrf] = LogIn();
    // With an empty token the next request, which sends an empty one, would carry the right token
    // and prove nothing.
    ASSERT_FALSE(csrf.empty());

    EXPECT_EQ(Post(route, body, cookie, "").status, 403);
    // The true token with one character added, so a comparison that stops at the token's length
    // would be caught.
    EXPECT_EQ(Post(route, body, cookie, csrf + "x").status, 403);
    // The token is genuine but the cookie names no session. The answer is 401 and not 403, so a
    // good token does not make up for a missing session.
    EXPECT_EQ(Post(route, body, "qxr_session=forged", csrf).status, 401);
    EXPECT_TRUE(updates_.empty());

    ConsoleResponse applied = Post(route, body, cookie, csrf);
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_EQ(updates_[0].data_id, 2001u);
    EXPECT_EQ(updates_[0].code, 310);
    // The update document is keyed by signal id, in the same shape as the device's
    // thresholdSetting, and does not repeat the request's signal_id field.
    EXPECT_EQ(ParseJson(updates_[0].json)["020101001001"]["HLimit"].asDouble(), 220.0);
    // The updater here only records, so the 220 now shown must have been written to the state by
    // the API after the update was accepted.
    EXPECT_EQ(ParseJson(Get("/api/devices/2001/signals").body)["signals"][0]["settings"]["HLimit"]
                  .asDouble(),
              220.0);

    // The library refuses: the answer says so and the shown limits stay.
    result_ = -1;
    // 240 is a valid limit above 207, so the request passes validation and gets as far as the
    // updater, whose -1 is then passed on with status 422.
    ConsoleResponse refused =
        Post(route, R"({"signal_id":"020101001001","HLimit":240})", cookie, csrf);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(ParseJson(refused.body)["result"].asInt(), -1);
    EXPECT_EQ(ParseJson(Get("/api/devices/2001/signals").body)["signals"][0]["settings"]["HLimit"]
                  .asDouble(),
              220.0);

    // A write from another origin, or not JSON, is refused before any session check.
    ConsoleRequest other;
    // Built by hand because Post fixes the origin and content type. Cookie and token are the valid
    // ones, which leaves the foreign origin as the sole ground for the refusal.
    other.method = "POST";
    other.target = route;
    other.body = body;
    other.content_type = "application/json";
    other.cookie = cookie;
    other.csrf = csrf;
    other.host = "127.0.0.1:8080";
    other.origin = "http://evil.example";
    EXPECT_EQ(api_->Handle(other).status, 403);
    // An empty origin gets past the origin check, as the 415 that follows shows. Non-browser
    // clients often send none.
    other.origin = "";
    other.content_type = "text/plain";
    EXPECT_EQ(api_->Handle(other).status, 415);
    // Two calls in all: the accepted change and the one the library refused. Neither of the last
    // two requests added a third.
    EXPECT_EQ(updates_.size(), 2u);
}

TEST_F(ConsoleFixture, BadThresholdBodiesChangeNothing) {
    auto [cookie, csrf] = LogIn();
    // Each body breaks a different rule. The trailing comma must be refused although lenient JSON
    // readers take it, and the string "220" is not converted to a number. "Hlimit" with a small l
    // is an unknown key and must not be skipped silently. 1e300 is a finite double but does not
    // fit a float.
    const char* bodies[] = {
        "",
        "[]",
        "{\"signal_id\":\"020101001001\",\"HLimit\":220,}",
        R"({"signal_id":"020101001001"})",
        R"({"signal_id":"020101001001","HLimit":"220"})",
        R"({"signal_id":"020101001001","HLimit":1e300})",
        R"({"signal_id":"020101001001","HLimit":200})",  // below LLimit 207
        R"({"signal_id":"020101001001","AlarmLevel":1.5})",
        R"({"signal_id":"020101001001","BDelay":-1})",
        R"({"signal_id":"020101001001","EDelay":100000})",
        R"({"signal_id":"020101001001","Hlimit":220})",
        R"({"signal_id":"../x","HLimit":220})",
        R"({"signal_id":"999","HLimit":220})",
    };
    for (const char* body : bodies) {
        ConsoleResponse r = Post("/api/devices/2001/thresholds", body, cookie, csrf);
        // Both statuses pass because the table mixes bodies that are malformed with one whose
        // signal id, 999, is well formed but unknown to the device.
        EXPECT_TRUE(r.status == 400 || r.status == 404) << body << " -> " << r.status;
        EXPECT_FALSE(ParseJson(r.body)["error"].asString().empty()) << body;
    }
    // The body is valid, so the unknown device alone brings the 404.
    EXPECT_EQ(Post("/api/devices/2002/thresholds", R"({"signal_id":"020101001001","HLimit":220})",
                   cookie, csrf)
                  .status,
              404);
    EXPECT_TRUE(updates_.empty());
}

TEST_F(ConsoleFixture, FailedLoginsAreLimitedPerClient) {
    const std::string wrong = R"({"password":"wrong"})";
    // Uses up the failures that cost no waiting; the attempt after them is the first to meet the
    // limit.
    for (int i = 0; i < ConsoleAuth::kFreeFailures; ++i)
        EXPECT_EQ(Post("/api/login", wrong, "", "", "10.0.0.9").status, 401);
    ConsoleResponse limited = Post("/api/login", wrong, "", "", "10.0.0.9");
    EXPECT_EQ(limited.status, 429);
    // Even the right password waits its turn; another client does not.
    EXPECT_EQ(
        Post("/api/login", std::string("{\"password\":\"") + kPassword + "\"}", "", "", "10.0.0.9")
            .status,
        429);
    EXPECT_EQ(
        Post("/api/login", std::string("{\"password\":\"") + kPassword + "\"}", "", "", "10.0.0.8")
            .status,
        200);
    // Moves the session clock by hand. Two seconds are enough to get past the wait imposed so far.
    now_ += std::chrono::seconds(2);
    EXPECT_EQ(
        Post("/api/login", std::string("{\"password\":\"") + kPassword + "\"}", "", "", "10.0.0.9")
            .status,
        200);
}

TEST_F(ConsoleFixture, BeyondLoopbackReadingNeedsASessionToo) {
    // A second API over the same state and sessions, differing in the one option under test. It
    // gets no updater because this test makes no change through it.
    ConsoleApi::Options options{"unit-7", false, {}};
    options.reads_need_session = true;
    ConsoleApi api(state_, *auth_, state_, nullptr, options);
    // The client address lies outside loopback, as it would for a browser elsewhere on the
    // network.
    auto get = [&](const std::string& target, const std::string& cookie) {
        ConsoleRequest r;
        r.method = "GET";
        r.target = target;
        r.cookie = cookie;
        r.client = "192.168.1.50";
        return api.Handle(r);
    };
    for (const char* target : {"/api/site", "/api/devices", "/api/devices/2001/signals",
                               "/api/alarms", "/api/history?device=2001&signal=020101001001"})
        EXPECT_EQ(get(target, "").status, 401) << target;
    // MayRead gives the same verdict without a whole request. A well-shaped cookie that matches no
    // session is not enough.
    EXPECT_FALSE(api.MayRead("qxr_session=forged"));
    EXPECT_EQ(get("/", "").status, 200);  // the page itself, to log in from
    EXPECT_EQ(get("/api/session", "").status, 200);
    // The session is opened through api_ and is valid here too, since both APIs share auth_.
    auto [cookie, csrf] = LogIn();
    EXPECT_TRUE(api.MayRead(cookie));
    EXPECT_EQ(get("/api/site", cookie).status, 200);
}

TEST(ConsolePasswords, HashesAreSaltedAndVerified) {
    std::string a, b, error;
    ASSERT_TRUE(HashPassword("secret-one", true, &a, &error));
    ASSERT_TRUE(HashPassword("secret-one", true, &b, &error));
    // The same password hashed twice must differ. Equal hashes would mean a missing or constant
    // salt and would show which operators share a password.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(VerifyPassword(a, "secret-one"));
    EXPECT_FALSE(VerifyPassword(a, "secret-two"));
    // A stored text that is not a hash matches nothing, not even itself. A password file with the
    // password in plain text therefore does not let anyone in.
    EXPECT_FALSE(VerifyPassword("plain-text", "plain-text"));
}

TEST(ConsolePasswords, PasswdWritesAHashFileOnlyItsOwnerReads) {
    test::TempDir dir;
    const std::string file = dir.File("operator.hash");
    // Runs the command as if the operator had typed the input, and returns its exit status.
    // Prompts and errors go to a temporary file that is then discarded.
    auto run = [&](const std::string& input) {
        std::FILE* in = std::tmpfile();
        std::fputs(input.c_str(), in);
        // A stream opened for update needs a repositioning between writing and reading; it also
        // makes the command start at the first byte.
        std::rewind(in);
        std::FILE* sink = std::tmpfile();
        char arg0[] = "--output";
        // A copy, since the argument array needs a writable char pointer. The array starts with
        // the first option and carries no program name.
        std::string path = file;
        char* args[] = {arg0, path.data()};
        int status = RunPasswdCommand(2, args, in, sink, sink);
        std::fclose(in);
        std::fclose(sink);
        return status;
    };
    EXPECT_EQ(run("short\n"), 1);
    // A refused password must leave no file behind, not even an empty one.
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
    ASSERT_EQ(run("a long enough password\n"), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The lower nine bits are the permissions: the owner may read and write, group and others have
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string hash, error;
    ASSERT_TRUE(LoadPasswordFile(file, &hash, &error)) << error;
    // The line was typed with a newline at its end, yet the password verifies without one, so the
    // newline is not part of what was hashed. The check below, one character short, shows that
    // nothing more than that was dropped.
    EXPECT_TRUE(VerifyPassword(hash, "a long enough password"));
    EXPECT_FALSE(VerifyPassword(hash, "a long enough passwor"));
}

TEST(ConsoleSettingsTest, NonLoopbackBindNeedsAPassword) {
    ConsoleState state;
    ConsoleSettings settings;
    ConfigErrors errors;
    Json::Value section = ParseJson(R"({"bind": "0.0.0.0", "port": 0})");
    // The section is valid in itself: an open address without a password passes parsing and is
    // refused at Start.
    ASSERT_TRUE(ParseConsoleSettings(section, "/tmp", &settings, &errors));
    // WebConsole needs a Site only for updates; the refusal comes before anything starts.
    SiteConfig config;
    Console console(stdout, LogFormat::kText, LogLevel::kError);
    Site site(console, config);
    WebConsole web(site, settings);
    std::string error;
    EXPECT_FALSE(web.Start(&error));
    EXPECT_NE(error.find("without an operator password"), std::string::npos) << error;

    // A host name is refused where an address is expected. The next two cases are a misspelt key,
    // which is an error and not ignored, and a certificate without its key.
    EXPECT_FALSE(
        ParseConsoleSettings(ParseJson(R"({"bind": "example.com"})"), "/", &settings, &errors));
    EXPECT_FALSE(ParseConsoleSettings(ParseJson(R"({"prot": 8080})"), "/", &settings, &errors));
    EXPECT_FALSE(
        ParseConsoleSettings(ParseJson(R"({"tls_cert": "c.pem"})"), "/", &settings, &errors));
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.2"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    EXPECT_FALSE(IsLoopbackAddress("192.168.1.2"));
}

TEST(ReportGateTest, OnlyDeclaredSignalsOfConfiguredDevicesAreKept) {
    ReportGate gate;
    // Two ways for a signal to become known: it stands in the device's configuration, or it is
    // noted afterwards for a device already declared.
    gate.Declare(1001, ParseJson(R"({"thresholdSetting": {"010101001001": {"HLimit": 56}}})"));
    gate.Note(1001, "010102001001");
    gate.Note(9999, "x");  // a device never declared stays unknown
    bool log = false;
    EXPECT_TRUE(gate.Admit({true, 1001, "010101001001", 1.0f}, &log));
    EXPECT_TRUE(gate.Admit({true, 1001, "010102001001", 1.0f}, &log));
    EXPECT_FALSE(gate.Admit({true, 1001, "invented", 1.0f}, &log));
    EXPECT_TRUE(log);
    EXPECT_FALSE(gate.Admit({true, 9999, "x", 1.0f}, &log));
    // 20,000 invented signals: refused, counted, and only a bounded number of lines told.
    std::uint64_t told = 0;
    for (int i = 0; i < 20000; ++i) {
        // Reset in each round, so that a true left over from before is not counted as a line told.
        log = false;
        EXPECT_FALSE(gate.Admit({true, 1001, "s" + std::to_string(i), 0.0f}, &log));
        // A bool adds 0 or 1.
        told += log;
    }
    // The 20,000 of the loop plus the two refused before it, "invented" and the signal of device
    // 9999.
    EXPECT_EQ(gate.refused(), 20002u);
    // The bound allows kLoggedRefusals lines outright and then one for each kLogEvery refusals.
    // The lines for the two earlier refusals are not in told, so it can only be lower.
    EXPECT_LE(told, ReportGate::kLoggedRefusals + 20002 / ReportGate::kLogEvery);
}

// --- the server over real sockets ---------------------------------------------------------

int Connect(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Bounds each recv to 5 s, so a server that stays silent makes a test fail and does not hang
    // it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends raw bytes and reads until the server closes (or 5 s pass).
std::string Exchange(unsigned short port, const std::string& request) {
    int fd = Connect(port);
    if (fd < 0) return "connect failed";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The server may answer an oversized request and close before it has taken it all. Without
        // MSG_NOSIGNAL, writing on would raise SIGPIPE and end the whole test program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // Not a failure in itself: the answer may already be waiting, so the function goes on to
        // read.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

// Adds a running server to the fixture's API. Start comes after the base SetUp because the server
// is built on api_ and state_, and Stop comes in TearDown, while both still exist.
class ConsoleServerTest : public ConsoleFixture {
  protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        ConsoleServer::Options options;
        // Port 0 lets the kernel choose a free one, so parallel test runs do not collide. The
        // tests ask port() for the number.
        options.port = 0;
        // Short, so that the stalled client gets its 408 well within the 5 s that its recv waits.
        options.request_timeout = 1.0;
        server_ = std::make_unique<ConsoleServer>(*api_, state_, options);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    void TearDown() override { server_->Stop(); }
    std::unique_ptr<ConsoleServer> server_;
};

TEST_F(ConsoleServerTest, MalformedHttpGetsAStatusLine) {
    // The request is a std::string and not a C string because one case has a NUL in its path. That
    // case gives its length, 44 bytes, explicitly; otherwise the text would end at the NUL. The
    // two long paths show which limit wins: 3000 bytes break the path limit alone, 9000 break the
    // header limit too, and both get 414, not 431.
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"header over 8 KiB",
         "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') +
             "\r\n\r\n",
         "431"},
        {"path over 2 KiB",
         "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "414"},
        {"path over 8 KiB",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "414"},
        {"bad Content-Length",
         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", "400"},
        {"two Content-Lengths",
         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: "
         "2\r\n\r\nab",
         "400"},
        {"huge Content-Length",
         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
         "413"},
        {"body over 16 KiB",
         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: 20000\r\n\r\n" +
             std::string(20000, ' '),
         "413"},
        {"unknown version", "GET /api/site HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", "505"},
        {"version 1.2", "GET /api/site HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", "505"},
        {"NUL in the path", std::string("GET /api/si\0te HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 44),
         "400"},
        {"space in the path", "GET /api/ site HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400"},
        {"LF-only lines", "GET /api/site HTTP/1.1\nHost: 127.0.0.1\n\n", "400"},
        {"HTTP/0.9", "GET /api/site\r\n\r\n", "400"},
        {"another Host", "GET /api/site HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403"},
    };
    for (const Case& c : cases) {
        std::string answer = Exchange(server_->port(), c.request);
        // rfind from position 0 tests for a prefix. The space after the number keeps the status
        // exactly three digits long.
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
            << c.name << ": " << answer.substr(0, 120);
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.name;
    }
    // The server keeps serving.
    std::string ok = Exchange(
        server_->port(), "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok.substr(0, 200);
    EXPECT_NE(ok.find("Content-Security-Policy"), std::string::npos);
}

TEST_F(ConsoleServerTest, SlowAndParallelClientsDoNotStopTheServer) {
    // A client that sends half a request and stalls gets 408 when its time is up.
    int slow = Connect(server_->port());
    ASSERT_GE(slow, 0);
    // Breaks off inside a header name, so the server has neither a complete line nor the end of
    // the headers. The send below leaves out the literal's terminating NUL.
    const char half[] = "GET /api/site HTTP/1.1\r\nHo";
    send(slow, half, sizeof half - 1, MSG_NOSIGNAL);
    // 200 clients at once, each with a whole request.
    std::vector<std::thread> clients;
    // Atomic because 200 threads count in it. They capture it by reference, so they must be joined
    // before it is read or goes out of scope.
    std::atomic<int> good{0};
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            std::string a = Exchange(
                server_->port(),
                "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            // A 503 counts as good: a server at capacity may turn a client away, but it has to say
            // so. A dropped connection or silence does not count.
            if (a.rfind("HTTP/1.1 200 ", 0) == 0 || a.rfind("HTTP/1.1 503 ", 0) == 0) ++good;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 200);
    std::string answer;
    char buffer[512];
    ssize_t n;
    // Runs until the server closes the stalled connection, which it does after sending the 408.
    while ((n = recv(slow, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(slow);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
}

TEST_F(ConsoleServerTest, LiveEventsReachAnOpenStream) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[2048];
    // Reads on until the text turns up, collecting everything in got. One recv may bring several
    // events or part of one, so the search covers all that has arrived, and text that came early
    // is still found by a later call.
    auto read_until = [&](const std::string& what) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.find(what) != std::string::npos;
    };
    // Waits for the head of the answer first, so that the batch is published when the server has
    // already taken up the stream.
    ASSERT_TRUE(read_until("text/event-stream")) << got;
    rule_value voltage;
    voltage.signal_id = "020101001001";
    // Differs from the fixture's 230.5, so finding it proves that the new batch came through.
    // 241.25 is exact in binary and keeps this text.
    voltage.value = 241.25f;
    state_.OnBatch(2001, {voltage});
    EXPECT_TRUE(read_until("241.25")) << got;
    // The test does nothing to cause this event; the server sends it on its own.
    EXPECT_TRUE(read_until("event: clock")) << got;
    close(fd);
}

// A self-signed certificate and key for 127.0.0.1, written as PEM files.
bool WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (!key || !cert) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for an hour, which leaves room for rounding of the current time.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. Names, dates and key are all covered by the
    // signature, so signing must come after them.
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = ok && c && k && PEM_write_X509(c, cert) &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Closing also flushes, so both files are complete on disk before the caller starts a server
    // with them.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Uses the plain fixture and not ConsoleServerTest, because it needs servers with options of its
// own.
TEST_F(ConsoleFixture, TlsServesHttpsOnlyAndMarksTheCookieSecure) {
    test::TempDir dir;
    const std::string cert = dir.File("console.crt"), key = dir.File("console.key");
    ASSERT_TRUE(WriteSelfSigned(cert, key));
    ConsoleServer::Options options;
    options.tls_cert = cert;
    options.tls_key = key;
    options.request_timeout = 2.0;
    ConsoleServer server(*api_, state_, options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);  // self-signed: the test only reads
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(asio::ssl::stream_base::client);
    const std::string request =
        "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    std::string answer;
    // Passed to read_some so that the end of the stream, which is reported as an error, ends the
    // loop and does not throw.
    boost::system::error_code ec;
    char buffer[4096];
    std::size_t n;
    while ((n = stream.read_some(asio::buffer(buffer), ec)) > 0 && !ec) answer.append(buffer, n);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"unit\":\"unit-7\""), std::string::npos);

    // Plain HTTP to the TLS port gets no answer in the clear.
    std::string plain =
        Exchange(server.port(), "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // An empty answer or an error would do as well; what must not appear is data of the site.
    EXPECT_EQ(plain.find("unit-7"), std::string::npos);
    server.Stop();

    // A missing key is refused at start, with the reason.
    ConsoleServer::Options missing = options;
    // Everything else stays as in the server that just started, so the absent key is the one cause
    // of the refusal.
    missing.tls_key = dir.File("absent.key");
    ConsoleServer refused(*api_, state_, missing);
    EXPECT_FALSE(refused.Start(&error));
    EXPECT_NE(error.find("absent.key"), std::string::npos) << error;

    // The same state and sessions, but with the flag for a secure cookie set. The request is built
    // by hand because Post always goes to api_.
    ConsoleApi secure(state_, *auth_, state_, nullptr, ConsoleApi::Options{"unit-7", true, {}});
    ConsoleRequest login;
    login.method = "POST";
    login.target = "/api/login";
    login.content_type = "application/json";
    login.body = std::string("{\"password\":\"") + kPassword + "\"}";
    login.client = "127.0.0.1";
    ConsoleResponse r = secure.Handle(login);
    ASSERT_EQ(r.status, 200);
    bool secure_cookie = false;
    for (const auto& h : r.headers)
        if (h.first == "Set-Cookie") secure_cookie = h.second.find("; Secure") != std::string::npos;
    EXPECT_TRUE(secure_cookie);
}

// A console server in a child process under a descriptor limit of its own (the limit is the
// process's); with take_all, every descriptor but one is then taken, as by another part of
// the process. The child's pid (the caller kills it), or -1; *port is the server's.
pid_t ServeInAChild(rlim_t descriptors, bool take_all, unsigned short* port) {
    // The child reports its port through this pipe, and the arrival of the port also tells the
    // parent that the child is ready.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(ready[0]);
        // Soft and hard limit are both lowered, after the fork, so the test process keeps its own.
        rlimit limit{descriptors, descriptors};
        setrlimit(RLIMIT_NOFILE, &limit);
        ConsoleState state;
        ConsoleAuth auth("");
        ConsoleApi api(state, auth, state, {}, {});
        ConsoleServer::Options options;
        // Long enough that the idle connections are not timed out while the test is still counting
        // on them.
        options.request_timeout = 30.0;
        ConsoleServer server(api, state, options);
        std::string error;
        // _exit and not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its buffered output a second time.
        if (!server.Start(&error)) _exit(3);
        // Comes after Start, since the server needs descriptors for itself before the rest are
        // used up.
        if (take_all) {
            std::vector<int> taken;
            // Opens until the limit refuses. The last one is then closed again, which leaves
            // exactly one free.
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            if (taken.empty()) _exit(4);
            close(taken.back());
        }
        unsigned short bound = server.port();
        (void)!write(ready[1], &bound, sizeof bound);
        sleep(30);  // the parent kills it sooner
        _exit(0);
    }
    // The parent must give up its copy of the write end. Otherwise, if the child ended early, read
    // would wait forever instead of returning 0.
    close(ready[1]);
    // A child that left with status 3 or 4 wrote nothing, so the count falls short and the caller
    // gets -1.
    bool told = read(ready[0], port, sizeof *port) == static_cast<ssize_t>(sizeof *port);
    close(ready[0]);
    if (told) return child;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// With descriptors exhausted (a limit of 40 and 60 idle connections) the server neither
// spins nor stops answering. Run in a child process: the limit is the process's.
TEST(ConsoleServerLimits, ExhaustedDescriptorsBackOffAndKeepServing) {
    unsigned short port = 0;
    pid_t child = ServeInAChild(40, false, &port);
    ASSERT_GT(child, 0);
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        // Connections beyond the child's limit can still succeed here, because the kernel
        // completes them in the listen queue before the server accepts them.
        int fd = Connect(port);
        if (fd >= 0) idle.push_back(fd);
    }
    // Gives the server time to run into its limit before the real request comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string answer =
        Exchange(port, "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    // CPU time of the child over one second of idle connections: a spinning accept loop
    // would take nearly all of it.
    auto cpu = [child] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
        FILE* f = std::fopen(path, "r");
        if (!f) return -1L;
        char text[1024] = {};
        std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        std::string s(text, n);
        // The second field is the program name in parentheses and may itself hold spaces or a
        // parenthesis, so counting starts after the last one. Adding 2 steps over it and the
        // space, and the format then skips 11 fields to reach the two times.
        std::size_t close_paren = s.rfind(')');
        long utime = 0, stime = 0;
        std::sscanf(s.c_str() + close_paren + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
        return utime + stime;
    };
    long before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = cpu();
    // Half a second of CPU over one second of waiting: with 100 ticks per second, fewer than 50.
    // The idle connections are closed only after this measurement.
    EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 2) << "the accept loop spins";
    for (int fd : idle) close(fd);
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the killed child, so that no zombie stays behind for the rest of the run.
    waitpid(child, &status, 0);
}

// Descriptors used up by something else than the console's connections: accept fails with
// no connection waiting. Each client still gets its status line at once; before, the server
// gave its reserve back and blocked in an accept until the next client came.
TEST(ConsoleServerLimits, ClientsGetAnAnswerWhileTheProcessHasNoDescriptorLeft) {
#ifdef QXR_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs a free descriptor for its own "
                    "checks; the plain and thread-sanitizer builds run this case";
#endif
    unsigned short port = 0;
    pid_t child = ServeInAChild(64, true, &port);
    ASSERT_GT(child, 0);
    std::vector<int> idle;
    // Three clients that connect and say nothing, competing for the child's one free descriptor.
    // Their own ends belong to the test process, which is not limited.
    for (int i = 0; i < 3; ++i) {
        int fd = Connect(port);
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 4; ++i) {
        std::string answer = Exchange(
            port, "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // Accepts whatever status comes, since a refusal is an answer too. A server stuck in
        // accept would leave Exchange to its 5 s timeout with an empty text. Four requests in a
        // row show that it recovers after each.
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "request " << i << ": no answer";
    }
    for (int fd : idle) close(fd);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
}  // namespace qxr::site
