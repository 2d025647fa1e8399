// The scale benchmark's drivers, a plug-in of qxr-site:
//  - "ScaleModbus": a Modbus RTU slave read with one request of "registers" holding registers
//    (30 by default) from address 0 each round; register i is signal "020" + i (3 digits)
//    + "001001".
//  - "ScaleBacnet": "properties" analog inputs (30 by default, instances 1 to N) of a
//    BACnet/IP device, one ReadProperty each per round; instance k is signal "0301010010" + k
//    (2 digits).
// Every reading goes through CheckThreshold and CheckAOReport, as a production driver's.
//
// Each driver also watches the host's rule that no two threads are ever inside one device:
// every operation the host calls marks the device as entered by its thread, and a second
// thread entering meanwhile is counted and told on standard error ("scale-driver: ...").
// At destruction, a device that saw such an entry prints its count again.
#include <qxrdevice/qxr_site_plugin.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "qxrdevice/QXRBacNetDevice.h"
#include "qxrdevice/SPModbus.h"

namespace {

constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;

// Marks a device as entered by the calling thread for the life of the guard. Re-entry from
// the same thread (process calling on_data) is allowed.
class EntryWatch {
  public:
    class Guard {
      public:
        explicit Guard(EntryWatch& watch) : watch_(watch) { owner_ = watch_.Enter(); }
        ~Guard() {
            if (owner_) watch_.Leave();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        EntryWatch& watch_;
        bool owner_ = false;
    };

    ~EntryWatch() {
        if (overlaps_ > 0)
            std::fprintf(stderr, "scale-driver: device %u had %ld overlapping entries\n", id_,
                         overlaps_.load());
    }
    void SetId(unsigned int id) { id_ = id; }

  private:
    // true when this call took the device (the outermost entry of its thread).
    bool Enter() {
        const std::thread::id me = std::this_thread::get_id();
        std::thread::id none;
        if (owner_.compare_exchange_strong(none, me)) return true;
        if (none == me) return false;  // nested, same thread
        ++overlaps_;
        std::fprintf(stderr, "scale-driver: device %u entered by a second thread\n", id_);
        return false;
    }
    void Leave() { owner_.store(std::thread::id()); }

    std::atomic<std::thread::id> owner_{};
    std::atomic<long> overlaps_{0};
    unsigned int id_ = 0;
};

int CountSetting(const Json::Value& config, const char* key, int fallback, int most) {
    const Json::Value& app = config["appSetting"];
    if (!app.isObject() || !app[key].isInt()) return fallback;
    const int value = app[key].asInt();
    return value >= 1 && value <= most ? value : fallback;
}

class ScaleModbusDriver : public SPModbus {
  public:
    ScaleModbusDriver() { device_type_ = "ScaleModbus"; }

    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        EntryWatch::Guard guard(watch_);
        watch_.SetId(dataId);
        count_ = CountSetting(config, "registers", 30, 99);
        signals_.clear();
        for (int i = 0; i < count_; ++i) {
            char id[24];
            std::snprintf(id, sizeof id, "020%03d001001", i + 1);
            signals_.emplace_back(id);
        }
        ao_signal_ids_ = signals_;
        return SPModbus::Init(host, dataId, config);
    }

    // The line stays open between rounds, as a bus shared with other devices needs.
    int RefreshStatus() override {
        EntryWatch::Guard guard(watch_);
        if (!port_open_) port_open_ = OpenPort() > 0;
        keep_port_ = true;
        QXRSPDevice::RefreshStatus();
        return modbus_read_registers(0, count_);
    }

    int process(unsigned char* data, unsigned int length) override {
        EntryWatch::Guard guard(watch_);
        return SPModbus::process(data, length);
    }
    bool IsProcessing() override {
        EntryWatch::Guard guard(watch_);
        return SPModbus::IsProcessing();
    }
    bool IsStalled() override {
        EntryWatch::Guard guard(watch_);
        return SPModbus::IsStalled();
    }
    void RoundDone() override { EntryWatch::Guard guard(watch_); }
    int Reset() override {
        EntryWatch::Guard guard(watch_);
        return SPModbus::Reset();
    }
    int ClosePort() override {
        EntryWatch::Guard guard(watch_);
        port_open_ = false;
        return SPModbus::ClosePort();
    }

    int on_data(int kind, int count) override {
        if (kind == 1 && count >= count_) {
            for (int i = 0; i < count_; ++i) {
                const float value = static_cast<float>(registers_[i]);
                CheckThreshold(signals_[i], "register", value, 1);
                CheckAOReport(signals_[i], value);
            }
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
    EntryWatch watch_;
    int count_ = 30;
    bool port_open_ = false;
    std::vector<std::string> signals_;
};

class ScaleBacnetDriver : public QXRBacNetDevice {
  public:
    ScaleBacnetDriver() { device_type_ = "ScaleBacnet"; }

    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override {
        EntryWatch::Guard guard(watch_);
        watch_.SetId(dataId);
        const int count = CountSetting(config, "properties", 30, 99);
        signals_.clear();
        for (int k = 1; k <= count; ++k) {
            char id[24];
            std::snprintf(id, sizeof id, "0301010010%02d", k);
            signals_.emplace_back(id);
        }
        ao_signal_ids_ = signals_;
        QXRBacNetDevice::Init(host, dataId, config);
        return InitSetting(config);
    }

    int RefreshStatus() override {
        EntryWatch::Guard guard(watch_);
        for (std::size_t i = 0; i < signals_.size(); ++i) {
            property_value_.tag = BACNET_APPLICATION_TAG_NULL;
            if (!Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT,
                                                    static_cast<std::uint32_t>(i + 1),
                                                    PROP_PRESENT_VALUE, kWholeProperty))
                continue;
            if (Receive() != 1 || property_value_.tag != BACNET_APPLICATION_TAG_REAL) continue;
            const float value = property_value_.type.Real;
            CheckThreshold(signals_[i], "analog input", value, 1);
            CheckAOReport(signals_[i], value);
        }
        return 1;
    }
    void RoundDone() override { EntryWatch::Guard guard(watch_); }
    int Reset() override {
        EntryWatch::Guard guard(watch_);
        return QXRBacNetDevice::Reset();
    }
    int process(int connection, unsigned char* data, int length) override {
        EntryWatch::Guard guard(watch_);
        return QXRBacNetDevice::process(connection, data, length);
    }

    int OnSocketData(int, unsigned char*, int) override { return 0; }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }

  private:
    EntryWatch watch_;
    std::vector<std::string> signals_;
};

}  // namespace

extern "C" QXR_SITE_PLUGIN_EXPORT QXRVDevice* qxr_create_device(const char* device_type) {
    if (!device_type) return nullptr;
    if (strcasecmp(device_type, "ScaleModbus") == 0) return new ScaleModbusDriver();
    if (strcasecmp(device_type, "ScaleBacnet") == 0) return new ScaleBacnetDriver();
    return nullptr;
}
