#pragma once
#include <json/value.h>

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/qxr_export.h"

/// Base of every device that talks to its equipment over a serial line. The device never
/// owns the port: the host opens it (OpenPort), writes it (SendData with a parity) and hands
/// every received chunk to process(). Stays abstract (LoadFromCacheData).
///
/// Binary contract: the eight operations below follow QXRVDevice's in this order.
class QXR_API QXRSPDevice : public QXRVDevice {
  public:
    QXRSPDevice();
    /// Releases the mutexes and the base device; does not close the port.
    ~QXRSPDevice() override;

    /// Clears stalled_, processing_ and rx_length_, closes the port through the host unless
    /// keep_port_ (result ignored), then runs QXRVDevice::Reset and returns its result.
    int Reset() override;
    /// Base Init, "appSetting" (address and line settings), QXRVDevice::InitSetting, then the
    /// virtual InitSetting, whose result is returned. JSON conversion errors pass out.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override;

    /// Opens the port unless keep_port_ (result ignored), starts an exchange (processing_ 1,
    /// rx_length_ 0); returns 1.
    virtual int RefreshStatus();
    /// Records the reception time (microseconds) in last_send_time_; stores nothing; returns 1.
    virtual int process(unsigned char* data, unsigned int length);
    /// Whether an exchange is in progress.
    virtual bool IsProcessing();
    /// During an exchange, true (and stalled_ latched) once more than 5 whole seconds passed
    /// since the last recorded traffic; false while no exchange is in progress.
    virtual bool IsStalled();
    /// Host SendData(DataId, data, length, parity_); 0 without a host.
    virtual int SendData(const unsigned char* data, unsigned int length);
    /// Host SendData(DataId, data, length, parity); 0 without a host.
    virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
    /// Host OpenPort(DataId, baud_rate_, char_size_, stop_bit_); 0 without a host.
    virtual int OpenPort();
    /// Host ClosePort(DataId); 0 without a host.
    virtual int ClosePort();

  protected:
    int processing_ = 0;
    std::uint8_t address_ = 0;
    unsigned char rx_buffer_[4096] = {};
    int rx_length_ = 0;
    std::mutex mutex_;
    boost::shared_mutex shared_mutex_;
    bool stalled_ = false;
    bool keep_port_ = false;
    int baud_rate_ = 9600;
    int char_size_ = 8;
    int stop_bit_ = 1;
    int parity_ = 0;
};
