#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarm_evaluator.h"
#include "clock.h"
#include "console.h"
#include "device_runner.h"
#include "history_file.h"
#include "io_board.h"
#include "plugin_loader.h"
#include "report_gate.h"
#include "site_controller.h"
#include "site_file.h"
#include "site_observer.h"
#include "site_store.h"
#include "web_service.h"

class QXRSPDevice;
class QXRSocketDevice;
class QXRAIDevice;
class QXRDIDevice;
class QXRVDevice;

namespace qxr::site {

/// How one device's round ended.
struct RoundOutcome {
    unsigned int data_id = 0;
    std::string device;    ///< the device's name
    std::string result;    ///< "done", "stalled", "cut after N s", "failed: ..."
    double seconds = 0.0;  ///< how long the round took
};

/// Threads serving the devices of a site: one per core (at least 1), at most limit when
/// limit > 0.
unsigned int PoolSize(int limit);

/// A running site: the host controller, its web service, store and history file, and the
/// devices of a SiteConfig, each on a DeviceRunner of its own. Rounds run all devices at once:
///  - a serial device (QXRSPDevice): RefreshStatus (the driver sends its first request),
///    replies delivered to process as they arrive; the exchange ends when the driver stops
///    processing, when the device reports IsStalled after reply_timeout, or at round_timeout;
///    then RoundDone and Reset;
///  - a socket device (QXRSocketDevice): RefreshStatus (which opens or keeps its connection,
///    or, for a BACnet driver, reads its properties), RoundDone, Reset;
///  - an analog- or digital-input device: ProcessAiValue / ProcessDiValue for each of its
///    channels with the I/O board's value, RoundDone, Reset;
///  - any other device: RoundDone, Reset.
/// Everything the host notices is written to the console as it happens.
class Site {
  public:
    /// Hooks for scenes and accounts; all optional, called on the caller's thread of Run.
    struct Hooks {
        std::function<void(int round)> before_round;
        std::function<void(int round, const std::vector<RoundOutcome>&)> after_round;
        /// About every 100 ms of Run, during rounds too (a watchdog's keep-alive).
        std::function<void()> tick;
        /// Before each round and about every 100 ms while Run waits for the next one, on
        /// Run's thread with no round being started: the place to call Reload.
        std::function<void()> idle;
    };

    /// What a Reload did, by data identifier.
    struct ReloadOutcome {
        std::vector<unsigned int> added, removed, restarted, kept;
        /// Host settings that changed but take effect only when the site starts again.
        std::vector<std::string> not_applied;
    };

    Site(Console& console, SiteConfig config);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    /// Opens the store (the "store" section; alarms active or pending when the site last
    /// stopped are taken over, see AlarmEvaluator::Restore) and the history file, starts the
    /// web service and every device (load, create, probe its port, Init). Each device that
    /// cannot start gets one console line naming it and the cause, and is left out. false,
    /// with one console line, when the store or the history file cannot be opened, the web
    /// service cannot start, or no device is left.
    bool Start();
    /// Number of devices that could not be started.
    int failed_devices() const { return failed_; }
    /// Runs rounds (0: until stop_requested becomes true) and returns the rounds run.
    int Run(int rounds, const Hooks& hooks, const std::atomic<bool>* stop_requested = nullptr);
    /// Closes ports and connections, destroys the devices on their threads, stops the
    /// web service, commits what the store has queued (the alarms still active stay in it
    /// for the next start). Idempotent.
    void Stop();
    /// Takes a new configuration of the same site between rounds (from Hooks::idle, or
    /// before Run): a device whose entry is gone is stopped, a new one started, one whose
    /// entry changed (plug-in, type, port, channels, config, name, its reply timeout or
    /// back-off as they apply) stopped and started afresh (a round it is still in ends
    /// there); the others keep running untouched, device object, runner and state. A device
    /// left out before is tried again. The interval, summaries, site timeouts for the
    /// devices started, bus settings of new lines and I/O board inputs apply at once; the
    /// settings that need a new start (web port, files, parts' sections, round_timeout,
    /// no_valid_data_rounds, pool_threads, an open line's settings) are named in
    /// not_applied.
    ReloadOutcome Reload(const SiteConfig& next);
    /// The running device object of data_id (empty when none), to tell a restart apart: it
    /// expires when the device stops.
    std::weak_ptr<QXRVDevice> DeviceObject(unsigned int data_id) const;

    /// Told of every alarm transition after it is printed (set before Start).
    std::function<void(const AlarmEvent&)> on_alarm;
    /// Adds a part that keeps or forwards the site's state (not owned; it must outlive the
    /// Site's Stop). Call before Start.
    void AddObserver(SiteObserver* observer) { observers_.push_back(observer); }

    /// A run-time threshold update through the library (DeviceIoControl with code 310 for
    /// limits, levels and delays, 330 for report rules), run on the device's own thread.
    /// Returns what the library returned (0 applied, -1 text it rejects), or -2 when no
    /// running device has that data identifier, -3 for another code.
    int UpdateThresholds(unsigned int data_id, int code, const std::string& json);
    /// Alarm transitions so far.
    std::uint64_t alarms_raised() const { return alarms_raised_; }
    std::uint64_t alarms_cleared() const { return alarms_cleared_; }

    /// One line per running device: its rounds so far by result, its latest reading of every
    /// signal, its active alarms; under a heading line "summary <what>: ...". Run writes one
    /// every summary_every_rounds rounds (the site file's); a host writes the end summary.
    void WriteSummary(const std::string& what);

    IoBoard& board() { return board_; }
    WebService& web() { return web_; }
    AlarmEvaluator& alarms() { return alarms_; }
    unsigned short web_port() const { return web_port_; }
    const std::string& history_path() const { return history_.path(); }
    /// The open store (after a successful Start; the queries are thread-safe), else nullptr.
    SiteStore* store() { return store_.get(); }
    std::uint64_t history_saves() const { return history_saves_; }
    /// Reports refused: not of a configured device, or of a signal its driver never declared.
    std::uint64_t refused_reports() const { return reports_.refused(); }

  private:
    struct Device;
    bool OpenStore();
    void TellStoreError();
    // The outcomes of a run's rounds, by round; shared with the devices' completions, which
    // may come after their round's line.
    struct Collector {
        std::mutex mutex;
        std::map<int, std::vector<RoundOutcome>> by_round;
        std::map<int, std::size_t> started;  // rounds started, by round
        int current = 0;                     // the round under way
        bool open = true;                    // false once the last round began its wait
    };
    void StartRound(Device* device, int round, const std::shared_ptr<Collector>& collector);
    void TellSlow(Device& device);  // one problem line for a device past round_timeout
    void StartDevice(const DeviceSpec& spec);
    /// A stopped device leaves the site: its alarms clear ("device removed"), the observers
    /// are told, its name is forgotten.
    void Leave(unsigned int data_id);
    void StopDevice(Device& device, bool stop_runner);
    void RunRoundOn(Device& device, std::function<void(RoundOutcome)> done);
    void StartExchange(Device& device, std::function<void(RoundOutcome)> done);
    void EndRound(Device& device, std::string result,
                  const std::function<void(RoundOutcome)>& done);
    void Problem(unsigned int id, const std::string& problem);
    std::string RoundLine(int round, int rounds, const std::vector<RoundOutcome>& finished) const;
    /// Round lines list every device up to this many; beyond, counts and the slowest.
    static constexpr std::size_t kListedDevices = 12;
    static constexpr std::size_t kSlowestShown = 5;
    std::string NameOf(unsigned int id) const;
    void WaitWhileTicking(std::chrono::steady_clock::time_point until,
                          const std::function<bool()>& done, const std::atomic<bool>* stop,
                          const Hooks* hooks, bool idle);

    Console& console_;
    SiteConfig config_;
    SteadyClock clock_;
    AlarmEvaluator alarms_;
    HistoryFile history_;
    std::unique_ptr<SiteStore> store_;
    std::string store_error_;  // the store's write error last told
    IoBoard board_;
    HostCache cache_;
    WebService web_;
    ReportGate reports_;
    DeviceRunner host_runner_{"host"};
    std::shared_ptr<SiteController> controller_;
    PluginLoader loader_;
    // The threads serving the devices; they outlive the runners (declared before them).
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<ThreadPool> lane_;  // devices whose client blocks (socket devices)
    unsigned int lane_cap_ = 2;         // the most threads lane_ grows to
    std::map<std::string, std::shared_ptr<DeviceRunner>> line_runners_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<SiteObserver*> observers_;
    mutable std::mutex names_mutex_;
    std::map<unsigned int, std::string> names_;
    // What the summaries tell: per device, round results and the latest reading per signal.
    struct Account {
        std::map<std::string, int> results;  // "done", "stalled", ... -> rounds
        std::map<std::string, std::pair<std::string, float>> readings;  // signal -> meaning, value
    };
    std::mutex accounts_mutex_;
    std::map<unsigned int, Account> accounts_;
    int rounds_run_ = 0;
    unsigned short web_port_ = 0;
    int failed_ = 0;
    std::atomic<std::uint64_t> history_saves_{0};
    std::atomic<std::uint64_t> alarms_raised_{0};
    std::atomic<std::uint64_t> alarms_cleared_{0};
    bool stopped_ = false;
};

}  // namespace qxr::site
