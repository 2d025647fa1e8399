#include "site_file.h"

#include <json/reader.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace qxr::site {
namespace {

std::string OneLine(std::string text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

std::string Resolve(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

// "a.b.c.d" or "a.b.c.d:port"; the address stays text (the device parses it again).
bool SplitAddress(const std::string& text, std::string* ip, int* port) {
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
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string part = host.substr(start, dot == std::string::npos ? std::string::npos
                                                                        : dot - start);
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

bool IsWholeNumber(const Json::Value& v, double min, double max, double* out) {
    if (!v.isNumeric() || v.isBool()) return false;
    double d = v.asDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < min || d > max) return false;
    *out = d;
    return true;
}

bool Seconds(const Json::Value& root, const char* key, double min, double* out,
             std::string* error) {
    if (!root.isMember(key)) return true;
    const Json::Value& v = root[key];
    if (!v.isNumeric() || v.isBool() || !std::isfinite(v.asDouble()) || v.asDouble() < min) {
        *error = std::string("site setting \"") + key + "\" must be a number of seconds >= " +
                 std::to_string(static_cast<int>(min));
        return false;
    }
    *out = v.asDouble();
    return true;
}

bool Channels(const Json::Value& board, const char* key, bool analog, SiteConfig* out,
              std::string* error) {
    if (!board.isMember(key)) return true;
    const Json::Value& channels = board[key];
    if (!channels.isObject()) {
        *error = std::string("\"io_board\".\"") + key + "\" must be an object of channels";
        return false;
    }
    for (const std::string& name : channels.getMemberNames()) {
        bool digits = !name.empty() && name.size() <= 5;
        for (char c : name) digits = digits && c >= '0' && c <= '9';
        long channel = digits ? std::strtol(name.c_str(), nullptr, 10) : -1;
        const Json::Value& value = channels[name];
        bool ok = channel >= 0 && channel <= 65535 && value.isNumeric() && !value.isBool() &&
                  std::isfinite(value.asDouble());
        if (!ok) {
            *error = std::string("\"io_board\".\"") + key + "\" channel \"" + name +
                     "\" needs a channel number 0-65535 and a number";
            return false;
        }
        if (analog) out->analog_inputs[static_cast<int>(channel)] = value.asFloat();
        else out->digital_inputs[static_cast<int>(channel)] = value.asInt();
    }
    return true;
}

void ParseDevice(const Json::Value& entry, int position, const SiteFilePaths& paths,
                 std::set<unsigned int>& ids, DeviceSpec* device) {
    device->entry = position;
    if (!entry.isObject()) {
        device->error = "entry is not an object";
        return;
    }
    if (entry.isMember("name")) {
        if (!entry["name"].isString() || entry["name"].asString().empty()) {
            device->error = "\"name\" must be a non-empty text";
            return;
        }
        device->name = entry["name"].asString();
    }
    double id = 0;
    if (!entry.isMember("data_id") || !IsWholeNumber(entry["data_id"], 0, 4294967295.0, &id)) {
        device->error = "\"data_id\" must be a whole number from 0 to 4294967295";
        return;
    }
    device->data_id = static_cast<unsigned int>(id);
    device->has_data_id = true;
    if (!ids.insert(device->data_id).second) {
        device->error = "data_id " + std::to_string(device->data_id) + " is used twice";
        return;
    }
    for (const char* key : {"plugin", "type"}) {
        if (!entry.isMember(key) || !entry[key].isString() || entry[key].asString().empty()) {
            device->error = std::string("\"") + key + "\" must be a non-empty text";
            return;
        }
    }
    std::string plugin = entry["plugin"].asString();
    device->plugin = plugin.find('/') == std::string::npos ? paths.plugin_dir + "/" + plugin
                                                           : Resolve(plugin, paths.site_dir);
    device->type = entry["type"].asString();
    if (entry.isMember("config")) {
        if (!entry["config"].isObject()) {
            device->error = "\"config\" must be an object";
            return;
        }
        device->config = entry["config"];
    }
    if (entry.isMember("port")) {
        if (!entry["port"].isString() || entry["port"].asString().empty()) {
            device->error = "\"port\" must be a serial device path";
            return;
        }
        device->port = entry["port"].asString();
    }
    if (entry.isMember("reply_timeout")) {
        const Json::Value& v = entry["reply_timeout"];
        if (!v.isNumeric() || v.isBool() || !std::isfinite(v.asDouble()) || v.asDouble() <= 0 ||
            v.asDouble() > 3600) {
            device->error = "\"reply_timeout\" must be a number of seconds above 0, at most 3600";
            return;
        }
        device->reply_timeout = v.asDouble();
    }
    if (entry.isMember("backoff_max_rounds")) {
        double rounds = 0;
        if (!IsWholeNumber(entry["backoff_max_rounds"], 0, 100000, &rounds)) {
            device->error = "\"backoff_max_rounds\" must be a whole number from 0 to 100000";
            return;
        }
        device->backoff_max_rounds = static_cast<int>(rounds);
    }
    if (entry.isMember("channels")) {
        const Json::Value& channels = entry["channels"];
        bool ok = channels.isArray();
        double channel = 0;
        for (Json::ArrayIndex i = 0; ok && i < channels.size(); ++i) {
            ok = IsWholeNumber(channels[i], 0, 65535, &channel);
            if (ok) device->channels.push_back(static_cast<int>(channel));
        }
        if (!ok) {
            device->channels.clear();
            device->error = "\"channels\" must be an array of channel numbers 0-65535";
            return;
        }
    }
    if (entry.isMember("address")) {
        std::string ip;
        int port = -1;
        if (!entry["address"].isString() || !SplitAddress(entry["address"].asString(), &ip, &port)) {
            device->error = "\"address\" must be an IPv4 address, optionally with :port";
            return;
        }
        Json::Value& app = device->config["appSetting"];
        if (app.isNull()) app = Json::Value(Json::objectValue);
        if (!app.isObject()) {
            device->error = "\"address\" needs \"config\".\"appSetting\" to be an object";
            return;
        }
        if (!app.isMember("ip")) app["ip"] = ip;
        if (port >= 0 && !app.isMember("port")) app["port"] = port;
    }
}

}  // namespace

std::string DeviceSpec::Label() const {
    std::string label = name.empty() ? "device #" + std::to_string(entry) : "device '" + name + "'";
    if (has_data_id) label += " (data_id " + std::to_string(data_id) + ")";
    return label;
}

bool ParseSiteFile(const std::string& text, const SiteFilePaths& paths, SiteConfig* out,
                   std::string* error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &why)) {
        *error = "site file does not parse: " + OneLine(why);
        return false;
    }
    if (!root.isObject()) {
        *error = "site file must hold a JSON object";
        return false;
    }
    SiteConfig site;
    double number = 0;
    if (root.isMember("web_port")) {
        if (!IsWholeNumber(root["web_port"], 0, 65535, &number)) {
            *error = "site setting \"web_port\" must be a port number from 0 to 65535";
            return false;
        }
        site.web_port = static_cast<unsigned short>(number);
    }
    for (auto [key, target] : {std::pair<const char*, std::string*>{"history_file", &site.history_file},
                               {"library_log", &site.library_log}}) {
        if (!root.isMember(key)) continue;
        if (!root[key].isString() || root[key].asString().empty()) {
            *error = std::string("site setting \"") + key + "\" must be a file path";
            return false;
        }
        *target = Resolve(root[key].asString(), paths.site_dir);
    }
    if (root.isMember("rounds")) {
        if (!IsWholeNumber(root["rounds"], 0, 1e9, &number)) {
            *error = "site setting \"rounds\" must be a whole number >= 0";
            return false;
        }
        site.rounds = static_cast<int>(number);
    }
    struct WholeSetting {
        const char* key;
        double min, max;
        int* target;
    };
    for (const WholeSetting& w :
         {WholeSetting{"backoff_max_rounds", 0, 100000, &site.backoff_max_rounds},
          WholeSetting{"no_valid_data_rounds", 1, 1000000, &site.no_valid_data_rounds},
          WholeSetting{"pool_threads", 1, 1024, &site.pool_threads}}) {
        if (!root.isMember(w.key)) continue;
        if (!IsWholeNumber(root[w.key], w.min, w.max, &number)) {
            *error = std::string("site setting \"") + w.key + "\" must be a whole number from " +
                     std::to_string(static_cast<int>(w.min)) + " to " +
                     std::to_string(static_cast<int>(w.max));
            return false;
        }
        *w.target = static_cast<int>(number);
    }
    if (!Seconds(root, "interval", 0, &site.interval, error) ||
        !Seconds(root, "reply_timeout", 0, &site.reply_timeout, error) ||
        !Seconds(root, "round_timeout", 0, &site.round_timeout, error))
        return false;
    if (root.isMember("io_board")) {
        const Json::Value& board = root["io_board"];
        if (!board.isObject()) {
            *error = "site setting \"io_board\" must be an object";
            return false;
        }
        if (!Channels(board, "di", false, &site, error) || !Channels(board, "ai", true, &site, error))
            return false;
    }
    site.site_dir = paths.site_dir;
    for (auto [key, target] : {std::pair<const char*, Json::Value*>{"store", &site.store},
                               {"console", &site.console},
                               {"uplink", &site.uplink},
                               {"buses", &site.buses}}) {
        if (!root.isMember(key)) continue;
        if (!root[key].isObject()) {
            *error = std::string("site setting \"") + key + "\" must be an object";
            return false;
        }
        *target = root[key];
    }
    if (!root.isMember("devices") || !root["devices"].isArray() || root["devices"].empty()) {
        *error = "site file needs \"devices\": a non-empty array";
        return false;
    }
    std::set<unsigned int> ids;
    int position = 0;
    for (const Json::Value& entry : root["devices"]) {
        DeviceSpec device;
        ParseDevice(entry, ++position, paths, ids, &device);
        site.devices.push_back(std::move(device));
    }
    ConfigErrors bus_errors = CheckBuses(site, &site.bus_settings);
    if (!bus_errors.empty()) {
        *error = bus_errors.front().Line();
        if (bus_errors.size() > 1)
            *error += " (and " + std::to_string(bus_errors.size() - 1) + " more)";
        return false;
    }
    *out = std::move(site);
    return true;
}

bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

}  // namespace qxr::site
