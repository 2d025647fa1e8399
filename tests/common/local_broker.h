#pragma once
// Starting Debian's mosquitto on 127.0.0.1, for the uplink tests and the uplink benchmark: a
// free port to give it, whether it accepts yet, and the broker process itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qxr::test {

/// A TCP port on 127.0.0.1 that was free a moment ago.
inline unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

/// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/// Starts mosquitto with the given configuration file; its pid, or -1 when fork failed. Its
/// account goes where the configuration says: it must not hold the caller's output open.
/// It gets SIGTERM when the thread that started it ends, so call this from the main thread
/// or from one that lives as long as the broker should, and a caller that dies leaves no
/// broker behind.
inline pid_t SpawnMosquitto(const std::string& config_file) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("mosquitto", "mosquitto", "-c", config_file.c_str(), static_cast<char*>(nullptr));
        // Debian installs the broker in /usr/sbin, which a user's PATH often lacks.
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", config_file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

}  // namespace qxr::test
