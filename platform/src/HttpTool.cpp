// The stand-alone HTTP client of the web reports.
#include "qxrdevice/HttpTool.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <optional>

// These three globals are the knobs a host may set. In this file only http_timeout_ms is read, and
// only by the constructor; port and address reach Get solely as part of the URL its caller builds.
int web_port = 80;
std::string web_host = "127.0.0.1";
int http_timeout_ms = 3000;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Kept apart from http_timeout_ms, which a host may set to 0 or less; this constant is then the
// value to fall back on.
constexpr int kDefaultTimeoutMs = 3000;
// Handed to the parser, so that a larger answer ends the read with an error instead of growing the
// body string without bound.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

struct Target {
    std::string host;         // without brackets
    std::string port = "80";  // decimal text, 1..65535
    std::string host_field;   // Host header as given in the URL
    std::string path;         // origin form, at least "/"
};

// Only s is lowered, so prefix must be given in lower case. The size test comes before s[i] is
// read, so an s shorter than the prefix simply does not match.
bool IEqualsPrefix(const std::string& s, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() ||
            std::tolower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}

// http://host[:port]/path. Anything at or below a space, or DEL, would let the URL change
// the request line or add header lines, so such a URL is refused.
std::optional<Target> ParseUrl(const std::string& url) {
    // Read as unsigned, bytes from 0x80 up pass this test; as signed chars they would be negative
    // and be refused.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (!IEqualsPrefix(url, "http://")) return std::nullopt;
    const std::size_t start = 7;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(start, end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

    Target t;
    t.host_field = authority;
    std::string port;
    // A bracketed IPv6 address is handled apart because its own colons would be taken for the port
    // separator. After the bracket only ":port" or nothing may follow.
    if (authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        t.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else {
        // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and port
        // ":1", whose colon is not a digit.
        const std::size_t colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) return std::nullopt;
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        unsigned long n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
        t.port = std::to_string(n);
    }
    t.path = end < url.size() ? url.substr(end) : "/";
    const std::size_t fragment = t.path.find('#');
    if (fragment != std::string::npos) t.path.erase(fragment);
    if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
    return t;
}

}  // namespace

HttpTool::HttpTool() : timeout_ms_(http_timeout_ms > 0 ? http_timeout_ms : kDefaultTimeoutMs) {}

HttpTool::~HttpTool() = default;

void HttpTool::SetTimeoutMs(int ms) { timeout_ms_ = ms > 0 ? ms : kDefaultTimeoutMs; }

// Runs connect, write and read as chained asynchronous steps on a private io_context, because the
// stream's deadline acts on asynchronous operations only. The caller still sees one blocking call.
int HttpTool::Get(const std::string& url, std::string text) {
    body_.clear();
    try {
        const std::optional<Target> target = ParseUrl(url);
        if (!target) return -1;

        asio::io_context io;
        beast::tcp_stream stream(io);
        // One deadline for the whole exchange, so that a service that accepts and never
        // answers cannot hold the caller.
        stream.expires_after(std::chrono::milliseconds(timeout_ms_));

        std::vector<asio::ip::tcp::endpoint> endpoints;
        beast::error_code ec;
        // A literal address needs no lookup. A failed parse is no error here; it means the host is
        // a name for the resolver.
        const asio::ip::address address = asio::ip::make_address(target->host, ec);
        if (!ec) {
            endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(target->port)));
        } else {
            asio::ip::tcp::resolver resolver(io);
            const auto results = resolver.resolve(target->host, target->port, ec);
            if (ec) return -1;
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        }

        http::request<http::string_body> request(http::verb::get, target->path, 11);
        request.set(http::field::host, target->host_field);
        request.set(http::field::connection, "close");
        if (!text.empty()) {
            request.set(http::field::content_type, "text/plain");
            request.body() = std::move(text);
        }
        // Must come after the body is set, since the length header is worked out from it.
        request.prepare_payload();

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        beast::error_code result;
        // A default error_code means success, so result alone could not show that the read was
        // reached; done is set only when the whole answer has been parsed.
        bool done = false;

        stream.async_connect(endpoints, [&](beast::error_code e, const auto&) {
            if (e) {
                result = e;
                return;
            }
            http::async_write(stream, request, [&](beast::error_code e2, std::size_t) {
                if (e2) {
                    result = e2;
                    return;
                }
                http::async_read(stream, buffer, parser, [&](beast::error_code e3, std::size_t) {
                    result = e3;
                    done = !e3;
                });
            });
        });
        // Runs the handlers on this thread and returns when no step is left pending. The handlers
        // may therefore hold references to the locals above.
        io.run();

        beast::error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        if (!done || result) return -1;
        body_ = std::move(parser.get().body());
        return static_cast<int>(parser.get().result_int());
    } catch (...) {
        body_.clear();
        return -1;
    }
}
