#pragma once
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>

#include "qxrdevice/qxr_export.h"

#pragma pack(push, 1)
/// Calendar fields of a time point, packed without gaps in this order (7 bytes). year is a
/// host-order 16-bit integer: least significant byte first on the little-endian targets.
struct ttime {
    std::uint16_t year;
    std::uint8_t month;   ///< 1 to 12
    std::uint8_t day;     ///< 1 to 31
    std::uint8_t hour;    ///< 0 to 23
    std::uint8_t minute;  ///< 0 to 59
    std::uint8_t second;  ///< 0 to 59
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "ttime is a packed 7-byte record");

/// Runs command through the system shell ("sh -c") and returns everything it wrote to its
/// standard output, bytes of value 0 included; standard error is not captured and the exit
/// status is not examined (a missing command gives an empty result). Throws
/// std::runtime_error("popen() failed!") when the pipe cannot be opened and
/// std::invalid_argument when command is null; the pipe is always closed before returning or
/// throwing. The command text runs as given: never build it from outside input.
QXR_API std::string exec(const char* command);

/// year, month, day, hours, minutes and whole seconds of time (fractions dropped). A time
/// point without a date (not-a-date-time, either infinity) gives an all-zero record.
QXR_API ttime get_ttime(boost::posix_time::ptime time);
