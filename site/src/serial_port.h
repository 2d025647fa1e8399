#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qxr::site {

/// Line settings of OpenPort. Parity travels with each write instead.
struct LineSettings {
    int baud_rate = 9600;
    int char_size = 8;  ///< 5 to 8
    int stop_bits = 1;  ///< 1 or 2
};

/// Whether the line can run at baud (the speeds the system's serial driver offers).
bool IsSupportedBaudRate(int baud);
/// Those speeds as text, "50, 75, ..., 4000000".
std::string SupportedBaudRates();

/// One serial line of the host through Boost.Asio serial_port: a device path such as
/// /dev/ttyUSB0, or a pseudo-terminal. Every chunk that arrives while the port is open is
/// handed to on_chunk through the executor it was built on, one chunk at a time.
/// Not thread-safe: call it through that executor.
class SerialPort {
  public:
    using ChunkHandler = std::function<void(const unsigned char* data, std::size_t length)>;

    SerialPort(const boost::asio::any_io_executor& executor, std::string path,
               ChunkHandler on_chunk);
    SerialPort(boost::asio::io_context& io, std::string path, ChunkHandler on_chunk)
        : SerialPort(io.get_executor(), std::move(path), std::move(on_chunk)) {}
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Opens the port if it is closed and applies the settings (raw mode, no flow control).
    /// true when open with these settings; false with *error set otherwise (the port is then
    /// closed). Unsupported settings (a speed the system lacks, 9 data bits, 3 stop bits)
    /// are errors.
    bool Open(const LineSettings& settings, std::string* error);
    bool IsOpen() const { return open_; }
    /// Writes all bytes with the given parity (0 none, 1 odd, 2 even). Returns the number of
    /// bytes written, or -1 with *error set (port closed, unknown parity, write error).
    int Write(const unsigned char* data, std::size_t length, int parity, std::string* error);
    /// Closes the port; pending reads end without reaching on_chunk. Idempotent.
    void Close();
    /// Drops what arrived and was not yet handed to on_chunk (the system's input queue and a
    /// read already completed), and reads on. Nothing for a closed port.
    void DiscardInput();
    /// The settings of the last successful Open.
    const LineSettings& settings() const { return settings_; }

    const std::string& path() const { return path_; }
    // These four may be read from any thread.
    std::uint64_t bytes_received() const { return bytes_received_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    int baud_rate() const { return baud_rate_; }
    /// The parity applied by the last write (-1 before the first write of an opening).
    int parity() const { return parity_; }

  private:
    void StartRead();

    std::string path_;
    ChunkHandler on_chunk_;
    boost::asio::serial_port port_;
    LineSettings settings_;
    std::atomic<int> parity_{-1};
    std::shared_ptr<unsigned char[]> buffer_;
    // Bumped by Close: a read completion of an earlier opening (or of a destroyed port) must
    // neither deliver nor restart reading. Shared with the completions for that reason.
    std::shared_ptr<std::uint64_t> generation_;
    std::atomic<bool> open_{false};
    std::atomic<int> baud_rate_{0};
    std::atomic<std::uint64_t> bytes_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
};

}  // namespace qxr::site
