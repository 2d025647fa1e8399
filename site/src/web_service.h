#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qxr::site {

/// One report received by the web service.
struct WebReport {
    bool analog = false;         ///< upload_ai (with a value) or upload_di
    unsigned int data_id = 0;
    std::string signal_id;       ///< percent-decoded
    float value = 0.0f;          ///< analog reports only
};

/// Parses a request target of the two report paths:
///   /welcome/upload_ai/data_id/<id>/signal_id/<signal>/value/<value>
///   /welcome/upload_di/data_id/<id>/signal_id/<signal>
/// <id>: 1 to 10 decimal digits, at most 4294967295. <signal>: unreserved URL characters
/// (letters, digits, - . _ ~) and %XX escapes, 1 to 64 characters once decoded, each a
/// visible ASCII character (an escaped '/' or '?' is part of it). <value>: a whole decimal
/// or scientific number as printed by the engine (nan and inf accepted). Anything else
/// (query strings, extra segments, bad escapes) gives no report.
std::optional<WebReport> ParseReportPath(const std::string& target);

/// The latest report of one signal.
struct LatestReport {
    bool analog = false;
    float value = 0.0f;
    std::uint64_t count = 0;     ///< reports received for this signal
};

/// The unit's local web service, as far as the library's reports need it: an HTTP server
/// on 127.0.0.1 only (reports come from this machine) that answers GET on the two report
/// paths with 200, keeps the latest value per signal and tells a listener. Other paths get
/// 404, malformed report paths 400, other methods 405. One request per connection.
/// Runs on a thread of its own between Start and Stop.
class WebService {
public:
    using Listener = std::function<void(const WebReport&)>;

    explicit WebService(Listener listener);
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    /// Binds 127.0.0.1:port (0: a free port chosen by the system) and starts serving.
    /// Returns the bound port, or 0 with *error set when the port cannot be bound.
    unsigned short Start(unsigned short port, std::string* error);
    /// Stops serving and joins the thread; idempotent.
    void Stop();

    /// Latest report per (data identifier, signal identifier).
    std::map<std::pair<unsigned int, std::string>, LatestReport> Latest() const;
    /// Number of valid reports received so far.
    std::uint64_t ReportCount() const;

    /// Called by a session for each valid report.
    void Record(const WebReport& report);

private:
    void Accept();

    Listener listener_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<unsigned int, std::string>, LatestReport> latest_;
    std::uint64_t count_ = 0;
};

}  // namespace qxr::site
