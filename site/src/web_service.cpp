#include "web_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qxr::site {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

bool ParseDataId(const std::string& text, unsigned int* out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    *out = static_cast<unsigned int>(value);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool DecodeSignal(const std::string& text, std::string* out) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
            if (c <= 0x20 || c >= 0x7F) return false;
        } else {
            // Unescaped, only what a URL path carries as data: the unreserved characters.
            bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
            if (!unreserved) return false;
        }
        decoded.push_back(c);
    }
    if (decoded.empty() || decoded.size() > 64) return false;
    *out = std::move(decoded);
    return true;
}

bool ParseValue(const std::string& text, float* out) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' ||
                       c == 'E' || c == 'n' || c == 'a' || c == 'i' || c == 'f';
        if (!allowed) return false;
    }
    errno = 0;
    char* end = nullptr;
    float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    *out = value;
    return true;
}

// Splits "a/b/c" after a known prefix into segments; empty segments are kept so that
// a doubled or trailing slash is rejected.
std::vector<std::string> Segments(const std::string& rest) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rest.find('/', start);
        out.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos
                                                                     : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, WebService& service)
        : stream_(std::move(socket)), service_(service) {
        parser_.header_limit(8192);
        parser_.body_limit(1024);
    }

    void Run() {
        stream_.expires_after(std::chrono::seconds(10));
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                             self->OnRead(ec);
                         });
    }

private:
    void OnRead(boost::beast::error_code ec) {
        if (ec) return;  // closed, timed out or not HTTP: nothing to answer
        const auto& request = parser_.get();
        http::status status = http::status::ok;
        std::string body = "OK\n";
        std::string target(request.target());
        if (request.method() != http::verb::get) {
            status = http::status::method_not_allowed;
            body = "only GET is served\n";
        } else if (target.rfind("/welcome/upload_ai/", 0) == 0 ||
                   target.rfind("/welcome/upload_di/", 0) == 0) {
            if (std::optional<WebReport> report = ParseReportPath(target)) {
                service_.Record(*report);
            } else {
                status = http::status::bad_request;
                body = "malformed report path\n";
            }
        } else {
            status = http::status::not_found;
            body = "not found\n";
        }
        response_.version(request.version());
        response_.result(status);
        response_.set(http::field::content_type, "text/plain");
        response_.keep_alive(false);
        response_.body() = body;
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](boost::beast::error_code, std::size_t) {
                              boost::beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send,
                                                              ignored);
                          });
    }

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
    WebService& service_;
};

}  // namespace

std::optional<WebReport> ParseReportPath(const std::string& target) {
    static const std::string kAi = "/welcome/upload_ai/data_id/";
    static const std::string kDi = "/welcome/upload_di/data_id/";
    WebReport report;
    std::string rest;
    if (target.compare(0, kAi.size(), kAi) == 0) {
        report.analog = true;
        rest = target.substr(kAi.size());
    } else if (target.compare(0, kDi.size(), kDi) == 0) {
        rest = target.substr(kDi.size());
    } else {
        return std::nullopt;
    }
    std::vector<std::string> parts = Segments(rest);
    std::size_t expected = report.analog ? 5 : 3;
    if (parts.size() != expected || parts[1] != "signal_id") return std::nullopt;
    if (report.analog && parts[3] != "value") return std::nullopt;
    if (!ParseDataId(parts[0], &report.data_id)) return std::nullopt;
    if (!DecodeSignal(parts[2], &report.signal_id)) return std::nullopt;
    if (report.analog && !ParseValue(parts[4], &report.value)) return std::nullopt;
    return report;
}

WebService::WebService(Listener listener) : listener_(std::move(listener)) {}

WebService::~WebService() { Stop(); }

unsigned short WebService::Start(unsigned short port, std::string* error) {
    try {
        auto acceptor = std::make_unique<tcp::acceptor>(io_);
        tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
        acceptor_ = std::move(acceptor);
    } catch (const boost::system::system_error& e) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                            e.code().message();
        return 0;
    }
    unsigned short bound = acceptor_->local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return bound;
}

void WebService::Accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (!ec) std::make_shared<Session>(std::move(socket), *this)->Run();
        Accept();
    });
}

void WebService::Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    });
    // Sessions time out on their own; do not wait for a client that never closes.
    io_.stop();
    thread_.join();
}

void WebService::Record(const WebReport& report) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LatestReport& latest = latest_[{report.data_id, report.signal_id}];
        latest.analog = report.analog;
        latest.value = report.value;
        ++latest.count;
        ++count_;
    }
    if (listener_) listener_(report);
}

std::map<std::pair<unsigned int, std::string>, LatestReport> WebService::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

std::uint64_t WebService::ReportCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace qxr::site
