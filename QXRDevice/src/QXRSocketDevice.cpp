// Socket device base: the host owns the connections; this class asks for them.
#include "qxrdevice/QXRSocketDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host_call_internal.h"
#include "setting_text_internal.h"

QXRSocketDevice::QXRSocketDevice() = default;

QXRSocketDevice::~QXRSocketDevice() {
    if (socket_ != -1) QXRSocketDevice::CloseSocket(socket_);
}

int QXRSocketDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                          const Json::Value& config) {
    QXRVDevice::Init(host, dataId, config);
    const Json::Value& app = config["appSetting"];
    if (app.isNull() || !app.isObject()) return 1;
    // Numbers and numeric texts alike go through their text form and its leading number,
    // clamped to the int range (text beyond it reads as INT_MAX or INT_MIN), then kept modulo
    // 65536 and 256.
    using qxr::detail::LeadingInt;
    using qxr::detail::SettingText;
    if (app.isMember("ip") && !app["ip"].isNull()) ip_ = SettingText(app["ip"]);
    if (app.isMember("port") && !app["port"].isNull())
        port_ = static_cast<std::uint16_t>(LeadingInt(SettingText(app["port"])));
    if (app.isMember("addr") && !app["addr"].isNull())
        addr_ = static_cast<std::uint8_t>(LeadingInt(SettingText(app["addr"])));
    return 1;
}

int QXRSocketDevice::process(int connection, unsigned char* data, int length) {
    if (length != -1) {
        // Received bytes are traffic: a device that answers is not in communication alarm.
        // Other negative lengths are handed on but carry no bytes.
        if (length >= 0) last_send_time_ = boost::posix_time::second_clock::local_time();
        return OnSocketData(connection, data, length);
    }
    connected_ = false;
    if (socket_ != -1) {
        QXRSocketDevice::CloseSocket(socket_);
        socket_ = -1;
    }
    return 0;
}

void QXRSocketDevice::OnConnected(int) { connected_ = true; }

int QXRSocketDevice::RefreshStatus() {
    if (connected_) return 1;
    if (socket_ != -1) QXRSocketDevice::CloseSocket(socket_);
    socket_ = QXRSocketDevice::StartSocket(ip_, port_);
    return 0;
}

int QXRSocketDevice::DeviceIoControl(int, void*, int, void*, int, int&) { return 0; }

int QXRSocketDevice::StartSocket(const std::string& address, std::uint16_t port) {
    return qxr::detail::CallHost(controller_, -1, [&](QXRController& host) {
        return host.StartSocket(DataId(), address, port);
    });
}

int QXRSocketDevice::CloseSocket(int connection) {
    return qxr::detail::CallHost(controller_, -1, [&](QXRController& host) {
        return host.CloseSocket(DataId(), connection);
    });
}

int QXRSocketDevice::SendSocketData(const unsigned char* data, std::uint32_t length) {
    return QXRSocketDevice::SendSocketData(socket_, data, length);
}

int QXRSocketDevice::SendSocketData(int connection, const unsigned char* data,
                                    std::uint32_t length) {
    return qxr::detail::CallHost(controller_, -1, [&](QXRController& host) {
        return host.SendSocketData(DataId(), connection, data, length);
    });
}

int QXRSocketDevice::SendSocketData(const std::vector<boost::asio::const_buffer>& buffers) {
    return QXRSocketDevice::SendSocketData(socket_, buffers);
}

int QXRSocketDevice::SendSocketData(int connection,
                                    const std::vector<boost::asio::const_buffer>& buffers) {
    return qxr::detail::CallHost(controller_, -1, [&](QXRController& host) {
        return host.SendSocketData(DataId(), connection, buffers);
    });
}
