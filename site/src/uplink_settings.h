#pragma once
#include <json/value.h>

#include <string>

#include "config_error.h"

namespace qxr::site {

struct SiteConfig;

/// The northbound MQTT link of a site: the "uplink" section of the site file.
struct UplinkSettings {
    std::string host;  ///< "broker": "host:port"
    int port = 1883;
    std::string unit;                   ///< this unit's name in every topic
    std::string prefix = "qxr";         ///< topics start with prefix/unit/
    int qos_readings = 1;               ///< 0, 1 or 2; alarms, states and replies are always 1
    double refresh_seconds = 300.0;     ///< full refresh of every latest reading; 0: never
    std::string username;               ///< empty: connect without a username
    std::string password_file;          ///< resolved; its first line is the password
    bool tls = false;                   ///< a "tls" object was given
    std::string ca_file;                ///< resolved
    std::string cert_file;              ///< resolved; optional client certificate
    std::string key_file;               ///< resolved; its key, given with cert_file
    bool verify = true;                 ///< the broker's certificate and name are checked
    double spool_max_mb = 64.0;         ///< bound of the spool; readings are dropped beyond it
    double backoff_max_seconds = 60.0;  ///< longest wait between connection attempts
    int keepalive_seconds = 30;
    std::string spool_path;  ///< the store's database file (set by ResolveSpoolPath)
};

/// Checks the "uplink" section (an object) and fills *out. Relative file names are resolved
/// against site_dir. Each fault is appended to *errors with a path under "uplink" (unknown
/// keys with a did-you-mean); false when there was any. Keys: "broker" (required,
/// "host:port"), "unit" (required; letters, digits, - _ .), "prefix" (no + or #, no leading
/// or trailing /), "qos_readings" (0-2), "refresh_seconds" (>= 0), "username",
/// "password_file" (with "username"), "tls" {"ca_file" (required), "cert_file", "key_file"
/// (both or neither), "verify" (default true)}, "spool_max_mb" (> 0),
/// "backoff_max_seconds" (>= 0.1), "keepalive_seconds" (5-3600).
bool ParseUplinkSettings(const Json::Value& section, const std::string& site_dir,
                         UplinkSettings* out, ConfigErrors* errors);

/// The store's database file, where the spool lives: "store"."path" (relative to the site
/// file's folder) or "qxr-site.db" beside the site file.
std::string StoreDatabasePath(const SiteConfig& config);

}  // namespace qxr::site
