#pragma once
#include <cstdint>
#include <string>

#include "qxrdevice/qxr_export.h"

/// The abstract root through which the host reads a device's identity and values, restores
/// its cached state and sends it control requests. Virtual operations are declared in a
/// fixed order (plug-ins depend on the table layout). There is no virtual destructor here:
/// devices are owned and destroyed as QXRVDevice, whose destructor is virtual.
class QXR_API VDeviceInterface {
  public:
    /// The value of one signal. No class of the library provides one: throws
    /// std::out_of_range with the message "数据未就绪" (data not ready) for every argument.
    virtual float Get_Value(unsigned int id, const std::string& key) const;
    /// Restores cached state from a text: returns LoadFromCacheData(cached.data(),
    /// cached.size()) unchanged.
    virtual int LoadFromCache(const std::string& cached);
    /// Restores cached state from bytes. Abstract in every class of the library.
    virtual int LoadFromCacheData(const char* data, unsigned int length) = 0;
    /// The data identifier that names the device to the host (0 before Init).
    virtual unsigned int DataId() const { return data_id_; }
    /// The device type text (set by drivers; empty by default).
    virtual const std::string& DeviceType() const { return device_type_; }
    /// Run-time control request. This interface returns -2 for every code and touches nothing.
    virtual int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                                int& returned);
    /// End of a polling round; does nothing by default.
    virtual void RoundDone() {}
    /// Whether the device keeps its data in the controller's database (false by default).
    virtual bool UseControllerDb() const { return use_controller_db_; }

  protected:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = default;
    VDeviceInterface& operator=(const VDeviceInterface&) = default;
    ~VDeviceInterface() = default;

    std::uint32_t data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};
