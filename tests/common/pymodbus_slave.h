#pragma once
// Debian's python3-pymodbus as an independent Modbus RTU slave (tests/modbus/pymodbus_slave.py)
// on one end of a pseudo-terminal pair. The test leaves the pair raw at kSpeedBeforeThePeer;
// the peer sets 115200 when it opens and configures its end, which tells that it is listening.
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxr::test {

constexpr speed_t kSpeedBeforeThePeer = B9600;

/// Opens a pseudo-terminal pair, raw (no echo or line editing before the peer sets its own
/// mode) at kSpeedBeforeThePeer; *slave_name is the path the peer opens.
inline bool OpenPeerPty(int* master, int* slave, std::string* slave_name) {
    char name[256] = {};
    if (openpty(master, slave, name, nullptr, nullptr) != 0) return false;
    termios tio{};
    tcgetattr(*slave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, kSpeedBeforeThePeer);
    cfsetospeed(&tio, kSpeedBeforeThePeer);
    tcsetattr(*slave, TCSANOW, &tio);
    *slave_name = name;
    return true;
}

/// Whether the peer has configured its end of the pair (slave: the pair's slave side).
inline bool PeerConfigured(int slave) {
    termios tio{};
    return tcgetattr(slave, &tio) == 0 && cfgetospeed(&tio) != kSpeedBeforeThePeer;
}

/// The peer process: answers the given unit ids ("1" or "1,2") on device; ended (SIGTERM,
/// then SIGKILL after two seconds) with the object.
class PymodbusSlave {
  public:
    bool Start(const std::string& device, const std::string& unit_ids) {
        const std::string script = std::string(QXR_SOURCE_DIR) + "/tests/modbus/pymodbus_slave.py";
        std::vector<std::string> args = {kPython, script, device, unit_ids};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawn(&pid_, kPython, nullptr, nullptr, argv.data(), environ) == 0;
    }
    /// Whether the peer has ended (with its status in *status when given).
    bool Exited(int* status = nullptr) {
        if (pid_ <= 0 || waitpid(pid_, status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    ~PymodbusSlave() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 40; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

  private:
    static constexpr const char* kPython = "/usr/bin/python3";
    pid_t pid_ = -1;
};

}  // namespace qxr::test
