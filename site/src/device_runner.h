#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qxr::site {

/// A fixed number of threads serving one event loop. Jobs and completions of any number of
/// DeviceRunners on it share these threads; a job that throws is told on stderr and the
/// thread goes on serving.
class ThreadPool {
  public:
    /// Starts threads (at least 1) named after name in the exception lines.
    ThreadPool(std::string name, unsigned int threads);
    /// Stops the loop and joins (work still queued is dropped).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    boost::asio::io_context& io() { return io_; }
    /// Adds threads until there are `threads`; never fewer. Called by the pool's owner, not
    /// from one of its threads, and not after Stop.
    void Grow(unsigned int threads);
    unsigned int size() const { return static_cast<unsigned int>(threads_.size()); }
    /// Stops the loop and joins; idempotent.
    void Stop();
    /// Whether Stop was called: queued jobs will not run any more.
    bool stopped() const { return stopped_; }

  private:
    std::atomic<bool> stopped_{false};
    std::string name_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

/// The execution lane of one device (or of the devices sharing one serial line): a strand,
/// either on a shared ThreadPool or on a thread of its own. Everything that touches the
/// device (its operations, the bytes of its serial port and connections, its rounds) runs
/// through it, so no two threads are ever inside the device at once, while a pool of a few
/// threads serves hundreds of devices.
class DeviceRunner {
  public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    /// A runner with a thread of its own.
    explicit DeviceRunner(std::string name);
    /// A runner on pool's threads; the pool must outlive the runner.
    DeviceRunner(std::string name, ThreadPool& pool);
    /// Stops (see Stop).
    ~DeviceRunner();
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    /// The strand: I/O objects built on it complete their operations inside the runner.
    const Executor& executor() const { return strand_; }
    const std::string& name() const { return name_; }

    /// Queues a job for the runner (dropped once the runner is stopped).
    void Post(std::function<void()> job);
    /// Runs job inside the runner and waits for it (at once when already inside it).
    /// Exceptions thrown by job are passed to the caller; throws std::runtime_error when the
    /// runner is stopped.
    void Call(const std::function<void()>& job);
    /// Whether the caller is inside this runner.
    bool OnThread() const { return Current() == this; }
    /// The runner the calling thread is inside, or nullptr.
    static DeviceRunner* Current();
    /// Wraps a completion handler so that it runs marked as inside this runner (for
    /// Current); the handler must already run on the strand.
    template <typename Handler>
    auto Inside(Handler handler) {
        return [this, handler = std::move(handler)](auto&&... args) mutable {
            Scope scope(this);
            handler(std::forward<decltype(args)>(args)...);
        };
    }

    /// Waits for the job under way, then drops everything queued later; idempotent.
    void Stop();

  private:
    struct Scope {
        explicit Scope(DeviceRunner* runner);
        ~Scope();
        DeviceRunner* previous;
    };
    struct State {
        std::atomic<bool> stopped{false};
    };

    std::string name_;
    std::unique_ptr<ThreadPool> own_;  // a runner with a thread of its own
    ThreadPool* pool_ = nullptr;       // the threads it runs on
    Executor strand_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qxr::site
