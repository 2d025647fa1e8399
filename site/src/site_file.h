#pragma once
#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "bus_config.h"
#include "config_error.h"

namespace qxr::site {

/// Bounds the host holds settings to, from the site file and from the command line alike.
constexpr double kMaxRounds = 1000000000.0;      ///< "rounds", --rounds
constexpr double kMaxIntervalSeconds = 86400.0;  ///< "interval", --interval: one day
constexpr double kMaxTimeoutSeconds = 3600.0;    ///< "reply_timeout", "round_timeout"
/// Highest I/O board channel a device may list: signal identifiers hold it in three digits.
constexpr double kMaxChannel = 999.0;

/// One device of a site.
struct DeviceSpec {
    int entry = 0;       ///< 1-based position in "devices"
    std::string name;    ///< "name"; empty when not given
    std::string plugin;  ///< path of the plug-in, resolved
    std::string type;    ///< device type asked of the plug-in's factory
    unsigned int data_id = 0;
    bool has_data_id = false;
    std::string port;  ///< serial device path; empty for devices without one
    /// "reply_timeout": seconds from a request sent to its reply; < 0: the site's.
    double reply_timeout = -1.0;
    /// "backoff_max_rounds": most rounds skipped after consecutive timeouts; < 0: the site's.
    int backoff_max_rounds = -1;
    /// I/O board channels an analog- or digital-input device is given each round.
    std::vector<int> channels;
    Json::Value config{Json::objectValue};  ///< handed to the device's Init
    std::string error;                      ///< non-empty: the entry is unusable and says why
    /// "device 'name' (data_id N)", or "device #entry (data_id N)" without a name.
    std::string Label() const;
};

/// A whole site: host settings and devices.
struct SiteConfig {
    unsigned short web_port = 0;                        ///< 0: a free port chosen at start
    std::string history_file = "qxr-site-history.bin";  ///< beside the site file when relative
    std::string library_log;      ///< where the library's own console lines go; empty: stdout
    int rounds = 0;               ///< 0: run until interrupted
    double interval = 5.0;        ///< seconds from the start of one round to the next
    double reply_timeout = 2.0;   ///< seconds before a serial exchange may count as stalled
    double round_timeout = 10.0;  ///< seconds after which a device's round is cut
    /// Every this many rounds the account shows one summary line per device (0: never).
    int summary_every_rounds = 60;
    /// Most rounds a device that keeps timing out is skipped for (0: never skipped).
    int backoff_max_rounds = 8;
    /// Rounds without a valid reply after which a device gets a problem line and the host's
    /// "no valid data" alarm.
    int no_valid_data_rounds = 5;
    /// Most threads serving the devices (0: one per core).
    int pool_threads = 0;
    /// The "buses" section, read and checked against the devices sharing each line.
    std::map<std::string, BusSettings> bus_settings;
    std::map<int, int> digital_inputs;  ///< the simulated I/O board
    std::map<int, float> analog_inputs;
    std::vector<DeviceSpec> devices;
    /// Where relative paths inside the sections below are resolved (the site file's folder).
    std::string site_dir = ".";
    /// The sections of the host's parts, each an object (null when absent), parsed and
    /// checked by the part that owns it: "store" (history and alarm store), "console" (the
    /// operator's web console), "uplink" (the northbound link), "buses" (shared serial lines).
    Json::Value store;
    Json::Value console;
    Json::Value uplink;
    Json::Value buses;
};

/// Where relative names in a site file are resolved.
struct SiteFilePaths {
    std::string site_dir = ".";    ///< a plug-in or file path with a '/' is relative to this
    std::string plugin_dir = ".";  ///< a bare plug-in file name is looked up here
};

/// Parses and checks a site file (JSON; the format is in the README and in qxr-site --help):
/// a strict reader (no comments, nothing after the object, no repeated keys, nesting bounded),
/// then every key known (a near miss gets a "did you mean"), every value of its type and in
/// its range, line settings a serial line can take, device names and paths without control
/// characters, data_ids and channels unique. false with *error set to one line, the first
/// fault's "JSON.path: cause" (with the count of further faults), and every fault in *all
/// when given. The sections "store", "console", "uplink" and "buses" are checked to be
/// objects and kept for their owners; "uplink" is also checked by its own parser. A plug-in may
/// read "appSetting" and "config" keys of its own: a key there passes unless it is a near miss of
/// one the library reads.
bool ParseSiteFile(const std::string& text, const SiteFilePaths& paths, SiteConfig* out,
                   std::string* error, ConfigErrors* all = nullptr);

/// Checks the text of a run-time threshold update (the shape of "thresholdSetting": signal
/// identifier to settings object) as a site file's settings are checked; false with the
/// faults, their paths from the signal identifier on, appended to *errors.
bool CheckThresholdUpdate(const std::string& text, ConfigErrors* errors);

/// A number of seconds above 0 and at most max; false with the fault (under path) appended to
/// *errors otherwise. The one check of "interval"-like values, also for the command line.
bool CheckSeconds(const Json::Value& value, const std::string& path, double max, double* out,
                  ConfigErrors* errors);

/// Reads a whole file; false with *error when it cannot be read.
bool ReadTextFile(const std::string& path, std::string* text, std::string* error);

}  // namespace qxr::site
