/*
 * Turns the outcome of each reply into data a test can inspect: on_data appends its arguments to a
 * list and on_error counts, each returning a preset value that a test may change. The using
 * declarations re-export base members as public, so that a test can read the state of an exchange
 * between calls.
 */
#pragma once
// A concrete Modbus master for tests: records its handler calls and opens its members.
#include <vector>

#include "qxrdevice/SPModbus.h"

namespace qxr::test {

class TestModbusDevice : public SPModbus {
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
        // The base handler still runs, but its return value is dropped for error_result.
        SPModbus::on_error();
        return error_result;
    }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

    std::vector<DataCall> data_calls;
    int error_calls = 0;
    int data_result = 5;
    int error_result = -3;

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

}  // namespace qxr::test
