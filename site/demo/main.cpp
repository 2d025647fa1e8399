// qxr-site-demo: the demo site on the test kit's simulators, apart from the product so that
// qxr-site links no test code. `qxr-site demo` runs it with the options it was given.
#include <json/reader.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "console.h"
#include "demo.h"
#include "library_log.h"

namespace {

// One flag serves three parties: the signal handling, the console and the demo run each get its
// address. It sits at namespace scope, so it outlives every call that was handed the pointer.
std::atomic<bool> stop_requested{false};

// An empty TMPDIR counts as unset; otherwise the work directory pattern would begin at the file
// system root.
std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The --uplink file: one JSON object, read strictly; null without the option.
bool ReadUplinkSection(const std::string& file, Json::Value* section) {
    if (file.empty()) return true;
    std::string text, error;
    if (!qxr::site::ReadTextFile(file, &text, &error)) {
        std::fprintf(stderr, "qxr-site: %s\n", qxr::site::EscapeControl(error).c_str());
        return false;
    }
    // Strict mode makes the reader refuse comments, duplicate keys and text after the closing
    // brace instead of skipping over them.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), section, &error) ||
        !section->isObject()) {
        // Only the first line of the parser's message is kept, so the report stays on one line.
        // For a file holding [1] the parse succeeds and error is empty, so the colon is left out
        // as well.
        error = error.substr(0, error.find('\n'));
        std::fprintf(stderr, "qxr-site: %s: not a JSON object%s%s\n",
                     qxr::site::EscapeControl(file).c_str(), error.empty() ? "" : ": ",
                     qxr::site::EscapeControl(error).c_str());
        return false;
    }
    return true;
}

// Input is checked before anything is created: a bad uplink file returns before the signal
// handling, the console and the work directory exist.
int Demo(const qxr::site::DemoArguments& arguments) {
    Json::Value uplink;
    if (!ReadUplinkSection(arguments.uplink_file, &uplink)) return qxr::site::kExitBadInput;
    qxr::site::HandleSignals(&stop_requested);
    qxr::site::Console console(stdout, arguments.log.format, arguments.log.Effective());
    console.StopWhenClosed(&stop_requested);
    std::string work_dir = arguments.work_dir;
    const bool own_work_dir = work_dir.empty();
    if (own_work_dir) {
        // mkdtemp replaces the six X characters in place, so pattern holds the real path
        // afterwards. It needs a writable buffer, hence data() on a non-const string.
        std::string pattern = TempDir() + "/qxr-site-demo-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "qxr-site: cannot create a work directory in %s: %s\n",
                         TempDir().c_str(), std::strerror(errno));
            return qxr::site::kExitBadInput;
        }
        // A directory named by the user may exist already and is reused. mkdir makes one level
        // only, so its parent must exist.
        work_dir = pattern;
    } else if (mkdir(work_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "qxr-site: cannot create %s: %s\n", work_dir.c_str(),
                     std::strerror(errno));
        return qxr::site::kExitBadInput;
    }
    // status is declared outside the block because the block's end destroys the LibraryLog, which
    // has to happen before the work directory is removed.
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
        options.uplink = uplink;
        options.console_port = arguments.console_port;
        options.console_password_file = arguments.console_password_file;
        // The uplink file's folder is passed on beside its parsed content. For "conf/up.json" it
        // is "conf"; for "/up.json" the part before the slash is empty, so it becomes "/".
        const std::string& file = arguments.uplink_file;
        if (file.find('/') != std::string::npos)
            options.uplink_dir = file.substr(0, file.rfind('/'));
        if (options.uplink_dir.empty()) options.uplink_dir = "/";
        status = qxr::site::RunDemo(options, console, &stop_requested);
    }
    // Only a directory made here is deleted; one given by the user keeps its files. A failed
    // removal does not change the exit status.
    if (own_work_dir) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir, ignored);
    }
    // A closed output takes precedence over whatever status the run returned.
    return console.closed() ? qxr::site::kExitOutputClosed : status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("The qxr-site demo site on simulated equipment (run as `qxr-site demo`).",
                 "qxr-site demo");
    qxr::site::DemoArguments arguments;
    qxr::site::AddDemoOptions(app, arguments);
    // The action captures arguments by reference because the options are filled in later, when
    // RunCommandLine gets argc and argv. Both objects must therefore live until that call returns.
    qxr::site::CommandResult result;
    result.action = [&arguments] { return Demo(arguments); };
    return qxr::site::RunCommandLine(app, result, argc, argv);
}
