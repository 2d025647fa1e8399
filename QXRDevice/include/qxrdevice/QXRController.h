#pragma once
#include <boost/asio/buffer.hpp>
#include <functional>
#include <string>
#include <vector>

#include "qxrdevice/qxr_export.h"
#include "qxrdevice/rule_value.h"

/// Parity selector of QXRController::SendData. The library only forwards integers (the
/// configured "parity" of a serial device); which integer means which parity is the host's.
/// The names below are the reference host's reading of them.
enum EnumParity : int { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

/// The host controller as the library sees it. A device keeps a std::weak_ptr to it (set by
/// QXRVDevice::Init) and reaches it only through QXRVDevice operations that lock the weak
/// reference for one call, so a host may go away at any time between two calls.
///
/// Virtual operations are declared in a fixed order: device plug-ins built against this
/// header depend on the table layout. Do not reorder, insert or remove operations.
/// "id" is always the calling device's data identifier (QXRVDevice::DataId()).
/// Results are returned unchanged to the caller; what they mean is the host's.
class QXR_API QXRController {
  public:
    /// Immediate check of one analog reading against the limits registered with
    /// SetDeviceThreshold. Result returned unchanged by QXRVDevice::DoCheckThreshold.
    virtual int DoCheckThreshold(unsigned int id, const std::string& signalId, float value,
                                 int index) = 0;
    /// Batched checks queued since the device's previous Reset. The vector is only valid for
    /// the length of the call: copy what you keep. Result unused by the library.
    virtual bool DoBatchCheckThreshold(unsigned int id, const std::vector<rule_value>& rules) = 0;

    // --- Three operations the library never calls. A host uses them for its own device
    // --- registry; the default bodies do nothing.
    /// A device with this data identifier was created and initialised by the host.
    virtual int RegisterDevice(unsigned int id, const std::string& deviceType) {
        (void)id;
        (void)deviceType;
        return 0;
    }
    /// The device is being removed; the host drops its limits, delays and caches.
    virtual int UnregisterDevice(unsigned int id) {
        (void)id;
        return 0;
    }
    /// A driver-reported communication state (1 up, 0 down) for the host's own display.
    virtual int ReportDeviceState(unsigned int id, int state) {
        (void)id;
        (void)state;
        return 0;
    }

    /// Store one history record (raw bytes assembled by the driver) for the device.
    virtual void SaveDeviceHistory(unsigned int id, const std::string& deviceType,
                                   const unsigned char* data, unsigned int length) = 0;
    /// Register one alarm limit: bound is "upper" or "lower", level 1 (outer) or 2, alarmId
    /// the derived alarm signal, text empty, threshold the limit.
    virtual void SetDeviceThreshold(unsigned int id, const std::string& signalId,
                                    const std::string& bound, int level, const std::string& alarmId,
                                    const std::string& text, float threshold) = 0;
    /// Alarm begin delay of a signal, in the host's unit.
    virtual void SetAlarmBDelay(unsigned int id, const std::string& signalId, float delay) = 0;
    /// Alarm end delay of a signal, in the host's unit.
    virtual void SetAlarmEDelay(unsigned int id, const std::string& signalId, float delay) = 0;
    /// Open (or keep open) the device's serial port with these line settings.
    virtual int OpenPort(unsigned int id, int baudRate, int charSize, int stopBits) = 0;
    /// Close the device's serial port.
    virtual int ClosePort(unsigned int id) = 0;

    /// Never called by the library: drop whatever is waiting in the device's port buffers.
    virtual int FlushPort(unsigned int id) {
        (void)id;
        return 0;
    }

    /// Delay the device's next transmission; the value's unit is the host's.
    virtual int SendDelayData(unsigned int id, int value) = 0;
    /// Transmit bytes on the device's serial port with the given parity.
    virtual int SendData(unsigned int id, const unsigned char* data, unsigned int length,
                         EnumParity parity) = 0;

    /// Never called by the library: the number of bytes still waiting to be transmitted.
    virtual int PendingData(unsigned int id) {
        (void)id;
        return 0;
    }

    /// Set a digital output channel of the controller.
    virtual int SendDoData(int channel, char value) = 0;
    /// Read a digital input channel of the controller.
    virtual int ReadDi(int channel) = 0;
    /// Read an analog input channel of the controller.
    virtual float ReadAi(int channel) = 0;
    /// A named value of a serial port (number) kept by the host.
    virtual float Get_SP_Value(unsigned int number, const std::string& name) = 0;
    /// Transmit on a serial port given by number, on behalf of the device.
    virtual int SendSP(unsigned int id, int port, const unsigned char* data, unsigned int length,
                       bool flag) = 0;
    /// Keep bytes in the host's cache under a key; extra is the host's (for instance a lifetime).
    virtual int SaveCache(const std::string& key, const char* data, unsigned int length,
                          unsigned int extra) = 0;
    /// Keep a text in the host's cache under a key.
    virtual int SaveCache(const std::string& key, const std::string& value, unsigned int extra) = 0;
    /// Fill value with the cached text of key; result the host's (non-zero when found).
    virtual int GetCacheValue(const std::string& key, std::string& value) = 0;
    /// Fill value with the cached integer of key; result the host's (non-zero when found).
    virtual int GetCacheInt(const std::string& key, int& value) = 0;

    /// Never called by the library: remove a key from the host's cache.
    virtual int RemoveCache(const std::string& key) {
        (void)key;
        return 0;
    }

    /// Run a job in the host's context (on a thread of the host's choosing).
    virtual void CheckThresholdWork(std::function<void()> job) = 0;
    /// Open a connection for a socket device; result a connection handle, -1 for none.
    virtual int StartSocket(unsigned int id, std::string address, unsigned short port) = 0;
    /// Close a connection opened by StartSocket.
    virtual int CloseSocket(unsigned int id, int connection) = 0;
    /// Send bytes on a connection.
    virtual int SendSocketData(unsigned int id, int connection, const unsigned char* data,
                               unsigned int length) = 0;
    /// Send a list of buffers on a connection, in order.
    virtual int SendSocketData(unsigned int id, int connection,
                               const std::vector<boost::asio::const_buffer>& buffers) = 0;

    /// Declared after every operation above so that it does not move their slots.
    virtual ~QXRController() = default;

    /// One log line with "{}" placeholders, forwarded by QXRVDevice::InfoLog. Not virtual and
    /// empty by contract: the interface discards the line.
    template <typename... Args>
    void InfoLog(const char* format, const Args&... args) {
        (void)format;
        ((void)args, ...);
    }
};
