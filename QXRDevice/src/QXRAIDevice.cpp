// Analog-input device base: scaling coefficients from the configuration.
#include "qxrdevice/QXRAIDevice.h"

#include "setting_text_internal.h"

QXRAIDevice::QXRAIDevice() = default;

QXRAIDevice::~QXRAIDevice() = default;

int QXRAIDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                      const Json::Value& config) {
    // The base runs first, so the host reference and identifier are in place when InitSetting
    // registers thresholds with the host.
    QXRVDevice::Init(std::move(host), dataId, config);
    const Json::Value& app = qxr::detail::Member(config, "appSetting");
    if (app.isObject()) {
        const Json::Value& a = app["a"];
        // An absent or null coefficient leaves the member as it was, so a repeated Init keeps the
        // earlier value.
        if (!a.isNull()) a_ = qxr::detail::LeadingFloat(qxr::detail::SettingText(a));
        const Json::Value& b = app["b"];
        if (!b.isNull()) b_ = qxr::detail::LeadingFloat(qxr::detail::SettingText(b));
    }
    return InitSetting(config);
}
