#include "service_notify.h"

#include <systemd/sd-daemon.h>

namespace qxr::site {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    // > 0 only when the manager asks this very process (WATCHDOG_PID) for keep-alives.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::Send(const std::string& state) {
    // Returns 0 without NOTIFY_SOCKET; a manager that went away is no reason to stop.
    (void)sd_notify(0, state.c_str());
}

void ServiceNotifier::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status);
    last_ping_ = std::chrono::steady_clock::now();
}

void ServiceNotifier::Reloading() { Send("RELOADING=1\nSTATUS=reloading the site file"); }

void ServiceNotifier::Stopping() { Send("STOPPING=1\nSTATUS=stopping"); }

void ServiceNotifier::Status(const std::string& status) { Send("STATUS=" + status); }

void ServiceNotifier::KeepAlive() {
    if (!watchdog_enabled()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ping_ < watchdog_ / 2) return;
    last_ping_ = now;
    Send("WATCHDOG=1");
}

}  // namespace qxr::site
