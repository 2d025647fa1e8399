#pragma once
// The one function a device plug-in exports for the reference site host (qxr-site).
//
// A plug-in is a shared object (built against QXRDevice::qxrdevice) that defines
//
//     extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type);
//
// which returns a new device of the named type (allocated with new; the host takes
// ownership in a std::shared_ptr and deletes it through the virtual destructor), or nullptr
// when the plug-in has no such type. Type names are matched as the plug-in chooses; the
// examples match them without regard to letter case. The function may be called several
// times, from the host's main thread, and must not throw (the host treats an exception as
// "no such type"). The host keeps the plug-in loaded until every device it created is gone.
#include "qxrdevice/QXRVDevice.h"

#define QXR_SITE_PLUGIN_FACTORY "qxr_create_device"
#define QXR_SITE_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
typedef QXRVDevice* (*qxr_create_device_fn)(const char* device_type);
}
