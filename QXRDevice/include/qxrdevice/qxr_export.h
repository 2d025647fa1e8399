#pragma once
// Symbols of the shared library are hidden by default; QXR_API marks what is exported on
// purpose (the device classes, the host interfaces and the C functions for plug-ins).
#if defined(__GNUC__)
#define QXR_API __attribute__((visibility("default")))
#else
#define QXR_API
#endif
