// A plug-in whose factory knows no device type, and throws for one name.
#include <qxrdevice/qxr_site_plugin.h>

#include <stdexcept>
#include <string>

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (std::string(device_type) == "throwing") throw std::runtime_error("factory failed");
    return nullptr;
}
