#pragma once
// The test kit's BACnet client probe and console capture under the tests' names, and the
// comparison of a decoded value with the element it was made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxrdevice/testkit/BacnetClientProbe.h"
#include "qxrdevice/testkit/BacnetDeviceSimulator.h"
#include "qxrdevice/testkit/ConsoleCapture.h"

namespace qxr::test {

using TestBacnetDevice = qxr::testkit::BacnetClientProbe;
using CoutCapture = qxr::testkit::ConsoleCapture;

/// Whether a decoded value record holds the element the simulator (or a peer) was given.
inline ::testing::AssertionResult SameValue(const BACNET_APPLICATION_DATA_VALUE& got,
                                            const qxr::testkit::BacnetValue& want) {
    if (got.tag != want.tag)
        return ::testing::AssertionFailure()
               << "tag " << int(got.tag) << ", want " << int(want.tag);
    const auto& v = got.type;
    bool same = true;
    switch (want.tag) {
        case BACNET_APPLICATION_TAG_NULL:
            break;
        case BACNET_APPLICATION_TAG_BOOLEAN:
            same = v.Boolean == want.boolean;
            break;
        case BACNET_APPLICATION_TAG_UNSIGNED_INT:
            same = v.Unsigned_Int == want.unsigned_value;
            break;
        case BACNET_APPLICATION_TAG_SIGNED_INT:
            same = v.Signed_Int == want.signed_value;
            break;
        case BACNET_APPLICATION_TAG_REAL:
            same = v.Real == want.real;
            break;
        case BACNET_APPLICATION_TAG_DOUBLE:
            same = v.Double == want.double_value;
            break;
        case BACNET_APPLICATION_TAG_ENUMERATED:
            same = v.Enumerated == want.unsigned_value;
            break;
        case BACNET_APPLICATION_TAG_CHARACTER_STRING:
            same = std::string(v.Character_String.value, v.Character_String.length) == want.text;
            break;
        default:
            return ::testing::AssertionFailure() << "kind not compared here";
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "same tag " << int(want.tag) << ", other value";
}

}  // namespace qxr::test
