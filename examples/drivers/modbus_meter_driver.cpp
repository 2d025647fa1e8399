// Example driver: an energy meter answering Modbus RTU, on SPModbus.
//
// One polling round reads six holding registers from address 0 with one request:
//   0 voltage (0.1 V)  1 current (0.01 A)  2 active power (W)
//   3-4 energy (kWh, high word first)      5 frequency (0.01 Hz)
// The reply reaches on_data, which queues the readings (CheckThreshold), starts the web
// reports (CheckAOReport), offers a history record and ends the exchange.
//
// Device type: "ModbusMeter". Configuration: "appSetting" "addr" (the slave address) and the
// line settings, "SaveInterval" and "thresholdSetting".
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <cstring>

#include "qxrdevice/SPModbus.h"

namespace {

class ModbusMeterDriver : public SPModbus {
  public:
    ModbusMeterDriver() {
        device_type_ = "ModbusMeter";
        ao_signal_ids_ = {"020101001", "020102001", "020103001", "020104001", "020105001"};
    }

    int RefreshStatus() override {
        SPModbus::RefreshStatus();  // opens the port, starts the exchange
        return modbus_read_registers(0, 6);
    }

    int on_data(int kind, int count) override {
        if (kind == 1 && count >= 6) {
            Report("020101001001", "voltage", registers_[0] * 0.1f);
            Report("020102001001", "current", registers_[1] * 0.01f);
            Report("020103001001", "active power", static_cast<float>(registers_[2]));
            Report("020104001001", "energy",
                   static_cast<float>(registers_[3] << 16 | registers_[4]));
            Report("020105001001", "frequency", registers_[5] * 0.01f);
            unsigned char record[12];
            std::memcpy(record, registers_, sizeof record);
            SaveDeviceHistory(record, sizeof record);
        }
        processing_ = 0;
        return 1;
    }

    int on_error() override {
        SPModbus::on_error();
        processing_ = 0;
        return 0;
    }

    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

  private:
    void Report(const char* signal, const char* meaning, float value) {
        CheckThreshold(signal, meaning, value, 1);
        CheckAOReport(signal, value);
    }
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (device_type && strcasecmp(device_type, "ModbusMeter") == 0) return new ModbusMeterDriver();
    return nullptr;
}
