#pragma once
#include <map>
#include <string>

#include "config_error.h"

namespace qxr::site {

struct SiteConfig;

/// The line settings and pacing of one serial line, as the site file gives them ("buses").
/// Zero or negative members are not given: the devices' own settings apply.
struct BusSettings {
    int baud_rate = 0;
    int char_size = 0;
    int stop_bit = 0;
    int parity = -1;       ///< 0 none, 1 odd, 2 even
    double gap_ms = -1.0;  ///< silence between two exchanges; < 0: 3.5 character times
};

/// Reads the "buses" section ({"<port path>": {baud_rate, char_size, stop_bit, parity,
/// gap_ms}}) and checks that the devices naming one port path agree on their line settings
/// ("appSetting" baud_rate, char_size, stop_bit, parity; the serial defaults 9600, 8, 1, 0
/// where a device gives none) and with the bus's own. Fills *out with the settings of every
/// bus the section names; returns the faults, each with its JSON path.
ConfigErrors CheckBuses(const SiteConfig& site, std::map<std::string, BusSettings>* out);

}  // namespace qxr::site
