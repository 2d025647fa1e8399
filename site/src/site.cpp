#include "site.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "number_text.h"
#include "qxrdevice/HttpTool.h"
#include "qxrdevice/PMBusProtocol.h"
#include "qxrdevice/QXRAIDevice.h"
#include "qxrdevice/QXRDIDevice.h"
#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/QXRSocketDevice.h"
#include "qxrdevice/SPModbus.h"

namespace qxr::site {

struct Site::Device {
    DeviceSpec spec;
    std::shared_ptr<DeviceRunner> runner;  // shared by the devices on one serial line
    std::shared_ptr<QXRVDevice> device;
    QXRSPDevice* serial = nullptr;
    QXRSocketDevice* socket = nullptr;
    QXRAIDevice* analog = nullptr;
    QXRDIDevice* digital = nullptr;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::chrono::steady_clock::time_point round_start;
    std::vector<unsigned char> scratch;  // a writable copy of what arrives, for process()
    SerialBus* bus = nullptr;            // the device's serial line, used inside its runner
    double reply_timeout = 2.0;
    int backoff_max_rounds = 8;

    // Pacing: set by the thread of Run, cleared inside the runner when the round ends.
    std::atomic<bool> busy{false};
    std::atomic<int> busy_since_round{0};
    std::atomic<std::chrono::steady_clock::rep> started_at{0};  // when that round began
    bool missed = false;  // a round began while busy (under the collector's mutex)
    // A round past round_timeout was told (once, until a round keeps within it again).
    std::atomic<bool> slow_told{false};
    // Inside the runner only:
    int timeouts = 0;     // consecutive exchanges without a reply
    int skip_rounds = 0;  // rounds still to skip after them
    int rounds_without_valid = 0;
    bool no_valid_alarm = false;
    ReplyCount counts_before;  // reply counts when the round began
    // What the host's frame check counted so far, for the summaries (read on Run's thread).
    std::atomic<bool> tracked{false};
    std::atomic<std::uint32_t> valid_replies{0}, error_answers{0}, checksum_errors{0},
        format_errors{0};
    std::chrono::steady_clock::time_point exchange_start;
};

namespace {

std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host's own alarm for a device that gives no valid data, raised through the same path
// as the devices' alarm states.
const char* const kNoValidDataSignal = "129900010010";
const char* const kNoValidDataMeaning = "no valid data";
constexpr int kNoValidDataLevel = 2;

// How a round ended, without its details: "done", "no valid data", "stalled", "skipped",
// "busy", "cut", "failed", "stopped".
std::string ResultKind(const std::string& result) {
    std::string kind = result.substr(0, result.find_first_of("(:"));
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    for (const char* word : {"busy", "skipped", "failed", "cut", "stalled"})
        if (kind.rfind(word, 0) == 0) return word;
    return kind;
}

std::string Duration(double s) {
    std::ostringstream out;
    if (s < 1.0)
        out << static_cast<int>(s * 1000.0 + 0.5) << " ms";
    else
        out << FormatNumber(std::round(s * 10.0) / 10.0) << " s";
    return out.str();
}

}  // namespace

unsigned int PoolSize(int limit) {
    unsigned int cores = std::max(1u, std::thread::hardware_concurrency());
    return limit > 0 ? std::min(cores, static_cast<unsigned int>(limit)) : cores;
}

Site::Site(Console& console, SiteConfig config)
    : console_(console),
      config_(std::move(config)),
      alarms_(clock_,
              [this](const AlarmEvent& e) {
                  std::ostringstream line;
                  line << (e.raised ? "ALARM RAISED  " : "ALARM CLEARED ") << Console::WallTime()
                       << " device " << e.data_id << " '" << NameOf(e.data_id) << "' signal "
                       << e.signal_id << " alarm " << e.alarm_id << " level " << e.level << ": "
                       << e.meaning;
                  // An info that only repeats the meaning (the host's own alarm) adds nothing.
                  if (e.info.empty())
                      line << " (value " << FormatNumber(e.value) << ")";
                  else if (e.info != e.meaning)
                      line << " (" << e.info << ")";
                  console_.Line(line.str());
                  ++(e.raised ? alarms_raised_ : alarms_cleared_);
                  for (SiteObserver* o : observers_) o->OnAlarm(e);
                  if (on_alarm) on_alarm(e);
              }),
      history_(config_.history_file),
      web_([this](const WebReport& r) {
          std::ostringstream line;
          line << "report   " << r.data_id << " '" << NameOf(r.data_id) << "' signal "
               << r.signal_id;
          if (r.analog)
              line << " = " << FormatNumber(r.value) << " (web service, analog)";
          else
              line << " (web service, digital)";
          console_.Line(line.str());
          for (SiteObserver* o : observers_) o->OnReport(r);
      }) {
    for (const auto& di : config_.digital_inputs) board_.SetDigitalInput(di.first, di.second);
    for (const auto& ai : config_.analog_inputs) board_.SetAnalogInput(ai.first, ai.second);
    board_.on_output = [this](int channel, int value) {
        console_.Line("output   digital output " + std::to_string(channel) + " set to " +
                      std::to_string(value));
    };

    HostEvents events;
    web_.SetAdmission([this](const WebReport& r) {
        bool log = false;
        if (reports_.Admit(r, &log)) return true;
        if (log)
            console_.Line("report   refused: data_id " + std::to_string(r.data_id) + " signal " +
                          r.signal_id + " is not a declared signal of a configured device (" +
                          std::to_string(reports_.refused()) + " refused so far)");
        return false;
    });
    events.batch = [this](unsigned int id, const std::vector<rule_value>& rules) {
        for (const rule_value& r : rules) reports_.Note(id, r.signal_id);
        for (SiteObserver* o : observers_) o->OnBatch(id, rules);
        // The readings that changed since the device last queued them, one line per batch.
        std::string readings;
        {
            std::lock_guard<std::mutex> lock(accounts_mutex_);
            Account& account = accounts_[id];
            for (const rule_value& r : rules)
                if (r.kind == 0) account.readings[r.signal_id] = {r.meaning, r.value};
        }
        for (const rule_value& r : rules) {
            if (r.kind != 0) continue;
            readings += (readings.empty() ? "" : ", ") + r.meaning + " " + FormatNumber(r.value) +
                        " [" + r.signal_id + "]";
        }
        if (!readings.empty())
            console_.Line("reading  " + std::to_string(id) + " '" + NameOf(id) + "': " + readings);
    };
    events.history = [this](unsigned int id, const std::string& type, const unsigned char* data,
                            unsigned int length, const std::string& error) {
        for (SiteObserver* o : observers_) o->OnHistory(id, type, data, length);
        if (!error.empty()) {
            console_.Line("history  " + std::to_string(id) + " '" + NameOf(id) +
                          "' NOT saved: " + error);
            return;
        }
        ++history_saves_;
        console_.Line("history  " + std::to_string(id) + " '" + NameOf(id) + "' " + type +
                      " record of " + std::to_string(length) + " bytes saved to " +
                      history_.path());
    };
    events.limit = [this](unsigned int id, const std::string& signal, const std::string& bound,
                          int level, const std::string& alarm, float threshold) {
        console_.Line("limit    " + std::to_string(id) + " '" + NameOf(id) + "' " + signal + " " +
                      bound + " " + FormatNumber(threshold) + " level " + std::to_string(level) +
                      " -> alarm " + alarm);
    };
    events.problem = [this](unsigned int id, const std::string& problem) {
        console_.Line("problem  " + std::to_string(id) + " '" + NameOf(id) + "': " + problem);
        for (SiteObserver* o : observers_) o->OnProblem(id, problem);
    };
    controller_ = std::make_shared<SiteController>(alarms_, history_, board_, cache_,
                                                   std::move(events), host_runner_);
}

Site::~Site() { Stop(); }

std::string Site::NameOf(unsigned int id) const {
    std::lock_guard<std::mutex> lock(names_mutex_);
    auto it = names_.find(id);
    return it == names_.end() ? std::string("?") : it->second;
}

bool Site::Start() {
    std::string error;
    if (!OpenStore()) return false;
    // A history file that cannot take records is found now, not at the first save.
    std::string notice;
    if (!history_.Open(&notice, &error)) {
        console_.Line("history file: " + error);
        return false;
    }
    if (!notice.empty()) console_.Line(notice);
    web_port_ = web_.Start(config_.web_port, &error);
    if (web_port_ == 0) {
        console_.Line("web service: " + error);
        return false;
    }
    // The library's report threads read these when they start.
    ::web_port = web_port_;
    ::web_host = "127.0.0.1";
    console_.Line("web service listening on 127.0.0.1:" + std::to_string(web_port_) +
                  "; history file " + history_.path() + "; store " + store_->path());
    unsigned int threads = PoolSize(config_.pool_threads);
    pool_ = std::make_unique<ThreadPool>("devices", threads);
    lane_cap_ = std::max(2u, threads);
    controller_->SetBusSettings(config_.bus_settings);
    for (const DeviceSpec& spec : config_.devices) StartDevice(spec);
    // A restored limit alarm whose limit the site file no longer sets could never clear.
    for (const auto& device : devices_)
        alarms_.DropLimitless(device->spec.data_id, "limit removed");
    if (devices_.empty()) {
        console_.Line("no device could be started");
        return false;
    }
    return true;
}

void Site::StartDevice(const DeviceSpec& spec) {
    auto fail = [&](const std::string& why) {
        ++failed_;
        console_.Line(spec.Label() + ": " + why + " - left out");
    };
    if (!spec.error.empty()) return fail(spec.error);
    std::string error;
    std::shared_ptr<Plugin> plugin = loader_.Load(spec.plugin, &error);
    if (!plugin) return fail(error);
    auto device = std::make_unique<Device>();
    device->spec = spec;
    device->device = PluginLoader::Create(plugin, spec.type, &error);
    if (!device->device) return fail(error);
    {
        std::lock_guard<std::mutex> lock(names_mutex_);
        names_[spec.data_id] =
            spec.name.empty() ? "device " + std::to_string(spec.data_id) : spec.name;
    }
    Device& d = *device;
    d.serial = dynamic_cast<QXRSPDevice*>(d.device.get());
    d.socket = dynamic_cast<QXRSocketDevice*>(d.device.get());
    d.analog = dynamic_cast<QXRAIDevice*>(d.device.get());
    d.digital = dynamic_cast<QXRDIDevice*>(d.device.get());
    if (d.serial && spec.port.empty()) return fail("is a serial device but has no \"port\"");
    d.reply_timeout = spec.reply_timeout > 0 ? spec.reply_timeout : config_.reply_timeout;
    d.backoff_max_rounds =
        spec.backoff_max_rounds >= 0 ? spec.backoff_max_rounds : config_.backoff_max_rounds;
    std::string lane_name = spec.name.empty() ? spec.Label() : spec.name;
    if (!spec.port.empty()) {
        // The devices on one line share its runner: their exchanges are one at a time.
        std::shared_ptr<DeviceRunner>& line = line_runners_[spec.port];
        if (!line) line = std::make_shared<DeviceRunner>(spec.port, *pool_);
        d.runner = line;
    } else if (d.socket) {
        // A socket device may block in its own client (a BACnet Receive waits up to 5 s): these
        // get a pool of their own with a thread each, up to the cap, grown as a start or a
        // reload adds them, so a silent one holds one of its threads, never one of the pool's.
        unsigned int sockets = 1;
        for (const auto& other : devices_) sockets += other->socket ? 1 : 0;
        unsigned int wanted = std::min(sockets, lane_cap_);
        if (!lane_)
            lane_ = std::make_unique<ThreadPool>("blocking lane", wanted);
        else
            lane_->Grow(wanted);
        d.runner = std::make_shared<DeviceRunner>(lane_name, *lane_);
    } else {
        d.runner = std::make_shared<DeviceRunner>(lane_name, *pool_);
    }
    FrameKind frames = FrameKind::kUnknown;
    if (dynamic_cast<SPModbus*>(d.device.get()))
        frames = FrameKind::kModbusRtu;
    else if (dynamic_cast<PMBusProtocol*>(d.device.get()))
        frames = FrameKind::kAsciiHex;

    SiteController::DeviceHooks hooks;
    if (d.serial) {
        hooks.serial_chunk = [&d](const unsigned char* data, std::size_t length) {
            d.scratch.assign(data, data + length);
            d.serial->process(d.scratch.data(), static_cast<unsigned int>(length));
        };
    }
    if (d.socket) {
        hooks.connected = [&d](int handle) { d.socket->OnConnected(handle); };
        hooks.socket_data = [&d](int handle, const unsigned char* data, int length) {
            if (length < 0) {
                d.socket->process(handle, nullptr, -1);
                return;
            }
            d.scratch.assign(data, data + length);
            d.socket->process(handle, d.scratch.data(), length);
        };
    }
    controller_->AddDevice(spec.data_id, *d.runner, spec.port, std::move(hooks), frames);
    d.bus = controller_->BusOf(spec.data_id);
    if (!controller_->ProbePort(spec.data_id, &error)) {
        controller_->RemoveDevice(spec.data_id);
        d.runner->Call([&d] { d.device.reset(); });
        return fail(error);
    }
    std::string init_error;
    d.runner->Call([&] {
        d.timer = std::make_unique<boost::asio::steady_timer>(d.runner->executor());
        try {
            d.device->Init(controller_, spec.data_id, spec.config);
        } catch (const std::exception& e) {
            // The site file's check knows the library's keys: this is most likely one the
            // plug-in reads on its own.
            init_error = std::string("Init failed on its \"config\": ") + e.what();
        }
    });
    if (!init_error.empty()) {
        controller_->RemoveDevice(spec.data_id);
        d.runner->Call([&d] {
            d.timer.reset();
            d.device.reset();
        });
        return fail(init_error);
    }
    // The host's no-valid-data alarm may already be active (taken over from the store, or
    // from before a restart): the first valid round must clear it.
    for (const AlarmEvent& e : alarms_.Active())
        if (e.data_id == spec.data_id && e.signal_id == kNoValidDataSignal) d.no_valid_alarm = true;
    std::string where = !spec.port.empty() ? " on " + spec.port : "";
    if (d.socket && spec.config["appSetting"].isObject() &&
        spec.config["appSetting"].isMember("ip"))
        where += " at " + spec.config["appSetting"]["ip"].asString();
    console_.Line("device   " + std::to_string(spec.data_id) + " '" + NameOf(spec.data_id) + "' " +
                  spec.type + " from " + BaseName(spec.plugin) + where);
    reports_.Declare(spec.data_id, spec.config);
    devices_.push_back(std::move(device));
    for (SiteObserver* o : observers_) o->OnDeviceStarted(spec);
}

int Site::UpdateThresholds(unsigned int data_id, int code, const std::string& json) {
    if (code != 310 && code != 330) return -3;
    for (auto& device : devices_) {
        Device& d = *device;
        if (d.spec.data_id != data_id) continue;
        // The library would take "hot" as a limit of 0 and raise a false alarm at once.
        ConfigErrors faults;
        if (!CheckThresholdUpdate(json, &faults)) {
            console_.Line("threshold update for device " + std::to_string(data_id) +
                          " refused: " + faults.front().Line());
            return -1;
        }
        int result = -2;
        d.runner->Call([&] {
            if (!d.device) return;
            int returned = 0;
            try {
                result = d.device->DeviceIoControl(code, json.data(), static_cast<int>(json.size()),
                                                   nullptr, 0, returned);
            } catch (const std::exception&) {
                result = -1;  // a value the update could not apply: nothing reported as done
            }
        });
        return result;
    }
    return -2;
}

void Site::Problem(unsigned int id, const std::string& problem) {
    console_.Line("problem  " + std::to_string(id) + " '" + NameOf(id) + "': " + problem);
    for (SiteObserver* o : observers_) o->OnProblem(id, problem);
}

void Site::EndRound(Device& d, std::string result, const std::function<void(RoundOutcome)>& done) {
    RoundOutcome outcome;
    outcome.data_id = d.spec.data_id;
    outcome.device = NameOf(d.spec.data_id);
    const unsigned int id = d.spec.data_id;
    bool skipped = result == "skipped";
    bool timed_out = result.rfind("stalled", 0) == 0;
    if (d.bus) {
        d.bus->EndTurn(id);  // the reply of its last request is counted now
        ReplyCount now = d.bus->replies(id);
        const ReplyCount before = d.counts_before;
        bool tracked = d.bus->frame_kind(id) != FrameKind::kUnknown;
        const std::uint32_t refused = now.error_answers - before.error_answers;
        const std::uint32_t checksum = now.checksum_errors - before.checksum_errors;
        const std::uint32_t format = now.format_errors - before.format_errors;
        bool valid = now.valid > before.valid;
        d.counts_before = now;
        d.tracked = tracked;
        d.valid_replies = now.valid;
        d.error_answers = now.error_answers;
        d.checksum_errors = now.checksum_errors;
        d.format_errors = now.format_errors;
        if (tracked) {
            // A round without a valid reply is not "done", whatever the driver says: a driver
            // ends its round on an error answer as on a reading.
            if (!valid && result == "done") result = "no valid data";
            std::string errors;
            for (const auto& [n, what] :
                 {std::pair{refused, "error answer"}, std::pair{checksum, "checksum error"},
                  std::pair{format, "format error"}})
                if (n > 0) errors += (errors.empty() ? "" : ", ") + Counted(n, what);
            if (!errors.empty()) result += " (" + errors + ")";
            if (valid) {
                d.rounds_without_valid = 0;
                if (d.no_valid_alarm) {
                    d.no_valid_alarm = false;
                    controller_->DoBatchCheckThreshold(
                        id, {rule_value{1, kNoValidDataSignal, kNoValidDataMeaning, 0.0f,
                                        kNoValidDataLevel, kNoValidDataSignal, kNoValidDataMeaning,
                                        1}});
                }
            } else if (++d.rounds_without_valid == config_.no_valid_data_rounds) {
                Problem(id, "no valid data for " + std::to_string(d.rounds_without_valid) +
                                " rounds (valid replies " + std::to_string(now.valid) +
                                ", error answers " + std::to_string(now.error_answers) +
                                ", checksum errors " + std::to_string(now.checksum_errors) +
                                ", format errors " + std::to_string(now.format_errors) + ")");
                d.no_valid_alarm = true;
                controller_->DoBatchCheckThreshold(
                    id,
                    {rule_value{1, kNoValidDataSignal, kNoValidDataMeaning, 1.0f, kNoValidDataLevel,
                                kNoValidDataSignal, kNoValidDataMeaning, 1}});
            }
            // An error answer is an answer: the slave is there, no backoff.
            if (valid || refused > 0) d.timeouts = 0;
        } else if (result == "done") {
            d.timeouts = 0;
        }
    } else if (result == "done") {
        d.timeouts = 0;
    }
    if (timed_out && d.backoff_max_rounds > 0) {
        // From the second timeout in a row: skip 1, 2, 4 ... rounds, at most the limit, so a
        // silent slave leaves the line to the others.
        if (++d.timeouts >= 2) {
            int shift = std::min(d.timeouts - 2, 20);
            d.skip_rounds = std::min(1 << shift, d.backoff_max_rounds);
        }
    }
    if (skipped) result = "skipped (backoff after " + std::to_string(d.timeouts) + " timeouts)";
    outcome.result = result;
    try {
        // Skipped rounds too: the library's communication rule sees the silence.
        d.device->RoundDone();
        d.device->Reset();
    } catch (const std::exception& e) {
        outcome.result = std::string("failed: ") + e.what();
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d.round_start).count();
    done(outcome);
}

void Site::StartExchange(Device& d, std::function<void(RoundOutcome)> done) {
    using clock = std::chrono::steady_clock;
    const unsigned int id = d.spec.data_id;
    // A turn given while the site stops: the device is gone (the line forgets it next).
    if (!d.serial) return done({id, NameOf(id), "stopped", 0.0});
    d.exchange_start = clock::now();
    try {
        d.serial->RefreshStatus();
    } catch (const std::exception& e) {
        return EndRound(d, std::string("failed: ") + e.what(), done);
    }
    // Poll the exchange: replies reach process() inside this same runner in between.
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [this, &d, id, done, self] {
        clock::time_point now = clock::now();
        if (!d.serial) return;  // stopped: a poll that was already due
        try {
            if (!d.serial->IsProcessing()) return EndRound(d, "done", done);
            // The reply timeout runs from the request sent, whatever arrived since.
            clock::time_point request = d.exchange_start;
            bool heard = false;
            if (d.bus) {
                request = std::max(request, d.bus->last_request(id));
                heard = d.bus->heard_since_request(id);
            }
            double waited = std::chrono::duration<double>(now - request).count();
            if (waited >= d.reply_timeout)
                return EndRound(d, heard ? "stalled (no complete reply)" : "stalled", done);
            if (std::chrono::duration<double>(now - d.exchange_start).count() >=
                config_.round_timeout)
                return EndRound(d, "cut", done);
        } catch (const std::exception& e) {
            return EndRound(d, std::string("failed: ") + e.what(), done);
        }
        d.timer->expires_after(std::chrono::milliseconds(5));
        d.timer->async_wait(
            d.runner->Inside([next = self.lock()](const boost::system::error_code& ec) {
                if (!ec && next) (*next)();
            }));
    };
    (*poll)();
}

void Site::RunRoundOn(Device& d, std::function<void(RoundOutcome)> done) {
    d.round_start = std::chrono::steady_clock::now();
    if (!d.device) return done({d.spec.data_id, NameOf(d.spec.data_id), "stopped", 0.0});
    try {
        if (d.serial) {
            if (d.skip_rounds > 0) {
                --d.skip_rounds;
                return EndRound(d, "skipped", done);
            }
            if (!d.bus) return StartExchange(d, std::move(done));
            // The line is shared: the exchange starts when the device's turn comes.
            d.bus->RequestTurn(d.spec.data_id,
                               [this, &d, done = std::move(done)] { StartExchange(d, done); });
            return;
        }
        if (d.socket) d.socket->RefreshStatus();
        for (int channel : d.spec.channels) {
            if (d.analog) d.analog->ProcessAiValue(channel, board_.ReadAnalogInput(channel));
            if (d.digital) d.digital->ProcessDiValue(channel, board_.ReadDigitalInput(channel) > 0);
        }
    } catch (const std::exception& e) {
        RoundOutcome outcome{d.spec.data_id, NameOf(d.spec.data_id),
                             std::string("failed: ") + e.what(), 0.0};
        done(outcome);
        return;
    }
    EndRound(d, "done", done);
}

void Site::WaitWhileTicking(std::chrono::steady_clock::time_point until,
                            const std::function<bool()>& done, const std::atomic<bool>* stop,
                            const Hooks* hooks, bool idle) {
    while (std::chrono::steady_clock::now() < until && !(done && done()) && !(stop && *stop)) {
        alarms_.Tick();
        if (hooks && hooks->tick) hooks->tick();
        if (idle && hooks && hooks->idle) hooks->idle();
        auto next =
            std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        std::this_thread::sleep_until(next);
    }
    alarms_.Tick();
}

void Site::TellSlow(Device& d) {
    if (d.slow_told.exchange(true)) return;
    Problem(d.spec.data_id, "no answer within round_timeout (" +
                                FormatNumber(config_.round_timeout) +
                                " s); its rounds go on alone, the others keep their pace");
}

void Site::StartRound(Device* d, int round, const std::shared_ptr<Collector>& collector) {
    {
        std::lock_guard<std::mutex> lock(collector->mutex);
        ++collector->started[round];
    }
    d->busy_since_round = round;
    d->started_at = std::chrono::steady_clock::now().time_since_epoch().count();
    d->runner->Post([this, d, collector, round] {
        RunRoundOn(*d, [this, d, collector, round](RoundOutcome outcome) {
            // A socket device cannot be cut inside its client: a round beyond the bound is
            // told instead (a serial exchange is cut at the bound itself).
            if (d->socket && outcome.seconds >= config_.round_timeout)
                TellSlow(*d);
            else if (outcome.seconds < config_.round_timeout)
                d->slow_told = false;
            int again = 0;
            {
                std::lock_guard<std::mutex> lock(collector->mutex);
                collector->by_round[round].push_back(std::move(outcome));
                // A round that ran past the next one's start: the device starts again at
                // once, at its own pace, instead of waiting for the round after.
                if (d->missed && collector->open) again = collector->current;
                d->missed = false;
            }
            if (again > 0) return StartRound(d, again, collector);
            d->busy = false;
        });
    });
}

int Site::Run(int rounds, const Hooks& hooks, const std::atomic<bool>* stop_requested) {
    using clock = std::chrono::steady_clock;
    // Outcomes may arrive after their round's line (a device still busy): the collector
    // outlives the round and the run.
    auto collector = std::make_shared<Collector>();
    auto next_start = clock::now();
    int round = 0;
    while ((rounds == 0 || round < rounds) && !(stop_requested && *stop_requested)) {
        ++round;
        // Also here: a site whose rounds overrun the interval never waits between them.
        if (hooks.idle) hooks.idle();
        if (hooks.before_round) hooks.before_round(round);
        // Read each round: a reload may change them.
        auto period = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(config_.interval));
        auto round_cap = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(config_.round_timeout + 1.0));
        clock::time_point started = clock::now();
        {
            std::lock_guard<std::mutex> lock(collector->mutex);
            collector->current = round;
        }
        for (auto& device : devices_) {
            Device* d = device.get();
            // A device still in an earlier round keeps it: the others keep their pace.
            if (d->busy.exchange(true)) {
                std::lock_guard<std::mutex> lock(collector->mutex);
                d->missed = true;
                continue;
            }
            StartRound(d, round, collector);
        }
        // Wait for this round's devices until the next round is due (the last round, or
        // back-to-back rounds, until round_timeout); the host keeps its alarm delays
        // ripening meanwhile.
        bool last = rounds != 0 && round == rounds;
        clock::time_point until =
            (last || period.count() <= 0)
                ? started + round_cap
                : std::max(next_start + period, started + std::chrono::milliseconds(1));
        WaitWhileTicking(
            until,
            [&] {
                std::lock_guard<std::mutex> lock(collector->mutex);
                return collector->by_round[round].size() == collector->started[round];
            },
            last ? nullptr : stop_requested, &hooks, false);
        std::vector<RoundOutcome> finished;
        {
            std::lock_guard<std::mutex> lock(collector->mutex);
            if (last) collector->open = false;
            // This round's outcomes, and those of earlier rounds that ended late.
            for (auto& [number, outcomes] : collector->by_round)
                if (number <= round)
                    for (RoundOutcome& o : outcomes) finished.push_back(std::move(o));
            collector->by_round.erase(collector->by_round.begin(),
                                      collector->by_round.upper_bound(round));
            collector->started.erase(collector->started.begin(),
                                     collector->started.upper_bound(round - 1));
        }
        // A device that ended an earlier round late and then this one is told once, with its
        // newest outcome: the earlier round was told as busy already, and counting both would
        // give the line more devices than the site has, and the account more rounds than ran.
        {
            std::set<unsigned int> seen;
            std::vector<RoundOutcome> newest;
            for (auto it = finished.rbegin(); it != finished.rend(); ++it)
                if (seen.insert(it->data_id).second) newest.push_back(std::move(*it));
            finished.assign(std::make_move_iterator(newest.rbegin()),
                            std::make_move_iterator(newest.rend()));
        }
        std::set<unsigned int> ended;
        for (const RoundOutcome& o : finished) ended.insert(o.data_id);
        clock::time_point now = clock::now();
        for (auto& device : devices_) {
            Device* d = device.get();
            if (ended.count(d->spec.data_id) || !d->busy) continue;
            clock::time_point since{clock::duration(d->started_at.load())};
            double busy_for = std::chrono::duration<double>(now - since).count();
            RoundOutcome o{d->spec.data_id, NameOf(d->spec.data_id),
                           "busy (round " + std::to_string(d->busy_since_round) + ")", busy_for};
            if (busy_for >= config_.round_timeout) TellSlow(*d);
            finished.push_back(std::move(o));
        }
        // In the site's order, whatever order the devices finished in.
        std::map<unsigned int, std::size_t> order;
        for (std::size_t i = 0; i < devices_.size(); ++i) order[devices_[i]->spec.data_id] = i;
        std::stable_sort(finished.begin(), finished.end(),
                         [&](const RoundOutcome& a, const RoundOutcome& b) {
                             return order[a.data_id] < order[b.data_id];
                         });
        console_.Line(RoundLine(round, rounds, finished));
        {
            std::lock_guard<std::mutex> lock(accounts_mutex_);
            for (const RoundOutcome& o : finished) {
                ++accounts_[o.data_id].results[ResultKind(o.result)];
            }
            ++rounds_run_;
        }
        if (config_.summary_every_rounds > 0 && round % config_.summary_every_rounds == 0)
            WriteSummary("after round " + std::to_string(round));
        TellStoreError();
        for (SiteObserver* o : observers_) o->OnRound(round, finished);
        if (hooks.after_round) hooks.after_round(round, finished);
        next_start += period;
        if (rounds == 0 || round < rounds)
            WaitWhileTicking(next_start, nullptr, stop_requested, &hooks, true);
        if (clock::now() > next_start) next_start = clock::now();
    }
    std::lock_guard<std::mutex> lock(collector->mutex);
    collector->open = false;  // rounds still under way end without starting again
    return round;
}

void Site::StopDevice(Device& d, bool stop_runner) {
    try {
        d.runner->Call([&d] {
            if (d.timer) d.timer->cancel();
            if (d.serial) d.serial->ClosePort();
        });
    } catch (const std::exception&) {
    }
    // The device goes first (a socket device closes its connection through the host),
    // then the host's port and connections, all inside the device's own runner.
    try {
        d.runner->Call([&d] {
            d.serial = nullptr;
            d.socket = nullptr;
            d.analog = nullptr;
            d.digital = nullptr;
            d.bus = nullptr;
            d.device.reset();
        });
    } catch (const std::exception&) {
    }
    controller_->RemoveDevice(d.spec.data_id);
    try {
        d.runner->Call([&d] { d.timer.reset(); });
    } catch (const std::exception&) {
    }
    if (stop_runner) d.runner->Stop();
}

namespace {

// Whether a device must start afresh to take the entry next: everything it was made from.
// Its timeouts count as they apply: an entry without its own takes the site's.
bool SameEntry(const DeviceSpec& a, const SiteConfig& site_a, const DeviceSpec& b,
               const SiteConfig& site_b) {
    auto reply = [](const DeviceSpec& d, const SiteConfig& s) {
        return d.reply_timeout > 0 ? d.reply_timeout : s.reply_timeout;
    };
    auto backoff = [](const DeviceSpec& d, const SiteConfig& s) {
        return d.backoff_max_rounds >= 0 ? d.backoff_max_rounds : s.backoff_max_rounds;
    };
    return a.name == b.name && a.plugin == b.plugin && a.type == b.type && a.data_id == b.data_id &&
           a.port == b.port && a.channels == b.channels && a.config == b.config &&
           a.error == b.error && reply(a, site_a) == reply(b, site_b) &&
           backoff(a, site_a) == backoff(b, site_b);
}

}  // namespace

Site::ReloadOutcome Site::Reload(const SiteConfig& next) {
    ReloadOutcome outcome;
    auto entry_of = [&next](unsigned int id) -> const DeviceSpec* {
        for (const DeviceSpec& spec : next.devices)
            if (spec.error.empty() && spec.data_id == id) return &spec;
        return nullptr;
    };
    // Stop what is gone or changed first: a changed device may keep its port.
    std::vector<std::unique_ptr<Device>> kept;
    for (auto& device : devices_) {
        const DeviceSpec* entry = entry_of(device->spec.data_id);
        if (entry && SameEntry(*entry, next, device->spec, config_)) {
            kept.push_back(std::move(device));
            continue;
        }
        unsigned int id = device->spec.data_id;
        console_.Line((entry ? "reload   restarting " : "reload   removing ") +
                      device->spec.Label());
        // A serial line's runner stays for the other devices on it, and for a new one.
        StopDevice(*device, device->spec.port.empty());
        (entry ? outcome.restarted : outcome.removed).push_back(id);
        if (entry) {
            // Its new limits replace the old ones; alarms of a limit gone are cleared below.
            alarms_.ForgetLimits(id);
        } else {
            Leave(id);
        }
    }
    devices_ = std::move(kept);
    for (auto& device : devices_) outcome.kept.push_back(device->spec.data_id);

    auto note = [&outcome](bool changed, const char* what) {
        if (changed) outcome.not_applied.push_back(what);
    };
    note(next.web_port != config_.web_port && next.web_port != 0, "web_port");
    note(next.history_file != config_.history_file, "history_file");
    note(next.library_log != config_.library_log, "library_log");
    note(next.store != config_.store, "store");
    note(next.console != config_.console, "console");
    note(next.uplink != config_.uplink, "uplink");
    note(next.buses != config_.buses, "buses");
    note(next.pool_threads != config_.pool_threads, "pool_threads");
    // Read inside the devices' runners, which may be in a round now.
    note(next.round_timeout != config_.round_timeout, "round_timeout");
    note(next.no_valid_data_rounds != config_.no_valid_data_rounds, "no_valid_data_rounds");
    config_.interval = next.interval;
    config_.summary_every_rounds = next.summary_every_rounds;
    // Taken by the devices started from now on (the others kept theirs, as SameEntry saw).
    config_.reply_timeout = next.reply_timeout;
    config_.backoff_max_rounds = next.backoff_max_rounds;
    // New lines get their settings; a line already open keeps the ones it has.
    controller_->SetBusSettings(next.bus_settings);
    for (const auto& di : next.digital_inputs) board_.SetDigitalInput(di.first, di.second);
    for (const auto& ai : next.analog_inputs) board_.SetAnalogInput(ai.first, ai.second);

    failed_ = 0;
    for (const DeviceSpec& spec : next.devices) {
        bool running = false;
        for (auto& device : devices_) running = running || device->spec.data_id == spec.data_id;
        if (running && spec.error.empty()) continue;
        bool restarting = std::find(outcome.restarted.begin(), outcome.restarted.end(),
                                    spec.data_id) != outcome.restarted.end();
        std::size_t before = devices_.size();
        StartDevice(spec);
        bool started = devices_.size() > before;
        if (started && !restarting) outcome.added.push_back(spec.data_id);
        if (started && restarting) alarms_.DropLimitless(spec.data_id, "limit removed");
        // A changed device that no longer starts has left the site as a removed one has.
        if (!started && restarting) Leave(spec.data_id);
    }
    // The site's order, as in the new file.
    auto position = [&next](const Device& d) {
        for (std::size_t i = 0; i < next.devices.size(); ++i)
            if (next.devices[i].error.empty() && next.devices[i].data_id == d.spec.data_id)
                return i;
        return next.devices.size();
    };
    std::stable_sort(devices_.begin(), devices_.end(),
                     [&](const std::unique_ptr<Device>& a, const std::unique_ptr<Device>& b) {
                         return position(*a) < position(*b);
                     });
    config_.devices = next.devices;
    return outcome;
}

void Site::Leave(unsigned int data_id) {
    alarms_.ForgetDevice(data_id, "device removed");
    for (SiteObserver* o : observers_) o->OnDeviceRemoved(data_id);
    std::lock_guard<std::mutex> lock(names_mutex_);
    names_.erase(data_id);
}

std::weak_ptr<QXRVDevice> Site::DeviceObject(unsigned int data_id) const {
    for (const auto& device : devices_)
        if (device->spec.data_id == data_id) return device->device;
    return {};
}

std::string Site::RoundLine(int round, int rounds,
                            const std::vector<RoundOutcome>& finished) const {
    std::ostringstream line;
    line << "round " << round;
    if (rounds) line << "/" << rounds;
    line << " done:";
    if (finished.size() <= kListedDevices) {
        for (std::size_t i = 0; i < finished.size(); ++i)
            line << (i ? ", " : " ") << finished[i].device << " " << finished[i].result << " "
                 << Duration(finished[i].seconds);
    } else {
        // At scale: how many ended each way, and the slowest few.
        std::map<std::string, int> counts;
        for (const RoundOutcome& o : finished) ++counts[ResultKind(o.result)];
        line << " " << finished.size() << " devices";
        for (const auto& [kind, count] : counts) line << ", " << count << " " << kind;
        std::vector<const RoundOutcome*> slow;
        for (const RoundOutcome& o : finished) slow.push_back(&o);
        std::size_t shown = std::min<std::size_t>(kSlowestShown, slow.size());
        std::partial_sort(
            slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(shown), slow.end(),
            [](const RoundOutcome* a, const RoundOutcome* b) { return a->seconds > b->seconds; });
        line << "; slowest:";
        for (std::size_t i = 0; i < shown; ++i)
            line << (i ? ", " : " ") << slow[i]->device << " " << slow[i]->result << " "
                 << Duration(slow[i]->seconds);
    }
    line << "; alarms active: " << alarms_.Active().size();
    return line.str();
}

void Site::WriteSummary(const std::string& what) {
    std::vector<AlarmEvent> active = alarms_.Active();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(accounts_mutex_);
        lines.push_back("summary  " + what + ": " + Counted(rounds_run_, "round") + ", " +
                        Counted(devices_.size(), "device") + ", " +
                        Counted(alarms_raised_, "alarm") + " raised, " +
                        std::to_string(alarms_cleared_) + " cleared, " +
                        std::to_string(active.size()) + " active, " +
                        Counted(history_saves_, "history record") + " saved");
        for (const auto& device : devices_) {
            unsigned int id = device->spec.data_id;
            const Account& account = accounts_[id];
            std::string line = "summary  " + std::to_string(id) + " '" + NameOf(id) + "': rounds";
            std::string results;
            for (const auto& [kind, count] : account.results)
                results += (results.empty() ? " " : ", ") + std::to_string(count) + " " + kind;
            line += results.empty() ? " none" : results;
            line += "; latest";
            if (account.readings.empty()) line += " reading: none";
            bool first = true;
            for (const auto& [signal, reading] : account.readings) {
                line += std::string(first ? " " : ", ") + reading.first + " " +
                        FormatNumber(reading.second) + " [" + signal + "]";
                first = false;
            }
            if (device->tracked)
                line += "; replies " + std::to_string(device->valid_replies.load()) + " valid, " +
                        Counted(device->error_answers.load(), "error answer") + ", " +
                        Counted(device->checksum_errors.load(), "checksum error") + ", " +
                        Counted(device->format_errors.load(), "format error");
            int alarms = 0;
            for (const AlarmEvent& e : active) alarms += e.data_id == id ? 1 : 0;
            line += "; alarms active: " + std::to_string(alarms);
            lines.push_back(line);
        }
    }
    for (const std::string& line : lines) console_.Line(line);
}

void Site::Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& device : devices_) StopDevice(*device, false);
    // Runners are shared by the devices of one line: stopped once all of them are gone.
    for (auto& device : devices_) device->runner->Stop();
    for (auto& line : line_runners_) line.second->Stop();
    if (lane_) lane_->Stop();
    if (pool_) pool_->Stop();
    web_.Stop();
    host_runner_.Stop();
    if (store_) {
        alarms_.SetStateSink(nullptr);
        // How long each pending delay has held now, for the next start to carry on from.
        for (const SavedAlarm& state : alarms_.Snapshot()) store_->AlarmStateChanged(state);
        store_->Flush();
        TellStoreError();
        std::size_t active = alarms_.Active().size();
        if (active > 0)
            console_.Line("store    " + std::to_string(active) + " alarm" +
                          (active == 1 ? "" : "s") + " still active, kept in " + store_->path() +
                          " for the next start");
    }
}

bool Site::OpenStore() {
    if (store_) return true;
    StoreSettings settings;
    ConfigErrors errors;
    if (!ParseStoreSettings(config_.store, config_.site_dir, &settings, &errors)) {
        console_.Line("site file: " + errors.front().Line());
        return false;
    }
    std::string error;
    store_ = SiteStore::Open(settings, &error);
    if (!store_) {
        console_.Line(error);
        return false;
    }
    // What was active or pending when the site stopped carries on, for the devices it still
    // has: an alarm of a device no longer in the site file could never clear.
    std::vector<SavedAlarm> kept;
    for (SavedAlarm& saved : store_->LoadAlarmState()) {
        bool configured =
            std::any_of(config_.devices.begin(), config_.devices.end(), [&](const DeviceSpec& d) {
                return d.error.empty() && d.data_id == saved.event.data_id;
            });
        if (configured) {
            kept.push_back(saved);
            continue;
        }
        console_.Line("store    alarm " + saved.event.alarm_id + " of device " +
                      std::to_string(saved.event.data_id) + " signal " + saved.event.signal_id +
                      " dropped: the device is no longer in the site file");
        saved.active = saved.pending = false;
        store_->AlarmStateChanged(saved);
    }
    alarms_.Restore(kept);
    std::size_t active = 0;
    for (const SavedAlarm& s : kept) {
        if (!s.active) continue;
        ++active;
        // The parts that keep an active set (console, uplink) start with these in it.
        for (SiteObserver* o : observers_) o->OnAlarmTakenOver(s.event, s.since_ms);
    }
    if (!kept.empty())
        console_.Line("store    " + std::to_string(active) + " active alarm" +
                      (active == 1 ? "" : "s") + " and " + std::to_string(kept.size() - active) +
                      " pending taken over from " + store_->path());
    alarms_.SetStateSink(store_.get());
    // First, so that an alarm is committed before the other parts forward it.
    observers_.insert(observers_.begin(), store_.get());
    return true;
}

void Site::TellStoreError() {
    if (!store_) return;
    std::string error = store_->last_error();
    if (error.empty() || error == store_error_) return;
    store_error_ = error;
    console_.Line("store    " + store_->path() + ": write failed: " + error);
}

}  // namespace qxr::site
