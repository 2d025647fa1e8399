/*
 * Runs asynchronous TCP client connections under integer handles, on one executor and without
 * locks. Start registers a connection and begins connecting; once it is up, Read keeps one receive
 * pending and Flush writes the outbox one block at a time. Close and Lost both set closed, close
 * the socket and drop the map entry. Each completion handler holds its own shared_ptr to the
 * connection and checks closed before it uses the object that started it.
 */
#include "tcp_connections.h"

#include <boost/asio/write.hpp>
#include <climits>

namespace qxr::site {
using boost::asio::ip::tcp;

// Closing the sockets cancels the pending operations, whose handlers may still run after this
// object is gone. They keep the Connection alive and return on closed before using this.
TcpConnections::~TcpConnections() {
    for (auto& entry : connections_) {
        entry.second->closed = true;
        boost::system::error_code ignored;
        entry.second->socket.close(ignored);
    }
}

int TcpConnections::Start(const std::string& address, unsigned short port) {
    boost::system::error_code ec;
    boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
    if (ec) return -1;
    if (next_handle_ == INT_MAX) return -1;
    int handle = next_handle_++;
    auto connection = std::make_shared<Connection>(executor_);
    connections_[handle] = connection;
    connection->socket.async_connect(
        tcp::endpoint(ip, port), [this, handle, connection](const boost::system::error_code& ec) {
            if (connection->closed) return;
            if (ec) {
                Lost(handle, connection);
                return;
            }
            connection->connected = true;
            if (on_connected) on_connected(handle);
            // on_connected may have called Close on this handle, so closed is read again before a
            // receive is started.
            if (connection->closed) return;
            Read(handle, connection);
            Flush(handle, connection);
        });
    return handle;
}

int TcpConnections::Close(int handle) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) return -1;
    it->second->closed = true;
    boost::system::error_code ignored;
    it->second->socket.close(ignored);
    connections_.erase(it);
    return 0;
}

int TcpConnections::Send(int handle, const unsigned char* data, std::size_t length) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) return -1;
    if (length > static_cast<std::size_t>(INT_MAX)) return -1;
    if (length == 0) return 0;
    it->second->outbox.emplace_back(data, data + length);
    if (it->second->connected) Flush(handle, it->second);
    return static_cast<int>(length);
}

int TcpConnections::Send(int handle, const std::vector<boost::asio::const_buffer>& buffers) {
    std::vector<unsigned char> block;
    for (const auto& buffer : buffers) {
        const auto* bytes = static_cast<const unsigned char*>(buffer.data());
        block.insert(block.end(), bytes, bytes + buffer.size());
    }
    return Send(handle, block.data(), block.size());
}

void TcpConnections::Read(int handle, ConnectionPtr connection) {
    connection->socket.async_read_some(
        boost::asio::buffer(connection->buffer),
        [this, handle, connection](const boost::system::error_code& ec, std::size_t got) {
            if (connection->closed) return;
            // Bytes that arrive together with an error are handed over before the loss is
            // reported.
            if (got > 0 && on_data) on_data(handle, connection->buffer, static_cast<int>(got));
            if (connection->closed) return;
            if (ec) {
                Lost(handle, connection);
                return;
            }
            Read(handle, connection);
        });
}

void TcpConnections::Flush(int handle, ConnectionPtr connection) {
    // One write at a time keeps the blocks in order. The front block stays in the deque until its
    // write completes, since Asio reads from that memory; appending to a deque leaves it in place.
    if (connection->writing || connection->outbox.empty() || connection->closed) return;
    connection->writing = true;
    boost::asio::async_write(
        connection->socket, boost::asio::buffer(connection->outbox.front()),
        [this, handle, connection](const boost::system::error_code& ec, std::size_t) {
            connection->writing = false;
            if (connection->closed) return;
            if (ec) {
                Lost(handle, connection);
                return;
            }
            connection->outbox.pop_front();
            Flush(handle, connection);
        });
}

void TcpConnections::Lost(int handle, const ConnectionPtr& connection) {
    // The entry is gone before on_data reports -1, so a handler that calls Close on the handle
    // gets -1.
    if (connection->closed) return;
    connection->closed = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    connections_.erase(handle);
    if (on_data) on_data(handle, nullptr, -1);
}

}  // namespace qxr::site
