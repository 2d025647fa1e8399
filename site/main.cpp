// qxr-site: the reference site host. Loads device plug-ins, drives them in polling rounds
// and tells what happens: readings, web reports, alarms, history saves.
#include <json/reader.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "console.h"
#include "demo.h"
#include "library_log.h"
#include "passwd_command.h"
#include "site.h"
#include "site_file.h"
#include "uplink.h"
#include "web_console.h"

namespace {

std::atomic<bool> stop_requested{false};

// Exit status when the output closed under the run, as a program ended by SIGPIPE reports.
constexpr int kOutputClosed = 128 + SIGPIPE;
// Exit status of a site file that is refused before anything starts.
constexpr int kRefused = 2;

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

void OnSignal(int) { stop_requested = true; }

const char kUsage[] = R"(usage: qxr-site [--quick] [--rounds N] [--interval SECONDS] [options]
       qxr-site --site FILE [--rounds N] [--interval SECONDS] [options]
       qxr-site passwd [--output FILE]

The reference site host: it loads device driver plug-ins (shared objects exporting
qxr_create_device), gives each device its configuration, drives polling rounds and tells
round by round what happens: readings, reports received by its web service, alarms raised
and cleared, history records saved.

With no --site it runs the built-in demo site on simulated equipment: a YD/T 1363 rectifier
and a Modbus RTU meter on pseudo-terminal pairs, a BACnet/IP device on 127.0.0.1 and the
controller's I/O board, with the four example plug-ins. The full demo (about three minutes)
includes a rectifier that falls silent long enough (120 s) to raise its communication-status
alarm and speaks again to clear it; --quick leaves that scene out and ends within 20 s.

  --quick              short demo without the communication-status scene
  --site FILE          run the site file FILE against real equipment (format below)
  --rounds N           run N rounds (a site file: 0 runs until interrupted; the demo runs
                       its script's rounds by default, and fewer when N is smaller)
  --interval SECONDS   time from the start of one round to the next
  --plugins DIR        where bare plug-in file names are looked up (default: the example
                       plug-ins next to this program)
  --workdir DIR        where the demo writes its history file (started afresh) and the
                       library log, kept after the run (default: a new directory under /tmp,
                       removed at the end)
  --log-level LEVEL    debug, info (default), warning or error: the least important lines
                       shown. The library's own console lines are debug lines (they also go
                       to the library log file, when there is one); the lines its devices
                       log (protocol checksum and format errors) are info lines
  --log-format FORMAT  text (default: "HH:MM:SS line") or json (one JSON object per line:
                       time, level, source, message)
  --uplink FILE        the demo publishes to an MQTT broker: FILE holds an "uplink"
                       section as in a site file (see the README), its file names
                       relative to FILE's folder; the spool lives in the work directory
  --verbose            the same as --log-level debug
  --console-port N     the demo's web console on 127.0.0.1:N (default 8080, another free
                       port when taken; 0 any free port; -1 none). Its address is printed
  --console-password-file FILE
                       the demo console's operator password (a file made by qxr-site passwd);
                       without one the demo's console is read only
  --help               this text

Site file (JSON):
  {
    "web_port": 0,                    port of the web service on 127.0.0.1 (0: any free one)
    "history_file": "history.bin",    history records, length-prefixed (see the README);
                                      relative to the site file, its folder must exist
    "library_log": "library.log",     a file for the library's console lines, exactly as
                                      it writes them (default: none; see --log-level)
    "rounds": 0, "interval": 5,       as the options above (the options win)
    "reply_timeout": 2,               s from a request sent to its reply; later, the
                                      exchange is stalled (serial devices only; a device
                                      entry may set its own)
    "round_timeout": 10,              s after which a serial exchange is cut; a socket
                                      device still busy by then gets one problem line
    "backoff_max_rounds": 8,          most rounds a device that keeps timing out is skipped
                                      (1, 2, 4 ... after its second timeout in a row; 0:
                                      never; a device entry may set its own)
    "no_valid_data_rounds": 5,        rounds without a valid reply (a frame whose CRC or
                                      checksum holds) before a problem line and the host's
                                      "no valid data" alarm, signal 129900010010
    "pool_threads": 4,                most threads serving the devices (default: the cores)
    "buses": {"/dev/ttyUSB0": {"baud_rate": 9600, "char_size": 8, "stop_bit": 1,
                               "parity": 0, "gap_ms": 4}},
                                      line settings of a port shared by several devices
                                      (they win over the devices'; devices on one port
                                      that disagree are an error); gap_ms: silence between
                                      two exchanges (default: 3.5 characters)
    "summary_every_rounds": 60,       a summary line per device every N rounds (0: never),
                                      and one at the end of the run
    "io_board": {"di": {"1": 1}, "ai": {"1": 23.5}},
    "console": {"bind": "127.0.0.1", "port": 8080,   the operator's web console (only with
                "password_file": "operator.hash",  this section): any bind other than
                "tls_cert": "", "tls_key": ""},    loopback needs a password_file
    "devices": [
      {"name": "rectifier-1",
       "plugin": "libqxr_example_rectifier.so",   bare name: --plugins DIR; else a path
       "type": "YDT1363Rectifier",                the type asked of the plug-in's factory
       "data_id": 1001,
       "port": "/dev/ttyUSB0",                    serial devices
       "address": "192.168.1.20:47808",           network devices: appSetting ip and port
       "channels": [1, 2],                        input devices: I/O board channels
                                                  (0 to 999, each once)
       "config": {"appSetting": {...}, "thresholdSetting": {...}}}
    ]
  }
qxr-site passwd reads the console's operator password (twice, without echo) and writes its
salted Argon2id hash to FILE (mode 0600) or to standard output.

A device whose entry is wrong, whose plug-in, factory or type is missing, or whose port
cannot be opened gets one line saying so and is left out; the others run.

The site file is checked before anything starts: an unknown key (with a "did you mean"),
a value of the wrong type or out of range, line settings a serial line cannot take, a
comment or text after the object refuse it with one line naming the JSON path and the
cause, and exit status 2.

Exit status: 0 the run completed (the whole demo script: with every scene's events); 1 bad
usage, a site that could not start, or a demo scene that did not show; 2 the site file
was refused, or the run completed but some devices were left out (the demo: it could not
be set up); 141 the output was closed (for instance `qxr-site | head -1`), which ends the
run.
)";

std::string ProgramDir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string exe(path);
    return exe.substr(0, exe.rfind('/'));
}

std::string DefaultPluginDir() {
    std::string here = ProgramDir();
    for (const std::string& candidate :
         {here + "/../examples/drivers", here + "/../" QXR_SITE_INSTALLED_PLUGIN_DIR}) {
        if (access((candidate + "/libqxr_example_rectifier.so").c_str(), R_OK) == 0)
            return candidate;
    }
    return here + "/../examples/drivers";
}

bool ParseNumber(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= min) || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "passwd") == 0)
        return qxr::site::RunPasswdCommand(argc - 2, argv + 2, stdin, stdout, stderr);
    bool quick = false;
    int console_port = 8080;
    std::string console_password_file;
    qxr::site::LogLevel log_level = qxr::site::LogLevel::kInfo;
    qxr::site::LogFormat log_format = qxr::site::LogFormat::kText;
    std::string site_file, plugin_dir, work_dir, uplink_file;
    double rounds = -1, interval = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qxr-site: %s needs a value (see --help)\n", name);
                std::exit(1);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--quick") {
            quick = true;
        } else if (arg == "--verbose") {
            log_level = qxr::site::LogLevel::kDebug;
        } else if (arg == "--log-level") {
            const char* text = value("--log-level");
            if (!qxr::site::ParseLogLevel(text, &log_level)) {
                std::fprintf(stderr,
                             "qxr-site: --log-level is debug, info, warning or error, not '%s'\n",
                             text);
                return 1;
            }
        } else if (arg == "--log-format") {
            const char* text = value("--log-format");
            if (!qxr::site::ParseLogFormat(text, &log_format)) {
                std::fprintf(stderr, "qxr-site: --log-format is text or json, not '%s'\n", text);
                return 1;
            }
        } else if (arg == "--site") {
            site_file = value("--site");
        } else if (arg == "--uplink") {
            uplink_file = value("--uplink");
        } else if (arg == "--plugins") {
            plugin_dir = value("--plugins");
        } else if (arg == "--workdir") {
            work_dir = value("--workdir");
        } else if (arg == "--console-port") {
            const char* text = value("--console-port");
            double port = 0;
            if (std::strcmp(text, "-1") == 0) {
                console_port = -1;
            } else if (!ParseNumber(text, 0, 65535, &port) || port != static_cast<int>(port)) {
                std::fprintf(stderr, "qxr-site: --console-port needs a port from 0 to 65535 or -1, not '%s'\n", text);
                return 1;
            } else {
                console_port = static_cast<int>(port);
            }
        } else if (arg == "--console-password-file") {
            console_password_file = value("--console-password-file");
        } else if (arg == "--rounds") {
            const char* text = value("--rounds");
            if (!ParseNumber(text, 0, qxr::site::kMaxRounds, &rounds) ||
                rounds != static_cast<int>(rounds)) {
                std::fprintf(stderr,
                             "qxr-site: --rounds needs a whole number from 0 to %.0f, not '%s'\n",
                             qxr::site::kMaxRounds, text);
                return 1;
            }
        } else if (arg == "--interval") {
            const char* text = value("--interval");
            if (!ParseNumber(text, 0, qxr::site::kMaxIntervalSeconds, &interval) || interval <= 0) {
                std::fprintf(stderr,
                             "qxr-site: --interval needs a number of seconds greater than 0 and at "
                             "most %.0f, not '%s'\n",
                             qxr::site::kMaxIntervalSeconds, text);
                return 1;
            }
        } else {
            std::fprintf(stderr, "qxr-site: unknown argument '%s' (see --help)\n", arg.c_str());
            return 1;
        }
    }
    if (quick && !site_file.empty()) {
        std::fprintf(stderr, "qxr-site: --quick belongs to the demo, not to --site\n");
        return 1;
    }
    if (!uplink_file.empty() && !site_file.empty()) {
        std::fprintf(
            stderr,
            "qxr-site: --uplink belongs to the demo; a site file has its own \"uplink\" section\n");
        return 1;
    }
    Json::Value uplink_section;
    if (!uplink_file.empty()) {
        std::string text, error;
        if (!qxr::site::ReadTextFile(uplink_file, &text, &error)) {
            std::fprintf(stderr, "qxr-site: %s\n", error.c_str());
            return 1;
        }
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &uplink_section, &error) ||
            !uplink_section.isObject()) {
            std::fprintf(stderr, "qxr-site: %s: not a JSON object: %s\n", uplink_file.c_str(),
                         error.substr(0, error.find('\n')).c_str());
            return 1;
        }
    }
    if (plugin_dir.empty()) plugin_dir = DefaultPluginDir();

    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESETHAND;  // a second interrupt ends a run that does not stop
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    qxr::site::Console console(stdout, log_format, log_level);
    console.StopWhenClosed(&stop_requested);
    if (site_file.empty()) {
        const bool own_work_dir = work_dir.empty();
        if (own_work_dir) {
            std::string pattern = TempDir() + "/qxr-site-demo-XXXXXX";
            if (!mkdtemp(pattern.data())) {
                std::fprintf(stderr, "qxr-site: cannot create a work directory in %s: %s\n",
                             TempDir().c_str(), std::strerror(errno));
                return 2;
            }
            work_dir = pattern;
        } else if (mkdir(work_dir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "qxr-site: cannot create %s: %s\n", work_dir.c_str(),
                         std::strerror(errno));
            return 2;
        }
        int status;
        {
            // A work directory of the demo's own is removed at the end: no library log there.
            std::string log = own_work_dir ? "" : work_dir + "/library.log";
            qxr::site::LibraryLog library(console, log);
            if (!library.ok()) {
                std::fprintf(stderr, "qxr-site: %s\n", library.error().c_str());
                return 2;
            }
            if (!log.empty()) console.Raw("== the library's own console lines go to " + log);
            qxr::site::DemoOptions options;
            options.quick = quick;
            options.rounds = rounds > 0 ? static_cast<int>(rounds) : 0;
            options.interval = interval;
            options.plugin_dir = plugin_dir;
            options.work_dir = work_dir;
            options.console_port = console_port;
            options.console_password_file = console_password_file;
            options.uplink = uplink_section;
            if (uplink_file.find('/') != std::string::npos)
                options.uplink_dir = uplink_file.substr(0, uplink_file.rfind('/'));
            if (options.uplink_dir.empty()) options.uplink_dir = "/";
            status = qxr::site::RunDemo(options, console, &stop_requested);
        }
        if (own_work_dir) {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir, ignored);
        }
        return console.closed() ? kOutputClosed : status;
    }

    std::string text, error;
    if (!qxr::site::ReadTextFile(site_file, &text, &error)) {
        std::fprintf(stderr, "qxr-site: %s\n", error.c_str());
        return 1;
    }
    std::string site_dir =
        site_file.find('/') == std::string::npos ? "." : site_file.substr(0, site_file.rfind('/'));
    if (site_dir.empty()) site_dir = "/";
    qxr::site::SiteConfig config;
    if (!qxr::site::ParseSiteFile(text, {site_dir, plugin_dir}, &config, &error)) {
        std::fprintf(stderr, "qxr-site: %s: %s\n", qxr::site::EscapeControl(site_file).c_str(),
                     error.c_str());
        return kRefused;
    }
    if (rounds >= 0) config.rounds = static_cast<int>(rounds);
    if (interval > 0) config.interval = interval;
    qxr::site::LibraryLog library(console, config.library_log);
    if (!library.ok()) {
        std::fprintf(stderr, "qxr-site: %s\n", library.error().c_str());
        return 1;
    }
    std::unique_ptr<qxr::site::WebConsole> web;
    qxr::site::ConsoleSettings console_settings;
    if (!config.console.isNull()) {
        qxr::site::ConfigErrors errors;
        if (!qxr::site::ParseConsoleSettings(config.console, config.site_dir, &console_settings,
                                             &errors)) {
            for (const auto& e : errors)
                std::fprintf(stderr, "qxr-site: %s: %s\n", site_file.c_str(), e.Line().c_str());
            return 1;
        }
    }
    qxr::site::Site site(console, config);
    std::unique_ptr<qxr::site::Uplink> uplink;
    if (!qxr::site::AttachUplink(config, console, site, &uplink)) return 1;
    if (!config.console.isNull()) {
        // Before the site starts: the console observes its devices from the first one on.
        web = std::make_unique<qxr::site::WebConsole>(site, console_settings);
        std::string web_error;
        if (!web->Start(&web_error)) {
            std::fprintf(stderr, "qxr-site: %s\n", web_error.c_str());
            return 1;
        }
        console.Raw("== web console on " + web->Address());
    }
    if (!site.Start()) {
        site.Stop();  // its devices are done with the uplink before the uplink goes
        return console.closed() ? kOutputClosed : 1;
    }
    site.Run(config.rounds, {}, &stop_requested);
    site.WriteSummary("at the end");
    if (web) web->Stop();
    site.Stop();
    if (console.closed()) return kOutputClosed;
    return site.failed_devices() > 0 ? 2 : 0;
}
