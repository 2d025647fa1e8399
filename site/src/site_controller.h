#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "alarm_evaluator.h"
#include "device_runner.h"
#include "history_file.h"
#include "io_board.h"
#include "qxrdevice/QXRController.h"
#include "serial_bus.h"
#include "serial_port.h"
#include "tcp_connections.h"

namespace qxr::site {

/// What the host tells its operator; every member is optional. Called on the thread that
/// made the host call.
struct HostEvents {
    std::function<void(unsigned int id, const std::vector<rule_value>& rules)> batch;
    /// A history record a device saved (data: its length bytes), error empty when the
    /// history file took it.
    std::function<void(unsigned int id, const std::string& type, const unsigned char* data,
                       unsigned int length, const std::string& error)>
        history;
    /// A limit registered or changed (a registration that changes nothing is not told).
    std::function<void(unsigned int id, const std::string& signal, const std::string& bound,
                       int level, const std::string& alarm, float threshold)>
        limit;
    /// A port or connection problem of a device; repeated problems are reported once until
    /// the port works again.
    std::function<void(unsigned int id, const std::string& problem)> problem;
};

/// The reference host controller: serial ports through SerialPort, socket connections
/// through TcpConnections, limits, delays and batches through the AlarmEvaluator, history
/// through the HistoryFile, the caches and the I/O board in memory.
///
/// Devices are registered with AddDevice, also while others run (a reloaded site). Port and
/// connection operations of a device run on that device's runner thread (a call from another thread
/// is carried over and waited for). Results:
///  - OpenPort 1 when open, -1 when the port cannot be opened or the device has no port;
///    ClosePort 1 (0 for a device without a port); SendData the bytes written or -1.
///  - SendDelayData postpones the device's next SendData by value milliseconds (at most
///    10000; negative values cancel); returns 1.
///  - SendSP transmits on the calling device's own port when port is 0 (bytes written or
///    -1); other port numbers are not this host's: -1.
///  - Get_SP_Value(number, name): of the serial port of the device whose data identifier is
///    number: "rx_bytes", "tx_bytes", "baud_rate", "open" (1/0); 0 for anything else.
///  - DoCheckThreshold: the number of the signal's limits the value is beyond.
///    DoBatchCheckThreshold evaluates the batch and returns true.
///  - StartSocket a handle or -1; CloseSocket 0 or -1; SendSocketData bytes queued or -1.
///  - CheckThresholdWork runs the job on the calling device's runner thread after the
///    current operation (on the host runner when called from any other thread).
///  - Cache results 1 when found or stored, 0 otherwise; ReadDi -1 and ReadAi 0 for a
///    channel the board lacks; SendDoData 1.
class SiteController : public QXRController {
  public:
    /// Per-device delivery of what arrives for it; set by whoever created the device.
    struct DeviceHooks {
        std::function<void(const unsigned char* data, std::size_t length)> serial_chunk;
        std::function<void(int handle)> connected;
        std::function<void(int handle, const unsigned char* data, int length)> socket_data;
    };

    SiteController(AlarmEvaluator& alarms, HistoryFile& history, IoBoard& board, HostCache& cache,
                   HostEvents events, DeviceRunner& host_runner);
    ~SiteController() override;

    /// Line settings of the shared serial lines, by path (set before AddDevice).
    void SetBusSettings(std::map<std::string, BusSettings> buses) {
        bus_settings_ = std::move(buses);
    }
    /// Registers a device before it runs: its runner and its serial port path (may be empty),
    /// and how the host checks its replies. Devices naming one path share one SerialBus and
    /// must be given the same runner (std::logic_error otherwise).
    void AddDevice(unsigned int id, DeviceRunner& runner, const std::string& port_path,
                   DeviceHooks hooks, FrameKind frames = FrameKind::kUnknown);
    /// The serial line of a device, or nullptr (use it inside the device's runner).
    SerialBus* BusOf(unsigned int id);
    /// Closes the device's port and connections on its runner; the device stays registered.
    void ReleaseDevice(unsigned int id);
    /// Releases the device and forgets its runner (which may then go): later calls for this
    /// data identifier get the results of an unknown device.
    void RemoveDevice(unsigned int id);
    /// Opens and closes the device's port once, to tell a missing port before the run.
    /// true when it opens (or the device has no port); false and *error otherwise.
    bool ProbePort(unsigned int id, std::string* error);

    // QXRController
    int DoCheckThreshold(unsigned int id, const std::string& signalId, float value,
                         int index) override;
    bool DoBatchCheckThreshold(unsigned int id, const std::vector<rule_value>& rules) override;
    void SaveDeviceHistory(unsigned int id, const std::string& deviceType,
                           const unsigned char* data, unsigned int length) override;
    void SetDeviceThreshold(unsigned int id, const std::string& signalId, const std::string& bound,
                            int level, const std::string& alarmId, const std::string& text,
                            float threshold) override;
    void SetAlarmBDelay(unsigned int id, const std::string& signalId, float delay) override;
    void SetAlarmEDelay(unsigned int id, const std::string& signalId, float delay) override;
    int OpenPort(unsigned int id, int baudRate, int charSize, int stopBits) override;
    int ClosePort(unsigned int id) override;
    int SendDelayData(unsigned int id, int value) override;
    int SendData(unsigned int id, const unsigned char* data, unsigned int length,
                 EnumParity parity) override;
    int SendDoData(int channel, char value) override;
    int ReadDi(int channel) override;
    float ReadAi(int channel) override;
    float Get_SP_Value(unsigned int number, const std::string& name) override;
    int SendSP(unsigned int id, int port, const unsigned char* data, unsigned int length,
               bool flag) override;
    int SaveCache(const std::string& key, const char* data, unsigned int length,
                  unsigned int extra) override;
    int SaveCache(const std::string& key, const std::string& value, unsigned int extra) override;
    int GetCacheValue(const std::string& key, std::string& value) override;
    int GetCacheInt(const std::string& key, int& value) override;
    void CheckThresholdWork(std::function<void()> job) override;
    int StartSocket(unsigned int id, std::string address, unsigned short port) override;
    int CloseSocket(unsigned int id, int connection) override;
    int SendSocketData(unsigned int id, int connection, const unsigned char* data,
                       unsigned int length) override;
    int SendSocketData(unsigned int id, int connection,
                       const std::vector<boost::asio::const_buffer>& buffers) override;

  private:
    struct Slot {
        DeviceRunner* runner = nullptr;
        std::string port_path;
        std::shared_ptr<SerialBus> bus;
        std::unique_ptr<TcpConnections> tcp;
        LineSettings settings;
        int delay_ms = 0;
        std::string last_problem;
        DeviceHooks hooks;
    };
    Slot* Find(unsigned int id);
    int OnDeviceThread(Slot& slot, const std::function<int()>& job);
    void Problem(unsigned int id, Slot& slot, const std::string& problem);
    void Solved(Slot& slot) { slot.last_problem.clear(); }
    int Write(unsigned int id, Slot& slot, const unsigned char* data, unsigned int length,
              int parity);

    AlarmEvaluator& alarms_;
    HistoryFile& history_;
    IoBoard& board_;
    HostCache& cache_;
    HostEvents events_;
    DeviceRunner& host_runner_;
    // Entries are never erased, so a Slot found stays valid; the lock covers the map and
    // each slot's runner, which a reload sets while other devices look theirs up.
    mutable std::shared_mutex slots_mutex_;
    std::map<unsigned int, Slot> slots_;
    std::map<std::string, std::weak_ptr<SerialBus>> buses_;  // the Site's thread only
    std::map<std::string, BusSettings> bus_settings_;        // the Site's thread only
};

}  // namespace qxr::site
