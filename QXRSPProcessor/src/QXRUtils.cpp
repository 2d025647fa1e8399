// Utilities exported for device plug-ins.
#include "qxrdevice/QXRUtils.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Lets unique_ptr close the pipe with pclose, also when append throws. The deleter is not called
// for a null pipe.
struct PipeCloser {
    void operator()(std::FILE* pipe) const { pclose(pipe); }
};

}  // namespace

// Runs the command through the shell and returns its standard output. Standard error is not
// captured, and the exit status is discarded.
std::string exec(const char* command) {
    if (command == nullptr) throw std::invalid_argument("exec: null command");
    std::string result;
    std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command, "r"));
    if (!pipe) throw std::runtime_error("popen() failed!");
    // fread rather than line reads: output bytes of value 0 are kept, not cut off.
    char piece[128];
    std::size_t count;
    // A short piece is appended with its real count; the loop ends when fread returns 0, at the
    // end of output or on a read error.
    while ((count = std::fread(piece, 1, sizeof piece, pipe.get())) > 0)
        result.append(piece, count);
    return result;
}

ttime get_ttime(boost::posix_time::ptime time) {
    ttime fields{};
    // Infinities and not_a_date_time have no calendar fields, so the result stays all zero.
    // Fractions of a second are dropped below.
    if (time.is_special()) return fields;
    const boost::gregorian::date::ymd_type date = time.date().year_month_day();
    const boost::posix_time::time_duration clock = time.time_of_day();
    fields.year = static_cast<std::uint16_t>(date.year);
    fields.month = static_cast<std::uint8_t>(date.month.as_number());
    fields.day = static_cast<std::uint8_t>(date.day.as_number());
    fields.hour = static_cast<std::uint8_t>(clock.hours());
    fields.minute = static_cast<std::uint8_t>(clock.minutes());
    fields.second = static_cast<std::uint8_t>(clock.seconds());
    return fields;
}
