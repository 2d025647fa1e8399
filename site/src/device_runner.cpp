/*
 * Runs the jobs of a device one at a time on a strand served by pool threads. Post and Call queue
 * a job there, and a Scope marks the thread with the runner while the job runs, which is how
 * OnThread recognises a nested call. Stop passes an empty Call through the strand before it sets
 * the stopped flag, and a runner that owns its pool stops that too.
 */
#include "device_runner.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace qxr::site {
namespace {
thread_local DeviceRunner* current_runner = nullptr;
}

// The work guard keeps run() from returning while nothing is queued; without it a new thread would
// end at once.
ThreadPool::ThreadPool(std::string name, unsigned int threads)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(io_)) {
    Grow(std::max(1u, threads));
}

void ThreadPool::Grow(unsigned int threads) {
    while (threads_.size() < threads) {
        threads_.emplace_back([this] {
            while (true) {
                try {
                    // After an exception run() may simply be entered again; a normal return means
                    // the loop was stopped, so the thread ends.
                    io_.run();
                    break;
                } catch (const std::exception& e) {
                    // A device operation threw out of a completion: say so and keep serving.
                    std::fprintf(stderr, "qxr-site: %s: uncaught exception: %s\n", name_.c_str(),
                                 e.what());
                }
            }
        });
    }
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Stop() {
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) {
        if (!thread.joinable()) continue;
        // A thread cannot join itself, which would happen when a job on this pool calls Stop.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

DeviceRunner::Scope::Scope(DeviceRunner* runner) : previous(current_runner) {
    current_runner = runner;
}

DeviceRunner::Scope::~Scope() { current_runner = previous; }

DeviceRunner::DeviceRunner(std::string name)
    : name_(std::move(name)),
      own_(std::make_unique<ThreadPool>(name_, 1)),
      pool_(own_.get()),
      strand_(boost::asio::make_strand(own_->io())) {}

DeviceRunner::DeviceRunner(std::string name, ThreadPool& pool)
    : name_(std::move(name)), pool_(&pool), strand_(boost::asio::make_strand(pool.io())) {}

DeviceRunner::~DeviceRunner() { Stop(); }

DeviceRunner* DeviceRunner::Current() { return current_runner; }

void DeviceRunner::Post(std::function<void()> job) {
    // The job shares ownership of the state, so the flag can be read even if the runner is gone by
    // then; this is used only after the check.
    boost::asio::post(strand_, [this, state = state_, job = std::move(job)] {
        if (state->stopped) return;
        Scope scope(this);
        job();
    });
}

void DeviceRunner::Call(const std::function<void()>& job) {
    // Queuing and waiting from inside the strand would deadlock, as the waiting job blocks its own
    // successor.
    if (OnThread()) {
        job();
        return;
    }
    if (state_->stopped || pool_->stopped())
        throw std::runtime_error("device runner " + name_ + " is stopped");
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    boost::asio::post(strand_, [this, state = state_, &job, done] {
        if (state->stopped) {
            done->set_exception(std::make_exception_ptr(
                std::runtime_error("device runner " + name_ + " is stopped")));
            return;
        }
        Scope scope(this);
        try {
            job();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

void DeviceRunner::Stop() {
    if (state_->stopped) return;
    if (!OnThread() && !pool_->stopped()) {
        try {
            Call([] {});  // the job under way ends first
        } catch (const std::exception&) {
        }
    }
    state_->stopped = true;
    if (own_) own_->Stop();
}

}  // namespace qxr::site
