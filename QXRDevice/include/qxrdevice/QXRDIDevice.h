#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>

#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/qxr_export.h"

/// Abstract base of digital-input drivers: QXRVDevice plus the top-level "value" and
/// "appSetting"."count" of the configuration (stored, never used by the library) and one
/// abstract operation. Virtual order: QXRVDevice's, then ProcessDiValue.
class QXR_API QXRDIDevice : public QXRVDevice {
  public:
    /// value_ true, count_ 0, on top of QXRVDevice's initial values.
    QXRDIDevice();
    ~QXRDIDevice() override;

    /// QXRVDevice::Init (result unused); then the top-level "value", when present and not
    /// null, read as a boolean (a number: non-zero is true) into value_; then
    /// "appSetting"."count", when "appSetting" is an object and the key present and not null,
    /// through its text with atof, truncated toward zero into count_ (letters give 0, beyond
    /// the int range the nearest int, not-a-number 0); then the virtual InitSetting(config),
    /// whose result is returned. A "value" that is a string, array or object, or a "count"
    /// that is an array or object, makes the JSON library throw its Json::LogicError before
    /// InitSetting runs, keeping what was read so far.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override;

    /// One state of the driver's digital input number channel, for the driver to compare
    /// with value_ and hand to CheckThresholdBool or CheckDIReport. Implemented by every
    /// concrete driver; the library never calls it (the host or the driver's own polling
    /// does). Returns the driver's status (by convention 1 when the state was taken).
    virtual int ProcessDiValue(int channel, bool state) = 0;

  protected:
    bool value_ = true;
    std::int32_t count_ = 0;
};
