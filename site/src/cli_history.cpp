#include "cli.h"
#include "history_command.h"

namespace qxr::site {

void AddHistoryCommand(CLI::App& app, CommandResult& result, int argc, char** argv) {
    CLI::App* history = app.add_subcommand(
        "history", "Export the site store's history as CSV, or import an old history file");
    // The store's own command line reads everything after "history", its help included.
    history->set_help_flag();
    history->prefix_command();
    history->allow_extras();
    history->callback([&result, argc, argv] {
        result.action = [argc, argv] { return RunHistoryCommand(argc, argv, stdout, stderr); };
    });
}

}  // namespace qxr::site
