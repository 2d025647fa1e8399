#include "site.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "qxrdevice/HttpTool.h"
#include "qxrdevice/QXRAIDevice.h"
#include "qxrdevice/QXRDIDevice.h"
#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/QXRSocketDevice.h"

namespace qxr::site {

struct Site::Device {
    DeviceSpec spec;
    std::unique_ptr<DeviceRunner> runner;
    std::shared_ptr<QXRVDevice> device;
    QXRSPDevice* serial = nullptr;
    QXRSocketDevice* socket = nullptr;
    QXRAIDevice* analog = nullptr;
    QXRDIDevice* digital = nullptr;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::chrono::steady_clock::time_point round_start;
    std::vector<unsigned char> scratch;  // a writable copy of what arrives, for process()
};

namespace {

std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Duration(double s) {
    std::ostringstream out;
    if (s < 1.0) out << static_cast<int>(s * 1000.0 + 0.5) << " ms";
    else out << FormatNumber(std::round(s * 10.0) / 10.0) << " s";
    return out.str();
}

// "1 round", "2 rounds".
std::string Counted(std::uint64_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

Site::Site(Console& console, SiteConfig config)
    : console_(console), config_(std::move(config)),
      alarms_(clock_,
              [this](const AlarmEvent& e) {
                  std::ostringstream line;
                  line << (e.raised ? "ALARM RAISED  " : "ALARM CLEARED ") << Console::WallTime()
                       << " device " << e.data_id << " '" << NameOf(e.data_id) << "' signal "
                       << e.signal_id << " alarm " << e.alarm_id << " level " << e.level
                       << ": " << e.meaning;
                  if (!e.info.empty()) line << " (" << e.info << ")";
                  if (e.info.empty()) line << " (value " << FormatNumber(e.value) << ")";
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
          if (r.analog) line << " = " << FormatNumber(r.value) << " (web service, analog)";
          else line << " (web service, digital)";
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
    events.history = [this](unsigned int id, const std::string& type, unsigned int length,
                            const std::string& error) {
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
    // A history file that cannot take records is found now, not at the first save.
    if (!history_.Open(&error)) {
        console_.Line("history file: " + error);
        return false;
    }
    web_port_ = web_.Start(config_.web_port, &error);
    if (web_port_ == 0) {
        console_.Line("web service: " + error);
        return false;
    }
    // The library's report threads read these when they start.
    ::web_port = web_port_;
    ::web_host = "127.0.0.1";
    console_.Line("web service listening on 127.0.0.1:" + std::to_string(web_port_) +
                  "; history file " + history_.path());
    for (const DeviceSpec& spec : config_.devices) StartDevice(spec);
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
        names_[spec.data_id] = spec.name.empty() ? "device " + std::to_string(spec.data_id)
                                                 : spec.name;
    }
    Device& d = *device;
    d.serial = dynamic_cast<QXRSPDevice*>(d.device.get());
    d.socket = dynamic_cast<QXRSocketDevice*>(d.device.get());
    d.analog = dynamic_cast<QXRAIDevice*>(d.device.get());
    d.digital = dynamic_cast<QXRDIDevice*>(d.device.get());
    if (d.serial && spec.port.empty()) return fail("is a serial device but has no \"port\"");
    d.runner = std::make_unique<DeviceRunner>(spec.name.empty() ? spec.Label() : spec.name);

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
    controller_->AddDevice(spec.data_id, *d.runner, spec.port, std::move(hooks));
    if (!controller_->ProbePort(spec.data_id, &error)) {
        controller_->RemoveDevice(spec.data_id);
        d.runner->Call([&d] { d.device.reset(); });
        return fail(error);
    }
    std::string init_error;
    d.runner->Call([&] {
        d.timer = std::make_unique<boost::asio::steady_timer>(d.runner->io());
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
    std::string where = !spec.port.empty() ? " on " + spec.port : "";
    if (d.socket && spec.config["appSetting"].isObject() &&
        spec.config["appSetting"].isMember("ip"))
        where += " at " + spec.config["appSetting"]["ip"].asString();
    console_.Line("device   " + std::to_string(spec.data_id) + " '" + NameOf(spec.data_id) +
                  "' " + spec.type + " from " + BaseName(spec.plugin) + where);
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
                result = d.device->DeviceIoControl(code, json.data(),
                                                   static_cast<int>(json.size()), nullptr, 0,
                                                   returned);
            } catch (const std::exception&) {
                result = -1;  // a value the update could not apply: nothing reported as done
            }
        });
        return result;
    }
    return -2;
}

void Site::EndRound(Device& d, const char* result, const std::function<void(RoundOutcome)>& done) {
    RoundOutcome outcome;
    outcome.data_id = d.spec.data_id;
    outcome.device = NameOf(d.spec.data_id);
    outcome.result = result;
    try {
        d.device->RoundDone();
        d.device->Reset();
    } catch (const std::exception& e) {
        outcome.result = std::string("failed: ") + e.what();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                    d.round_start).count();
    done(outcome);
}

void Site::RunRoundOn(Device& d, std::function<void(RoundOutcome)> done) {
    d.round_start = std::chrono::steady_clock::now();
    try {
        if (d.serial) {
            d.serial->RefreshStatus();
            // Poll the exchange: replies reach process() on this same thread in between.
            auto poll = std::make_shared<std::function<void()>>();
            std::weak_ptr<std::function<void()>> self = poll;
            *poll = [this, &d, done, self] {
                double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                               d.round_start).count();
                if (!d.serial->IsProcessing()) return EndRound(d, "done", done);
                if (elapsed >= config_.reply_timeout && d.serial->IsStalled())
                    return EndRound(d, "stalled", done);
                if (elapsed >= config_.round_timeout) return EndRound(d, "cut", done);
                d.timer->expires_after(std::chrono::milliseconds(20));
                d.timer->async_wait([next = self.lock()](const boost::system::error_code& ec) {
                    if (!ec && next) (*next)();
                });
            };
            (*poll)();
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
                            const std::function<bool()>& done,
                            const std::atomic<bool>* stop) {
    while (std::chrono::steady_clock::now() < until && !(done && done()) && !(stop && *stop)) {
        alarms_.Tick();
        auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        std::this_thread::sleep_until(next);
    }
    alarms_.Tick();
}

int Site::Run(int rounds, const Hooks& hooks, const std::atomic<bool>* stop_requested) {
    using clock = std::chrono::steady_clock;
    auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(config_.interval));
    auto next_start = clock::now();
    int round = 0;
    while ((rounds == 0 || round < rounds) && !(stop_requested && *stop_requested)) {
        ++round;
        if (hooks.before_round) hooks.before_round(round);
        std::mutex mutex;
        std::vector<RoundOutcome> outcomes;
        std::size_t expected = devices_.size();
        for (auto& device : devices_) {
            Device* d = device.get();
            d->runner->Post([this, d, &mutex, &outcomes] {
                RunRoundOn(*d, [&mutex, &outcomes](RoundOutcome outcome) {
                    std::lock_guard<std::mutex> lock(mutex);
                    outcomes.push_back(std::move(outcome));
                });
            });
        }
        // Every device ends its round by itself (round_timeout bounds the serial ones); the
        // host keeps its alarm delays ripening meanwhile.
        WaitWhileTicking(clock::time_point::max(), [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return outcomes.size() == expected;
        }, nullptr);
        std::vector<RoundOutcome> finished;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = outcomes;
        }
        // In the site's order, whatever order the devices finished in.
        auto position = [this](const RoundOutcome& o) {
            for (std::size_t i = 0; i < devices_.size(); ++i)
                if (devices_[i]->spec.data_id == o.data_id) return i;
            return devices_.size();
        };
        std::stable_sort(finished.begin(), finished.end(),
                         [&](const RoundOutcome& a, const RoundOutcome& b) {
                             return position(a) < position(b);
                         });
        std::ostringstream line;
        line << "round " << round;
        if (rounds) line << "/" << rounds;
        line << " done:";
        for (std::size_t i = 0; i < finished.size(); ++i)
            line << (i ? ", " : " ") << finished[i].device << " " << finished[i].result << " "
                 << Duration(finished[i].seconds);
        line << "; alarms active: " << alarms_.Active().size();
        console_.Line(line.str());
        {
            std::lock_guard<std::mutex> lock(accounts_mutex_);
            for (const RoundOutcome& o : finished) {
                // "cut after 8 s" and "failed: why" count by their first word.
                std::string kind = o.result.substr(0, o.result.find_first_of(" :"));
                ++accounts_[o.data_id].results[kind];
            }
            ++rounds_run_;
        }
        if (config_.summary_every_rounds > 0 && round % config_.summary_every_rounds == 0)
            WriteSummary("after round " + std::to_string(round));
        for (SiteObserver* o : observers_) o->OnRound(round, finished);
        if (hooks.after_round) hooks.after_round(round, finished);
        next_start += period;
        if (rounds == 0 || round < rounds) WaitWhileTicking(next_start, nullptr, stop_requested);
        if (clock::now() > next_start) next_start = clock::now();
    }
    return round;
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
    for (auto& device : devices_) {
        Device& d = *device;
        try {
            d.runner->Call([&d] {
                if (d.timer) d.timer->cancel();
                if (d.serial) d.serial->ClosePort();
            });
        } catch (const std::exception&) {
        }
        // The device goes first (a socket device closes its connection through the host),
        // then the host's port and connections, all on the device's own thread.
        try {
            d.runner->Call([&d] {
                d.serial = nullptr;
                d.socket = nullptr;
                d.analog = nullptr;
                d.digital = nullptr;
                d.device.reset();
            });
        } catch (const std::exception&) {
        }
        controller_->RemoveDevice(d.spec.data_id);
        try {
            d.runner->Call([&d] { d.timer.reset(); });
        } catch (const std::exception&) {
        }
        d.runner->Stop();
    }
    web_.Stop();
    host_runner_.Stop();
}

}  // namespace qxr::site
