#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>

#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/qxr_export.h"

/// Abstract base of analog-input drivers: QXRVDevice plus the scaling coefficients a_ and b_
/// of "appSetting" (stored, never used by the library) and one abstract operation.
/// Virtual order: QXRVDevice's, then ProcessAiValue.
class QXR_API QXRAIDevice : public QXRVDevice {
  public:
    /// a_ 1.0, b_ 0.0, channel_ 0, on top of QXRVDevice's initial values.
    QXRAIDevice();
    ~QXRAIDevice() override;

    /// QXRVDevice::Init (result unused); then "appSetting"."a" and "b", when "appSetting" is
    /// an object and the key is present and not null, through their text with atof, into a_
    /// and b_ (letters give 0; magnitudes beyond float give infinity); then the virtual
    /// InitSetting(config), whose result is returned. A key that is an array or an object
    /// makes the JSON library throw its Json::LogicError before InitSetting runs, keeping
    /// what was read so far. Keys that are absent keep the values from before.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override;

    /// One raw reading of the driver's analog input number channel, for the driver to scale
    /// (typically a_ * raw + b_) and hand to CheckThreshold and CheckAOReport. Implemented by
    /// every concrete driver; the library never calls it (the host or the driver's own polling
    /// does). Returns the driver's status (by convention 1 when the reading was taken).
    virtual int ProcessAiValue(int channel, float raw) = 0;

  protected:
    /// Free for the driver (for instance its input channel); the library never touches it.
    std::int32_t channel_ = 0;
    float a_ = 1.0f;
    float b_ = 0.0f;
};
