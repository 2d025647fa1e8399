#pragma once
// The test kit's device probe under the device tests' name: a minimal driver over the base
// device that opens its protected state and records what reaches its cache operation.
#include "qxrdevice/testkit/DeviceProbe.h"

using TestDevice = qxr::testkit::DeviceProbe;
