/*
 * Turns the text of a site file into a SiteConfig, or into a list of faults that each name the
 * JSON path where they lie. The text goes through a strict parse and a search for comments, then
 * each section is checked and copied into a local SiteConfig, with one Checker passed along to
 * gather the faults. Checking goes on after a fault, so one run reports as many as it can, and the
 * caller's SiteConfig is written only when there are none. The threshold rules also serve updates
 * given as separate text, and the rule for a number of seconds can be used alone.
 */
#include "site_file.h"

#include <json/reader.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "config_error.h"
#include "serial_port.h"
#include "site_store.h"
#include "uplink_settings.h"
#include "web_console_settings.h"

namespace qxr::site {
namespace {

// Deeper than any site file needs; the reader stops there instead of exhausting the stack.
constexpr int kNestingLimit = 64;

// Joins a message of several lines into one by turning each run of spaces, tabs and line breaks
// into a single space.
std::string OneLine(std::string text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            // The space is only remembered here and written before the next visible character, so
            // leading and trailing blanks vanish: " a \n b " becomes "a b".
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// A relative path beside the site file's folder. The path's own leading "./" names that
// folder too, so it is not joined a second time ("./x.so" beside "." is "./x.so", not
// "././x.so"): the lines name a file as it was resolved.
std::string Resolve(const std::string& path, const std::string& base) {
    // An absolute path is kept as written. An empty one stays empty, so a setting left blank does
    // not turn into the name of the folder.
    if (path.empty() || path[0] == '/') return path;
    std::size_t start = 0;
    while (path.compare(start, 2, "./") == 0) start += 2;
    // An empty base stands for the current folder; without the "." the result would start with "/"
    // and become an absolute path.
    const std::string folder = base.empty() ? "." : base;
    return folder + (folder.back() == '/' ? "" : "/") + path.substr(start);
}

// Looks for ASCII control bytes, DEL included. The loop variable must be unsigned: with a signed
// char the bytes of UTF-8 letters would be negative, compare below 0x20 and be refused.
bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// "a.b.c.d" or "a.b.c.d:port"; the address stays text (the device parses it again).
bool SplitAddress(const std::string& text, std::string* ip, int* port) {
    // *port stays -1 when the text names no port, so a caller can tell "no port" from port 0. *ip
    // is written only on success, but *port may already hold a number when the address part is
    // refused.
    std::string host = text;
    *port = -1;
    std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        *port = std::stoi(digits);
        if (*port > 65535) return false;
    }
    int parts = 0;
    std::size_t start = 0;
    // Cuts the host at its dots, one part per pass. The part after the last dot is checked too, so
    // "10.0.0." fails on an empty part and "10.0.0" on the count of parts.
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string part =
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (std::stoi(part) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return false;
    *ip = host;
    return true;
}

// Fifteen significant digits show every 32-bit limit in full: the stream's default of six would
// print 4294967295 as 4.29497e+09. Trailing zeros are not written, so 2.0 reads "2".
std::string Text(double value) {
    std::ostringstream out;
    out.precision(15);
    out << value;
    return out.str();
}

// How a number may be written where the library reads a setting through its text: a JSON
// number, or a string that holds nothing but the number (the library would take the leading
// number of "9600 baud" and 0 of "fast", so neither is let through).
enum class Blank { kRefused, kAllowed };

// Reads a finite number from a JSON number or, when text_allowed, from a string with blanks around
// it. *out should be used only after true: it may also be written when a JSON number turns out not
// to be finite.
bool NumberOf(const Json::Value& v, bool text_allowed, double* out) {
    if (v.isBool()) return false;
    if (v.isNumeric()) {
        *out = v.asDouble();
        return std::isfinite(*out);
    }
    // Null, arrays and objects end here, and so does a string where the setting takes JSON numbers
    // only.
    if (!text_allowed || !v.isString()) return false;
    std::string text = v.asString();
    std::size_t first = text.find_first_not_of(" \t");
    std::size_t last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return false;
    text = text.substr(first, last - first + 1);
    // Only decimal forms: strtod would also take "inf", "nan" and hexadecimal.
    for (char c : text)
        if (!std::strchr("0123456789+-.eE", c)) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text: "1-2" passes the character filter, but
    // strtod stops after the 1. ERANGE refuses "1e999", which would come back as infinity.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

// Line of the first '/' outside a string, 0 when there is none. JSON has no comments, but the
// JSON library skips some between the members of an object even when told not to.
int CommentLine(const std::string& text) {
    // Outside its strings valid JSON has no '/', so a single one is enough to reveal a comment.
    // Strings have to be tracked because paths such as "/dev/x" hold slashes, and escapes because
    // \" does not end a string.
    bool in_string = false, escaped = false;
    int line = 1;
    for (char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '/') {
            return line;
        }
    }
    return 0;
}

// Accepts blanks, one optional sign and then at least one digit: " -12 " passes, while "-", "1.0"
// and "1e3" do not.
bool IsIntegerText(const std::string& text) {
    std::size_t at = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    if (at == std::string::npos) return false;
    if (text[at] == '+' || text[at] == '-') ++at;
    // A sign alone moves the start past the end; without this test the loop would check nothing
    // and "+" would count as a number.
    if (at > end) return false;
    for (std::size_t i = at; i <= end; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Compares two keys without regard to letter case. The casts are needed because std::tolower is
// undefined for a negative char.
bool SameLetters(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// True for the empty string as well as for one of spaces and tabs; a value that is not a string is
// never blank.
bool IsBlankText(const Json::Value& v) {
    return v.isString() && v.asString().find_first_not_of(" \t") == std::string::npos;
}

/// Collects the faults of one site file, each with its JSON path.
class Checker {
  public:
    // Kept in the order the faults were found. Callers depend on that: the first entry becomes the
    // headline message, and ParseDevice notes the length beforehand to find the first fault of its
    // own device.
    ConfigErrors errors;

    void Fail(const std::string& path, const std::string& message) {
        errors.push_back({path, message});
    }

    // Writes a key as .key when it looks like an identifier and as ["key"] otherwise, so digits
    // cannot be mistaken for an array index. "HLimit" under "a" gives a.HLimit, "001" gives
    // a["001"]; at the top level, where path is empty, a plain key stands alone.
    static std::string Join(const std::string& path, const std::string& key) {
        bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
        for (char c : key)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_');
        if (plain) return path.empty() ? key : path + "." + key;
        return path + "[\"" + key + "\"]";
    }
    static std::string At(const std::string& path, Json::ArrayIndex i) {
        return path + "[" + std::to_string(i) + "]";
    }

    // Every key of object must be known; open: keys far from every known one belong to
    // someone else (a plug-in's own settings) and pass, a near miss is refused as a typo.
    void Keys(const Json::Value& object, const std::string& path,
              const std::vector<std::string>& known, bool open = false) {
        // Each unknown key gives its own fault and the scan goes on. The values are not looked at
        // here, so callers check those separately.
        for (const std::string& key : object.getMemberNames()) {
            bool found = false;
            for (const std::string& k : known) found = found || k == key;
            if (found) continue;
            if (open) {
                // A short key of a plug-in's own ("id", "ch2") is one letter from many; only
                // a longer near miss, or a known key in other letter case, is taken for a typo.
                std::string close = ClosestKey(key, known);
                if (close.empty()) continue;
                // With open set, a five-letter key one letter away from a known one passes as the
                // plug-in's own, but "ADDR" is still refused because it differs from "addr" only
                // in case.
                if (key.size() < 6 && !SameLetters(key, close)) continue;
            }
            Fail(Join(path, key), UnknownKeyMessage(key, known));
        }
    }

    // A whole number from min to max; false (with the fault recorded) otherwise. As text only
    // digits: the library reads such a setting with atoi, which takes 6 of "6e2".
    bool Whole(const Json::Value& v, const std::string& path, double min, double max, double* out,
               bool text_allowed = false, const std::string& what = "") {
        double d = 0;
        // A JSON number such as 6.0 counts as whole, but as text it must consist of digits: "1e3"
        // is 1000 to strtod and 1 to atoi, so the check and the library would disagree. A double
        // holds every 32-bit integer exactly, so the comparisons with the limits are exact.
        if (NumberOf(v, text_allowed, &d) && d == std::floor(d) && d >= min && d <= max &&
            (!v.isString() || IsIntegerText(v.asString()))) {
            if (out) *out = d;
            return true;
        }
        // The given words replace only the start of the sentence and the range is added here, so
        // what must read well before " from 0 to 255, not 300".
        Fail(path, (what.empty() ? "must be a whole number" : what) + " from " + Text(min) +
                       " to " + Text(max) + ", not " + Shown(v));
        return false;
    }

    // A number in [min, max] (min itself refused when above_min).
    bool Number(const Json::Value& v, const std::string& path, double min, double max,
                bool above_min, double* out, bool text_allowed = false,
                const std::string& unit = "") {
        double d = 0;
        // NumberOf comes first because d means nothing until it succeeds.
        bool ok = NumberOf(v, text_allowed, &d) && (above_min ? d > min : d >= min) && d <= max;
        if (ok) {
            if (out) *out = d;
            return true;
        }
        std::string range;
        // FLT_MAX as a limit means no bound beyond that of a float. With both limits at that value
        // the range is named only when the value is a number, hence one too large; for text such
        // as "high" the message just says it must be a number.
        if (max == FLT_MAX && min == -FLT_MAX)
            range = NumberOf(v, text_allowed, &d) ? " within +-3.4e38 (a float)" : "";
        else if (max == FLT_MAX)
            range = (above_min ? " greater than " : " >= ") + Text(min);
        else
            range = std::string(above_min ? " greater than " : " from ") + Text(min) +
                    (above_min ? " and at most " : " to ") + Text(max);
        Fail(path, "must be a number" + (unit.empty() ? "" : " of " + unit) + range + ", not " +
                       Shown(v));
        return false;
    }

    // Null is refused like any other type that is not an object, so callers for whom null means
    // absent must test for it first.
    bool Object(const Json::Value& v, const std::string& path, const std::string& what) {
        if (v.isObject()) return true;
        Fail(path, "must be " + what + ", not " + Shown(v));
        return false;
    }

    // Non-empty text without control characters (it reaches file names and the account).
    bool Name(const Json::Value& v, const std::string& path, const std::string& what,
              std::string* out) {
        // The type is tested before asString, which would throw for an array or an object. *out
        // keeps its old value on a fault, so a default placed there beforehand survives.
        if (!v.isString() || v.asString().empty()) {
            Fail(path, "must be " + what + " (a non-empty text), not " + Shown(v));
            return false;
        }
        if (HasControl(v.asString())) {
            Fail(path, "must not hold control characters (a line break, a tab, ...)");
            return false;
        }
        if (out) *out = v.asString();
        return true;
    }

    /// A value as the fault line shows it: short, on one line.
    static std::string Shown(const Json::Value& v) {
        // asDouble is reached only for the numeric types, since the other types have cases of
        // their own; it would throw for an array or an object.
        switch (v.type()) {
            case Json::nullValue:
                return "null";
            case Json::booleanValue:
                return v.asBool() ? "true" : "false";
            case Json::arrayValue:
                return "an array";
            case Json::objectValue:
                return "an object";
            case Json::stringValue: {
                std::string text = v.asString();
                if (text.size() > 40) text = text.substr(0, 40) + "...";
                return "\"" + text + "\"";
            }
            default:
                return Text(v.asDouble());
        }
    }
};

// ParseSiteFile refuses any top-level key that is not listed here, so a new setting needs an entry
// as well as the code that reads it.
const std::vector<std::string> kSiteKeys = {"web_port",
                                            "history_file",
                                            "library_log",
                                            "rounds",
                                            "interval",
                                            "reply_timeout",
                                            "round_timeout",
                                            "io_board",
                                            "devices",
                                            "store",
                                            "console",
                                            "uplink",
                                            "buses",
                                            "pool_threads",
                                            "no_valid_data_rounds",
                                            "backoff_max_rounds",
                                            "summary_every_rounds"};
// This list is closed too: settings meant for the plug-in belong inside "config", whose own keys
// are checked with the open rule.
const std::vector<std::string> kDeviceKeys = {
    "name",    "plugin",   "type",   "data_id",       "port",
    "address", "channels", "config", "reply_timeout", "backoff_max_rounds"};
const std::vector<std::string> kConfigKeys = {"appSetting", "thresholdSetting", "value"};
// What the library's bases read from "appSetting"; a plug-in may read more keys of its own.
const std::vector<std::string> kAppKeys = {
    "SaveInterval", "a",      "b",       "count", "addr", "baud_rate", "stop_bit",
    "char_size",    "parity", "version", "ip",    "port", "device_id"};
const std::vector<std::string> kSignalKeys = {
    "HLimit",       "SHLimit",    "LLimit",         "SLLimit", "Threshold", "RelativeVal",
    "IntervalTime", "AlarmLevel", "AlarmThreshold", "BDelay",  "EDelay"};

// Checks the settings of one signal. It stores nothing, so a Checker without new faults is the
// whole result. Both the thresholdSetting of a device and a threshold update come through here and
// so follow the same rules.
void CheckSignal(Checker& c, const std::string& id, const Json::Value& settings,
                 const std::string& path) {
    // Without digits as identifier the settings are not looked at, so a wrong key gives one fault
    // instead of several.
    bool digits = !id.empty();
    for (char ch : id) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) {
        c.Fail(path, "a signal identifier is decimal digits (normally 12)");
        return;
    }
    if (!c.Object(settings, path, "an object of the signal's settings")) return;
    c.Keys(settings, path, kSignalKeys);
    for (const std::string& key : settings.getMemberNames()) {
        const Json::Value& v = settings[key];
        std::string at = Checker::Join(path, key);
        if (v.isNull()) continue;  // the library treats null as absent
        bool limit = key == "HLimit" || key == "SHLimit" || key == "LLimit" || key == "SLLimit";
        bool rule = key == "Threshold" || key == "RelativeVal" || key == "IntervalTime";
        bool delay = key == "BDelay" || key == "EDelay";
        // A shorter identifier may still carry AlarmLevel, AlarmThreshold, BDelay and EDelay. This
        // comes before the test for blank text, so even a blank HLimit is refused there.
        if ((limit || rule) && id.size() != 12) {
            c.Fail(at, "limits and report rules apply only to 12-digit signal identifiers");
            continue;
        }
        // Blank text has a meaning for these: a limit not sent, a rule off, a delay of 0.
        if ((limit || rule || delay) && IsBlankText(v)) continue;
        // Limits may be negative, while rules and delays start at 0. Numbers written as text are
        // accepted in every branch. A key of no known kind matches none of them and has already
        // been reported by Keys.
        if (limit)
            c.Number(v, at, -FLT_MAX, FLT_MAX, false, nullptr, true);
        else if (rule || delay)
            c.Number(v, at, 0, FLT_MAX, false, nullptr, true);
        else if (key == "AlarmLevel")
            c.Whole(v, at, 0, 2147483647.0, nullptr, true);
        else if (key == "AlarmThreshold")
            c.Number(v, at, -FLT_MAX, FLT_MAX, false, nullptr, true);
    }
}

// Checks the keys the library reads and lets a plug-in's own pass. A null value counts as absent,
// both for the whole setting and for a single key.
void CheckAppSetting(Checker& c, const Json::Value& app, const std::string& path) {
    if (app.isNull()) return;
    if (!app.isObject()) {
        // A serial device takes a bare address in place of the object.
        if (IsBlankText(app)) return;
        // Both 17 and "17" are accepted as a bare address; the message names the object form too,
        // since either could have been meant.
        c.Whole(app, path, 0, 255, nullptr, true,
                "must be an object of settings, or a device address: a whole number");
        return;
    }
    c.Keys(app, path, kAppKeys, true);
    for (const std::string& key : app.getMemberNames()) {
        const Json::Value& v = app[key];
        std::string at = Checker::Join(path, key);
        if (v.isNull()) continue;
        double d = 0;
        if (key == "SaveInterval") {
            c.Whole(v, at, 0, 2147483647.0, nullptr, true, "must be a whole number of seconds");
        } else if (key == "a" || key == "b") {
            c.Number(v, at, -FLT_MAX, FLT_MAX, false, nullptr, true);
        } else if (key == "count") {
            c.Whole(v, at, -2147483648.0, 2147483647.0, nullptr, true);
        } else if (key == "addr" || key == "version") {
            c.Whole(v, at, 0, 255, nullptr, true);
        } else if (key == "baud_rate") {
            // The speed is looked up only once it is known to be a whole number in range. That
            // keeps the cast to int valid and gives a bad value one fault instead of two.
            if (!c.Whole(v, at, 1, 4000000, &d, true, "must be a line speed: a whole number"))
                continue;
            if (!IsSupportedBaudRate(static_cast<int>(d)))
                c.Fail(at, "a line speed of " + Text(d) + " baud cannot be set; one of " +
                               SupportedBaudRates());
        } else if (key == "char_size") {
            c.Whole(v, at, 5, 8, nullptr, true, "must be data bits per character: a whole number");
        } else if (key == "stop_bit") {
            c.Whole(v, at, 1, 2, nullptr, true, "must be stop bits: a whole number");
        } else if (key == "parity") {
            c.Whole(v, at, 0, 2, nullptr, true,
                    "must be the parity (0 none, 1 odd, 2 even): a whole number");
        } else if (key == "port") {
            c.Whole(v, at, 0, 65535, nullptr, true, "must be a port number");
        } else if (key == "device_id") {
            c.Whole(v, at, 0, 4194303, nullptr, true, "must be a device instance: a whole number");
        } else if (key == "ip") {
            std::string ip;
            int port = -1;
            if (!v.isString() || !SplitAddress(v.asString(), &ip, &port) || port >= 0)
                c.Fail(at, "must be an IPv4 address such as \"192.168.1.20\", not " +
                               Checker::Shown(v));
        }
    }
}

// config must be an object. As it is const, operator[] gives null for a missing key and adds
// nothing, so the checks can look up optional keys without changing the settings the device will
// get.
void CheckConfig(Checker& c, const Json::Value& config, const std::string& path) {
    c.Keys(config, path, kConfigKeys, true);
    CheckAppSetting(c, config["appSetting"], Checker::Join(path, "appSetting"));
    const Json::Value& value = config["value"];
    if (!value.isNull() && !value.isBool() && !value.isNumeric())
        c.Fail(Checker::Join(path, "value"),
               "must be the normal state: true, false or a number, not " + Checker::Shown(value));
    const Json::Value& thresholds = config["thresholdSetting"];
    std::string at = Checker::Join(path, "thresholdSetting");
    if (thresholds.isNull()) return;
    if (!c.Object(thresholds, at, "an object of signal identifiers")) return;
    for (const std::string& id : thresholds.getMemberNames())
        CheckSignal(c, id, thresholds[id], Checker::Join(at, id));
}

// Reads the channels of one kind into the maps of *out. Only valid entries are stored, and a fault
// in one channel does not stop the others.
void Channels(Checker& c, const Json::Value& board, const char* key, bool analog, SiteConfig* out) {
    const Json::Value& channels = board[key];
    std::string path = Checker::Join("io_board", key);
    if (channels.isNull()) return;
    if (!c.Object(channels, path, "an object of channels")) return;
    for (const std::string& name : channels.getMemberNames()) {
        std::string at = Checker::Join(path, name);
        // At most five digits, so strtol cannot overflow; -1 marks a name that is no number and
        // fails the same range test as 70000.
        bool digits = !name.empty() && name.size() <= 5;
        for (char ch : name) digits = digits && ch >= '0' && ch <= '9';
        long channel = digits ? std::strtol(name.c_str(), nullptr, 10) : -1;
        if (channel < 0 || channel > 65535) {
            c.Fail(at, "a channel is a number from 0 to 65535");
            continue;
        }
        const Json::Value& value = channels[name];
        double d = 0;
        // Analog inputs take any value that fits a float and digital ones only 0 or 1. Neither
        // accepts numbers written as text.
        if (analog) {
            if (c.Number(value, at, -FLT_MAX, FLT_MAX, false, &d))
                out->analog_inputs[static_cast<int>(channel)] = static_cast<float>(d);
        } else if (c.Whole(value, at, 0, 1, &d, false, "must be the input's state, 0 or 1:")) {
            out->digital_inputs[static_cast<int>(channel)] = static_cast<int>(d);
        }
    }
}

// Checks one entry of the devices array and fills *device from its valid parts. A fault does not
// stop the other keys from being checked, except when the entry is no object. ids is shared by all
// devices of the file, which is how a repeated data_id is noticed.
void ParseDevice(Checker& c, const Json::Value& entry, int position, const SiteFilePaths& paths,
                 std::set<unsigned int>& ids, DeviceSpec* device) {
    // Position counts from 1 for people, while the JSON path counts from 0: the third device is
    // "device #3" and devices[2].
    device->entry = position;
    std::string path = Checker::At("devices", static_cast<Json::ArrayIndex>(position - 1));
    if (!c.Object(entry, path, "an object (a device)")) return;
    // Any fault added after this point belongs to this device; the last line of the function uses
    // the count to pick the first of them.
    std::size_t before = c.errors.size();
    c.Keys(entry, path, kDeviceKeys);
    if (entry.isMember("name")) c.Name(entry["name"], path + ".name", "a name", &device->name);
    double id = 0;
    if (!entry.isMember("data_id")) {
        c.Fail(path + ".data_id", "missing: every device needs a data_id");
    } else if (c.Whole(entry["data_id"], path + ".data_id", 0, 4294967295.0, &id)) {
        device->data_id = static_cast<unsigned int>(id);
        device->has_data_id = true;
        // The identifier is kept even when it is a duplicate, so Label can still show it. The
        // fault lands on the later device.
        if (!ids.insert(device->data_id).second)
            c.Fail(path + ".data_id",
                   "data_id " + std::to_string(device->data_id) + " is used by an earlier device");
    }
    for (const char* key : {"plugin", "type"}) {
        if (!entry.isMember(key))
            c.Fail(path + "." + key, "missing");
        else
            c.Name(entry[key], path + "." + key,
                   key == std::string("plugin") ? "a plug-in file" : "a device type", nullptr);
    }
    if (entry["plugin"].isString()) {
        std::string plugin = entry["plugin"].asString();
        // A bare file name is looked up in the plug-in folder; a name with a slash is a path
        // beside the site file. So "x.so" and "./x.so" can be two different files.
        device->plugin = plugin.find('/') == std::string::npos ? paths.plugin_dir + "/" + plugin
                                                               : Resolve(plugin, paths.site_dir);
    }
    if (entry["type"].isString()) device->type = entry["type"].asString();
    if (entry.isMember("config") && c.Object(entry["config"], path + ".config", "an object")) {
        // The device gets its own copy, since the address below may add keys to it. CheckConfig
        // sees the settings as written, before that happens.
        device->config = entry["config"];
        CheckConfig(c, device->config, path + ".config");
    }
    if (entry.isMember("port"))
        c.Name(entry["port"], path + ".port", "a serial device path", &device->port);
    if (entry.isMember("reply_timeout"))
        c.Number(entry["reply_timeout"], path + ".reply_timeout", 0, kMaxTimeoutSeconds, true,
                 &device->reply_timeout, false, "seconds");
    double rounds = 0;
    if (entry.isMember("backoff_max_rounds") &&
        c.Whole(entry["backoff_max_rounds"], path + ".backoff_max_rounds", 0, kMaxRounds, &rounds))
        device->backoff_max_rounds = static_cast<int>(rounds);
    if (entry.isMember("channels")) {
        const Json::Value& channels = entry["channels"];
        std::string at = path + ".channels";
        if (!channels.isArray()) {
            c.Fail(at, "must be an array of I/O board channels, not " + Checker::Shown(channels));
        } else {
            // Catches repeated channels while device->channels keeps the order of the file. A
            // refused channel is skipped and the rest are still checked.
            std::set<int> seen;
            for (Json::ArrayIndex i = 0; i < channels.size(); ++i) {
                double channel = 0;
                // A signal identifier holds the channel in its last three digits.
                if (!c.Whole(channels[i], Checker::At(at, i), 0, kMaxChannel, &channel, false,
                             "must be a channel number"))
                    continue;
                if (!seen.insert(static_cast<int>(channel)).second)
                    c.Fail(Checker::At(at, i), "channel " + Text(channel) + " is listed twice");
                else
                    device->channels.push_back(static_cast<int>(channel));
            }
        }
    }
    // "address" is a short form for ip and port in config.appSetting. It must come after "config"
    // is copied, or the copy would wipe what is added here.
    if (entry.isMember("address")) {
        std::string ip;
        int port = -1;
        const Json::Value& address = entry["address"];
        if (!address.isString() || !SplitAddress(address.asString(), &ip, &port)) {
            c.Fail(path + ".address", "must be an IPv4 address, optionally with :port, not " +
                                          Checker::Shown(address));
        } else {
            Json::Value& app = device->config["appSetting"];
            // The lookup above adds a null member when appSetting is missing, and that becomes an
            // empty object here. A bare device address in its place cannot hold an ip, so it is
            // refused below.
            if (app.isNull()) app = Json::Value(Json::objectValue);
            if (!app.isObject()) {
                c.Fail(path + ".address", "needs config.appSetting to be an object");
            } else {
                if (!app.isMember("ip")) app["ip"] = ip;
                if (port >= 0 && !app.isMember("port")) app["port"] = port;
            }
        }
    }
    if (c.errors.size() != before && device->error.empty()) device->error = c.errors[before].Line();
}

/// JsonCpp's strict reader with the nesting bound; a file (not a run-time update) may start
/// with a byte-order mark. A reader that gives up on depth throws: that is a parse failure.
bool ParseStrictJson(const std::string& text, bool file, Json::Value* root, std::string* why) {
    Json::CharReaderBuilder builder;
    // strictMode fills in a whole set of settings, the stack limit among them, so it has to run
    // before the lines that change single ones.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["collectComments"] = false;
    builder["stackLimit"] = kNestingLimit;
    builder["skipBom"] = file;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), root, why);
    } catch (const Json::Exception&) {
        *why = "nested deeper than " + std::to_string(kNestingLimit) + " levels";
        return false;
    }
}

}  // namespace

// For example "device 'pump' (data_id 17)", or "device #3" when it has neither a name nor a valid
// data_id.
std::string DeviceSpec::Label() const {
    std::string label = name.empty() ? "device #" + std::to_string(entry) : "device '" + name + "'";
    if (has_data_id) label += " (data_id " + std::to_string(data_id) + ")";
    return label;
}

// Adds its faults to *errors without clearing it; errors may be null when only the verdict
// matters. The identifiers sit at the top level here, so their paths look like ["001"]. An empty
// object is a valid update.
bool CheckThresholdUpdate(const std::string& text, ConfigErrors* errors) {
    Json::Value root;
    std::string why;
    bool parsed = ParseStrictJson(text, false, &root, &why);
    if (parsed && CommentLine(text) > 0) {
        parsed = false;
        why = "a comment on line " + std::to_string(CommentLine(text)) + " (JSON has none)";
    }
    Checker c;
    if (!parsed)
        c.Fail("", "does not parse: " + OneLine(why));
    else if (c.Object(root, "", "an object of signal identifiers"))
        for (const std::string& id : root.getMemberNames())
            CheckSignal(c, id, root[id], Checker::Join("", id));
    if (errors) errors->insert(errors->end(), c.errors.begin(), c.errors.end());
    return c.errors.empty();
}

// Zero is refused, max itself is allowed, and a number written as text is not accepted. *out
// changes only on success and faults are appended to *errors.
bool CheckSeconds(const Json::Value& v, const std::string& path, double max, double* out,
                  ConfigErrors* errors) {
    Checker c;
    bool ok = c.Number(v, path, 0, max, true, out, false, "seconds");
    if (errors) errors->insert(errors->end(), c.errors.begin(), c.errors.end());
    return ok;
}

bool ParseSiteFile(const std::string& text, const SiteFilePaths& paths, SiteConfig* out,
                   std::string* error, ConfigErrors* all) {
    Json::Value root;
    std::string why;
    bool parsed = ParseStrictJson(text, true, &root, &why);
    Checker c;
    // Every way out passes through here. *all is replaced, not added to, and is emptied on
    // success; *error is written only on a fault. Three faults give the first one followed by
    // "(and 2 more faults)".
    auto finish = [&]() {
        if (all) *all = c.errors;
        if (c.errors.empty()) return true;
        *error = c.errors.front().Line();
        if (c.errors.size() > 1)
            *error += " (and " + std::to_string(c.errors.size() - 1) + " more " +
                      (c.errors.size() == 2 ? "fault" : "faults") + ")";
        return false;
    };
    // This looks at the text only after a successful parse, because in broken text the quotes may
    // not match and a slash inside a string could be taken for a comment.
    if (parsed && CommentLine(text) > 0) {
        parsed = false;
        why = "a comment on line " + std::to_string(CommentLine(text)) + " (JSON has none)";
    }
    if (!parsed) {
        c.Fail("", "site file does not parse: " + OneLine(why));
        return finish();
    }
    if (!root.isObject()) {
        c.Fail("", "site file must hold a JSON object");
        return finish();
    }
    c.Keys(root, "", kSiteKeys);
    // Values go into this local copy, so a refused file leaves *out as it was. Settings that are
    // absent or faulty keep the defaults of SiteConfig.
    SiteConfig site;
    site.site_dir = paths.site_dir;
    // The default name is resolved before the file's own setting is read. Done afterwards, a
    // relative path from the file would get the folder put in front twice.
    site.history_file = Resolve(site.history_file, paths.site_dir);
    // Shared by the checks below. It is read only right after Whole returned true, so a value left
    // from an earlier key cannot slip into another setting.
    double number = 0;
    if (root.isMember("web_port") &&
        c.Whole(root["web_port"], "web_port", 0, 65535, &number, false, "must be a port number"))
        site.web_port = static_cast<unsigned short>(number);
    for (auto [key, target] :
         {std::pair<const char*, std::string*>{"history_file", &site.history_file},
          {"library_log", &site.library_log}}) {
        if (root.isMember(key) && c.Name(root[key], key, "a file path", target))
            *target = Resolve(*target, paths.site_dir);
    }
    if (root.isMember("rounds") && c.Whole(root["rounds"], "rounds", 0, kMaxRounds, &number))
        site.rounds = static_cast<int>(number);
    if (root.isMember("summary_every_rounds") &&
        c.Whole(root["summary_every_rounds"], "summary_every_rounds", 0, kMaxRounds, &number))
        site.summary_every_rounds = static_cast<int>(number);
    if (root.isMember("no_valid_data_rounds") &&
        c.Whole(root["no_valid_data_rounds"], "no_valid_data_rounds", 1, kMaxRounds, &number))
        site.no_valid_data_rounds = static_cast<int>(number);
    if (root.isMember("backoff_max_rounds") &&
        c.Whole(root["backoff_max_rounds"], "backoff_max_rounds", 0, kMaxRounds, &number))
        site.backoff_max_rounds = static_cast<int>(number);
    if (root.isMember("pool_threads") &&
        c.Whole(root["pool_threads"], "pool_threads", 0, 256, &number))
        site.pool_threads = static_cast<int>(number);
    // These times must be greater than 0, unlike the counts above, some of which accept 0.
    for (auto [key, max, target] :
         {std::tuple<const char*, double, double*>{"interval", kMaxIntervalSeconds, &site.interval},
          {"reply_timeout", kMaxTimeoutSeconds, &site.reply_timeout},
          {"round_timeout", kMaxTimeoutSeconds, &site.round_timeout}}) {
        if (root.isMember(key)) c.Number(root[key], key, 0, max, true, target, false, "seconds");
    }
    if (root.isMember("io_board") && c.Object(root["io_board"], "io_board", "an object")) {
        c.Keys(root["io_board"], "io_board", {"di", "ai"});
        Channels(c, root["io_board"], "di", false, &site);
        Channels(c, root["io_board"], "ai", true, &site);
    }
    // A section is copied only when it is an object. The isObject tests that follow rely on this,
    // so a section of the wrong type gives one fault here and is not parsed further.
    for (auto [key, target] : {std::pair<const char*, Json::Value*>{"store", &site.store},
                               {"console", &site.console},
                               {"uplink", &site.uplink},
                               {"buses", &site.buses}}) {
        if (root.isMember(key) && c.Object(root[key], key, "an object")) *target = root[key];
    }
    // The store's and the uplink's own parsers check their sections, so that their faults
    // refuse the file too.
    if (site.store.isObject()) {
        // The parsed settings are dropped at the end of the block; the call is made for the faults
        // it adds to the list.
        StoreSettings store;
        ParseStoreSettings(site.store, paths.site_dir, &store, &c.errors);
    }
    if (site.uplink.isObject()) {
        UplinkSettings uplink;
        ParseUplinkSettings(site.uplink, paths.site_dir, &uplink, &c.errors);
    }
    if (site.console.isObject()) {
        ConsoleSettings console;
        ParseConsoleSettings(site.console, paths.site_dir, &console, &c.errors);
    }
    const Json::Value& devices = root["devices"];
    // A missing key reads as null, which is no array, so it gives the same fault as an empty list.
    if (!devices.isArray() || devices.empty()) {
        c.Fail("devices", "the site needs a non-empty array of devices");
    } else {
        std::set<unsigned int> ids;
        int position = 0;
        for (const Json::Value& entry : devices) {
            DeviceSpec device;
            ParseDevice(c, entry, ++position, paths, ids, &device);
            site.devices.push_back(std::move(device));
        }
    }
    // Devices sharing a port must agree on its line settings.
    for (ConfigError& e : CheckBuses(site, &site.bus_settings)) c.errors.push_back(std::move(e));
    // The last gate before *out is written: past it the list of faults is empty.
    if (!finish()) return false;
    *out = std::move(site);
    return true;
}

bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
    // Binary mode hands over the bytes unchanged, including a byte-order mark, which the parser
    // deals with.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    // For an empty file this sets the fail bit of the string stream, because nothing was inserted.
    // The stream is not tested, so the caller gets an empty text and true.
    all << in.rdbuf();
    *text = all.str();
    return true;
}

}  // namespace qxr::site
