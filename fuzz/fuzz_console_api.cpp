// The web console's request handling: routing, query and path checks, the JSON bodies of
// login and threshold changes, cookies and CSRF tokens, and the time parameters.
// Input: one byte choosing the method, then target, body, cookie and CSRF token separated
// by newlines.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "site_file.h"
#include "web_console_api.h"
#include "web_console_auth.h"
#include "web_console_state.h"

namespace {

// Builds one logged-out console with a single started device, so that requests have a device,
// limits and a reading to work on.
struct Console {
    Console() {
        std::string hash, error;
        qxr::site::HashPassword("fuzz-password", true, &hash, &error);
        auth = std::make_unique<qxr::site::ConsoleAuth>(hash);
        qxr::site::DeviceSpec spec;
        spec.data_id = 2001;
        spec.name = "meter";
        spec.config["thresholdSetting"]["020101001001"]["HLimit"] = 253;
        spec.config["thresholdSetting"]["020101001001"]["LLimit"] = 207;
        state.OnDeviceStarted(spec);
        // The reading of 230 lies between the limits 207 and 253 set above.
        rule_value r;
        r.signal_id = "020101001001";
        r.value = 230.0f;
        state.OnBatch(2001, {r});
        // The callback returns 0 for every call and touches no device.
        api = std::make_unique<qxr::site::ConsoleApi>(
            state, *auth, state, [](unsigned int, int, const std::string&) { return 0; },
            qxr::site::ConsoleApi::Options{"fuzz", false, {}});
    }
    // Members are destroyed in reverse order, so api goes before the state and auth it was built
    // from.
    qxr::site::ConsoleState state;
    std::unique_ptr<qxr::site::ConsoleAuth> auth;
    std::unique_ptr<qxr::site::ConsoleApi> api;
};

// Returns the text up to the next newline and moves at past it. For "a\nb" the calls give "a" (at
// = 2), "b" (at = 3), then empty strings, since at stops at the size.
std::string Take(const std::string& text, std::size_t* at) {
    std::size_t end = text.find('\n', *at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(*at, end - *at);
    *at = end < text.size() ? end + 1 : end;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process, so whatever one input changes in it remains for the next.
    static Console console;
    if (size == 0) return 0;
    static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t at = 0;
    qxr::site::ConsoleRequest request;
    // The same byte also sets the content type through its top bit: 0x01 gives POST without one,
    // 0x85 (133 % 6 = 1) POST with JSON.
    request.method = kMethods[data[0] % 6];
    request.target = Take(text, &at);
    request.body = Take(text, &at);
    request.cookie = Take(text, &at);
    request.csrf = Take(text, &at);
    request.content_type = (data[0] & 0x80) ? "application/json" : "";
    request.host = "127.0.0.1";
    request.client = "fuzz";
    qxr::site::ConsoleResponse response = console.api->Handle(request);
    if (response.status < 200 || response.status > 599) __builtin_trap();
    std::int64_t ms = 0;
    // The raw target doubles as time text; the result is ignored, as only a crash matters here.
    qxr::site::ParseConsoleTime(request.target, &ms);
    return 0;
}
