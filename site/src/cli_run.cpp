/*
 * Runs a site file as the service. RunSite loads the file, applies the command line's overrides,
 * sets up signals, account, uplink and web console, and then starts the site and runs its rounds
 * until they are done or a stop is requested. Signal handlers set the two flags below: the stop
 * flag is handed to the site's run, while the reload flag is taken up in the idle hook, which
 * calls ReloadSite. The service notifier is told of readiness, reloads and stopping along the way.
 */
#include <sstream>

#include "cli.h"
#include "console.h"
#include "library_log.h"
#include "service_notify.h"
#include "site.h"
#include "uplink.h"
#include "web_console.h"

namespace qxr::site {
namespace {

struct RunArguments {
    std::string site_file;
    std::string plugin_dir;
    // -1 means not given, because 0 is a real choice: run until interrupted.
    int rounds = -1;
    double interval = 0.0;
    LogArguments log;
};

// Kept at namespace scope because the signal handlers hold pointers to both flags for the rest of
// the process.
std::atomic<bool> stop_requested{false};
std::atomic<bool> reload_requested{false};

// The ids 3 and 5 give "3 5"; an empty list gives "none", so the reload line has no gaps.
std::string Ids(const std::vector<unsigned int>& ids) {
    std::string text;
    for (unsigned int id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text.empty() ? "none" : text;
}

// SIGHUP: the site file read again and checked as at start. A file that does not load keeps
// the running site as it is and says why.
void ReloadSite(const RunArguments& arguments, const std::string& plugin_dir, Site& site,
                Console& console, ServiceNotifier& notifier, double interval_override) {
    // Both ways out of this function report Ready again; without that the service manager would go
    // on seeing a reload in progress.
    notifier.Reloading();
    console.Line("reload   reading " + arguments.site_file);
    // The file is read into a configuration of its own, so a refused file leaves the running one
    // untouched.
    SiteConfig next;
    ConfigErrors errors;
    std::string why;
    if (!LoadSiteFile(arguments.site_file, plugin_dir, &next, &why, &errors)) {
        console.Log(LogLevel::kError, "site", "reload   " + why);
        console.Log(LogLevel::kError, "site", "reload   refused: the site keeps running as it was");
        notifier.Ready("running; the last reload was refused (see the log)");
        return;
    }
    // The interval from the command line outranks the file after a reload too, as it did at the
    // start.
    if (interval_override > 0) next.interval = interval_override;
    Site::ReloadOutcome outcome = site.Reload(next);
    std::ostringstream line;
    line << "reload   done: added " << Ids(outcome.added) << "; removed " << Ids(outcome.removed)
         << "; restarted " << Ids(outcome.restarted) << "; kept " << Ids(outcome.kept);
    console.Line(line.str());
    for (const std::string& setting : outcome.not_applied)
        console.Log(
            LogLevel::kWarning, "site",
            "reload   \"" + setting + "\" changed: it takes effect when the site starts again");
    notifier.Ready("running; site file reloaded");
}

int RunSite(const RunArguments& arguments) {
    std::string plugin_dir =
        arguments.plugin_dir.empty() ? DefaultPluginDir() : arguments.plugin_dir;
    SiteConfig config;
    ConfigErrors errors;
    std::string why;
    if (!LoadSiteFile(arguments.site_file, plugin_dir, &config, &why, &errors)) {
        std::fprintf(stderr, "qxr-site: %s\n", why.c_str());
        return kExitBadInput;
    }
    // Command line values replace those of the file. The tests differ because 0 rounds is a valid
    // request, while an interval of 0 means the option was not given.
    if (arguments.rounds >= 0) config.rounds = arguments.rounds;
    if (arguments.interval > 0) config.interval = arguments.interval;
    // Installed before the site starts, so a signal during the start already sets its flag.
    HandleSignals(&stop_requested, &reload_requested);
    Console console(stdout, arguments.log.format, arguments.log.Effective());
    // A closed output raises the same flag as a stop signal, so the run ends by the same path and
    // the exit status tells the two apart later.
    console.StopWhenClosed(&stop_requested);
    LibraryLog library(console, config.library_log);
    if (!library.ok()) {
        std::fprintf(stderr, "qxr-site: %s\n", library.error().c_str());
        return kExitFailed;
    }
    ServiceNotifier notifier;
    // Declared first, so that they outlive the site's Stop.
    std::unique_ptr<Uplink> uplink;
    std::unique_ptr<WebConsole> web;
    Site site(console, config);
    if (!AttachUplink(config, console, site, &uplink)) return kExitFailed;
    if (config.console.isObject()) {
        // Before the site starts: the console observes its devices from the first one on.
        ConsoleSettings settings;
        ConfigErrors console_errors;
        ParseConsoleSettings(config.console, config.site_dir, &settings, &console_errors);
        // Holds on to the site, which is declared after it, so it has to be stopped explicitly
        // before the site is.
        web = std::make_unique<WebConsole>(site, settings);
        std::string web_error;
        if (!web->Start(&web_error)) {
            std::fprintf(stderr, "qxr-site: %s\n", web_error.c_str());
            return kExitBadInput;
        }
        console.Raw("== web console on " + web->Address());
    }
    if (!site.Start()) {
        notifier.Stopping();
        // A start can also fail because the reader of the output went away, which has an exit
        // status of its own.
        return console.closed() ? kExitOutputClosed : kExitFailed;
    }
    // Told only after the start succeeded, so that the service manager does not count a failed
    // start as ready.
    notifier.Ready("running " + arguments.site_file);
    Site::Hooks hooks;
    hooks.tick = [&notifier] { notifier.KeepAlive(); };
    // Captures by reference, which holds because the hooks are used while Run is on this stack
    // frame.
    hooks.idle = [&] {
        // Reads and clears the request in one step before reloading. A SIGHUP that arrives during
        // the reload sets the flag again and leads to another one; several that arrive before this
        // point become one.
        if (!reload_requested.exchange(false)) return;
        ReloadSite(arguments, plugin_dir, site, console, notifier, arguments.interval);
    };
    site.Run(config.rounds, hooks, &stop_requested);
    notifier.Stopping();
    // The summary is written while the site is still up; the web console stops next, then the site
    // it shows.
    site.WriteSummary("at the end");
    if (web) web->Stop();
    site.Stop();
    // Tested before the left-out devices, so a closed output decides the exit status when both
    // apply.
    if (console.closed()) return kExitOutputClosed;
    return site.failed_devices() > 0 ? kExitDevicesLeftOut : kExitOk;
}

}  // namespace

void AddRunCommand(CLI::App& app, CommandResult& result) {
    // The members keep their not-given values unless an option is typed, and RunSite uses that to
    // tell the command line from the site file. The stored action shares ownership, as it runs
    // after parsing.
    auto arguments = std::make_shared<RunArguments>();
    CLI::App* run =
        app.add_subcommand("run", "Run a site file against real equipment (the service)");
    run->add_option("--site", arguments->site_file, "The site file (JSON; see the README)")
        ->required()
        ->type_name("FILE");
    // The check starts at 0, so the not-given value -1 cannot be typed.
    run->add_option("--rounds", arguments->rounds,
                    "Run N rounds, then stop (default: the site file's \"rounds\"; 0 runs "
                    "until interrupted)")
        ->type_name("N")
        ->check(WholeNumberRange(0, static_cast<long long>(kMaxRounds)));
    run->add_option("--interval", arguments->interval,
                    "Seconds from the start of one round to the next (default: the site "
                    "file's \"interval\", else 5)")
        ->type_name("SECONDS")
        ->check(SecondsRange(kMaxIntervalSeconds));
    run->add_option("--plugins", arguments->plugin_dir,
                    "Where bare plug-in file names are looked up (default: the example "
                    "plug-ins beside this program)")
        ->type_name("DIR");
    AddLogOptions(*run, arguments->log);
    run->footer(
        "Signals: SIGINT or SIGTERM stop after the current round (a second one ends at once);\n"
        "SIGHUP reads the site file again: devices added, removed or changed are started,\n"
        "stopped or restarted, the others keep running; a file that does not load keeps the\n"
        "running site and the account says why. Under systemd (NOTIFY_SOCKET set) it tells\n"
        "readiness, reloads, stopping and, with WatchdogSec, keep-alives.\n\n"
        "Examples:\n"
        "  qxr-site run --site /etc/qxr-site/site.json\n"
        "  qxr-site run --site site.json --rounds 10 --interval 2 --log-format json\n"
        "  kill -HUP $(pidof qxr-site)             take an edited site file\n\n"
        "Exit status: 0 the rounds ran (or the run was stopped by a signal); 1 the site could\n"
        "not run (no device could be started, the web service or log could not start); 2 bad\n"
        "usage or a site file that cannot be read or is invalid (every error is listed, with\n"
        "its JSON path, and nothing is started); 3 the rounds ran but some devices were left\n"
        "out (each named with its cause); 141 the output was closed, which ends the run.");
    run->callback(
        [arguments, &result] { result.action = [arguments] { return RunSite(*arguments); }; });
}

}  // namespace qxr::site
