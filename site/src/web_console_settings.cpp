/*
 * Turns the "console" section of a site's JSON into a ConsoleSettings, collecting faults as it
 * goes instead of stopping at the first bad key. Values gather in a local struct that starts from
 * the defaults: each key is checked on its own, then the rule that ties the two TLS paths
 * together, then relative paths are resolved. The caller's struct is written only if this call
 * added no error, so a failed parse leaves it as it was. The loopback test stands apart and works
 * on address text alone.
 */
#include "web_console_settings.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>

namespace qxr::site {

namespace {

// An empty path stays empty, so "not set" survives. With site_dir "/etc/site", "a.pem" becomes
// "/etc/site/a.pem"; with an empty site_dir it becomes "./a.pem".
std::string Resolve(const std::string& site_dir, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return (site_dir.empty() ? std::string(".") : site_dir) + "/" + path;
}

}  // namespace

// Only address literals are parsed and no name is looked up, so "localhost" gives false.
bool IsLoopbackAddress(const std::string& address) {
    boost::system::error_code ec;
    boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
    return !ec && parsed.is_loopback();
}

bool ParseConsoleSettings(const Json::Value& section, const std::string& site_dir,
                          ConsoleSettings* out, ConfigErrors* errors) {
    static const std::vector<std::string> kKnown = {
        "bind",    "port", "password_file",   "tls_cert",
        "tls_key", "unit", "max_connections", "request_timeout",
        "units"};
    ConsoleSettings settings;
    // The list may already hold errors from elsewhere, so success is judged by growth from this
    // count, not by the list being empty.
    const std::size_t before = errors->size();
    // An empty key reports against the section itself as "console"; "port" reports as
    // "console.port".
    auto fail = [&](const std::string& key, const std::string& message) {
        errors->push_back({key.empty() ? "console" : "console." + key, message});
    };
    if (section.isNull()) {
        *out = settings;
        return true;
    }
    if (!section.isObject()) {
        fail("", "must be an object");
        return false;
    }
    for (const std::string& key : section.getMemberNames())
        if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
            fail(key, UnknownKeyMessage(key, kKnown));

    // A missing key reads as null here, so leaving a key out and writing null both keep the
    // default. After a wrong type the default stays too, and the later checks still run on a
    // usable value.
    auto text = [&](const char* key, std::string* target) {
        const Json::Value& v = section[key];
        if (v.isNull()) return;
        if (!v.isString()) return fail(key, "must be a string");
        *target = v.asString();
    };
    text("bind", &settings.bind);
    text("password_file", &settings.password_file);
    text("tls_cert", &settings.tls_cert);
    text("tls_key", &settings.tls_key);
    text("unit", &settings.unit);
    boost::system::error_code ec;
    boost::asio::ip::make_address(settings.bind, ec);
    if (ec) fail("bind", "\"" + settings.bind + "\" is not an IPv4 or IPv6 address");
    if (settings.unit.size() > 64) fail("unit", "at most 64 characters");

    const Json::Value& port = section["port"];
    if (!port.isNull()) {
        // The type test comes first because converting a string or an object to a number would
        // throw.
        if (!port.isIntegral() || port.asLargestInt() < 0 || port.asLargestInt() > 65535)
            fail("port", "must be a whole number from 0 to 65535");
        else
            settings.port = static_cast<unsigned short>(port.asLargestInt());
    }
    const Json::Value& connections = section["max_connections"];
    if (!connections.isNull()) {
        if (!connections.isIntegral() || connections.asLargestInt() < 8 ||
            connections.asLargestInt() > 10000)
            fail("max_connections", "must be a whole number from 8 to 10000");
        else
            settings.max_connections = static_cast<int>(connections.asLargestInt());
    }
    const Json::Value& timeout = section["request_timeout"];
    if (!timeout.isNull()) {
        // NaN would pass both range comparisons, since any ordered comparison with it is false;
        // the finite test catches it.
        if (!timeout.isNumeric() || !std::isfinite(timeout.asDouble()) ||
            timeout.asDouble() < 0.1 || timeout.asDouble() > 300)
            fail("request_timeout", "must be a number of seconds from 0.1 to 300");
        else
            settings.request_timeout = timeout.asDouble();
    }
    const Json::Value& units = section["units"];
    if (!units.isNull()) {
        if (!units.isObject()) {
            fail("units", "must be an object of signal id -> unit");
        } else {
            for (const std::string& id : units.getMemberNames()) {
                // A bad entry is reported under its own id and the loop goes on, so one pass lists
                // every faulty unit.
                if (!units[id].isString() || units[id].asString().size() > 16)
                    fail("units." + id, "must be a string of at most 16 characters");
                else
                    settings.units[id] = units[id].asString();
            }
        }
    }
    // True when exactly one of the two is empty; the error names the one to be filled in.
    if (settings.tls_cert.empty() != settings.tls_key.empty())
        fail(settings.tls_cert.empty() ? "tls_cert" : "tls_key",
             "tls_cert and tls_key go together");
    settings.password_file = Resolve(site_dir, settings.password_file);
    settings.tls_cert = Resolve(site_dir, settings.tls_cert);
    settings.tls_key = Resolve(site_dir, settings.tls_key);
    if (errors->size() != before) return false;
    *out = settings;
    return true;
}

}  // namespace qxr::site
