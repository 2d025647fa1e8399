/*
 * Holds what the subcommands share: parsing the command line and running the chosen action,
 * finding the program's folders, validating numbers, handling signals, log options, and loading a
 * site file with its faults. Subcommand callbacks leave their work in CommandResult, and
 * RunCommandLine runs it once parsing has succeeded. The signal handlers do no work of their own
 * but set flags that the caller of HandleSignals owns and polls.
 */
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli.h"

namespace qxr::site {
namespace {

// A signal handler gets no context of its own, so the caller's flags are reached through these
// pointers. The flags must live as long as the handlers are installed.
std::atomic<bool>* stop_flag = nullptr;
std::atomic<bool>* reload_flag = nullptr;

void OnStopSignal(int) {
    if (stop_flag) stop_flag->store(true);
}

void OnReloadSignal(int) {
    if (reload_flag) reload_flag->store(true);
}

// Fifteen digits keep the text readable: 0.1 prints as 0.1, where seventeen would show its binary
// rounding.
std::string ShortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace

int RunCommandLine(CLI::App& app, CommandResult& result, int argc, char** argv) {
    try {
        // The help exceptions derive from ParseError, so their handlers must stand before the
        // general one, or help would be caught there.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // A help flag of a subcommand arrives here too (CLI11 names it by its class).
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            for (CLI::App* sub : app.get_subcommands())
                if (sub->parsed()) {
                    std::fputs(sub->help().c_str(), stdout);
                    return kExitOk;
                }
            std::fputs(app.help().c_str(), stdout);
            return kExitOk;
        }
        std::string why = e.what();
        // Line breaks in the parser's message become spaces, so that the error stays one line.
        for (char& c : why)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "%s: %s (see --help)\n", app.get_name().c_str(), why.c_str());
        return kExitBadInput;
    }
    // Without a subcommand no callback has set the action, and calling an empty std::function
    // would throw.
    if (!result.action) {
        std::fprintf(stderr, "%s: name a command (see --help)\n", app.get_name().c_str());
        return kExitBadInput;
    }
    return result.action();
}

std::string ProgramDir() {
    char path[PATH_MAX];
    // readlink adds no terminating zero and reports the length, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string exe(path);
    return exe.substr(0, exe.rfind('/'));
}

// The first folder holding a readable example rectifier plug-in wins. When none does, the build
// tree's folder is returned all the same, so the result is not empty and later errors can name a
// path.
std::string DefaultPluginDir() {
    std::string here = ProgramDir();
    for (const std::string& candidate :
         {here + "/../examples/drivers", here + "/../" QXR_SITE_INSTALLED_PLUGIN_DIR,
          here + "/../../" QXR_SITE_INSTALLED_PLUGIN_DIR}) {
        if (access((candidate + "/libqxr_example_rectifier.so").c_str(), R_OK) == 0)
            return candidate;
    }
    return here + "/../examples/drivers";
}

CLI::Validator WholeNumberRange(long long min, long long max) {
    // The description drops the leading "a ": for 1 to 10 it reads "whole number from 1 to 10",
    // while the error says "needs a whole number from 1 to 10".
    std::string bounds =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, bounds](std::string& text) -> std::string {
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse
            // a good number.
            errno = 0;
            long long value = std::strtoll(text.c_str(), &end, 10);
            // Refuses text without digits, text with a tail such as "5x", and values too large for
            // long long, which strtoll clamps instead of failing.
            if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE ||
                value < min || value > max)
                return "needs " + bounds + ", not '" + text + "'";
            return {};
        },
        bounds.substr(2));
}

CLI::Validator SecondsRange(double max) {
    std::string bounds = "seconds greater than 0 and at most " + ShortNumber(max);
    return CLI::Validator(
        [max, bounds](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            double value = std::strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan". The finite test is needed because a NaN makes
            // both comparisons false and would pass as in range.
            if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE ||
                !std::isfinite(value) || value <= 0 || value > max)
                return "needs a number of " + bounds + ", not '" + text + "'";
            return {};
        },
        bounds);
}

void HandleSignals(std::atomic<bool>* stop, std::atomic<bool>* reload) {
    // The pointers are set before the handlers are installed, so a signal arriving at once finds
    // its flag.
    stop_flag = stop;
    reload_flag = reload;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // Without SA_RESTART a blocking system call may return early with EINTR, which lets a waiting
    // run notice the stop.
    action.sa_flags = SA_RESETHAND;  // a second interrupt ends a run that does not stop
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Without a reload flag SIGHUP is left as it was, and its default action ends the process.
    if (reload) {
        struct sigaction hangup {};
        hangup.sa_handler = OnReloadSignal;
        // A reload should not disturb calls in progress, so interrupted ones are resumed where the
        // system allows it.
        hangup.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &hangup, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

void AddLogOptions(CLI::App& command, LogArguments& arguments) {
    // Builds a check that tries the parser and names the accepted words on failure. The check runs
    // before the option's function, which parses the text again to store it, so a refused word
    // does not reach the arguments.
    auto named = [](const char* names, bool (*parse)(const std::string&, void*)) {
        return CLI::Validator(
            [names, parse](std::string& text) -> std::string {
                if (parse(text, nullptr)) return {};
                return std::string("needs ") + names + ", not '" + text + "'";
            },
            "");
    };
    command
        .add_option_function<std::string>(
            "--log-level",
            [&arguments](const std::string& text) { ParseLogLevel(text, &arguments.level); },
            "The least important lines shown: debug, info (default), warning or error. The "
            "library's own console lines are debug lines; the lines its devices log "
            "(protocol checksum and format errors) are info lines")
        ->type_name("LEVEL")
        ->check(named("debug, info, warning or error", [](const std::string& t, void*) {
            LogLevel ignored;
            return ParseLogLevel(t, &ignored);
        }));
    command
        .add_option_function<std::string>(
            "--log-format",
            [&arguments](const std::string& text) { ParseLogFormat(text, &arguments.format); },
            "text (default: \"HH:MM:SS line\") or json (one JSON object per line: time, "
            "level, source, message)")
        ->type_name("FORMAT")
        ->check(named("text or json", [](const std::string& t, void*) {
            LogFormat ignored;
            return ParseLogFormat(t, &ignored);
        }));
    command.add_flag("--verbose", arguments.verbose, "The same as --log-level debug");
}

}  // namespace qxr::site

namespace qxr::site {

bool LoadSiteFile(const std::string& file, const std::string& plugin_dir, SiteConfig* out,
                  std::string* line, ConfigErrors* all) {
    std::string text, error;
    if (!ReadTextFile(file, &text, &error)) {
        *line = EscapeControl(error);
        // The empty path marks a fault of the whole file rather than of one entry in it.
        all->push_back({"", std::string("cannot be read: ") + std::strerror(errno)});
        return false;
    }
    // "site.json" gives ".", "/etc/qxr-site/site.json" gives "/etc/qxr-site", and "/site.json"
    // gives an empty text that the next step turns into "/".
    std::string site_dir =
        file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
    if (site_dir.empty()) site_dir = "/";
    if (!ParseSiteFile(text, {site_dir, plugin_dir}, out, &error, all)) {
        *line = EscapeControl(file) + ": " + error;
        // A false result must come with at least one fault: CheckSite judges the file by whether
        // this list is empty.
        if (all->empty()) all->push_back({"", error});
        return false;
    }
    return true;
}

ConfigErrors DeviceEntryErrors(const SiteConfig& config) {
    ConfigErrors errors;
    for (const DeviceSpec& spec : config.devices) {
        // The entry number counts from one and the JSON path from zero, so entry 1 is devices[0].
        std::string at = "devices[" + std::to_string(spec.entry - 1) + "]";
        if (!spec.error.empty()) {
            errors.push_back({at, spec.error});
            // An entry with an error of its own gets that one fault; its plug-in is not looked at.
            continue;
        }
        // Looked for only, not loaded: loading runs the plug-in's code, and check starts nothing.
        if (access(spec.plugin.c_str(), R_OK) != 0)
            errors.push_back(
                {at + ".plugin", "cannot read " + spec.plugin + ": " + std::strerror(errno)});
    }
    return errors;
}

void PrintConfigErrors(const std::string& file, const ConfigErrors& errors) {
    for (const ConfigError& e : errors)
        std::fprintf(stderr, "%s: %s\n", EscapeControl(file).c_str(), e.Line().c_str());
}

}  // namespace qxr::site
