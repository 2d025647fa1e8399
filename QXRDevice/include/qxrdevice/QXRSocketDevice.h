#pragma once
#include <json/value.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/qxr_export.h"

/// Abstract base of devices reached over IP through connections the host owns. The device
/// never opens a socket: it asks the host to open (StartSocket), use (SendSocketData) and
/// close (CloseSocket) a connection to "appSetting"."ip" and "port"; the host reports a new
/// connection with OnConnected and delivers received bytes, or the loss of the connection
/// (length -1), through process. RefreshStatus, polled by the host, reopens a lost connection.
///
/// States: Idle (socket_ -1, not connected), Opening (socket_ is the host's handle, not
/// connected), Connected. Drivers implement OnSocketData (and LoadFromCacheData).
///
/// Binary contract: the virtual operations below follow QXRVDevice's in a fixed order.
/// No operation takes a lock and none throws, except Init (JSON conversion errors pass out).
class QXR_API QXRSocketDevice : public QXRVDevice {
  public:
    QXRSocketDevice();
    /// Closes the device's connection (CloseSocket(socket_)) once when it has one.
    ~QXRSocketDevice() override;
    /// Base Init, then "appSetting" "ip" (text), "port" (the leading number of its text, clamped to
    /// the int range, modulo 65536) and "addr" (modulo 256), each only when present and not null;
    /// always 1. Opens nothing. An array or object given for one of them throws the JSON library's
    /// conversion error.
    int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
             const Json::Value& config) override;

    /// The base's const-input DeviceIoControl stays reachable beside the form added here.
    using QXRVDevice::DeviceIoControl;

    /// Host entry. Length -1: the connection is lost (on any connection): clears connected_,
    /// closes socket_ when it is not -1 and sets it to -1; returns 0. Any other length:
    /// returns OnSocketData(connection, data, length), having recorded the traffic time in
    /// last_send_time_ when the length is 0 or more.
    virtual int process(int connection, unsigned char* data, int length);
    /// The driver's handler of received bytes; its result is process's result.
    virtual int OnSocketData(int connection, unsigned char* data, int length) = 0;
    /// The host's connection is up: sets connected_ (the argument is not used).
    virtual void OnConnected(int connection);
    /// 1 when connected (no host call). Otherwise closes a pending socket_ (when not -1),
    /// stores StartSocket(ip_, port_) in socket_ and returns 0.
    virtual int RefreshStatus();
    /// Accepts every code and does nothing: always 0; returned is left untouched. Reached only
    /// with a non-const input buffer through this class; the base's form keeps its handling.
    virtual int DeviceIoControl(int code, void* in, int inLength, void* out, int outLength,
                                int& returned);
    /// Host StartSocket(DataId, address, port): the host's connection handle; -1 without a host.
    virtual int StartSocket(const std::string& address, std::uint16_t port);
    /// Host CloseSocket(DataId, connection): the host's result; -1 without a host.
    virtual int CloseSocket(int connection);
    /// Sends on socket_ (the connection form below, called directly).
    virtual int SendSocketData(const unsigned char* data, std::uint32_t length);
    /// Host SendSocketData(DataId, connection, data, length): the host's result; -1 without a
    /// host.
    virtual int SendSocketData(int connection, const unsigned char* data, std::uint32_t length);
    /// Sends a buffer list on socket_ (the connection form below, called directly).
    virtual int SendSocketData(const std::vector<boost::asio::const_buffer>& buffers);
    /// Host SendSocketData(DataId, connection, buffers): the host's result; -1 without a host.
    virtual int SendSocketData(int connection,
                               const std::vector<boost::asio::const_buffer>& buffers);

  protected:
    std::int32_t data_length_ = 0;     ///< reserved for derived drivers
    unsigned char data_buffer_[4096];  ///< reserved for derived drivers, never touched here
    std::int32_t socket_ = -1;         ///< the host's connection handle; -1: none
    std::string ip_;                   ///< "appSetting"."ip"
    std::uint16_t port_ = 502;         ///< "appSetting"."port"
    std::uint8_t addr_ = 0;            ///< "appSetting"."addr", for derived drivers
    bool connected_ = false;           ///< from OnConnected until the loss is reported
};
