#pragma once
// A concrete Modbus RTU master that records what the base hands its handlers and opens the
// protected state, for trying a driver's exchanges without equipment. Pair it with
// ModbusSlaveSimulator (in-process) or a real slave on a serial line.
#include <vector>

#include "qxrdevice/SPModbus.h"

namespace qxr::testkit {

/// on_data and on_error are recorded in order (the vector keeps its capacity across clear(),
/// so a loop that clears it allocates nothing after the first call) and answer with
/// data_result and error_result. on_error runs the base's too, which prints its console line.
class ModbusMasterProbe : public SPModbus {
  public:
    struct DataCall {
        int kind;
        int count;
        bool operator==(const DataCall& o) const { return kind == o.kind && count == o.count; }
    };

    int on_data(int kind, int count) override {
        data_calls.push_back({kind, count});
        return data_result;
    }
    int on_error() override {
        ++error_calls;
        if (print_errors) SPModbus::on_error();
        return error_result;
    }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    /// Forgets the recorded calls (not the tables or the pending request).
    void ClearCalls() {
        data_calls.clear();
        error_calls = 0;
    }
    bool Answered() const { return !data_calls.empty() || error_calls > 0; }

    std::vector<DataCall> data_calls;
    int error_calls = 0;
    int data_result = 5;
    int error_result = -3;
    bool print_errors = true;

    using SPModbus::bits_;
    using SPModbus::ctx_;
    using SPModbus::error_code_;
    using SPModbus::expected_length_;
    using SPModbus::function_;
    using SPModbus::last_send_time_;
    using SPModbus::meta_length_;
    using SPModbus::quantity_;
    using SPModbus::registers_;
    using SPModbus::request_;
    using SPModbus::result_;
    using SPModbus::rx_length_;
    using SPModbus::start_address_;
};

}  // namespace qxr::testkit
