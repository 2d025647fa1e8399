#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qxr::site {

/// One report received by the web service.
struct WebReport {
    bool analog = false;  ///< upload_ai (with a value) or upload_di
    unsigned int data_id = 0;
    std::string signal_id;  ///< percent-decoded
    float value = 0.0f;     ///< analog reports only
};

/// Parses a request target of the two report paths with the library's grammar
/// (qxrdevice/ReportPath.h), and keeps only identifiers of 1 to 64 visible ASCII characters
/// once decoded. Anything else (query strings, extra segments, bad escapes, values beyond the
/// float range) gives no report.
std::optional<WebReport> ParseReportPath(const std::string& target);

/// The latest report of one signal.
struct LatestReport {
    bool analog = false;
    float value = 0.0f;
    std::uint64_t count = 0;  ///< reports received for this signal
};

/// The unit's local web service, as far as the library's reports need it: an HTTP server
/// on 127.0.0.1 only (reports come from this machine) that answers GET on the two report
/// paths with 200, keeps the latest value per signal and tells a listener (a report the
/// admission refuses gets 404 and is not kept). Other paths get
/// 404, malformed report paths 400, other methods 405. One request per connection.
/// Runs on a thread of its own between Start and Stop.
class WebService {
  public:
    using Listener = std::function<void(const WebReport&)>;
    /// Decides whether a valid report is kept; false: answered 404, not kept, not told.
    using Admission = std::function<bool(const WebReport&)>;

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

    /// Set before Start; without one every valid report is kept.
    void SetAdmission(Admission admission) { admission_ = std::move(admission); }

    /// Called by a session for each valid report; false when the admission refused it.
    bool Record(const WebReport& report);

  private:
    void Accept();

    Listener listener_;
    Admission admission_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<unsigned int, std::string>, LatestReport> latest_;
    std::uint64_t count_ = 0;
};

}  // namespace qxr::site
