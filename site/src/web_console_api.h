#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web_console_auth.h"
#include "web_console_state.h"

namespace qxr::site {

/// One HTTP request as the console's API sees it (already framed by the server).
struct ConsoleRequest {
    std::string method;  ///< "GET", "POST", ...
    std::string target;  ///< path and query as sent
    std::string body;
    std::string content_type;  ///< Content-Type header
    std::string cookie;        ///< Cookie header
    std::string csrf;          ///< X-CSRF-Token header
    std::string origin;        ///< Origin header, "" when absent
    std::string host;          ///< Host header
    std::string client;        ///< the peer's address (failed logins are counted per client)
};

/// The answer: status, type, body and extra headers.
struct ConsoleResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// The console's pages and JSON API over a ConsoleState (see the README for every route).
/// Reading is open; changes need a session (POST /api/login) and its CSRF token in the
/// X-CSRF-Token header. Every parameter is checked: a malformed request gets 400 and a JSON
/// body {"error": reason}, and changes nothing. Thread-safe; Handle may block while a
/// threshold update runs on the device's thread or a login runs the KDF.
class ConsoleApi {
  public:
    /// Runs DeviceIoControl (310 or 330) with json on the device: Site::UpdateThresholds.
    using Updater = std::function<int(unsigned int data_id, int code, const std::string& json)>;
    struct Options {
        std::string unit;                          ///< the unit's name on every page
        bool tls = false;                          ///< cookies get Secure
        std::map<std::string, std::string> units;  ///< signal id -> unit of its value
        /// Bound beyond loopback: reading the site's data needs a session too (the page
        /// itself, /api/session and /api/login stay open).
        bool reads_need_session = false;
    };

    ConsoleApi(ConsoleState& state, ConsoleAuth& auth, ConsoleHistorySource& history,
               Updater updater, Options options);

    ConsoleResponse Handle(const ConsoleRequest& request);
    /// True when a request with this Cookie header may read the site's data.
    bool MayRead(const std::string& cookie);

    /// The live-update route, which the server streams itself.
    static constexpr const char* kEventsPath = "/api/events";

  private:
    ConsoleResponse Site() const;
    ConsoleResponse Devices() const;
    ConsoleResponse Device(unsigned int data_id, bool signals) const;
    ConsoleResponse Alarms(const std::map<std::string, std::string>& query) const;
    ConsoleResponse History(const std::map<std::string, std::string>& query) const;
    ConsoleResponse Session(const ConsoleRequest& request);
    ConsoleResponse Login(const ConsoleRequest& request);
    ConsoleResponse Logout(const ConsoleRequest& request);
    ConsoleResponse Thresholds(const ConsoleRequest& request, unsigned int data_id);
    ConsoleResponse Asset(const std::string& path) const;
    void WriteDeviceSummary(class JsonOut& out, const ConsoleDevice& device,
                            int active_alarms) const;
    std::string UnitOf(const std::string& signal_id) const;

    ConsoleState& state_;
    ConsoleAuth& auth_;
    ConsoleHistorySource& history_;
    Updater updater_;
    Options options_;
};

/// {"error": message} with status.
ConsoleResponse ErrorResponse(int status, const std::string& message);

/// Parses a time parameter: milliseconds since 1970 (digits), or UTC as
/// YYYY-MM-DDTHH:MM[:SS[.fff]]Z. false for anything else or a year outside 1970-9999.
bool ParseConsoleTime(const std::string& text, std::int64_t* ms);

}  // namespace qxr::site
