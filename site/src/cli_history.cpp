#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>

#include "cli.h"
#include "history_file.h"

namespace qxr::site {
namespace {

struct ExportArguments {
    std::string site_file;
    std::string plugin_dir;
    std::optional<unsigned int> device;
    std::string signal;
    std::string from_text, to_text;
    bool csv = false;
};

// "2026-12-23", "2026-12-23T18:30:00" or "...Z" (UTC), or whole seconds since 1970.
std::optional<std::int64_t> ParseTime(const std::string& text) {
    if (text.empty()) return std::nullopt;
    bool digits = true;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits && text.size() <= 12) return std::stoll(text);
    std::tm parts{};
    int consumed = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 ||
        consumed != 10)
        return std::nullopt;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        int more = 0;
        if (std::sscanf(rest.c_str(), "T%2d:%2d:%2d%n", &hour, &minute, &second, &more) != 3 ||
            more != 9)
            return std::nullopt;
        rest = rest.substr(9);
        if (!rest.empty() && rest != "Z") return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::int64_t when = timegm(&parts);
    // timegm carries 2026-02-31 over into March: such a date is not one.
    if (parts.tm_mday != day || parts.tm_mon != month - 1) return std::nullopt;
    return when;
}

CLI::Validator TimeText() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (ParseTime(text)) return {};
            return "needs a time as YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS[Z] (UTC) or seconds since "
                   "1970, not '" +
                   text + "'";
        },
        "TIME");
}

std::string IsoTime(std::uint64_t unix_time) {
    std::time_t t = static_cast<std::time_t>(unix_time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes doubled.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

int ExportHistory(const ExportArguments& arguments) {
    std::string plugin_dir =
        arguments.plugin_dir.empty() ? DefaultPluginDir() : arguments.plugin_dir;
    SiteConfig config;
    ConfigErrors errors;
    std::string line;
    if (!LoadSiteFile(arguments.site_file, plugin_dir, &config, &line, &errors)) {
        std::fprintf(stderr, "qxr-site: %s\n", line.c_str());
        return kExitBadInput;
    }
    std::optional<std::int64_t> from = ParseTime(arguments.from_text);
    std::optional<std::int64_t> to = ParseTime(arguments.to_text);
    if (from && to && *from > *to) {
        std::fprintf(stderr, "qxr-site: --from %s is after --to %s\n", arguments.from_text.c_str(),
                     arguments.to_text.c_str());
        return kExitBadInput;
    }
    if (!arguments.signal.empty()) {
        std::fprintf(stderr,
                     "qxr-site: --signal: the history file %s keeps whole device records, "
                     "without signal identifiers\n",
                     config.history_file.c_str());
        return kExitBadInput;
    }
    std::vector<HistoryRecord> records;
    std::string error;
    bool whole = HistoryFile::ReadAll(config.history_file, &records, &error);
    if (!whole && records.empty()) {
        std::fprintf(stderr, "qxr-site: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("time,data_id,device_type,payload_hex\n");
    static const char kHex[] = "0123456789abcdef";
    for (const HistoryRecord& r : records) {
        if (arguments.device && r.data_id != *arguments.device) continue;
        auto when = static_cast<std::int64_t>(r.unix_time);
        if ((from && when < *from) || (to && when > *to)) continue;
        std::string hex;
        for (unsigned char byte : r.payload) {
            hex += kHex[byte >> 4];
            hex += kHex[byte & 0xF];
        }
        std::printf("%s,%u,%s,%s\n", IsoTime(r.unix_time).c_str(), r.data_id,
                    CsvField(r.device_type).c_str(), hex.c_str());
    }
    if (std::fflush(stdout) != 0) return kExitOutputClosed;
    if (!whole) {
        // What was before the damage is out; the damage is not hidden.
        std::fprintf(stderr, "qxr-site: %s\n", error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void AddHistoryCommand(CLI::App& app, CommandResult& result) {
    CLI::App* history = app.add_subcommand("history", "The site's stored history");
    history->require_subcommand(1);

    auto arguments = std::make_shared<ExportArguments>();
    CLI::App* exporter = history->add_subcommand(
        "export", "Write the history records of a site as CSV on standard output");
    exporter->add_option("--site", arguments->site_file, "The site file whose history is read")
        ->required()
        ->type_name("FILE");
    exporter->add_option("--device", arguments->device, "Only the device of this data_id")
        ->type_name("ID")
        ->check(WholeNumberRange(0, 4294967295LL));
    exporter->add_option("--signal", arguments->signal, "Only this signal identifier")
        ->type_name("ID");
    exporter->add_option("--from", arguments->from_text, "Records at or after this time")
        ->type_name("T")
        ->check(TimeText());
    exporter->add_option("--to", arguments->to_text, "Records at or before this time")
        ->type_name("T")
        ->check(TimeText());
    exporter->add_flag("--csv", arguments->csv, "CSV (the only format; required)")->required();
    exporter->add_option("--plugins", arguments->plugin_dir, "As for run")->type_name("DIR");
    exporter->footer(
        "Times are UTC: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS with an optional Z, or seconds since\n"
        "1970. The first line names the columns.\n\n"
        "Examples:\n"
        "  qxr-site history export --site site.json --csv > history.csv\n"
        "  qxr-site history export --site site.json --device 1001 --from 2026-12-01 "
        "--to 2026-12-23T12:00:00Z --csv\n\n"
        "Exit status: 0 written; 1 the history cannot be read (what came before damage is\n"
        "written, the damage named); 2 bad usage or an invalid site file.");
    exporter->callback([arguments, &result] {
        result.action = [arguments] { return ExportHistory(*arguments); };
    });
}

}  // namespace qxr::site
