#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "site_observer.h"
#include "uplink_settings.h"
#include "uplink_spool.h"

struct mosquitto;
struct mosquitto_message;

namespace qxr::site {

class Console;
class Site;

/// The unit's northbound MQTT link. It observes a Site and publishes, under
/// <prefix>/<unit>/ (the README lists the topics and payloads):
///  - each reading that changed, and every latest reading again each refresh_seconds;
///  - alarm raise and clear events (QoS 1), and the active set, retained;
///  - each device's communication state (retained), and the unit's birth and will;
/// and applies threshold commands from cmd/<data_id>/thresholds through the applier (the
/// Site's UpdateThresholds, on the device's own thread), answering on cmd/<data_id>/reply.
/// Every message goes through the spool first and leaves it once the broker acknowledged
/// it, so it is delivered at least once, in order, across outages and restarts; each
/// carries the unit's sequence number for consumers to drop duplicates.
/// One thread keeps the connection (back-off with jitter between attempts), another applies
/// commands; the observer operations only queue and return.
class Uplink : public SiteObserver {
  public:
    /// Applies a threshold update: 0 applied, -1 rejected, -2 unknown device, -3 code.
    using Applier = std::function<int(unsigned int data_id, int code, const std::string& json)>;
    /// Receives the uplink's account lines (connection changes, faults), one line each.
    using Logger = std::function<void(const std::string&)>;

    Uplink(UplinkSettings settings, Applier apply, Logger log);
    ~Uplink() override;
    Uplink(const Uplink&) = delete;
    Uplink& operator=(const Uplink&) = delete;

    /// Opens the spool (settings.spool_path), reads the password file and starts the
    /// threads; the broker is reached in the background. false with *error (nothing
    /// started) when the spool or the password file cannot be used.
    bool Start(std::string* error);
    /// Spools what is queued, says "offline" to the broker when connected, stops the
    /// threads and closes the spool. What was not acknowledged stays for the next start.
    /// Idempotent.
    void Stop();

    void OnDeviceStarted(const DeviceSpec& spec) override;
    void OnDeviceRemoved(unsigned int data_id) override;
    void OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnAlarmTakenOver(const AlarmEvent& event, std::int64_t since_ms) override;
    void OnProblem(unsigned int data_id, const std::string& problem) override;
    void OnRound(int round, const std::vector<RoundOutcome>& outcomes) override;

    /// What the link did so far (for the account and the tests).
    struct Stats {
        bool connected = false;
        std::uint64_t attempts = 0;     ///< connection attempts
        std::uint64_t connections = 0;  ///< accepted by the broker
        std::uint64_t delivered = 0;    ///< messages acknowledged (or sent, QoS 0)
        std::uint64_t pending = 0;      ///< messages handed over, not yet delivered
        std::uint64_t dropped = 0;      ///< readings dropped at the spool's bound, ever
        std::uint64_t commands = 0;     ///< commands answered
        std::string last_error;         ///< the last connection fault, empty once connected
    };
    Stats stats() const;

    /// Topic helpers, also for consumers and tests.
    std::string Topic(const std::string& rest) const;
    /// A signal identifier as one topic level: '/', '+', '#' become '_'.
    static std::string TopicLevel(const std::string& text);

    /// Largest command payload applied; larger ones are answered with an error.
    static constexpr std::size_t kMaxCommandBytes = 16 * 1024;
    /// Commands waiting for their device at most; more are answered with an error.
    static constexpr std::size_t kMaxQueuedCommands = 64;

  private:
    struct Outgoing {
        SpoolClass kind;
        int qos;
        bool retain;
        std::string topic;
        std::string body;  // JSON members after "seq" (without braces)
    };
    struct Command {
        unsigned int data_id;
        int code;
        std::string correlation;  // JSON text of the correlation id
        std::string settings;     // JSON text handed to the applier
    };

    void Enqueue(Outgoing message);
    void Wake();
    void Loop();
    void CommandLoop();
    void Connect();
    void Disconnected(const std::string& why);
    void Fault(const std::string& line);
    void Flush(bool force = false);
    void Acknowledged(std::uint64_t seq);
    void PublishFromSpool();
    void Refresh();
    void HandleMessage(const mosquitto_message& message);
    void Reply(unsigned int data_id, const std::string& correlation, const std::string& body);
    std::string BirthPayload(const char* state, const char* reason) const;

    static void OnConnectCallback(mosquitto*, void* self, int rc);
    static void OnDisconnectCallback(mosquitto*, void* self, int rc);
    static void OnPublishCallback(mosquitto*, void* self, int mid);
    static void OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message);
    static void OnLogCallback(mosquitto*, void* self, int level, const char* text);

    UplinkSettings settings_;
    Applier apply_;
    Logger log_;
    std::string password_;

    // Queued by the observer operations and the command thread.
    mutable std::mutex mutex_;
    std::vector<Outgoing> inbox_;
    std::size_t unflushed_ = 0;                  ///< taken from the inbox, not yet in the spool
    std::map<std::string, std::string> latest_;  // reading topic -> its body, for refresh
    std::map<std::tuple<unsigned int, std::string, std::string, int>, std::string> active_;
    std::map<unsigned int, std::string> comm_state_;
    Stats stats_;

    // The connection thread's own state.
    UplinkSpool spool_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connect_failed_ = false;
    std::chrono::steady_clock::time_point attempt_started_;
    std::chrono::steady_clock::time_point next_attempt_;
    std::chrono::steady_clock::time_point next_refresh_;
    double backoff_ = 0.0;
    std::uint64_t cursor_ = 0;                         // last spooled seq handed to the broker
    std::map<int, std::uint64_t> inflight_;            // message id -> seq
    std::vector<std::uint64_t> acknowledged_;          // to remove from the spool
    std::chrono::steady_clock::time_point first_ack_;  // the oldest of them came then
    std::uint64_t written_up_to_ = 0;                  // the last seq in the spool
    std::vector<int> early_acks_;                      // acknowledged inside a publish call
    std::vector<SpoolMessage> unwritten_;              // kept while the spool refuses a write
    std::string reported_fault_;                       // the fault line last printed
    std::string library_error_;                        // the client library's last error line
    std::string tls_fault_;                            // the handshake's fault in this outage
    std::uint64_t reported_dropped_ = 0;
    int wake_fd_ = -1;

    std::mutex command_mutex_;
    std::condition_variable command_ready_;
    std::deque<Command> commands_;

    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::thread loop_thread_;
    std::thread command_thread_;
};

/// Builds the uplink of a site file's "uplink" section, adds it to the site as an observer
/// and starts it (call before site.Start; *out outlives site.Stop). No section: true and
/// *out empty. A faulty section or an unusable spool or password file: a line each on the
/// console and false. The section's file names are relative to files_dir (empty: the site
/// file's folder).
bool AttachUplink(const SiteConfig& config, Console& console, Site& site,
                  std::unique_ptr<Uplink>* out, const std::string& files_dir = "");

}  // namespace qxr::site
