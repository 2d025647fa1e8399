// The stand-alone HTTP client against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

#include "engine/http_test_server.h"
#include "qxrdevice/HttpTool.h"

namespace qxr::test {
namespace {

std::string Url(unsigned short port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpTool, DefaultSettings) {
    EXPECT_EQ(web_port, 80);
    EXPECT_EQ(web_host, "127.0.0.1");
    EXPECT_EQ(http_timeout_ms, 3000);
    HttpTool http;
    EXPECT_EQ(http.TimeoutMs(), 3000);
    // Zero is ignored, not taken as "no timeout", so the earlier 3000 stays.
    http.SetTimeoutMs(0);
    EXPECT_EQ(http.TimeoutMs(), 3000);
}

TEST(HttpTool, ReturnsTheStatusAndBody) {
    struct Case {
        int status;
        const char* body;
    } cases[] = {{200, "ok"}, {404, "missing"}, {500, ""}};
    // Error statuses such as 404 and 500 come back as ordinary results with their body; -1 is left
    // for requests that fail. The query is sent to the server, but the fragment is cut off.
    for (const Case& c : cases) {
        RecordingHttpServer server(c.status, c.body);
        HttpTool http;
        EXPECT_EQ(http.Get(Url(server.Port(), "/a/b?x=1#frag"), ""), c.status);
        EXPECT_EQ(http.Body(), c.body);
        EXPECT_EQ(server.Targets(), std::vector<std::string>{"/a/b?x=1"});
    }
}

TEST(HttpTool, TextTravelsAsTheBody) {
    RecordingHttpServer server;
    HttpTool http;
    // The URL ends after the port, and the client must send "/" as the target.
    EXPECT_EQ(http.Get(Url(server.Port(), ""), "hello"), 200);
    EXPECT_EQ(server.Targets(), std::vector<std::string>{"/"});
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{"hello"});
}

TEST(HttpTool, RefusesWhatIsNotAPlainHttpUrl) {
    RecordingHttpServer server;
    const std::string port = std::to_string(server.Port());
    // Most entries use the live server's port, so a URL accepted by mistake would be recorded
    // there. Ports must be plain digits from 1 to 65535. Spaces and control characters are refused
    // because they would break up the request line.
    const std::string bad[] = {
        "",
        "https://127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/",
        "http://",
        "http://:" + port + "/",
        "http://127.0.0.1:0/",
        "http://127.0.0.1:65536/",
        "http://127.0.0.1:8x/",
        "http://127.0.0.1:123456/",
        "http://user@127.0.0.1:" + port + "/",
        "http://[::1/",
        "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",
        "http://127.0.0.1:" + port + "/a\x7f",
    };
    for (const std::string& url : bad) {
        HttpTool http;
        EXPECT_EQ(http.Get(url, ""), -1) << url;
        EXPECT_TRUE(http.Body().empty());
    }
    EXPECT_TRUE(server.Targets().empty());
    // Upper-case scheme is still http.
    HttpTool http;
    // Also proves that the server was answering, so the empty target list above comes from the
    // refusals.
    EXPECT_EQ(http.Get("HTTP://127.0.0.1:" + port + "/ok", ""), 200);
}

TEST(HttpTool, ClosedPortFails) {
    unsigned short port;
    {
        // Binding to port 0 lets the system choose a free port. The block closes the acceptor
        // before the request, so nothing listens there any more.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    HttpTool http;
    EXPECT_EQ(http.Get(Url(port, "/"), ""), -1);
}

// A service that accepts and never answers: Get gives up after its timeout.
TEST(HttpTool, SilentServiceTimesOut) {
    SilentServer silent;
    // Runs on its own thread so that the wait below can notice a hang. The future is declared
    // after the server and its destructor waits for the task, which keeps the captured reference
    // valid.
    auto get = std::async(std::launch::async, [&] {
        HttpTool http;
        http.SetTimeoutMs(200);
        return http.Get(Url(silent.Port(), "/"), "");
    });
    // Generous: only a hang fails here.
    ASSERT_EQ(get.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(get.get(), -1);

    // The global setting is what a new HttpTool takes.
    const int saved = http_timeout_ms;
    http_timeout_ms = 150;
    HttpTool http;
    EXPECT_EQ(http.TimeoutMs(), 150);
    http_timeout_ms = saved;
}

}  // namespace
}  // namespace qxr::test
