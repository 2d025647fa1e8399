#pragma once
#include <map>
#include <memory>
#include <string>

#include "qxrdevice/QXRVDevice.h"

namespace qxr::site {

/// A loaded plug-in: the dlopen handle and its factory. Closed with dlclose when the last
/// reference goes, which devices created from it hold.
class Plugin {
  public:
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& path() const { return path_; }

  private:
    friend class PluginLoader;
    Plugin(std::string path, void* handle, void* factory)
        : path_(std::move(path)), handle_(handle), factory_(factory) {}
    std::string path_;
    void* handle_;
    void* factory_;
};

/// Loads driver plug-ins with dlopen and creates their devices through the exported factory
/// qxr_create_device (qxr_site_plugin.h). Each failure gives a clear message and no object:
///  - "cannot load plug-in PATH: <loader's reason>" (missing file, not a shared object,
///    unresolved symbols);
///  - "plug-in PATH exports no qxr_create_device";
///  - "plug-in PATH has no device type TYPE".
/// A plug-in is loaded once per path and shared by the devices created from it.
class PluginLoader {
  public:
    /// The plug-in at path (loaded now, RTLD_NOW | RTLD_LOCAL), or nullptr and *error.
    std::shared_ptr<Plugin> Load(const std::string& path, std::string* error);
    /// A new device of the type, owned by the returned pointer, which also keeps the
    /// plug-in loaded; nullptr and *error when the plug-in has no such type.
    static std::shared_ptr<QXRVDevice> Create(const std::shared_ptr<Plugin>& plugin,
                                              const std::string& type, std::string* error);

  private:
    std::map<std::string, std::weak_ptr<Plugin>> loaded_;
};

}  // namespace qxr::site
