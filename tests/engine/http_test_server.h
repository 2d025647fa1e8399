#pragma once
// Real HTTP servers on 127.0.0.1 at a free port, for the report tests: one that answers
// every request and records its target, and one that accepts connections and never answers.
// GCC 12 warns about boost::optional inside Beast's request parser once it is inlined here
// (a known false positive); the warning would otherwise show in optimised sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxr::test {

class RecordingHttpServer {
  public:
    explicit RecordingHttpServer(int status = 200, std::string body = "ok")
        : status_(status),
          body_(std::move(body)),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~RecordingHttpServer() {
        stopping_ = true;
        // Wake the blocking accept with one last connection.
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

    /// Waits until count requests have arrived (at most timeout); returns their targets.
    std::vector<std::string> WaitFor(std::size_t count,
                                     std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return targets_.size() >= count; });
        return targets_;
    }
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

  private:
    void Serve() {
        namespace http = boost::beast::http;
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (stopping_ || ec) return;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                targets_.emplace_back(request.target());
                bodies_.push_back(request.body());
            }
            arrived_.notify_all();
            http::response<http::string_body> response(static_cast<http::status>(status_), 11);
            response.body() = body_;
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    int status_;
    std::string body_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> targets_;
    std::vector<std::string> bodies_;
    std::atomic<bool> stopping_{false};
};

/// Listens on 127.0.0.1 and never accepts: the kernel completes the handshake, the client's
/// request is never read and never answered.
class SilentServer {
  public:
    SilentServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace qxr::test
