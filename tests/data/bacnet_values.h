#pragma once
// Application-tagged values as a controller sends them inside a ReadProperty
// acknowledgement, one complete element each.
#include <cstdint>
#include <vector>

namespace qxr::testdata {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kNullValue = {0x00};
inline const Bytes kBooleanTrue = {0x11};
inline const Bytes kBooleanFalse = {0x10};
inline const Bytes kUnsigned0 = {0x21, 0x00};
inline const Bytes kUnsigned1001 = {0x22, 0x03, 0xE9};
inline const Bytes kUnsigned5Octets = {0x25, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
inline const Bytes kUnsignedMax64 = {0x25, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const Bytes kSignedMinus1 = {0x31, 0xFF};
inline const Bytes kSigned72 = {0x31, 0x48};
inline const Bytes kSignedMinus300 = {0x32, 0xFE, 0xD4};
inline const Bytes kSignedMinus70000 = {0x33, 0xFE, 0xEE, 0x90};
inline const Bytes kSignedMin32 = {0x34, 0x80, 0x00, 0x00, 0x00};
inline const Bytes kReal100 = {0x44, 0x42, 0xC8, 0x00, 0x00};
inline const Bytes kDoubleMinus2_5 = {0x55, 0x08, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
inline const Bytes kOctetString3 = {0x63, 0x01, 0x02, 0xFF};
inline const Bytes kOctetStringEmpty = {0x60};
// Two octets behind the four-octet length form.
inline const Bytes kOctetStringLongForm = {0x65, 0xFF, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
// "Hall A" in UTF-8 (character set 0).
inline const Bytes kCharacterStringHallA = {0x75, 0x07, 0x00, 'H', 'a', 'l', 'l', ' ', 'A'};
inline const Bytes kCharacterStringEmpty = {0x71, 0x00};
// Status flags (in alarm, fault, overridden, out of service) = 1,0,1,0: 4 bits used.
inline const Bytes kBitStringStatusFlags = {0x82, 0x04, 0xA0};
inline const Bytes kBitStringEmpty = {0x81, 0x00};
inline const Bytes kEnumerated1 = {0x91, 0x01};
inline const Bytes kEnumerated62 = {0x91, 0x3E};
inline const Bytes kEnumerated70000 = {0x93, 0x01, 0x11, 0x70};
// 2024-05-17, a Friday.
inline const Bytes kDate = {0xA4, 0x7C, 0x05, 0x11, 0x05};
// 13:45:30.25
inline const Bytes kTime = {0xB4, 0x0D, 0x2D, 0x1E, 0x19};
// Analog input 1.
inline const Bytes kObjectIdAnalogInput1 = {0xC4, 0x00, 0x00, 0x00, 0x01};
// Device 4194303 (the "unconfigured" instance).
inline const Bytes kObjectIdDevice4194303 = {0xC4, 0x02, 0x3F, 0xFF, 0xFF};

}  // namespace qxr::testdata
