/*
 * Answers the console's HTTP requests: it checks a request, routes it and builds a JSON, CSV or
 * page response. Handle is the entry point; it settles path, method, origin and read access before
 * it picks a route, and parses the query against the names that route knows. The routes that show
 * live data do so inside a callback on the shared console state, so pointers into that state must
 * not outlive the callback. History and journal rows come from a separate source, read outside
 * such a callback. The threshold route validates, checks against current settings, calls the
 * updater and then records the change.
 */
#include "web_console_api.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>

#include "config_error.h"
#include "number_text.h"
#include "site_store.h"
#include "web_console_assets.h"
#include "web_console_json.h"

namespace qxr::site {

namespace {

// The LL keeps later products in 64 bits: 366 of these days are 31,622,400,000 ms, more than a
// 32-bit int holds.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::size_t kMaxQueryParameters = 16;
constexpr std::size_t kSiteValuesPerDevice = 4;

// Gives 0 to 15, or -1 for a character that is no hex digit; PercentDecode tests for that before
// it combines two digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on one key or value after the query has been split, so an escaped & or = stays part of the
// text. On false, out may hold the part decoded so far.
bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // Both digits must be present: in "%4" i is 0 and 0 + 2 reaches the size of 2, so it
            // is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return false;
            int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            char decoded = static_cast<char>(high * 16 + low);
            // A NUL would cut the text short for code that reads it as a C string.
            if (decoded == '\0') return false;
            out->push_back(decoded);
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

// "a=1&b=2" -> map; false with *error for a repeated, undecodable or unknown parameter.
bool ParseQuery(const std::string& query, const std::vector<std::string>& known,
                std::map<std::string, std::string>* out, std::string* error) {
    out->clear();
    if (query.empty()) return true;
    std::size_t start = 0;
    // start becomes size() + 1 after the last part, which ends the loop. A trailing & leaves one
    // empty part at start == size(), skipped like the empty one in "a=1&&b=2".
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string part =
            query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        start = amp == std::string::npos ? query.size() + 1 : amp + 1;
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        std::string key, value;
        // Without a = in the part, eq is npos: substr then takes the whole part as the key, and
        // the value stays empty.
        if (!PercentDecode(part.substr(0, eq), &key) ||
            (eq != std::string::npos && !PercentDecode(part.substr(eq + 1), &value))) {
            *error = "a query parameter has a bad %-escape";
            return false;
        }
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            *error = "parameter: " + UnknownKeyMessage(key, known);
            return false;
        }
        // Keys are compared after decoding, so "limit=1&%6Cimit=2" is a repeat too.
        if (out->count(key)) {
            *error = "parameter \"" + key + "\" is given twice";
            return false;
        }
        // Tested before the insert, so 16 parameters pass and a 17th is refused.
        if (out->size() >= kMaxQueryParameters) {
            *error = "too many parameters";
            return false;
        }
        (*out)[key] = value;
    }
    return true;
}

// Ten digits at most: even 9999999999 fits in 64 bits, so the sum cannot wrap before it is
// compared with the 32-bit maximum. 4294967295 passes and 4294967296 does not. Signs and spaces
// are refused, leading zeros are accepted.
bool ParseDataId(const std::string& text, unsigned int* out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    *out = static_cast<unsigned int>(value);
    return true;
}

// Up to 15 digits: a time in milliseconds has 13, and 15 cannot overflow.
bool ParseWhole(const std::string& text, long long min, long long max, long long* out) {
    if (text.empty() || text.size() > 15) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Both bounds are inclusive. *out is written on success alone, so a caller's default survives
    // a refusal.
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

// Signal identifiers are shown, put in file names and sent back to the library: keep them
// to the characters the drivers use.
bool PlainSignalId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Copies a JsonCpp value to the writer by recursion, going down into arrays and objects. Device
// uses it for a signal's stored settings and Thresholds to echo the update it sent.
void WriteJsonValue(JsonOut& out, const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue:
            out.Null();
            break;
        case Json::intValue:
            out.Int(v.asInt64());
            break;
        case Json::uintValue:
            out.Number(static_cast<double>(v.asUInt64()));
            break;
        case Json::realValue:
            out.Number(v.asDouble());
            break;
        case Json::stringValue:
            out.String(v.asString());
            break;
        case Json::booleanValue:
            out.Bool(v.asBool());
            break;
        case Json::arrayValue:
            out.BeginArray();
            for (const Json::Value& item : v) WriteJsonValue(out, item);
            out.EndArray();
            break;
        case Json::objectValue:
            out.BeginObject();
            for (const std::string& key : v.getMemberNames()) {
                out.Key(key);
                WriteJsonValue(out, v[key]);
            }
            out.EndObject();
            break;
    }
}

// Leaves content_type at the default of ConsoleResponse; the CSV and page responses set their own.
ConsoleResponse JsonResponse(std::string body, int status = 200) {
    ConsoleResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Strict mode also refuses comments, text after the object and repeated keys, so a key cannot
// carry two values. The parser's own message is dropped in favour of one fixed text.
bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Must follow strictMode, which writes its own stackLimit into the same settings and would
    // replace the 20.
    builder.settings_["stackLimit"] = 20;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), out, &errors) || !out->isObject()) {
        *error = "the body is not a JSON object";
        return false;
    }
    return true;
}

// Walks the header part by part: for "a=1; qxr_session=abc" the first part "a=1" does not match,
// pos moves past the semicolon and the space, and the second part gives "abc". A missing cookie
// and an empty one both give "", which callers treat as no session.
std::string CookieValue(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        std::size_t end = header.find(';', pos);
        std::string part =
            header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Testing for = right after the name keeps a longer name with the same beginning, such as
        // qxr_session2, from matching. The first match wins.
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

// Login and Logout write this cookie and the session checks look it up, so they must share one
// name.
const char kSessionCookie[] = "qxr_session";

}  // namespace

// Gives the API's error form, such as {"error":"no such route"}. The message goes through the JSON
// writer rather than being pasted into the body, since it can contain text from the request.
ConsoleResponse ErrorResponse(int status, const std::string& message) {
    JsonOut out;
    out.BeginObject().Key("error").String(message).EndObject();
    return JsonResponse(out.Take(), status);
}

// Takes whole milliseconds or a UTC date and time. Text of digits alone is settled as milliseconds
// and never falls through to the date form. *ms changes on success alone, which lets callers
// preset a default.
bool ParseConsoleTime(const std::string& text, std::int64_t* ms) {
    long long whole = 0;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        if (!ParseWhole(text, 0, 253402300799999LL, &whole)) return false;
        *ms = whole;
        return true;
    }
    // YYYY-MM-DDTHH:MM[:SS[.fff]]Z
    int year, month, day, hour, minute, second = 0, millis = 0;
    // Checks the length before reading, so it may be asked for positions past the end of the text.
    auto digits = [&](std::size_t at, std::size_t count, int* out) {
        if (at + count > text.size()) return false;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        *out = value;
        return true;
    };
    // 17 is the length of the shortest form, YYYY-MM-DDTHH:MMZ, so the fixed positions tested here
    // exist.
    if (text.size() < 17 || !digits(0, 4, &year) || text[4] != '-' || !digits(5, 2, &month) ||
        text[7] != '-' || !digits(8, 2, &day) || text[10] != 'T' || !digits(11, 2, &hour) ||
        text[13] != ':' || !digits(14, 2, &minute))
        return false;
    // at marks the end of what has been read: 16 after the minutes, 19 after the seconds, and just
    // past the last digit after a fraction.
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
        if (!digits(at + 1, 2, &second)) return false;
        at += 3;
        if (at < text.size() && text[at] == '.') {
            std::size_t end = at + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // A point needs one to nine digits after it.
            if (end == at + 1 || end - at - 1 > 9) return false;
            int value = 0;
            // Reads exactly three places and fills missing ones with 0: ".5" gives 500, while
            // ".123456" gives 123, cut off and not rounded.
            for (std::size_t i = at + 1; i < at + 4; ++i)
                value = value * 10 + (i < end ? text[i] - '0' : 0);
            millis = value;
            at = end;
        }
    }
    // Whichever optional parts were given, Z must be the next and last character, so offsets,
    // times without a zone and trailing text are refused.
    if (at + 1 != text.size() || text[at] != 'Z') return false;
    // A second of 60 is let through for leap seconds; timegm counts it as the start of the next
    // minute.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm normalises a day the month does not have instead of failing: 2023-02-31 becomes 3
    // March. Converting back shows this, as day 3 is not 31. A second of 60 is exempt from the
    // comparison because 23:59:60 moves on to the next day by itself.
    std::time_t seconds = timegm(&tm);
    std::tm back{};
    gmtime_r(&seconds, &back);
    if (back.tm_mday != day && second != 60) return false;  // 31 February and the like
    *ms = static_cast<std::int64_t>(seconds) * 1000 + millis;
    return true;
}

// The updater may be empty; Thresholds then answers as it does for a device that is not running.
ConsoleApi::ConsoleApi(ConsoleState& state, ConsoleAuth& auth, ConsoleHistorySource& history,
                       Updater updater, Options options)
    : state_(state),
      auth_(auth),
      history_(history),
      updater_(std::move(updater)),
      options_(std::move(options)) {}

// Looked up by signal identifier alone, so a signal has the same unit on whichever device it
// appears. A signal with no configured unit gives an empty string.
std::string ConsoleApi::UnitOf(const std::string& signal_id) const {
    auto it = options_.units.find(signal_id);
    return it == options_.units.end() ? std::string() : it->second;
}

// The order of checks matters: the path is validated before it is compared or looked up, the
// conditions for writes are settled before any route runs, and the read gate comes before the
// routes so that a new GET route is covered without code of its own.
ConsoleResponse ConsoleApi::Handle(const ConsoleRequest& request) {
    std::string path = request.target, query;
    std::size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.resize(mark);
    }
    if (path.empty() || path[0] != '/') return ErrorResponse(400, "the path must start with /");
    // The API's and the pages' paths are plain: anything else (escapes, dot segments,
    // doubled slashes) is refused before routing, so nothing can name a file.
    for (char c : path) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '/' || c == '_' || c == '-' || c == '.';
        if (!ok) return ErrorResponse(400, "the path has a character outside [A-Za-z0-9/_.-]");
    }
    if (path.find("..") != std::string::npos || path.find("//") != std::string::npos)
        return ErrorResponse(400, "the path has a dot segment or an empty segment");
    // HEAD takes the same way as GET through all the checks and routes below.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";

    if (path.rfind("/api/", 0) != 0) {
        if (!get) return ErrorResponse(405, "pages are only read (GET)");
        // The start page may be opened with a query, which is not passed on to Asset.
        if (!query.empty() && path != "/") return ErrorResponse(400, "assets take no query");
        return Asset(path);
    }
    if (post) {
        // Writes carry JSON only: a form posted from another site cannot reach them.
        std::string type = request.content_type.substr(0, request.content_type.find(';'));
        while (!type.empty() && type.back() == ' ') type.pop_back();
        // Parameters and the spaces before them are already cut off, so "application/json ;
        // charset=utf-8" passes. The comparison is case-sensitive.
        if (type != "application/json")
            return ErrorResponse(415, "a write carries Content-Type: application/json");
        // An absent Origin skips this comparison. Otherwise the text after "://" must equal the
        // request's host exactly.
        if (!request.origin.empty() && request.origin != "null") {
            std::size_t scheme = request.origin.find("://");
            std::string origin_host =
                scheme == std::string::npos ? request.origin : request.origin.substr(scheme + 3);
            if (origin_host != request.host)
                return ErrorResponse(403, "a write from another origin is refused");
        }
    } else if (!get) {
        return ErrorResponse(405, "only GET and POST are served");
    } else if (!request.body.empty()) {
        return ErrorResponse(400, "a GET carries no body");
    }

    std::map<std::string, std::string> params;
    std::string error;
    // Checks the method first and parses the query second, filling params or error. An empty list
    // of known names means the route takes no parameters. The text "405" in error is a marker for
    // refuse, not a message to show.
    auto expect = [&](bool want_post, const std::vector<std::string>& known) -> bool {
        if (want_post != post) {
            error = want_post ? "405" : "405";
            return false;
        }
        return ParseQuery(query, known, &params, &error);
    };
    // To be called after expect has returned false: it turns the marker into a 405 and anything
    // else, which is ParseQuery's message, into a 400.
    auto refuse = [&](bool want_post) {
        if (error == "405")
            return ErrorResponse(405, want_post ? "this route takes POST" : "this route takes GET");
        return ErrorResponse(400, error);
    };

    // /api/session is exempt so that a page can learn it has to log in. The gate covers reads
    // alone: Logout and Thresholds check the session themselves, and a new POST route has to do so
    // too.
    if (get && path != "/api/session" && !MayRead(request.cookie))
        return ErrorResponse(401, "log in first: this console is reached from the network");
    if (path == "/api/site") return expect(false, {}) ? Site() : refuse(false);
    if (path == "/api/devices") return expect(false, {}) ? Devices() : refuse(false);
    if (path == "/api/alarms") {
        if (!expect(false, {"device", "level", "from", "to", "limit"})) return refuse(false);
        return Alarms(params);
    }
    if (path == "/api/history") {
        if (!expect(false, {"device", "signal", "from", "to", "max_points", "format"}))
            return refuse(false);
        return History(params);
    }
    if (path == "/api/session") return expect(false, {}) ? Session(request) : refuse(false);
    if (path == "/api/login") return expect(true, {}) ? Login(request) : refuse(true);
    if (path == "/api/logout") return expect(true, {}) ? Logout(request) : refuse(true);
    static const std::string kDevices = "/api/devices/";
    if (path.rfind(kDevices, 0) == 0) {
        // For "/api/devices/12/signals" rest is "12/signals", id_text "12" and tail "/signals".
        // With no slash, find gives npos and substr takes all of rest as the identifier.
        std::string rest = path.substr(kDevices.size());
        std::size_t slash = rest.find('/');
        std::string id_text = rest.substr(0, slash);
        std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
        unsigned int data_id = 0;
        // An empty identifier, as in "/api/devices/", is refused here too.
        if (!ParseDataId(id_text, &data_id))
            return ErrorResponse(400, "a data identifier is a whole number up to 4294967295");
        if (tail.empty()) return expect(false, {}) ? Device(data_id, false) : refuse(false);
        if (tail == "/signals") return expect(false, {}) ? Device(data_id, true) : refuse(false);
        if (tail == "/thresholds")
            return expect(true, {}) ? Thresholds(request, data_id) : refuse(true);
    }
    // A known device path with an unknown tail also ends here, including "/api/devices/12/", whose
    // tail is "/".
    return ErrorResponse(404, "no such route");
}

// Writes one device object into a document the caller has begun. d refers to shared state, so this
// is called from inside a Read callback. The caller supplies the alarm count because active alarms
// are kept for the whole site and not per device.
void ConsoleApi::WriteDeviceSummary(JsonOut& out, const ConsoleDevice& d, int active_alarms) const {
    out.BeginObject();
    out.Key("data_id").Int(d.data_id);
    out.Key("name").String(d.name);
    out.Key("type").String(d.type);
    out.Key("plugin").String(d.plugin);
    out.Key("where").String(d.where);
    out.Key("comm").BeginObject();
    // The first test that holds decides: a recorded problem hides the last result, an empty result
    // means no round has finished yet, "done" is shown as ok, and any other result is passed on as
    // it stands.
    std::string comm = !d.problem.empty()        ? "problem"
                       : d.last_result.empty()   ? "starting"
                       : d.last_result == "done" ? "ok"
                                                 : d.last_result;
    out.Key("state").String(comm);
    out.Key("last_traffic");
    // A time of 0 means no traffic so far and goes out as null, so a client does not show it as
    // 1970.
    if (d.last_traffic_ms)
        out.Int(d.last_traffic_ms);
    else
        out.Null();
    out.Key("problem").String(d.problem);
    out.EndObject();
    out.Key("last_round").BeginObject();
    out.Key("number").Int(d.last_round);
    out.Key("result").String(d.last_result);
    out.Key("seconds").Number(d.last_seconds);
    out.EndObject();
    out.Key("active_alarms").Int(active_alarms);
    out.Key("signal_count").Int(static_cast<std::int64_t>(d.signals.size()));
    out.Key("values").BeginArray();
    // The first readings, then states (a device of inputs only shows those).
    std::size_t shown = 0;
    // Two passes share the count in shown: a device with 3 readings and 5 states fills its 4
    // places with the 3 readings and 1 state. Once the places are full, the second pass stops at
    // its first signal.
    for (int kind = 0; kind <= 1; ++kind) {
        for (const auto& entry : d.signals) {
            const ConsoleSignal& s = entry.second;
            if (shown == kSiteValuesPerDevice) break;
            // A signal without a value is skipped before shown is raised, so it takes no place
            // from one that has a value.
            if (!s.has_value || s.kind != kind) continue;
            ++shown;
            out.BeginObject()
                .Key("signal_id")
                .String(s.signal_id)
                .Key("meaning")
                .String(s.meaning)
                .Key("kind")
                .String(kind == 0 ? "analog" : "state")
                .Key("value")
                .Number(s.value)
                .Key("info")
                .String(s.info)
                .Key("unit")
                .String(UnitOf(s.signal_id))
                .Key("time")
                .Int(s.time_ms)
                .EndObject();
        }
    }
    out.EndArray();
    out.EndObject();
}

// Builds the whole answer inside one Read, so the round, the alarm counts and the devices belong
// to the same moment. Now is called within the callback and must therefore stay callable while a
// Read is in progress.
ConsoleResponse ConsoleApi::Site() const {
    JsonOut out;
    state_.Read([&](const ConsoleData& data) {
        // A size estimate to avoid repeated growth, not a limit: 20 devices reserve 256 + 20 * 600
        // = 12256 bytes.
        out.Reserve(256 + data.devices.size() * 600);
        std::map<unsigned int, int> alarms;
        // One pass counts the alarms per device, which saves going through all active alarms again
        // for each device. A device without alarms has no entry and is written with 0.
        for (const auto& entry : data.active) ++alarms[entry.second.event.data_id];
        out.BeginObject();
        out.Key("unit").String(options_.unit);
        out.Key("time").Int(state_.Now());
        out.Key("started").Int(data.started_ms);
        out.Key("round").BeginObject();
        out.Key("number").Int(data.round);
        out.Key("seconds").Number(data.round_seconds);
        out.Key("time");
        if (data.round_ms)
            out.Int(data.round_ms);
        else
            out.Null();
        out.EndObject();
        out.Key("alarms_active").Int(static_cast<std::int64_t>(data.active.size()));
        out.Key("devices").BeginArray();
        for (const ConsoleDevice& d : data.devices) {
            auto it = alarms.find(d.data_id);
            WriteDeviceSummary(out, d, it == alarms.end() ? 0 : it->second);
        }
        out.EndArray();
        out.EndObject();
    });
    return JsonResponse(out.Take());
}

// The device list of Site without the round, the start time and the site-wide alarm count.
ConsoleResponse ConsoleApi::Devices() const {
    JsonOut out;
    state_.Read([&](const ConsoleData& data) {
        std::map<unsigned int, int> alarms;
        for (const auto& entry : data.active) ++alarms[entry.second.event.data_id];
        out.BeginObject().Key("unit").String(options_.unit).Key("time").Int(state_.Now());
        out.Key("devices").BeginArray();
        for (const ConsoleDevice& d : data.devices) {
            auto it = alarms.find(d.data_id);
            WriteDeviceSummary(out, d, it == alarms.end() ? 0 : it->second);
        }
        out.EndArray().EndObject();
    });
    return JsonResponse(out.Take());
}

// Serves two routes: the summary alone, or with signals set also the full list of signals with
// their alarms and settings. The callback cannot return a response, so found carries the outcome
// out of it.
ConsoleResponse ConsoleApi::Device(unsigned int data_id, bool signals) const {
    JsonOut out;
    bool found = false;
    state_.Read([&](const ConsoleData& data) {
        // index gives a device's position in devices. When the identifier is unknown nothing has
        // been written yet, and the empty document is dropped for the 404 below.
        auto at = data.index.find(data_id);
        if (at == data.index.end()) return;
        found = true;
        const ConsoleDevice& d = data.devices[at->second];
        // The alarms of each signal: the state and level shown beside its value.
        std::map<std::string, std::vector<const ConsoleActiveAlarm*>> active;
        // Keeps pointers to the active alarms instead of copies; they hold while the callback
        // runs, which is as long as the map lives.
        for (const auto& entry : data.active)
            if (entry.second.event.data_id == data_id)
                active[entry.second.event.signal_id].push_back(&entry.second);
        out.BeginObject().Key("unit").String(options_.unit).Key("time").Int(state_.Now());
        out.Key("device");
        WriteDeviceSummary(out, d,
                           static_cast<int>(std::count_if(
                               data.active.begin(), data.active.end(),
                               [&](const auto& e) { return e.second.event.data_id == data_id; })));
        if (signals) {
            out.Key("signals").BeginArray();
            for (const auto& entry : d.signals) {
                const ConsoleSignal& s = entry.second;
                auto alarms = active.find(s.signal_id);
                out.BeginObject();
                out.Key("signal_id").String(s.signal_id);
                out.Key("meaning").String(s.meaning);
                out.Key("kind").String(s.kind == 0 ? "analog" : "state");
                out.Key("unit").String(UnitOf(s.signal_id));
                out.Key("value");
                // value and time are null together, so a client can tell a signal that has not
                // reported from one that reads 0.
                if (s.has_value)
                    out.Number(s.value);
                else
                    out.Null();
                out.Key("time");
                if (s.has_value)
                    out.Int(s.time_ms);
                else
                    out.Null();
                out.Key("info").String(s.info);
                // The highest level among the signal's active alarms, or 0 when it has none:
                // alarms of level 1 and 3 give 3.
                int level = 0;
                if (alarms != active.end())
                    for (const ConsoleActiveAlarm* a : alarms->second)
                        level = std::max(level, a->event.level);
                // An active alarm takes precedence over a missing value, so a signal can be in
                // "alarm" while its value is null.
                out.Key("state").String(alarms != active.end() ? "alarm"
                                        : s.has_value          ? "normal"
                                                               : "no data");
                out.Key("level").Int(level);
                out.Key("alarms").BeginArray();
                if (alarms != active.end())
                    for (const ConsoleActiveAlarm* a : alarms->second) {
                        out.BeginObject()
                            .Key("alarm_id")
                            .String(a->event.alarm_id)
                            .Key("level")
                            .Int(a->event.level)
                            .Key("meaning")
                            .String(a->event.meaning)
                            .Key("since")
                            .Int(a->since_ms)
                            .EndObject();
                    }
                out.EndArray();
                out.Key("settings");
                WriteJsonValue(out, s.settings);
                out.EndObject();
            }
            out.EndArray();
        }
        out.EndObject();
    });
    if (!found)
        return ErrorResponse(404, "no device with data identifier " + std::to_string(data_id));
    return JsonResponse(out.Take());
}

// Answers with the active alarms and the journal together. The device and level filters apply to
// both lists, while from, to and limit apply to the journal alone, so an alarm that began before
// from is still listed as active. Parameters that are not given leave the filter's defaults in
// place.
ConsoleResponse ConsoleApi::Alarms(const std::map<std::string, std::string>& query) const {
    ConsoleJournalFilter filter;
    long long number = 0;
    auto it = query.find("device");
    if (it != query.end()) {
        if (!ParseDataId(it->second, &filter.data_id))
            return ErrorResponse(400,
                                 "device: a data identifier is a whole number up to 4294967295");
        // An unknown device is a 400 here because it is a bad filter value; in Device, where the
        // path names it, it is a 404.
        if (!state_.HasDevice(filter.data_id))
            return ErrorResponse(400, "device: no device with data identifier " + it->second);
        filter.has_data_id = true;
    }
    if ((it = query.find("level")) != query.end()) {
        if (!ParseWhole(it->second, 0, 99, &number))
            return ErrorResponse(400, "level: a whole number from 0 to 99");
        filter.level = static_cast<int>(number);
    }
    if ((it = query.find("from")) != query.end() && !ParseConsoleTime(it->second, &filter.from_ms))
        return ErrorResponse(400, "from: milliseconds since 1970 or YYYY-MM-DDTHH:MM[:SS]Z");
    if ((it = query.find("to")) != query.end() && !ParseConsoleTime(it->second, &filter.to_ms))
        return ErrorResponse(400, "to: milliseconds since 1970 or YYYY-MM-DDTHH:MM[:SS]Z");
    // Compared after both are parsed, so a single given bound is tested against the default of the
    // other.
    if (filter.from_ms > filter.to_ms) return ErrorResponse(400, "from is after to");
    if ((it = query.find("limit")) != query.end()) {
        if (!ParseWhole(it->second, 1, 5000, &number))
            return ErrorResponse(400, "limit: a whole number from 1 to 5000");
        filter.limit = static_cast<std::size_t>(number);
    }
    std::vector<ConsoleJournalEntry> journal;
    std::string error;
    // Done before the Read below and not inside it, because a history source may read the state
    // itself, as SiteHistorySource does to find its store. The journal and the active list are
    // therefore taken at two moments.
    if (!history_.Journal(filter, &journal, &error))
        return ErrorResponse(503, "the alarm journal cannot be read: " + error);

    JsonOut out;
    out.BeginObject().Key("unit").String(options_.unit).Key("time").Int(state_.Now());
    out.Key("active").BeginArray();
    state_.Read([&](const ConsoleData& data) {
        // The most severe first, then the oldest.
        std::vector<const ConsoleActiveAlarm*> active;
        for (const auto& entry : data.active) active.push_back(&entry.second);
        // Levels 3, 1, 3 with since 50, 10, 20 come out as 3 since 20, 3 since 50, 1 since 10.
        // Alarms equal in both keep the order they have in the state.
        std::stable_sort(active.begin(), active.end(), [](const auto* a, const auto* b) {
            if (a->event.level != b->event.level) return a->event.level > b->event.level;
            return a->since_ms < b->since_ms;
        });
        for (const ConsoleActiveAlarm* a : active) {
            if (filter.has_data_id && a->event.data_id != filter.data_id) continue;
            if (filter.level >= 0 && a->event.level != filter.level) continue;
            // An alarm whose device is not in the index is still listed, with an empty device
            // name.
            auto device = data.index.find(a->event.data_id);
            out.BeginObject().Key("since").Int(a->since_ms);
            out.Key("device").String(
                device == data.index.end() ? std::string() : data.devices[device->second].name);
            out.Key("event");
            WriteAlarmEvent(out, a->event);
            out.EndObject();
        }
    });
    out.EndArray();
    out.Key("journal").BeginArray();
    for (const ConsoleJournalEntry& entry : journal) {
        out.BeginObject().Key("time").Int(entry.time_ms).Key("event");
        WriteAlarmEvent(out, entry.event);
        out.EndObject();
    }
    out.EndArray().EndObject();
    return JsonResponse(out.Take());
}

// Checks the parameters, then that the device has the signal, and reads the points last, so a bad
// request does not reach the history source. The result goes out as JSON or as a CSV download.
ConsoleResponse ConsoleApi::History(const std::map<std::string, std::string>& query) const {
    unsigned int data_id = 0;
    auto it = query.find("device");
    if (it == query.end() || !ParseDataId(it->second, &data_id))
        return ErrorResponse(400, "device: a data identifier is needed (a whole number)");
    if (!state_.HasDevice(data_id))
        return ErrorResponse(404, "no device with data identifier " + it->second);
    it = query.find("signal");
    // Beyond the lookup, the identifier ends up in a quoted header value for CSV, so characters
    // such as quotes and line breaks must be refused here.
    if (it == query.end() || !PlainSignalId(it->second))
        return ErrorResponse(400, "signal: a signal identifier is needed ([A-Za-z0-9._-], 1-64)");
    std::string signal = it->second;
    std::int64_t to = state_.Now(), from = 0;
    if ((it = query.find("to")) != query.end() && !ParseConsoleTime(it->second, &to))
        return ErrorResponse(400, "to: milliseconds since 1970 or YYYY-MM-DDTHH:MM[:SS]Z");
    // Has to come after to is parsed, so that the default hour ends at the requested time:
    // to=7200000 alone gives from=3600000.
    from = to - 3600 * 1000;
    if ((it = query.find("from")) != query.end() && !ParseConsoleTime(it->second, &from))
        return ErrorResponse(400, "from: milliseconds since 1970 or YYYY-MM-DDTHH:MM[:SS]Z");
    if (from > to) return ErrorResponse(400, "from is after to");
    if (to - from > 366 * kDayMs) return ErrorResponse(400, "the range is longer than 366 days");
    long long max_points = 2000;
    if ((it = query.find("max_points")) != query.end() &&
        !ParseWhole(it->second, 1, 10000, &max_points))
        return ErrorResponse(400, "max_points: a whole number from 1 to 10000");
    bool csv = false;
    if ((it = query.find("format")) != query.end()) {
        if (it->second != "json" && it->second != "csv")
            return ErrorResponse(400, "format: json or csv");
        csv = it->second == "csv";
    }
    bool known = false;
    state_.Read([&](const ConsoleData& data) {
        // at() throws for an unknown key; the HasDevice check above is what lets this line use it.
        const ConsoleDevice& d = data.devices[data.index.at(data_id)];
        known = d.signals.count(signal) != 0;
    });
    if (!known)
        return ErrorResponse(404, "device " + std::to_string(data_id) + " has no signal " + signal);
    std::vector<ConsoleHistoryPoint> points;
    std::string error;
    // Outside any Read callback, for the same reason as the journal in Alarms.
    if (!history_.History(data_id, signal, from, to, static_cast<std::size_t>(max_points), &points,
                          &error))
        return ErrorResponse(503, "the history cannot be read: " + error);
    ConsoleResponse response;
    if (csv) {
        std::string body = "time,value\n";
        body.reserve(points.size() * 40 + 16);
        // A value that is not finite leaves its field empty, so the row keeps its time and its two
        // columns.
        for (const ConsoleHistoryPoint& p : points)
            body += FormatHistoryTime(p.time_ms) + "," +
                    (std::isfinite(p.value) ? FormatNumber(p.value) : std::string()) + "\n";
        response.content_type = "text/csv; charset=utf-8";
        response.body = std::move(body);
        // Makes a browser save the answer under a name such as history-12-temp.csv.
        response.headers.push_back({"Content-Disposition", "attachment; filename=\"history-" +
                                                               std::to_string(data_id) + "-" +
                                                               signal + ".csv\""});
        return response;
    }
    JsonOut out;
    out.Reserve(points.size() * 32 + 128);
    out.BeginObject();
    out.Key("device").Int(data_id).Key("signal_id").String(signal);
    out.Key("unit").String(UnitOf(signal));
    out.Key("from").Int(from).Key("to").Int(to);
    out.Key("points").BeginArray();
    // Points go out as [time, value] pairs without keys, which keeps a long series small.
    for (const ConsoleHistoryPoint& p : points)
        out.BeginArray().Int(p.time_ms).Number(p.value).EndArray();
    out.EndArray().EndObject();
    return JsonResponse(out.Take());
}

// SessionCsrf gives an empty string when the cookie belongs to no session, so a non-empty token
// doubles as the proof of being logged in. A read needs just the cookie, not the token itself.
bool ConsoleApi::MayRead(const std::string& cookie) {
    return !options_.reads_need_session ||
           !auth_.SessionCsrf(CookieValue(cookie, kSessionCookie)).empty();
}

// Answers 200 whether or not there is a session. A page that still has its cookie gets its CSRF
// token back here, which it needs for writes after a reload.
ConsoleResponse ConsoleApi::Session(const ConsoleRequest& request) {
    std::string csrf = auth_.SessionCsrf(CookieValue(request.cookie, kSessionCookie));
    JsonOut out;
    out.BeginObject();
    out.Key("logged_in").Bool(!csrf.empty());
    out.Key("csrf");
    if (csrf.empty())
        out.Null();
    else
        out.String(csrf);
    out.Key("password_configured").Bool(auth_.HasPassword());
    out.Key("reads_need_session").Bool(options_.reads_need_session);
    out.EndObject();
    return JsonResponse(out.Take());
}

// Exchanges the password for a session. The session identifier leaves in the cookie alone, while
// the CSRF token leaves in the body, so a write has to present two values that travel by different
// ways.
ConsoleResponse ConsoleApi::Login(const ConsoleRequest& request) {
    Json::Value body;
    std::string error;
    if (!ParseStrictJson(request.body, &body, &error)) return ErrorResponse(400, error);
    for (const std::string& key : body.getMemberNames())
        if (key != "password") return ErrorResponse(400, UnknownKeyMessage(key, {"password"}));
    // A missing password reads as a JSON null and fails isString. The upper bound is tested before
    // the text is handed to TryLogin.
    if (!body["password"].isString() || body["password"].asString().empty() ||
        body["password"].asString().size() > 1024)
        return ErrorResponse(400, "password: a string of 1 to 1024 bytes");
    ConsoleAuth::Login login = auth_.TryLogin(request.client, body["password"].asString());
    switch (login.result) {
        case ConsoleAuth::Result::kNoPassword:
            return ErrorResponse(403, "no operator password is configured (console.password_file)");
        case ConsoleAuth::Result::kWrong:
            return ErrorResponse(401, "wrong password");
        // The same number of seconds goes into the message for a person and into Retry-After for a
        // program.
        case ConsoleAuth::Result::kLimited: {
            ConsoleResponse r = ErrorResponse(429, "too many failed logins; try again in " +
                                                       std::to_string(login.retry_after) + " s");
            r.headers.push_back({"Retry-After", std::to_string(login.retry_after)});
            return r;
        }
        case ConsoleAuth::Result::kOk:
            break;
    }
    JsonOut out;
    out.BeginObject().Key("logged_in").Bool(true).Key("csrf").String(login.csrf).EndObject();
    ConsoleResponse r = JsonResponse(out.Take());
    // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending
    // it with requests that start on another site. Secure is added with TLS alone, since over
    // plain HTTP a browser would not send such a cookie back. Without Max-Age or Expires, it is a
    // browser session cookie.
    r.headers.push_back({"Set-Cookie", std::string(kSessionCookie) + "=" + login.session +
                                           "; Path=/; HttpOnly; SameSite=Strict" +
                                           (options_.tls ? "; Secure" : "")});
    return r;
}

// Needs the token as well as the cookie, so another page cannot log the operator out. A missing
// session and a wrong token get the same 401.
ConsoleResponse ConsoleApi::Logout(const ConsoleRequest& request) {
    std::string session = CookieValue(request.cookie, kSessionCookie);
    if (!auth_.CheckWrite(session, request.csrf)) return ErrorResponse(401, "not logged in");
    auth_.Logout(session);
    ConsoleResponse r = JsonResponse("{\"logged_in\":false}");
    // Max-Age=0 makes the browser delete the cookie. The name and Path must match those set by
    // Login, or the old cookie would stay.
    r.headers.push_back({"Set-Cookie", std::string(kSessionCookie) +
                                           "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
    return r;
}

// Works in stages: session and token, shape and range of the fields, order of the limits after the
// change, and then the updater. The refusals ahead of the updater call leave device and state
// unchanged.
ConsoleResponse ConsoleApi::Thresholds(const ConsoleRequest& request, unsigned int data_id) {
    std::string session = CookieValue(request.cookie, kSessionCookie);
    // Looked up apart from CheckWrite so that a client can tell a missing session, 401, from a
    // session with a bad token, 403.
    std::string csrf = auth_.SessionCsrf(session);
    if (csrf.empty()) return ErrorResponse(401, "log in first: changes need an operator session");
    if (!auth_.CheckWrite(session, request.csrf))
        return ErrorResponse(403, "missing or wrong X-CSRF-Token");
    Json::Value body;
    std::string error;
    if (!ParseStrictJson(request.body, &body, &error)) return ErrorResponse(400, error);
    static const std::vector<std::string> kLimits = {"HLimit", "SHLimit", "LLimit", "SLLimit"};
    static const std::vector<std::string> kKnown = {"signal_id", "HLimit",     "SHLimit", "LLimit",
                                                    "SLLimit",   "AlarmLevel", "BDelay",  "EDelay"};
    // Unknown keys are refused and not ignored; otherwise a misspelt limit would look applied
    // while the device kept the old one.
    for (const std::string& key : body.getMemberNames())
        if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
            return ErrorResponse(400, UnknownKeyMessage(key, kKnown));
    if (!body["signal_id"].isString() || !PlainSignalId(body["signal_id"].asString()))
        return ErrorResponse(400, "signal_id: a signal identifier ([A-Za-z0-9._-], 1-64)");
    const std::string signal = body["signal_id"].asString();
    Json::Value settings(Json::objectValue);
    for (const std::string& key : kLimits) {
        const Json::Value& v = body[key];
        // A missing key and an explicit null are treated alike: the setting is left as it is. A
        // null therefore does not remove a limit.
        if (v.isNull()) continue;
        if (!v.isNumeric() || !std::isfinite(v.asDouble()) || std::fabs(v.asDouble()) > 1e9)
            return ErrorResponse(400, key + ": a finite number within +-1e9");
        settings[key] = v.asDouble();
    }
    if (!body["AlarmLevel"].isNull()) {
        const Json::Value& v = body["AlarmLevel"];
        // isIntegral goes by the value, so 2.0 passes and is stored as the integer 2, while 2.5 is
        // refused.
        if (!v.isIntegral() || v.asLargestInt() < 0 || v.asLargestInt() > 99)
            return ErrorResponse(400, "AlarmLevel: a whole number from 0 to 99");
        settings["AlarmLevel"] = static_cast<int>(v.asLargestInt());
    }
    for (const char* key : {"BDelay", "EDelay"}) {
        const Json::Value& v = body[key];
        if (v.isNull()) continue;
        if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0 ||
            v.asDouble() > 86400)
            return ErrorResponse(400, std::string(key) + ": seconds from 0 to 86400");
        settings[key] = v.asDouble();
    }
    // Reached when the body holds just signal_id, or nulls besides it.
    if (settings.empty())
        return ErrorResponse(400,
                             "nothing to change: give HLimit, SHLimit, LLimit, SLLimit, "
                             "AlarmLevel, BDelay or EDelay");
    // The limits as they would be after the change must still be in order.
    bool device_known = false, signal_known = false;
    Json::Value merged(Json::objectValue);
    state_.Read([&](const ConsoleData& data) {
        auto at = data.index.find(data_id);
        if (at == data.index.end()) return;
        device_known = true;
        const ConsoleDevice& d = data.devices[at->second];
        auto s = d.signals.find(signal);
        if (s == d.signals.end()) return;
        signal_known = true;
        // Copied, so that the checks below can go on after the callback has ended.
        merged = s->second.settings;
    });
    if (!device_known)
        return ErrorResponse(404, "no device with data identifier " + std::to_string(data_id));
    if (!signal_known)
        return ErrorResponse(404, "device " + std::to_string(data_id) + " has no signal " + signal);
    // Lays the new values over the current ones. With HLimit 30 and LLimit 10 in force, a request
    // for LLimit 35 alone looks fine by itself but gives 35 against 30 here and is refused. merged
    // serves these checks alone; the device is sent just settings.
    for (const std::string& key : settings.getMemberNames()) merged[key] = settings[key];
    // Current settings may hold a number as text, so strings are converted too, although the
    // request itself must give real numbers. False means the limit is not set, and comparisons
    // with it are left out.
    auto number = [&](const char* key, double* out) {
        const Json::Value& v = merged[key];
        if (v.isNumeric())
            *out = v.asDouble();
        else if (v.isString())
            *out = std::strtod(v.asCString(), nullptr);
        else
            return false;
        return true;
    };
    double high = 0, low = 0, super_high = 0, super_low = 0;
    bool has_high = number("HLimit", &high), has_low = number("LLimit", &low);
    // Equal limits are refused here, while the two checks below allow them: HLimit 30 with SHLimit
    // 30 passes, HLimit 30 with LLimit 30 does not.
    if (has_high && has_low && !(low < high))
        return ErrorResponse(400, "LLimit must be below HLimit");
    // number comes first in the condition because it fills super_high, which the last part
    // compares.
    if (number("SHLimit", &super_high) && has_high && super_high < high)
        return ErrorResponse(400, "SHLimit must not be below HLimit");
    if (number("SLLimit", &super_low) && has_low && super_low > low)
        return ErrorResponse(400, "SLLimit must not be above LLimit");

    Json::Value update(Json::objectValue);
    // The update is keyed by signal and holds just the fields that change, for example
    // {"temp":{"HLimit":30.5}}.
    update[signal] = settings;
    Json::StreamWriterBuilder writer;
    // An empty indentation makes JsonCpp write the text on one line.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, update);
    // With no updater set the result is -2, which shares the answer for a device that is not
    // running.
    const int result = updater_ ? updater_(data_id, 310, text) : -2;
    // Recorded after the device has accepted the change, so the console does not show, or later
    // check against, limits that were refused.
    if (result == 0) state_.MergeSettings(data_id, signal, settings);
    JsonOut out;
    out.BeginObject();
    out.Key("result").Int(result);
    out.Key("applied").Bool(result == 0);
    out.Key("signal_id").String(signal);
    out.Key("sent");
    WriteJsonValue(out, update);
    if (result != 0) {
        out.Key("error").String(
            result == -1   ? "the device refused the update (library result -1); nothing changed"
            : result == -2 ? "the device is not running; nothing changed"
                           : "the update could not be made (result " + std::to_string(result) +
                                 "); nothing changed");
    }
    out.EndObject();
    // 0 gives 200, -2 gives 404 and any other result 422. The body has the same fields in all
    // three cases, plus an error text when the result is not 0.
    return JsonResponse(out.Take(), result == 0 ? 200 : result == -2 ? 404 : 422);
}

// Looks pages up by their path, with /index.html as a second name for the start page. An unknown
// path gets plain text and not the API's JSON error, as it is usually a browser that asks.
ConsoleResponse ConsoleApi::Asset(const std::string& path) const {
    const ConsoleAsset* asset = FindConsoleAsset(path == "/index.html" ? "/" : path);
    if (!asset) {
        ConsoleResponse r;
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "not found\n";
        return r;
    }
    ConsoleResponse r;
    r.content_type = asset->content_type;
    // Copies by length, so an asset with zero bytes in it, such as an image, arrives whole.
    r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    return r;
}

}  // namespace qxr::site
