/*
 * Starts the separate demo program in place of this one. AddDemoCommand registers the options
 * through AddDemoOptions, and StartDemo turns the parsed DemoArguments back into a command line
 * and hands the process over with execv. An option added to AddDemoOptions therefore has to be
 * passed on in StartDemo as well, or it is accepted here and lost.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli.h"

namespace qxr::site {
namespace {

// The demo runs on the test kit's simulators, which the product does not link: it is a
// program of its own, beside this one in the build tree and in libexec once installed.
std::string DemoProgram() {
    // The build tree's program is tried before the installed one, and the first that may be
    // executed is taken. An empty result tells StartDemo that there is none.
    std::string here = ProgramDir();
    for (const std::string& candidate :
         {here + "/qxr-site-demo", here + "/../" QXR_SITE_INSTALLED_DEMO}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string Number(double value) {
    char text[32];
    // Seventeen significant digits bring a double back unchanged when the demo program parses the
    // text again.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Returns only when the demo could not be started. Otherwise the demo takes over this process, and
// its exit status is the one the shell sees.
int StartDemo(const DemoArguments& arguments) {
    std::string program = DemoProgram();
    if (program.empty()) {
        std::fprintf(stderr,
                     "qxr-site: the demo is not installed (no qxr-site-demo beside this "
                     "program or in ../" QXR_SITE_INSTALLED_DEMO ")\n");
        return kExitFailed;
    }
    // The program's own path comes first, as argv[0] by convention; the options follow it.
    std::vector<std::string> words{program};
    if (arguments.quick) words.push_back("--quick");
    // Passed on beside the level rather than merged with it, so that the demo receives both as
    // they were given.
    if (arguments.log.verbose) words.push_back("--verbose");
    words.insert(words.end(), {"--log-level", LevelName(arguments.log.level)});
    words.insert(words.end(),
                 {"--log-format", arguments.log.format == LogFormat::kJson ? "json" : "text"});
    // Zero stands for an option not given and leaves the default to the demo. Nothing typed is
    // lost, since the check on --rounds starts at 1 and the one on --interval refuses 0.
    if (arguments.rounds > 0)
        words.insert(words.end(), {"--rounds", std::to_string(arguments.rounds)});
    if (arguments.interval > 0)
        words.insert(words.end(), {"--interval", Number(arguments.interval)});
    if (!arguments.work_dir.empty()) words.insert(words.end(), {"--workdir", arguments.work_dir});
    if (!arguments.plugin_dir.empty())
        words.insert(words.end(), {"--plugins", arguments.plugin_dir});
    if (!arguments.uplink_file.empty())
        words.insert(words.end(), {"--uplink", arguments.uplink_file});
    // Passed on even when unchanged, because 0 (any free port) and -1 (no console) are both real
    // choices and no value is left to mean "not given".
    words.insert(words.end(), {"--console-port", std::to_string(arguments.console_port)});
    if (!arguments.console_password_file.empty())
        words.insert(words.end(), {"--console-password-file", arguments.console_password_file});
    // These pointers lead into the strings of words, so words must not change from here on. execv
    // needs the closing null pointer to find the end of the list.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // execv discards whatever is still in the stdio buffers, so output written so far has to go
    // out first.
    std::fflush(stdout);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed; errno still holds its reason.
    std::fprintf(stderr, "qxr-site: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return kExitFailed;
}

}  // namespace

// The options write straight into the arguments, which must therefore stay in place until the
// command line has been parsed.
void AddDemoOptions(CLI::App& command, DemoArguments& arguments) {
    command.add_flag("--quick", arguments.quick,
                     "Short demo without the communication-status scene (ends within 20 s)");
    command
        .add_option("--rounds", arguments.rounds,
                    "Run at most N rounds of the script (default: the whole script)")
        ->type_name("N")
        ->check(WholeNumberRange(1, static_cast<long long>(kMaxRounds)));
    command
        .add_option("--interval", arguments.interval,
                    "Seconds from the start of one round to the next (default: the "
                    "script's own)")
        ->type_name("SECONDS")
        ->check(SecondsRange(kMaxIntervalSeconds));
    command
        .add_option("--workdir", arguments.work_dir,
                    "Where the history file and the library log go, kept after the run "
                    "(default: a new directory under $TMPDIR or /tmp, removed at the end)")
        ->type_name("DIR");
    command
        .add_option("--plugins", arguments.plugin_dir,
                    "Where the example plug-ins are (default: beside this program)")
        ->type_name("DIR");
    command
        .add_option("--uplink", arguments.uplink_file,
                    "Publish to an MQTT broker: FILE holds an \"uplink\" section as in a site "
                    "file (see the README), its file names relative to FILE's folder; the "
                    "spool lives in the work directory")
        ->type_name("FILE");
    // The range is inclusive: -1 and 0 are let through with the special meanings given in the help
    // text, beside the real ports up to 65535.
    command
        .add_option("--console-port", arguments.console_port,
                    "The web console on 127.0.0.1:N (default 8080, another free port when "
                    "taken; 0 any free port; -1 none); its address is printed")
        ->type_name("N")
        ->check(CLI::Range(-1, 65535));
    command
        .add_option("--console-password-file", arguments.console_password_file,
                    "The console's operator password, a file made by qxr-site passwd "
                    "(without one the console is read only)")
        ->type_name("FILE");
    AddLogOptions(command, arguments.log);
}

void AddDemoCommand(CLI::App& app, CommandResult& result) {
    // The stored action keeps a share of the arguments, since it runs after this function has
    // returned.
    auto arguments = std::make_shared<DemoArguments>();
    CLI::App* demo = app.add_subcommand(
        "demo", "Run the built-in demo site on simulated equipment (about three minutes)");
    AddDemoOptions(*demo, *arguments);
    demo->footer(
        "The demo site: a YD/T 1363 rectifier and a Modbus RTU meter on pseudo-terminal pairs, a\n"
        "BACnet/IP device on 127.0.0.1 and the controller's I/O board, with the four example\n"
        "plug-ins. The full demo includes a rectifier that falls silent long enough (120 s) to\n"
        "raise its communication-status alarm and speaks again to clear it.\n\n"
        "Examples:\n"
        "  qxr-site demo --quick\n"
        "  qxr-site demo --workdir /tmp/demo --verbose\n"
        "  qxr-site demo --quick --log-format json\n\n"
        "Exit status: 0 every scene showed what it should; 1 a scene did not show (the account\n"
        "says which); 2 bad usage or the demo could not be set up; 141 the output was closed.");
    demo->callback(
        [arguments, &result] { result.action = [arguments] { return StartDemo(*arguments); }; });
}

}  // namespace qxr::site
