// Site files as an operator may write them: any bytes. Parsing either accepts the file or
// refuses it with one line; it never throws, aborts or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "site_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qxr::site::SiteFilePaths paths;
    paths.site_dir = "/srv/site";
    paths.plugin_dir = "/usr/lib/qxrdevice";
    qxr::site::SiteConfig config;
    std::string error;
    qxr::site::ConfigErrors all;
    if (!qxr::site::ParseSiteFile(text, paths, &config, &error, &all)) {
        // The refusal is the one line qxr-site prints, and each fault is one line too.
        if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
        for (const qxr::site::ConfigError& fault : all)
            if (fault.Line().find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    if (config.devices.empty()) __builtin_trap();
    for (const qxr::site::DeviceSpec& device : config.devices) {
        if (!device.error.empty()) {
            if (device.error.find('\n') != std::string::npos) __builtin_trap();
            continue;
        }
        // A usable entry names what the host needs to start it.
        if (device.plugin.empty() || device.type.empty() || !device.has_data_id) __builtin_trap();
        (void)device.Label();
    }
    return 0;
}
