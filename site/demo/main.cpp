// qxr-site-demo: the demo site on the test kit's simulators, apart from the product so that
// qxr-site links no test code. `qxr-site demo` runs it with the options it was given.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "console.h"
#include "demo.h"
#include "library_log.h"

namespace {

std::atomic<bool> stop_requested{false};

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

int Demo(const qxr::site::DemoArguments& arguments) {
    qxr::site::HandleSignals(&stop_requested);
    qxr::site::Console console(stdout, arguments.log.format, arguments.log.Effective());
    console.StopWhenClosed(&stop_requested);
    std::string work_dir = arguments.work_dir;
    const bool own_work_dir = work_dir.empty();
    if (own_work_dir) {
        std::string pattern = TempDir() + "/qxr-site-demo-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "qxr-site: cannot create a work directory in %s: %s\n",
                         TempDir().c_str(), std::strerror(errno));
            return qxr::site::kExitBadInput;
        }
        work_dir = pattern;
    } else if (mkdir(work_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "qxr-site: cannot create %s: %s\n", work_dir.c_str(),
                     std::strerror(errno));
        return qxr::site::kExitBadInput;
    }
    int status;
    {
        // A work directory of the demo's own is removed at the end: no library log there.
        std::string log = own_work_dir ? "" : work_dir + "/library.log";
        qxr::site::LibraryLog library(console, log);
        if (!library.ok()) {
            std::fprintf(stderr, "qxr-site: %s\n", library.error().c_str());
            return qxr::site::kExitBadInput;
        }
        if (!log.empty()) console.Raw("== the library's own console lines go to " + log);
        qxr::site::DemoOptions options;
        options.quick = arguments.quick;
        options.rounds = arguments.rounds;
        options.interval = arguments.interval;
        options.plugin_dir =
            arguments.plugin_dir.empty() ? qxr::site::DefaultPluginDir() : arguments.plugin_dir;
        options.work_dir = work_dir;
        status = qxr::site::RunDemo(options, console, &stop_requested);
    }
    if (own_work_dir) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir, ignored);
    }
    return console.closed() ? qxr::site::kExitOutputClosed : status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("The qxr-site demo site on simulated equipment (run as `qxr-site demo`).",
                 "qxr-site demo");
    qxr::site::DemoArguments arguments;
    qxr::site::AddDemoOptions(app, arguments);
    qxr::site::CommandResult result;
    result.action = [&arguments] { return Demo(arguments); };
    return qxr::site::RunCommandLine(app, result, argc, argv);
}
