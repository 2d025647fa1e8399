#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qxr::site {

/// The TCP connections a socket device asks the host for, through Boost.Asio. Handles are
/// positive, given out in increasing order and never reused while open; -1 means none.
/// Events reach the handlers through the executor it was built on:
///  - on_connected(handle) once the connection is up;
///  - on_data(handle, bytes, length) for every chunk received;
///  - on_data(handle, nullptr, -1) once when the connection fails, is refused, or is lost
///    (the handle is then closed). A connection closed by Close reports nothing.
/// Not thread-safe: call it through that executor.
class TcpConnections {
  public:
    std::function<void(int handle)> on_connected;
    std::function<void(int handle, const unsigned char* data, int length)> on_data;

    explicit TcpConnections(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)) {}
    explicit TcpConnections(boost::asio::io_context& io) : executor_(io.get_executor()) {}
    ~TcpConnections();
    TcpConnections(const TcpConnections&) = delete;
    TcpConnections& operator=(const TcpConnections&) = delete;

    /// Starts connecting to a numeric IPv4 or IPv6 address (no name lookup). The handle, or
    /// -1 when the address is not numeric or no handle is left.
    int Start(const std::string& address, unsigned short port);
    /// Closes a connection: 0, or -1 for a handle that is not open.
    int Close(int handle);
    /// Queues bytes for sending (copied). The number of bytes queued, or -1 for a handle
    /// that is not open. Bytes sent before the connection is up wait for it.
    int Send(int handle, const unsigned char* data, std::size_t length);
    /// Queues a list of buffers, in order, as one block; as Send.
    int Send(int handle, const std::vector<boost::asio::const_buffer>& buffers);

    std::size_t OpenCount() const { return connections_.size(); }

  private:
    struct Connection {
        explicit Connection(const boost::asio::any_io_executor& executor) : socket(executor) {}
        boost::asio::ip::tcp::socket socket;
        bool connected = false;
        bool writing = false;
        bool closed = false;
        std::deque<std::vector<unsigned char>> outbox;
        unsigned char buffer[4096];
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Read(int handle, ConnectionPtr connection);
    void Flush(int handle, ConnectionPtr connection);
    void Lost(int handle, const ConnectionPtr& connection);

    boost::asio::any_io_executor executor_;
    std::map<int, ConnectionPtr> connections_;
    int next_handle_ = 1;
};

}  // namespace qxr::site
