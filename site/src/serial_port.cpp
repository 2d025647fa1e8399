/*
 * Runs a serial line with blocking writes and a self-renewing asynchronous read. Open applies the
 * line settings and starts the read chain; each completion hands its bytes to the chunk handler
 * and starts the next read. A shared generation counter ties completions to the chain they belong
 * to: Close and DiscardInput bump it, which turns completions still queued into no-ops. Parity is
 * set by Write, and only when it changes.
 */
#include "serial_port.h"

#include <termios.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qxr::site {
namespace {
// Upper bound of one chunk; a longer burst reaches the handler in several pieces, so chunk borders
// say nothing about frame borders.
constexpr std::size_t kReadSize = 4096;
using boost::asio::serial_port_base;
// The speeds the serial driver takes (Boost.Asio's table on Linux).
constexpr int kBaudRates[] = {50,     75,      110,     134,     150,     200,     300,
                              600,    1200,    1800,    2400,    4800,    9600,    19200,
                              38400,  57600,   115200,  230400,  460800,  500000,  576000,
                              921600, 1000000, 1152000, 2000000, 3000000, 3500000, 4000000};
}  // namespace

bool IsSupportedBaudRate(int baud) {
    for (int rate : kBaudRates)
        if (rate == baud) return true;
    return false;
}

std::string SupportedBaudRates() {
    std::string text;
    for (int rate : kBaudRates) text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text;
}

SerialPort::SerialPort(const boost::asio::any_io_executor& executor, std::string path,
                       ChunkHandler on_chunk)
    : path_(std::move(path)),
      on_chunk_(std::move(on_chunk)),
      port_(executor),
      buffer_(new unsigned char[kReadSize]),
      generation_(std::make_shared<std::uint64_t>(0)) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const LineSettings& settings, std::string* error) {
    if (settings.char_size < 5 || settings.char_size > 8) {
        if (error) *error = "unsupported character size " + std::to_string(settings.char_size);
        return false;
    }
    if (settings.stop_bits != 1 && settings.stop_bits != 2) {
        if (error) *error = "unsupported stop bits " + std::to_string(settings.stop_bits);
        return false;
    }
    if (!IsSupportedBaudRate(settings.baud_rate)) {
        if (error) *error = "unsupported baud rate " + std::to_string(settings.baud_rate);
        return false;
    }
    boost::system::error_code ec;
    bool opened_now = false;
    if (!port_.is_open()) {
        port_.open(path_, ec);
        if (ec) {
            if (error) *error = "cannot open " + path_ + ": " + ec.message();
            return false;
        }
        opened_now = true;
        // No valid parity equals -1, so the first write after opening sets its parity whatever the
        // line had before.
        parity_ = -1;
        // What the line delivered while no one listened belongs to no exchange of ours.
        ::tcflush(port_.native_handle(), TCIOFLUSH);
    }
    auto stop = settings.stop_bits == 2 ? serial_port_base::stop_bits::two
                                        : serial_port_base::stop_bits::one;
    // Each set_option yields the error code, so the chain stops at the first failure and ec still
    // holds that error for the message below.
    if (!port_.set_option(serial_port_base::baud_rate(settings.baud_rate), ec) &&
        !port_.set_option(serial_port_base::character_size(settings.char_size), ec) &&
        !port_.set_option(serial_port_base::stop_bits(stop), ec) &&
        !port_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none),
                          ec)) {
        settings_ = settings;
        baud_rate_ = settings.baud_rate;
        open_ = true;
        // On a port that was already open a read is pending; a second one would split the incoming
        // bytes between two chains.
        if (opened_now) StartRead();
        return true;
    }
    if (error) *error = "cannot apply line settings on " + path_ + ": " + ec.message();
    Close();
    return false;
}

int SerialPort::Write(const unsigned char* data, std::size_t length, int parity,
                      std::string* error) {
    if (!port_.is_open()) {
        if (error) *error = path_ + " is not open";
        return -1;
    }
    boost::system::error_code ec;
    // Runs before the length check, so an empty write still applies its parity.
    if (parity != parity_) {
        serial_port_base::parity::type type;
        switch (parity) {
            case 0:
                type = serial_port_base::parity::none;
                break;
            case 1:
                type = serial_port_base::parity::odd;
                break;
            case 2:
                type = serial_port_base::parity::even;
                break;
            default:
                if (error) *error = "unknown parity " + std::to_string(parity);
                return -1;
        }
        if (port_.set_option(serial_port_base::parity(type), ec)) {
            if (error) *error = "cannot set parity on " + path_ + ": " + ec.message();
            return -1;
        }
        // Stored only after the line accepted it; after a failure the next write tries again.
        parity_ = parity;
    }
    if (length == 0) return 0;
    std::size_t written = boost::asio::write(port_, boost::asio::buffer(data, length), ec);
    // Counts the bytes that went out before an error too, although the call then returns -1.
    bytes_sent_ += written;
    if (ec) {
        if (error) *error = "write error on " + path_ + ": " + ec.message();
        return -1;
    }
    return static_cast<int>(written);
}

// The completion holds its own references to the counter and the buffer, so both outlive a
// destroyed port, and the counter is compared before any member is touched.
void SerialPort::StartRead() {
    std::uint64_t generation = *generation_;
    std::shared_ptr<std::uint64_t> current = generation_;
    std::shared_ptr<unsigned char[]> buffer = buffer_;
    port_.async_read_some(
        boost::asio::buffer(buffer.get(), kReadSize),
        [this, generation, current, buffer](const boost::system::error_code& ec, std::size_t got) {
            // Closed, reopened or destroyed meanwhile: this completion belongs to no one.
            if (*current != generation) return;
            if (got > 0) {
                bytes_received_ += got;
                on_chunk_(buffer.get(), got);
            }
            // The handler may have closed the port or discarded input. If it moved the generation
            // from 4 to 5 through DiscardInput, a new read is already under way, and going on here
            // would start a second chain. The counter is tested first because port_ may no longer
            // exist.
            if (*current != generation || !port_.is_open()) return;
            // A pseudo-terminal whose other side is gone, or a device unplugged: stop
            // reading; the next OpenPort after a ClosePort starts again.
            if (ec) return;
            StartRead();
        });
}

void SerialPort::DiscardInput() {
    if (!port_.is_open()) return;
    // A completion already queued belongs to the old generation and is dropped with it.
    ++*generation_;
    boost::system::error_code ignored;
    port_.cancel(ignored);
    ::tcflush(port_.native_handle(), TCIFLUSH);
    // The bump above ended the old chain, so reading must be started afresh under the new
    // generation.
    StartRead();
}

void SerialPort::Close() {
    // Comes before the early return and the cancel, so a completion already queued finds a changed
    // counter even if the port is destroyed next.
    ++*generation_;
    open_ = false;
    if (!port_.is_open()) return;
    boost::system::error_code ignored;
    port_.cancel(ignored);
    port_.close(ignored);
}

}  // namespace qxr::site
