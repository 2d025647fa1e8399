/*
 * Checks the serial line settings of a site: those the "buses" section gives for a port path and
 * those the devices on that path ask for. CheckBuses first has ReadBus turn the section into one
 * BusSettings for each path. It then walks the devices in order and compares their settings with
 * the bus, or with the first device on the same path where the bus gives none. Faults are gathered
 * in one list and do not stop the check.
 */
#include "bus_config.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "serial_port.h"
#include "site_file.h"

namespace qxr::site {
namespace {

const std::vector<std::string> kBusKeys = {"baud_rate", "char_size", "stop_bit", "parity",
                                           "gap_ms"};

// Ties a JSON key to its BusSettings member, so that ReadBus and CheckBuses can loop over the
// settings. Allowed and Expected take a key they do not name as parity, so a new row needs a
// branch in both and an entry in kBusKeys.
struct Setting {
    const char* key;
    int fallback;  // the serial base's default when a device gives none
    int BusSettings::*member;
};
const Setting kSettings[] = {{"baud_rate", 9600, &BusSettings::baud_rate},
                             {"char_size", 8, &BusSettings::char_size},
                             {"stop_bit", 1, &BusSettings::stop_bit},
                             {"parity", 0, &BusSettings::parity}};

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash is escaped too, or a path ending in one would seem to escape the closing
        // quote.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A whole number given as a JSON number or as decimal digits (the serial base reads both).
std::optional<long> WholeNumber(const Json::Value& v) {
    // Turned away first, so that true and false are not read as 1 and 0.
    if (v.isBool()) return std::nullopt;
    if (v.isNumeric()) {
        double d = v.asDouble();
        // The bound of 1e9 keeps the later casts to int in range. 9600.0 passes as 9600, 9600.5 is
        // refused.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e9) return std::nullopt;
        return static_cast<long>(d);
    }
    if (v.isString()) {
        const std::string text = v.asString();
        // Nine digits give at most 999999999, so strtol cannot overflow and the result fits an
        // int.
        if (text.empty() || text.size() > 9) return std::nullopt;
        for (char c : text)
            if (c < '0' || c > '9') return std::nullopt;
        return std::strtol(text.c_str(), nullptr, 10);
    }
    return std::nullopt;
}

bool Allowed(const char* key, long value) {
    std::string name = key;
    // The range is tested before the cast, so the int holds the same value.
    if (name == "baud_rate")
        return value > 0 && value <= 4000000 && IsSupportedBaudRate(static_cast<int>(value));
    if (name == "char_size") return value >= 5 && value <= 8;
    if (name == "stop_bit") return value == 1 || value == 2;
    return value >= 0 && value <= 2;  // parity: none, odd, even
}

std::string Expected(const char* key) {
    std::string name = key;
    if (name == "baud_rate") return "one of the line speeds " + SupportedBaudRates();
    if (name == "char_size") return "5 to 8";
    if (name == "stop_bit") return "1 or 2";
    return "0 (none), 1 (odd) or 2 (even)";
}

// A refused setting is reported and its member keeps the not-given default: char_size 9 leaves 0,
// and CheckBuses then compares the devices with each other.
void ReadBus(const std::string& path, const Json::Value& bus, BusSettings* out,
             ConfigErrors* errors) {
    const std::string where = "buses[" + Quoted(path) + "]";
    if (!bus.isObject()) {
        errors->push_back({where, "must be an object of line settings"});
        return;
    }
    for (const std::string& key : bus.getMemberNames())
        if (ClosestKey(key, kBusKeys) != key)
            errors->push_back({where + "." + key, UnknownKeyMessage(key, kBusKeys)});
    for (const Setting& s : kSettings) {
        if (!bus.isMember(s.key)) continue;
        std::optional<long> value = WholeNumber(bus[s.key]);
        if (!value || !Allowed(s.key, *value)) {
            errors->push_back({where + "." + s.key, "must be " + Expected(s.key)});
            continue;
        }
        out->*s.member = static_cast<int>(*value);
    }
    if (bus.isMember("gap_ms")) {
        const Json::Value& gap = bus["gap_ms"];
        // The type is tested before asDouble, which throws on values it cannot convert. Fractions
        // such as 2.5 are accepted, digits in a string are not.
        if (!gap.isNumeric() || gap.isBool() || !std::isfinite(gap.asDouble()) ||
            gap.asDouble() < 0 || gap.asDouble() > 10000)
            errors->push_back(
                {where + ".gap_ms", "must be a number of milliseconds from 0 to 10000"});
        else
            out->gap_ms = gap.asDouble();
    }
}

}  // namespace

ConfigErrors CheckBuses(const SiteConfig& site, std::map<std::string, BusSettings>* out) {
    ConfigErrors errors;
    std::map<std::string, BusSettings> buses;
    if (site.buses.isObject())
        for (const std::string& path : site.buses.getMemberNames())
            ReadBus(path, site.buses[path], &buses[path], &errors);

    // The first device on each path sets what the others must match, unless the bus does.
    struct First {
        std::size_t index;
        int value;
    };
    std::map<std::string, std::map<std::string, First>> first;
    for (std::size_t i = 0; i < site.devices.size(); ++i) {
        const DeviceSpec& device = site.devices[i];
        if (device.port.empty() || !device.error.empty()) continue;
        const Json::Value& app = device.config["appSetting"];
        auto bus = buses.find(device.port);
        for (const Setting& s : kSettings) {
            std::optional<long> given;
            if (app.isObject() && app.isMember(s.key)) given = WholeNumber(app[s.key]);
            const std::string path =
                "devices[" + std::to_string(i) + "].config.appSetting." + s.key;
            int line = bus == buses.end() ? -1 : bus->second.*s.member;
            // Parity 0 is a real setting, so its not-given value is -1; for the others 0 means not
            // given. The -1 used when the path has no bus entry fails both tests.
            bool bus_sets = s.member == &BusSettings::parity ? line >= 0 : line > 0;
            if (bus_sets) {
                if (given && *given != line)
                    errors.push_back({path, std::to_string(*given) + " disagrees with buses[" +
                                                Quoted(device.port) + "]." + s.key + " " +
                                                std::to_string(line) +
                                                ": line settings belong to the bus"});
                continue;
            }
            // A device that gives no value counts with the default: if devices[0] gives no
            // baud_rate and devices[1] gives 19200, the second is reported against 9600.
            int value = given ? static_cast<int>(*given) : s.fallback;
            auto known = first[device.port].find(s.key);
            if (known == first[device.port].end()) {
                // Later devices do not replace this entry, so a third one is compared with the
                // first, not with the second.
                first[device.port][s.key] = {i, value};
                continue;
            }
            if (known->second.value != value)
                errors.push_back({path, std::to_string(value) + " disagrees with " +
                                            std::to_string(known->second.value) + " of devices[" +
                                            std::to_string(known->second.index) + "] on " +
                                            device.port +
                                            ": devices sharing a line need the same " + s.key});
        }
    }
    // Moved out even when there are faults; a caller that wants just the faults may pass null.
    if (out) *out = std::move(buses);
    return errors;
}

}  // namespace qxr::site
