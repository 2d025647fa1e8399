#pragma once
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qxr::site {

/// One thread with its own event loop, serving one device: everything that touches the
/// device (its operations, the bytes of its serial port and connections, its rounds) runs
/// here, so no two threads are ever inside the device at once.
class DeviceRunner {
public:
    explicit DeviceRunner(std::string name);
    /// Stops the loop and joins the thread (work still queued is dropped).
    ~DeviceRunner();
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    boost::asio::io_context& io() { return io_; }
    const std::string& name() const { return name_; }

    /// Queues a job for the runner's thread.
    void Post(std::function<void()> job);
    /// Runs job on the runner's thread and waits for it (at once when already on it).
    /// Exceptions thrown by job are passed to the caller.
    void Call(const std::function<void()>& job);
    /// Whether the caller is this runner's thread.
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    /// The runner whose thread is calling, or nullptr on any other thread.
    static DeviceRunner* Current();

    /// Stops the loop and joins; idempotent.
    void Stop();

private:
    std::string name_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace qxr::site
