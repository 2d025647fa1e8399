#pragma once
#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "web_console_api.h"
#include "web_console_state.h"

namespace qxr::site {

/// The console's HTTP(S) server: Boost.Beast on one I/O thread, requests handled on two
/// worker threads (a login runs the KDF, a threshold update waits for the device's thread),
/// live updates as Server-Sent Events on GET /api/events.
/// Hardened against what a network sends:
///  - a malformed request gets a status line and a JSON reason, then the connection closes:
///    431 header over 8 KiB, 414 path over 2 KiB, 413 body over 16 KiB, 400 bad framing or a
///    bad Content-Length, 505 a version other than HTTP/1.0 and 1.1, 408 a request not
///    complete within request_timeout;
///  - at most max_connections at once (fewer when the descriptor limit is lower): the oldest
///    connection still waiting for its request makes room for a new one, else the new one
///    gets 503; running out of descriptors backs the accept loop off instead of spinning;
///  - bound to loopback, a Host header naming another machine is refused (403), so that a
///    page elsewhere cannot read the console through a rebound host name.
class ConsoleServer {
  public:
    struct Options {
        std::string bind = "127.0.0.1";
        unsigned short port = 0;
        int max_connections = 256;
        double request_timeout = 10.0;
        std::string tls_cert, tls_key;  ///< both set: HTTPS only
    };

    ConsoleServer(ConsoleApi& api, ConsoleState& state, Options options);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    /// Binds and starts serving; false with *error (one line) when the address cannot be
    /// bound or the certificate or key cannot be loaded.
    bool Start(std::string* error);
    /// Stops serving, closes every connection, joins the threads; idempotent.
    void Stop();

    unsigned short port() const { return port_; }
    /// The connection limit in force (max_connections, lowered to fit the descriptor limit).
    int connection_limit() const;
    /// Connections refused with 503 or closed to make room, and accept failures backed off.
    std::uint64_t shed_connections() const;
    std::uint64_t accept_backoffs() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
    unsigned short port_ = 0;
};

/// What the server answers to a request its parser refused: status (0: close silently, the
/// peer went away) and reason. buffered: the bytes not yet consumed by the parser;
/// request_line_read: the parser got the whole request line (it is then no longer in
/// buffered), which tells an over-long request line (414) from over-long fields (431).
struct ConsoleParseRefusal {
    int status = 0;
    std::string reason;
};
ConsoleParseRefusal RefusalForParseError(const boost::system::error_code& ec,
                                         const std::string& buffered, bool request_line_read);

/// The status line and JSON body the server writes for a refusal or a raw answer.
std::string RawHttpAnswer(int status, const std::string& reason);

}  // namespace qxr::site
