#include "device_runner.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace qxr::site {
namespace {
thread_local DeviceRunner* current_runner = nullptr;
}

DeviceRunner::DeviceRunner(std::string name)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
        current_runner = this;
        while (true) {
            try {
                io_.run();
                break;
            } catch (const std::exception& e) {
                // A device operation threw out of a completion: say so and keep serving.
                std::fprintf(stderr, "qxr-site: %s: uncaught exception: %s\n", name_.c_str(),
                             e.what());
            }
        }
        current_runner = nullptr;
    });
}

DeviceRunner::~DeviceRunner() { Stop(); }

DeviceRunner* DeviceRunner::Current() { return current_runner; }

void DeviceRunner::Post(std::function<void()> job) { boost::asio::post(io_, std::move(job)); }

void DeviceRunner::Call(const std::function<void()>& job) {
    if (OnThread()) {
        job();
        return;
    }
    if (io_.stopped()) throw std::runtime_error("device runner " + name_ + " is stopped");
    std::promise<void> done;
    std::future<void> result = done.get_future();
    Post([&job, &done] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    result.get();
}

void DeviceRunner::Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    if (OnThread()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

}  // namespace qxr::site
