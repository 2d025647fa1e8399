#include "web_service.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "qxrdevice/ReportPath.h"

namespace qxr::site {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// The host's own limit on top of the path grammar: identifiers it keeps and shows are 1 to
// 64 visible ASCII characters.
bool IsKeptIdentifier(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    // Bytes above 0x7F fail whether char is signed or not: as negative values they meet the first
    // test, as large ones the second.
    for (const char c : id)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Each pending handler holds a shared_ptr to its session, which keeps the object alive; when the
// last handler is gone the session is destroyed and its socket closes. The buffer, parser and
// response are members because the asynchronous calls still use them after the starting function
// has returned.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, WebService& service)
        : stream_(std::move(socket)), service_(service) {
        // Going over either limit makes the read fail, and OnRead then drops the connection
        // without a reply.
        parser_.header_limit(8192);
        parser_.body_limit(1024);
    }

    // The session must already be owned by a shared_ptr, or shared_from_this throws. The deadline
    // is set once and not renewed, so the ten seconds cover reading the request and writing the
    // answer together.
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
            // A path with a report prefix that does not parse gets 400; a well-formed one that
            // Record refuses gets 404.
            if (std::optional<WebReport> report = ParseReportPath(target)) {
                if (!service_.Record(*report)) {
                    status = http::status::not_found;
                    body = "no such device or signal\n";
                }
            } else {
                status = http::status::bad_request;
                body = "malformed report path\n";
            }
        } else {
            status = http::status::not_found;
            body = "not found\n";
        }
        // The version is set before keep_alive, which uses it to choose the Connection header.
        // prepare_payload comes after the body because it derives Content-Length from it.
        response_.version(request.version());
        response_.result(status);
        response_.set(http::field::content_type, "text/plain");
        response_.keep_alive(false);
        response_.body() = body;
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](boost::beast::error_code, std::size_t) {
                              boost::beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
    WebService& service_;
};

}  // namespace

// Decode checks the path grammar and the identifier rule is applied on top, so a path can be well
// formed and still give nullopt, for example with a 65-character signal id.
std::optional<WebReport> ParseReportPath(const std::string& target) {
    std::optional<qxr::ReportPath> path = qxr::ReportPath::Decode(target);
    if (!path || !IsKeptIdentifier(path->signal_id)) return std::nullopt;
    WebReport report;
    report.analog = path->analog;
    report.data_id = path->data_id;
    report.signal_id = std::move(path->signal_id);
    report.value = path->value;
    return report;
}

WebService::WebService(Listener listener) : listener_(std::move(listener)) {}

WebService::~WebService() { Stop(); }

// Port 0 lets the system choose a free port, and the real number is returned; a return of 0 means
// failure. acceptor_ is set only after every step has worked, so a failed start leaves no
// half-open acceptor behind.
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
        if (error)
            *error =
                "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.code().message();
        return 0;
    }
    unsigned short bound = acceptor_->local_endpoint().port();
    // The accept is queued before the thread starts, since run() returns at once when there is no
    // work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return bound;
}

void WebService::Accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        // A closed acceptor ends the chain here. Any other error costs only that one connection,
        // and the next accept is still queued.
        if (ec == boost::asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (!ec) std::make_shared<Session>(std::move(socket), *this)->Run();
        Accept();
    });
}

void WebService::Stop() {
    // Makes a second call, or a call without a successful Start, do nothing, which the destructor
    // relies on. It must not be called from admission_ or listener_: they run on the very thread
    // that is joined below.
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    });
    // Sessions time out on their own; do not wait for a client that never closes.
    io_.stop();
    thread_.join();
}

// A refused report leaves no trace: it is not stored, not counted and not passed on. Without an
// admission_ every report is accepted.
bool WebService::Record(const WebReport& report) {
    if (admission_ && !admission_(report)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LatestReport& latest = latest_[{report.data_id, report.signal_id}];
        latest.analog = report.analog;
        latest.value = report.value;
        ++latest.count;
        ++count_;
    }
    // Called after the lock is released, so the listener can call Latest or ReportCount without
    // deadlock.
    if (listener_) listener_(report);
    return true;
}

// Returns a copy, so the caller can walk it without the lock while new reports arrive.
std::map<std::pair<unsigned int, std::string>, LatestReport> WebService::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

std::uint64_t WebService::ReportCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace qxr::site
