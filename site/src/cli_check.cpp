/*
 * Validates a site file without starting anything. The callback set by AddCheckCommand stores
 * CheckSite as the action; CheckSite loads the file, then looks at its device entries, and prints
 * the faults on standard error or one line of success on standard output.
 */
#include "cli.h"

namespace qxr::site {
namespace {

struct CheckArguments {
    std::string site_file;
    std::string plugin_dir;
};

int CheckSite(const CheckArguments& arguments) {
    std::string plugin_dir =
        arguments.plugin_dir.empty() ? DefaultPluginDir() : arguments.plugin_dir;
    SiteConfig config;
    ConfigErrors errors;
    std::string line;
    // On failure LoadSiteFile has already filled the list. On success the device entries decide,
    // so a fault that run would survive by leaving the device out makes the file invalid here.
    if (LoadSiteFile(arguments.site_file, plugin_dir, &config, &line, &errors))
        errors = DeviceEntryErrors(config);
    if (!errors.empty()) {
        PrintConfigErrors(arguments.site_file, errors);
        std::fprintf(stderr, "%s: invalid, %zu error%s\n",
                     EscapeControl(arguments.site_file).c_str(), errors.size(),
                     errors.size() == 1 ? "" : "s");
        return kExitBadInput;
    }
    std::printf("%s: valid, %zu device%s\n", EscapeControl(arguments.site_file).c_str(),
                config.devices.size(), config.devices.size() == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace

void AddCheckCommand(CLI::App& app, CommandResult& result) {
    // Shared with the stored action, because the options write into it during parsing and the
    // action reads it after this function has returned.
    auto arguments = std::make_shared<CheckArguments>();
    CLI::App* check = app.add_subcommand(
        "check", "Validate a site file and list every error with its JSON path; starts nothing");
    check->add_option("--site", arguments->site_file, "The site file to check")
        ->required()
        ->type_name("FILE");
    check
        ->add_option("--plugins", arguments->plugin_dir,
                     "Where bare plug-in file names are looked up (as for run)")
        ->type_name("DIR");
    check->footer(
        "Examples:\n"
        "  qxr-site check --site /etc/qxr-site/site.json\n"
        "  qxr-site check --site site.json && systemctl reload qxr-site\n\n"
        "Exit status: 0 the file is valid; 2 it is not (each error on a line of its own,\n"
        "\"FILE: PATH: CAUSE\", on standard error).");
    check->callback(
        [arguments, &result] { result.action = [arguments] { return CheckSite(*arguments); }; });
}

}  // namespace qxr::site
