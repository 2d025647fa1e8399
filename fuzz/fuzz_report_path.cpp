// Request targets as the web service receives them: any bytes. A target either gives no
// report or a report whose own path decodes to the same report again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qxrdevice/ReportPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::optional<qxr::ReportPath> report = qxr::ReportPath::Decode(target);
    if (!report) return 0;
    if (!qxr::ReportPath::IsSendable(report->signal_id)) __builtin_trap();
    const std::optional<qxr::ReportPath> again = qxr::ReportPath::Decode(report->Encode());
    if (!again || again->analog != report->analog || again->data_id != report->data_id ||
        again->signal_id != report->signal_id)
        __builtin_trap();
    const bool same_value = std::isnan(report->value)
                                ? std::isnan(again->value)
                                : std::memcmp(&again->value, &report->value, sizeof(float)) == 0;
    if (!same_value) __builtin_trap();
    return 0;
}
