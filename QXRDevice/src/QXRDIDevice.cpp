// Digital-input device base: normal state and count from the configuration.
#include "qxrdevice/QXRDIDevice.h"

#include <cstdlib>

#include "setting_text_internal.h"

QXRDIDevice::QXRDIDevice() = default;

QXRDIDevice::~QXRDIDevice() = default;

int QXRDIDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                      const Json::Value& config) {
    QXRVDevice::Init(std::move(host), dataId, config);
    // "value" sits at the top level of the configuration, not in "appSetting".
    const Json::Value& value = qxr::detail::Member(config, "value");
    if (!value.isNull()) value_ = value.asBool();
    const Json::Value& app = qxr::detail::Member(config, "appSetting");
    if (app.isObject()) {
        const Json::Value& count = app["count"];
        if (!count.isNull())
            count_ = qxr::detail::TruncateToInt(std::atof(qxr::detail::SettingText(count).c_str()));
    }
    return InitSetting(config);
}
