// qxr-site: the reference site host. Loads device plug-ins, drives them in polling rounds
// and tells what happens: readings, web reports, alarms, history saves.
#include <malloc.h>

#include <cstdlib>

#include "cli.h"

namespace {

// glibc gives each thread that allocates an arena of its own, up to 8 per core, each
// reserving 64 MiB of address space. The host's short-lived report threads (hundreds at a
// large site) would so take gigabytes of virtual size and keep freed memory spread over
// many arenas; two (the main one and one shared) keep the host within the address space of
// a small controller, while each thread's allocation cache keeps malloc off the lock. The
// environment's MALLOC_ARENA_MAX, when set, wins.
constexpr int kMallocArenas = 2;

void CapMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
}

const char kSiteFileFormat[] = R"(Site file (JSON):
  {
    "web_port": 0,                    port of the web service on 127.0.0.1 (0: any free one)
    "history_file": "history.bin",    history records, length-prefixed (see the README);
                                      relative to the site file, its folder must exist
    "library_log": "library.log",     a file for the library's console lines, exactly as
                                      it writes them (default: none; see --log-level)
    "rounds": 0, "interval": 5,       as run's options (the options win)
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
    "console": {"bind": "127.0.0.1", "port": 8080,   the operator's web console (only with
                "password_file": "operator.hash",  this section; see the README): a bind
                "tls_cert": "", "tls_key": ""},    beyond loopback needs a password_file
                                      made by qxr-site passwd
    "io_board": {"di": {"1": 1}, "ai": {"1": 23.5}},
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
A device whose entry is wrong, whose plug-in, factory or type is missing, or whose port
cannot be opened gets one line saying so and is left out; the others run.

The site file is checked before anything starts: an unknown key (with a "did you mean"),
a value of the wrong type or out of range, line settings a serial line cannot take, a
comment or text after the object refuse it with one line naming the JSON path and the
cause, and exit status 2 (`qxr-site check` lists them without starting anything).

Plug-ins are shared objects exporting qxr_create_device (qxrdevice/qxr_site_plugin.h).

Examples:
  qxr-site demo --quick                   the simulated site, about 20 s
  qxr-site check --site site.json         validate a site file, start nothing
  qxr-site run --site site.json           run it until interrupted
  qxr-site history export --site site.json --device 1001 --csv
  qxr-site COMMAND --help                 a command's options and exit statuses)";

}  // namespace

int main(int argc, char** argv) {
    CapMallocArenas();  // before any other thread starts
    CLI::App app(
        "The reference site host: it loads device driver plug-ins, gives each device its\n"
        "configuration, drives polling rounds and tells round by round what happens:\n"
        "readings, reports received by its web service, alarms raised and cleared, history\n"
        "records saved.",
        "qxr-site");
    app.footer(kSiteFileFormat);
    app.require_subcommand(0, 1);
    qxr::site::CommandResult result;
    qxr::site::AddRunCommand(app, result);
    qxr::site::AddCheckCommand(app, result);
    qxr::site::AddDemoCommand(app, result);
    qxr::site::AddHistoryCommand(app, result, argc, argv);
    qxr::site::AddPasswdCommand(app, result);
    return qxr::site::RunCommandLine(app, result, argc, argv);
}
