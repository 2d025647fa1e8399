// Device identity, child devices, run-time control and the host-bridged operations.
#include "qxrdevice/QXRVDevice.h"

#include <json/reader.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <stdexcept>

#include "host_call_internal.h"

// Supplies the default behaviour of a device and its bridge to the host. Init stores the host as a
// weak pointer together with the data id, so a device does not keep its host alive, and it has to
// run before the operations that go through CallHost. Those wrap the host's method in a lambda and
// return what CallHost gives back. Control codes 310 and 330 pass new threshold settings in as
// JSON text. The defaults offer no children and no data: the child lookups come back empty and
// Get_Value throws.
float VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
    throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& cached) {
    return LoadFromCacheData(cached.data(), static_cast<unsigned int>(cached.size()));
}

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }

// Until the first send, an elapsed time counted from 1970 is very large. not_a_date_time is a
// special value, so last_save_time_ has to be tested for it before it is used as a date.
QXRVDevice::QXRVDevice()
    : last_send_time_(boost::posix_time::from_time_t(0)),
      last_save_time_(boost::posix_time::not_a_date_time) {}

QXRVDevice::~QXRVDevice() = default;

// 0 is returned both for codes that are ignored and for settings that were applied; -1 means the
// text did not parse.
int QXRVDevice::DeviceIoControl(int code, const void* in, int inLength, void*, int, int&) {
    if (code != 310 && code != 330) return 0;
    Json::Value settings;
    // Strict: a trailing comma, a comment, a duplicate key, text after the value or a root
    // that is not an object or an array is text that does not parse, not settings.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = static_cast<const char*>(in);
    // A zero or negative inLength gives an empty range, which the strict reader refuses, so the
    // result is -1.
    const char* end = begin + (begin && inLength > 0 ? inLength : 0);
    std::string errors;
    if (!begin) return -1;
    // The reader throws, rather than fails, on nesting deeper than its stack limit: that is
    // text which does not parse too, not an error of applying the settings.
    try {
        if (!reader->parse(begin, end, &settings, &errors)) return -1;
    } catch (const Json::Exception&) {
        return -1;
    }
    // Reached only after a successful parse, so refused text leaves the thresholds and
    // last_check_values_ as they were.
    UpdateThresholdSetting(settings);
    last_check_values_.clear();
    return 0;
}

// Shares the parent's host but takes its own dataId. A null parent, or one whose host is gone,
// gives 0 before Init touches anything.
int QXRVDevice::InitV(QXRVDevice* parent, unsigned int dataId, const Json::Value& config) {
    if (!parent || parent->controller_.use_count() == 0) return 0;
    return Init(parent->controller_, dataId, config);
}

int QXRVDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId, const Json::Value&) {
    controller_ = std::move(host);
    data_id_ = dataId;
    return 1;
}

// Compares without regard to case, one char at a time, so "di" matches "DI". The sizes must be
// equal first, because the loop indexes both strings with i.
bool QXRVDevice::IsSupportDevice(const std::string& type) const {
    if (type.size() != device_type_.size()) return false;
    const std::locale loc;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (std::toupper(type[i], loc) != std::toupper(device_type_[i], loc)) return false;
    return true;
}

std::shared_ptr<QXRVDevice> QXRVDevice::GetChildVDevice(unsigned int) { return {}; }

std::vector<std::shared_ptr<QXRVDevice>> QXRVDevice::GetAllChildVDevices() { return {}; }

// The time is set before the host is called, so an attempt that fails counts as a send too.
int QXRVDevice::SendSP(int port, const unsigned char* data, unsigned int length, bool flag) {
    last_send_time_ = boost::posix_time::second_clock::local_time();
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        return host.SendSP(DataId(), port, data, length, flag);
    });
}

int QXRVDevice::SendDelayData(int value) {
    return qxr::detail::CallHost(
        controller_, 0, [&](QXRController& host) { return host.SendDelayData(DataId(), value); });
}

// No DataId() goes along here, nor in ReadDi and ReadAi: the channel alone tells the host which
// point is meant.
int QXRVDevice::SendDoData(int channel, char value) {
    return qxr::detail::CallHost(
        controller_, 0, [&](QXRController& host) { return host.SendDoData(channel, value); });
}

int QXRVDevice::ReadDi(int channel) {
    return qxr::detail::CallHost(controller_, -1,
                                 [&](QXRController& host) { return host.ReadDi(channel); });
}

float QXRVDevice::ReadAi(int channel) {
    return qxr::detail::CallHost(controller_, 0.0f,
                                 [&](QXRController& host) { return host.ReadAi(channel); });
}

float QXRVDevice::Get_SP_Value(unsigned int number, const std::string& name) {
    return qxr::detail::CallHost(
        controller_, 0.0f, [&](QXRController& host) { return host.Get_SP_Value(number, name); });
}

// The key is passed on without the data id, so devices that need separate entries must use
// different keys.
int QXRVDevice::SaveCache(const std::string& key, const char* data, unsigned int length,
                          unsigned int extra) {
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        return host.SaveCache(key, data, length, extra);
    });
}

int QXRVDevice::SaveCache(const std::string& key, const std::string& value, unsigned int extra) {
    return qxr::detail::CallHost(
        controller_, 0, [&](QXRController& host) { return host.SaveCache(key, value, extra); });
}

int QXRVDevice::GetCacheValue(const std::string& key, std::string& value) {
    return qxr::detail::CallHost(
        controller_, 0, [&](QXRController& host) { return host.GetCacheValue(key, value); });
}

int QXRVDevice::GetCacheInt(const std::string& key, int& value) {
    return qxr::detail::CallHost(controller_, 0,
                                 [&](QXRController& host) { return host.GetCacheInt(key, value); });
}
