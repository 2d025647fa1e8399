#pragma once
// Runs the independent BACnet/IP peer (peer/peer.js, an npm BACnet package) as a child process
// on 127.0.0.1, for the interoperation test and the benchmark. Bounded: every wait has a
// deadline, and the destructor ends the child (stdin closed, then SIGKILL after 2 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxr::test {

/// A UDP port on 127.0.0.1 that was free a moment ago (each peer gets its own: the package
/// binds without address reuse).
inline std::uint16_t FreeUdpPort() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

inline std::string PeerDirectory() {
    const std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/peer";
}

class NodePeer {
  public:
    /// Starts "node peer.js args..."; Started() tells whether the process could be created.
    explicit NodePeer(const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0) return;
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string script = PeerDirectory() + "/peer.js";
        std::vector<std::string> argv_text = {"node", script};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        stdin_fd_ = to_child[1];
        stdout_fd_ = from_child[0];
    }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    ~NodePeer() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (stdout_fd_ >= 0) close(stdout_fd_);
    }

    bool Started() const { return pid_ > 0; }

    /// Reads lines until one starts with prefix (stored in line) or the timeout passes.
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                     std::string* line = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                std::string current = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (current.rfind(prefix, 0) == 0) {
                    if (line) *line = current;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_fd_ < 0) return false;
            pollfd fd = {stdout_fd_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
};

}  // namespace qxr::test
