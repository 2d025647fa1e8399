/*
 * Parses the history command line and runs one of two actions: writing a store's content as CSV,
 * or reading an old history file into a site's store. Usage is checked first, then the site file
 * is resolved to store settings, and only then does ExportHistoryCsv or ImportHistoryFile run,
 * whose status decides the exit status. Messages go to err, which keeps a redirected CSV free of
 * them.
 */
#include "history_command.h"

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "number_text.h"
#include "site_store.h"

namespace qxr::site {
namespace {

const char kExamples[] = R"(
Examples:
  qxr-site history export --site /etc/qxr-site/site.json --csv > all.csv
  qxr-site history export --site site.json --device 1001 --signal 010101001001 \
      --from 2026-12-01 --to 2026-12-23T18:00 --csv
  qxr-site history export --site site.json --records --csv      the saved device records
  qxr-site history import --site site.json                       the site's history file
  qxr-site history import --site site.json --file old-history.bin

Exit status: 0 done; 1 the store or the history file cannot be opened, read or written;
2 bad usage or a site file that cannot be read or is invalid; 3 the import stopped at a
torn or damaged record (the records before it are imported).
)";

}  // namespace

int RunHistoryCommand(int argc, char** argv, std::FILE* out, std::FILE* err) {
    CLI::App app("The site store's history: export it as CSV, import an old history file.",
                 "qxr-site");
    app.footer(kExamples);
    // Requirements are checked below rather than by the parser, which would report a
    // missing one before an unknown argument.
    app.require_subcommand(0, 1);
    CLI::App* history = app.add_subcommand("history", "history records, readings and the import");
    history->require_subcommand(0, 1);

    std::string site_file, store_path, device, signal, from, to, file;
    bool csv = false, records = false;

    CLI::App* exporter = history->add_subcommand(
        "export", "write the readings (or, with --records, the saved records) as CSV");
    // ExistingFile is tested while parsing, so a missing site file surfaces as a ParseError with
    // status 2. The value of --store has no such test and goes on to ExportHistoryCsv as given.
    exporter->add_option("--site", site_file, "the site file whose store is read")
        ->check(CLI::ExistingFile);
    exporter->add_option("--store", store_path, "a store file, instead of --site");
    exporter->add_option("--device", device, "only this data identifier");
    exporter->add_option("--signal", signal, "only this signal identifier");
    exporter->add_option("--from", from, "from this time (Unix seconds or UTC date/time)");
    exporter->add_option("--to", to, "up to this time, inclusive (a date: its whole day)");
    exporter->add_flag("--records", records, "the records the devices saved, in hex");
    exporter->add_flag("--csv", csv, "CSV on standard output (the only format; required)");

    CLI::App* importer =
        history->add_subcommand("import", "read an old history file into the site's store");
    importer
        ->add_option("--site", site_file, "the site file whose store takes the records (required)")
        ->check(CLI::ExistingFile);
    importer->add_option("--file", file, "the old history file (default: the site's)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a kind of ParseError, so its handler must stand first or a request
        // for help would end with status 2. The All mode expands the subcommands with their
        // options.
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(err, "qxr-site: %s (see qxr-site history --help)\n", e.what());
        return 2;
    }

    // Bad input, exit 2: bad usage, and a site file that cannot be read or is invalid (as
    // run and check refuse it). A store or file that cannot be opened or read is exit 1.
    auto bad_input = [&](const std::string& line) {
        std::fprintf(err, "qxr-site: %s\n", line.c_str());
        return 2;
    };
    // Differs from bad_input only in the status it returns, so the choice between the two decides
    // what a calling script sees.
    auto failure = [&](const std::string& line) {
        std::fprintf(err, "qxr-site: %s\n", line.c_str());
        return 1;
    };

    std::string error;
    // The parser was told to accept zero subcommands, so both "qxr-site" and "qxr-site history" on
    // their own get this far and are refused here.
    if (!history->parsed() || (!exporter->parsed() && !importer->parsed()))
        return bad_input("history needs a subcommand: export or import");
    if (exporter->parsed()) {
        if (!csv) return bad_input("history export needs --csv (the only format)");
        // The two are equal when both options are missing and also when both are given, so one
        // comparison refuses either case.
        if (site_file.empty() == store_path.empty())
            return bad_input("history export needs --site FILE or --store FILE (one of them)");
        HistoryExportOptions options;
        options.records = records;
        if (!device.empty()) {
            char* end = nullptr;
            unsigned long long id = std::strtoull(device.c_str(), &end, 10);
            // strtoull accepts a minus and wraps the value: "-18446744073709551615" would come
            // back as 1, hence the look at the first character. The end pointer turns away "12x",
            // and a number too large for the type comes back as its maximum, which the upper bound
            // refuses.
            if (device[0] == '-' || *end != '\0' || id > 4294967295ull)
                return bad_input("--device is a data identifier from 0 to 4294967295, not '" +
                                 device + "'");
            options.data_id = static_cast<unsigned int>(id);
        }
        if (!signal.empty()) options.signal_id = signal;
        std::int64_t ms = 0;
        if (!from.empty()) {
            if (!ParseHistoryTime(from, false, &ms, &error)) return bad_input("--from: " + error);
            options.from_ms = ms;
        }
        if (!to.empty()) {
            // The flag is true for --to and false for --from, because a bare date given as the end
            // covers its whole day.
            if (!ParseHistoryTime(to, true, &ms, &error)) return bad_input("--to: " + error);
            options.to_ms = ms;
        }
        // Equal bounds are accepted: the end is inclusive, so they still select one instant.
        if (options.from_ms && options.to_ms && *options.from_ms > *options.to_ms)
            return bad_input("--from is after --to");
        if (!site_file.empty()) {
            StoreSettings settings;
            if (!StoreSettingsOfSiteFile(site_file, &settings, &error, nullptr))
                return bad_input(error);
            // From here on a store named by --store and one found through the site file are
            // handled alike.
            store_path = settings.path;
        }
        int status = ExportHistoryCsv(store_path, options, out, &error);
        // Status 2 from the export counts as bad input; every other nonzero status ends as 1.
        if (status == 2) return bad_input(error);
        if (status != 0) return failure(error);
        return 0;
    }

    if (site_file.empty()) return bad_input("history import needs --site FILE");
    StoreSettings settings;
    std::string history_file;
    if (!StoreSettingsOfSiteFile(site_file, &settings, &error, &history_file))
        return bad_input(error);
    // An explicit --file wins over the history file named by the site.
    if (file.empty()) file = history_file;
    HistoryImportResult result;
    int status = ImportHistoryFile(file, settings, &result, &error);
    // Only status 1 skips the summary. An import that stopped early (3) has still stored records,
    // so it first reports what was read and added, then where it stopped, and returns 3.
    if (status == 1) return failure(error);
    std::fprintf(err, "qxr-site: %s read from %s, %lld new in the store %s\n",
                 Counted(result.read, "record").c_str(), file.c_str(), result.added,
                 settings.path.c_str());
    if (status == 3)
        std::fprintf(err, "qxr-site: import stopped at %s; the records before it are imported\n",
                     result.torn.c_str());
    return status;
}

}  // namespace qxr::site
