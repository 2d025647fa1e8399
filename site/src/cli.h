#pragma once
// The qxr-site command line: each subcommand is registered by a function of its own file,
// so that a part of the host adds its command with one line in main.cpp.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "config_error.h"
#include "console.h"
#include "site_file.h"

namespace qxr::site {

/// What the chosen subcommand does once the whole command line parsed: set by the
/// subcommand's callback, run by main, its result the exit status.
struct CommandResult {
    std::function<int()> action;
};

/// Exit statuses every subcommand keeps to.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,          ///< the work could not be done (the account says why)
    kExitBadInput = 2,        ///< bad usage, or a site file that cannot be read or is invalid
    kExitDevicesLeftOut = 3,  ///< a site ran, but some of its devices could not be started
    kExitOutputClosed = 128 + SIGPIPE,  ///< the reader of the account went away
};

/// `run --site FILE`: the service.
void AddRunCommand(CLI::App& app, CommandResult& result);
/// `check --site FILE`: validates a site file, starts nothing.
void AddCheckCommand(CLI::App& app, CommandResult& result);
/// `demo [--quick] ...`: the simulated site, run by the qxr-site-demo program.
void AddDemoCommand(CLI::App& app, CommandResult& result);
/// `history export|import`: the site's stored history, argv as main got it (its first word
/// "history").
void AddHistoryCommand(CLI::App& app, CommandResult& result, int argc, char** argv);

/// --log-level, --log-format and --verbose, shared by the commands that keep an account.
struct LogArguments {
    LogLevel level = LogLevel::kInfo;
    LogFormat format = LogFormat::kText;
    bool verbose = false;  ///< the same as --log-level debug
    LogLevel Effective() const { return verbose ? LogLevel::kDebug : level; }
};
void AddLogOptions(CLI::App& command, LogArguments& arguments);

/// Options of the demo, shared by `qxr-site demo` and the qxr-site-demo program.
struct DemoArguments {
    bool quick = false;
    int rounds = 0;
    double interval = 0.0;
    std::string work_dir;
    std::string plugin_dir;
    std::string uplink_file;  ///< an "uplink" section for the demo's site
    int console_port = 8080;  ///< the web console on 127.0.0.1 (taken: a free one); -1 none
    std::string console_password_file;  ///< its operator password hash; "" read only
    LogArguments log;
};
void AddDemoOptions(CLI::App& command, DemoArguments& arguments);
/// `qxr-site passwd [--output FILE]`: the web console's operator password hash.
void AddPasswdCommand(CLI::App& app, CommandResult& result);

/// Parses argv with app and runs the chosen command: help exits 0, a parse error prints
/// one line "PROGRAM: CAUSE (see --help)" on standard error and exits 2.
int RunCommandLine(CLI::App& app, CommandResult& result, int argc, char** argv);

// Shared pieces of the commands.

/// The folder of the running program.
std::string ProgramDir();
/// Where the example plug-ins are: beside the build tree's program, or installed.
std::string DefaultPluginDir();
/// Validators with the real bounds in their message.
CLI::Validator WholeNumberRange(long long min, long long max);
CLI::Validator SecondsRange(double max);
/// Interrupt and terminate set *stop; a second one ends a run that does not stop. SIGPIPE
/// is ignored (a closed output is seen by the console). With reload, SIGHUP sets *reload.
void HandleSignals(std::atomic<bool>* stop, std::atomic<bool>* reload = nullptr);

/// Reads and validates a site file as run and check do. false with *line, the one line run
/// prints ("cannot read FILE: why", or "FILE: PATH: CAUSE" of the first fault with the count
/// of the others), and every fault in *all (an unreadable file: one, without a path).
bool LoadSiteFile(const std::string& file, const std::string& plugin_dir, SiteConfig* out,
                  std::string* line, ConfigErrors* all);

/// The faults of the device entries of a parsed site file, which run leaves out one by one
/// and check reports: an entry's own error, a plug-in file that cannot be read.
ConfigErrors DeviceEntryErrors(const SiteConfig& config);

/// Prints each error as "FILE: PATH: CAUSE" on standard error.
void PrintConfigErrors(const std::string& file, const ConfigErrors& errors);

}  // namespace qxr::site
