// Serial-port device base: the host owns the port; this class asks for it and keeps the
// state of one exchange.
#include "qxrdevice/QXRSPDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host_call_internal.h"
#include "setting_text_internal.h"

namespace {

// A missing key and an explicit null are treated alike: the member keeps the value it had.
bool Present(const Json::Value& object, const char* key) {
    return object.isMember(key) && !object[key].isNull();
}

int SettingInt(const Json::Value& value) {
    return qxr::detail::LeadingInt(qxr::detail::SettingText(value));
}

// Addresses keep only the low byte of the number given.
std::uint8_t SettingByte(const Json::Value& value) {
    return static_cast<std::uint8_t>(static_cast<unsigned int>(SettingInt(value)) & 0xFFu);
}

}  // namespace

QXRSPDevice::QXRSPDevice() = default;

QXRSPDevice::~QXRSPDevice() = default;

// Drops a half-received frame and ends the exchange. The port is closed unless keep_port_ is set,
// and the qualified call uses this class's ClosePort() even if a driver overrides it.
int QXRSPDevice::Reset() {
    stalled_ = false;
    processing_ = 0;
    rx_length_ = 0;
    if (!keep_port_) QXRSPDevice::ClosePort();
    return QXRVDevice::Reset();
}

int QXRSPDevice::Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                      const Json::Value& config) {
    QXRVDevice::Init(std::move(host), dataId, config);
    // A missing appSetting reads as null here and ends in the default branch, so the members keep
    // their values.
    const Json::Value& app = config["appSetting"];
    switch (app.type()) {
        case Json::stringValue:
            // An empty string leaves the address alone instead of being parsed as a number.
            if (!app.asString().empty()) address_ = SettingByte(app);
            break;
        case Json::intValue:
        case Json::uintValue:
            address_ = SettingByte(app);
            break;
        case Json::objectValue:
            // Read in this order: a key that throws leaves the ones before it applied.
            if (Present(app, "addr")) address_ = SettingByte(app["addr"]);
            if (Present(app, "baud_rate")) baud_rate_ = SettingInt(app["baud_rate"]);
            if (Present(app, "stop_bit")) stop_bit_ = SettingInt(app["stop_bit"]);
            if (Present(app, "char_size")) char_size_ = SettingInt(app["char_size"]);
            if (Present(app, "parity")) parity_ = SettingInt(app["parity"]);
            break;
        default:  // null, a number with a fraction, a boolean, an array
            break;
    }
    // The members must be filled before the virtual InitSetting() runs, since an override may use
    // them: SPModbus passes address_ to its Modbus context there. The general settings are read
    // first by the qualified base call.
    QXRVDevice::InitSetting(config);
    return InitSetting(config);
}

// Starts an exchange: the port is requested unless it is kept open, IsProcessing() turns true and
// leftovers of an earlier reply are discarded.
int QXRSPDevice::RefreshStatus() {
    if (!keep_port_) QXRSPDevice::OpenPort();
    processing_ = 1;
    rx_length_ = 0;
    return 1;
}

int QXRSPDevice::process(unsigned char*, unsigned int) {
    // Despite the member's name, the time taken here is that of a reception.
    last_send_time_ = boost::posix_time::microsec_clock::local_time();
    return 1;
}

bool QXRSPDevice::IsProcessing() { return processing_ != 0; }

bool QXRSPDevice::IsStalled() {
    if (processing_ == 0) return false;
    const boost::posix_time::time_duration quiet =
        boost::posix_time::second_clock::local_time() - last_send_time_;
    // Whole seconds are compared, so 5.9 seconds of quiet still count as 5 and the device stalls
    // from 6 on. stalled_ then stays set until Reset().
    if (quiet.total_seconds() > 5) {
        stalled_ = true;
        return true;
    }
    return false;
}

int QXRSPDevice::SendData(const unsigned char* data, unsigned int length) {
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        // The host finds the port by data_id_. Parity goes along with the data here, while
        // OpenPort() passes the other line settings; SendParityData() overrides it for a single
        // call.
        return host.SendData(data_id_, data, length, static_cast<EnumParity>(parity_));
    });
}

int QXRSPDevice::SendParityData(const unsigned char* data, unsigned int length, EnumParity parity) {
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        return host.SendData(data_id_, data, length, parity);
    });
}

int QXRSPDevice::OpenPort() {
    return qxr::detail::CallHost(controller_, 0, [&](QXRController& host) {
        return host.OpenPort(data_id_, baud_rate_, char_size_, stop_bit_);
    });
}

int QXRSPDevice::ClosePort() {
    return qxr::detail::CallHost(controller_, 0,
                                 [&](QXRController& host) { return host.ClosePort(data_id_); });
}
