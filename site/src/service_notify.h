#pragma once
#include <chrono>
#include <string>

namespace qxr::site {

/// Tells the service manager how the service is doing (the notify protocol: datagrams to
/// the socket named by NOTIFY_SOCKET). Without a service manager (NOTIFY_SOCKET unset, as
/// for the demo and the tests) every call does nothing.
class ServiceNotifier {
  public:
    /// Reads the watchdog's interval (WATCHDOG_USEC, for this process) once.
    ServiceNotifier();

    /// "READY=1" with a status line.
    void Ready(const std::string& status);
    /// "RELOADING=1" while a new site file is taken, then Ready again.
    void Reloading();
    /// "STOPPING=1".
    void Stopping();
    /// "STATUS=..." alone.
    void Status(const std::string& status);
    /// "WATCHDOG=1" when half the watchdog's interval passed since the last one; cheap to
    /// call often. Nothing when no watchdog is set.
    void KeepAlive();

    bool watchdog_enabled() const { return watchdog_.count() > 0; }

  private:
    void Send(const std::string& state);

    std::chrono::microseconds watchdog_{0};
    std::chrono::steady_clock::time_point last_ping_{};
};

}  // namespace qxr::site
