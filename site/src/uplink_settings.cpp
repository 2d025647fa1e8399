/*
 * Turns the "uplink" object of the site file into an UplinkSettings and works out which database
 * file the spool uses. Values are collected in a local copy that starts with the defaults, and a
 * Checker reads one JSON object key by key, adding each fault to the caller's list and carrying
 * on, so one run can report several faults. The nested "tls" object gets a Checker of its own, and
 * its failure flag is joined with the outer one at the end. The caller's settings are written only
 * when neither flag is set.
 */
#include "uplink_settings.h"

#include <cmath>
#include <vector>

#include "alarm_evaluator.h"
#include "site_file.h"
#include "site_store.h"

namespace qxr::site {
namespace {

// An empty path stays empty, so an optional file that was not given still reads as absent
// afterwards. With site_dir "/etc/site", "ca.pem" becomes "/etc/site/ca.pem", while "/tmp/ca.pem"
// is kept.
std::string Resolve(const std::string& site_dir, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return site_dir + "/" + path;
}

// The unit has to stay a single topic level, so '/', '+' and '#' are refused. Plain character
// ranges keep the answer independent of the locale.
bool ValidUnit(const std::string& unit) {
    if (unit.empty() || unit.size() > 64) return false;
    for (char c : unit) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ValidPrefix(const std::string& prefix) {
    // The empty test comes first because front() and back() are undefined on an empty string.
    if (prefix.empty() || prefix.size() > 128 || prefix.front() == '/' || prefix.back() == '/')
        return false;
    // The cast matters where char is signed: bytes of UTF-8 letters from 0x80 up would be negative
    // there and be refused as control characters. Single slashes inside are fine, so "plant/line1"
    // passes and "plant//line1" does not.
    for (char c : prefix)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
    return prefix.find("//") == std::string::npos;
}

// Reads typed values out of one JSON object. Each getter returns true only when the key is present
// and valid, and otherwise leaves *out alone, so a default survives. An absent key is no fault
// here; the caller checks for required ones. The object is held by reference and must outlive the
// checker.
class Checker {
  public:
    Checker(const Json::Value& object, std::string path, ConfigErrors* errors)
        : object_(object), path_(std::move(path)), errors_(errors) {}

    // An empty key blames the object itself: "uplink" for an unknown key, but "uplink.unit" for a
    // bad unit.
    void Fail(const std::string& key, const std::string& message) {
        errors_->push_back({key.empty() ? path_ : path_ + "." + key, message});
        failed_ = true;
    }
    void Known(const std::vector<std::string>& keys) {
        for (const std::string& key : object_.getMemberNames()) {
            bool found = false;
            for (const std::string& k : keys) found = found || k == key;
            if (!found) Fail("", UnknownKeyMessage(key, keys));
        }
    }
    bool String(const std::string& key, std::string* out) {
        if (!object_.isMember(key)) return false;
        if (!object_[key].isString()) {
            Fail(key, "must be a string");
            return false;
        }
        *out = object_[key].asString();
        return true;
    }
    bool Number(const std::string& key, double low, double high, double* out) {
        if (!object_.isMember(key)) return false;
        const Json::Value& v = object_[key];
        // The type is tested before asDouble, which throws for a string or an object. Both bounds
        // are allowed values.
        if (!v.isNumeric() || v.isBool() || !std::isfinite(v.asDouble()) || v.asDouble() < low ||
            v.asDouble() > high) {
            Fail(key, "must be a number from " + FormatNumber(low) + " to " + FormatNumber(high));
            return false;
        }
        *out = v.asDouble();
        return true;
    }
    bool Whole(const std::string& key, int low, int high, int* out) {
        if (!object_.isMember(key)) return false;
        // isIntegral also accepts a real number without a fraction, so 2.0 is read as 2. Once the
        // range test has passed, asInt cannot overflow, as both bounds are ints.
        const Json::Value& v = object_[key];
        // Compared as a double: asInt64 throws for an integral value beyond its range (1e19).
        if (!v.isIntegral() || v.isBool() || v.asDouble() < low || v.asDouble() > high) {
            Fail(key, "must be a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
            return false;
        }
        *out = v.asInt();
        return true;
    }
    bool failed() const { return failed_; }

  private:
    const Json::Value& object_;
    std::string path_;
    ConfigErrors* errors_;
    bool failed_ = false;
};

}  // namespace

bool ParseUplinkSettings(const Json::Value& section, const std::string& site_dir,
                         UplinkSettings* out, ConfigErrors* errors) {
    if (!section.isObject()) {
        errors->push_back({"uplink", "must be an object"});
        return false;
    }
    UplinkSettings s;
    Checker c(section, "uplink", errors);
    c.Known({"broker", "unit", "prefix", "qos_readings", "refresh_seconds", "username",
             "password_file", "tls", "spool_max_mb", "backoff_max_seconds", "keepalive_seconds"});

    std::string broker;
    if (!section.isMember("broker")) {
        c.Fail("broker", "is required (\"host:port\")");
    } else if (c.String("broker", &broker)) {
        // Splitting at the last colon keeps the colons of an IPv6 address in the host:
        // "[::1]:8883" gives "[::1]" and "8883", and the brackets are then taken off to leave
        // "::1".
        std::size_t colon = broker.rfind(':');
        std::string host = colon == std::string::npos ? "" : broker.substr(0, colon);
        std::string port = colon == std::string::npos ? "" : broker.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // Checking for one to five digits first means std::stol can neither throw nor overflow.
        // "70000" gets through here and fails the range test below; a missing colon or a port such
        // as "x1" ends as 0 and fails there too.
        bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
        long number = digits ? std::stol(port) : 0;
        if (host.empty() || host.find_first_of(" /\t") != std::string::npos || number < 1 ||
            number > 65535) {
            c.Fail("broker",
                   "must be \"host:port\" with a port from 1 to 65535, not \"" + broker + "\"");
        } else {
            s.host = host;
            s.port = static_cast<int>(number);
        }
    }
    if (!section.isMember("unit")) {
        // A missing key and one of the wrong type are told apart, and ValidUnit runs only on a
        // string that was read, so each case gives one fault.
        c.Fail("unit", "is required (this unit's name in the topics)");
    } else if (c.String("unit", &s.unit) && !ValidUnit(s.unit)) {
        c.Fail("unit", "must be 1 to 64 letters, digits, '-', '_' or '.', not \"" + s.unit + "\"");
    }
    if (c.String("prefix", &s.prefix) && !ValidPrefix(s.prefix))
        c.Fail("prefix",
               "must be a topic without '+', '#', empty levels or a leading or "
               "trailing '/', not \"" +
                   s.prefix + "\"");
    c.Whole("qos_readings", 0, 2, &s.qos_readings);
    c.Number("refresh_seconds", 0, 86400 * 7, &s.refresh_seconds);
    c.Number("spool_max_mb", 0.01, 1024 * 1024, &s.spool_max_mb);
    c.Number("backoff_max_seconds", 0.1, 3600, &s.backoff_max_seconds);
    c.Whole("keepalive_seconds", 5, 3600, &s.keepalive_seconds);
    c.String("username", &s.username);
    if (c.String("password_file", &s.password_file)) {
        // This relies on "username" having been read just above.
        if (s.username.empty()) c.Fail("password_file", "needs a \"username\"");
        s.password_file = Resolve(site_dir, s.password_file);
    }
    bool tls_failed = false;
    if (section.isMember("tls")) {
        const Json::Value& tls = section["tls"];
        if (!tls.isObject()) {
            c.Fail("tls", "must be an object");
        } else {
            s.tls = true;
            Checker t(tls, "uplink.tls", errors);
            t.Known({"ca_file", "cert_file", "key_file", "verify"});
            // String returns false for an absent key and for a wrong type, which it has already
            // reported. The isMember test limits this message to the absent key.
            if (!t.String("ca_file", &s.ca_file) && !tls.isMember("ca_file"))
                t.Fail("ca_file", "is required (the certificate authority of the broker)");
            t.String("cert_file", &s.cert_file);
            t.String("key_file", &s.key_file);
            // Exactly one of the two was given. The fault is placed on the missing one: with only
            // "key_file" set, the path is "uplink.tls.cert_file".
            if (s.cert_file.empty() != s.key_file.empty())
                t.Fail(s.cert_file.empty() ? "cert_file" : "key_file",
                       "is needed with \"" +
                           std::string(s.cert_file.empty() ? "key_file" : "cert_file") + "\"");
            if (tls.isMember("verify")) {
                if (!tls["verify"].isBool())
                    t.Fail("verify", "must be true or false");
                else
                    s.verify = tls["verify"].asBool();
            }
            // Resolved only after the pair check; files that were not given stay empty.
            s.ca_file = Resolve(site_dir, s.ca_file);
            s.cert_file = Resolve(site_dir, s.cert_file);
            s.key_file = Resolve(site_dir, s.key_file);
            tls_failed = t.failed();
        }
    }
    // The inner checker's faults do not set the outer flag, so both are needed. On false *out is
    // unchanged.
    if (c.failed() || tls_failed) return false;
    *out = s;
    return true;
}

std::string StoreDatabasePath(const SiteConfig& config) {
    // The store's own reading of its section, so that both always name the same file; a
    // faulty section is the store's to report.
    StoreSettings store;
    ConfigErrors ignored;
    if (ParseStoreSettings(config.store, config.site_dir, &store, &ignored) && !store.path.empty())
        return store.path;
    // Used when the store's section is refused or yields no path.
    return Resolve(config.site_dir, "qxr-site.db");
}

}  // namespace qxr::site
