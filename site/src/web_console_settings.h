#pragma once
#include <json/value.h>

#include <map>
#include <string>

#include "config_error.h"

namespace qxr::site {

/// The "console" section of a site file: where the operator's web console listens and
/// what protects it.
struct ConsoleSettings {
    std::string bind = "127.0.0.1";  ///< an IPv4 or IPv6 address literal
    unsigned short port = 8080;      ///< 0: a free port chosen at start
    std::string password_file;       ///< the operator password's hash (qxr-site passwd); "" none
    std::string tls_cert;            ///< PEM certificate chain; with tls_key, serves HTTPS
    std::string tls_key;             ///< PEM private key
    std::string unit;                ///< the unit's name on every page; "" the host name
    int max_connections = 256;       ///< open connections at once (capped by the descriptor limit)
    double request_timeout = 10.0;   ///< s a client has to send a whole request
    std::map<std::string, std::string> units;  ///< signal id -> unit shown beside its value
    bool any_port_if_taken = false;  ///< not from the file: the demo takes a free port instead
};

/// Checks a "console" section (an object, or null for the defaults) and fills *out. Paths are
/// resolved against site_dir. Appends one error per fault, with a path under "console", and
/// returns false when there is any: unknown keys (with a did-you-mean), wrong types, a bind
/// that is not an address literal, a port above 65535, only one of tls_cert and tls_key.
bool ParseConsoleSettings(const Json::Value& section, const std::string& site_dir,
                          ConsoleSettings* out, ConfigErrors* errors);

/// True for an address of the loopback network (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& address);

}  // namespace qxr::site
