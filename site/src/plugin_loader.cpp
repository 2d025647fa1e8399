/*
 * Loads shared objects and makes devices from their factory function. Load returns a shared Plugin
 * that owns the dlopen handle, and Create calls its factory and ties the plug-in's lifetime to the
 * device's. The handle is closed once the last of these references is gone.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <qxrdevice/qxr_site_plugin.h>

namespace qxr::site {

Plugin::~Plugin() {
    if (handle_) dlclose(handle_);
}

std::shared_ptr<Plugin> PluginLoader::Load(const std::string& path, std::string* error) {
    // The map holds weak references, so it does not keep a plug-in loaded; an expired entry is
    // loaded again and replaced below.
    auto known = loaded_.find(path);
    if (known != loaded_.end())
        if (std::shared_ptr<Plugin> plugin = known->second.lock()) return plugin;
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::string reason = why ? why : "unknown reason";
        // The loader's text starts with the path itself: the line names it once.
        if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
        if (error) *error = "cannot load plug-in " + path + ": " + reason;
        return nullptr;
    }
    // Clears any earlier error, so that a non-null dlerror after dlsym belongs to this lookup.
    dlerror();
    void* factory = dlsym(handle, QXR_SITE_PLUGIN_FACTORY);
    if (!factory || dlerror() != nullptr) {
        dlclose(handle);
        if (error) *error = "plug-in " + path + " exports no " QXR_SITE_PLUGIN_FACTORY;
        return nullptr;
    }
    // From here the Plugin closes the handle; the failure path above had to do so itself.
    std::shared_ptr<Plugin> plugin(new Plugin(path, handle, factory));
    loaded_[path] = plugin;
    return plugin;
}

std::shared_ptr<QXRVDevice> PluginLoader::Create(const std::shared_ptr<Plugin>& plugin,
                                                 const std::string& type, std::string* error) {
    auto factory = reinterpret_cast<qxr_create_device_fn>(plugin->factory_);
    QXRVDevice* device = nullptr;
    // An exception from the factory is reported just like a null result, as an absent device type.
    try {
        device = factory(type.c_str());
    } catch (...) {
        device = nullptr;
    }
    if (!device) {
        if (error) *error = "plug-in " + plugin->path() + " has no device type " + type;
        return nullptr;
    }
    // The deleter keeps the plug-in's code loaded until the device's destructor has run.
    return std::shared_ptr<QXRVDevice>(device, [plugin](QXRVDevice* d) { delete d; });
}

}  // namespace qxr::site
