/*
 * Plays a small monitoring site against equipment simulated in the same process, then judges
 * whether the expected reports, alarms and saved records came out. RunDemo starts the simulators,
 * puts their terminal paths and port into the site text, builds a Site from it and lets Site::Run
 * call a hook before and after the rounds. The first hook moves the simulated values by a script
 * of round numbers, while the alarm callback notes what rose and cleared. The serial simulators
 * are shared with their serving threads under sim_mutex and the alarm flags under flags_mutex;
 * code that needs both takes sim_mutex first.
 */
#include "demo.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "qxrdevice/testkit/BacnetDeviceSimulator.h"
#include "qxrdevice/testkit/ModbusSlaveSimulator.h"
#include "qxrdevice/testkit/PowerRectifierSimulator.h"
#include "site.h"
#include "uplink.h"
#include "web_console.h"

namespace qxr::site {
namespace {

/// One simulated piece of equipment behind a pseudo-terminal: the host opens the slave
/// path like a real serial port; a thread of the demo plays the equipment on the master
/// side, handing each chunk to answer() and writing back what it returns.
class PtyEquipment {
  public:
    using Answer = std::function<void(const unsigned char*, std::size_t, int master)>;

    // path_ stays empty when no terminal pair could be opened; RunDemo tests that instead of
    // catching an exception.
    explicit PtyEquipment(Answer answer) : answer_(std::move(answer)) {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        // Raw mode keeps the terminal from echoing, translating line ends or holding bytes back
        // until a newline, which would spoil binary frames.
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        path_ = name;
        if (pipe(stop_) != 0) return;
        // Started last, because Serve uses master_ and stop_ from its first pass on.
        thread_ = std::thread([this] { Serve(); });
    }
    // The byte in the pipe wakes poll at once. The thread is joined before the descriptors are
    // closed, so Serve cannot touch a closed or reused one. Entries still at -1 were never opened.
    ~PtyEquipment() {
        if (thread_.joinable()) {
            char byte = 0;
            (void)!write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {master_, slave_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    const std::string& path() const { return path_; }

  private:
    // Passes on whatever bytes have arrived, so a chunk may hold part of a request or more than
    // one, and answer_ has to cope with both. It runs on this object's thread, not on the one that
    // built it.
    void Serve() {
        unsigned char buffer[1024];
        while (true) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, 200) < 0) return;
            // Looked at before the terminal, so that waiting input cannot delay the end.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) answer_(buffer, static_cast<std::size_t>(got), master_);
        }
    }

    Answer answer_;
    int master_ = -1;
    // Held open by the demo so that the master does not hang up while the host has the
    // port closed between rounds.
    int slave_ = -1;
    // Serve polls the read end, [0]; the destructor writes to [1].
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

// write may take fewer bytes than asked, so the loop moves on by what was taken. On an error it
// gives up without a word, and the reader sees a cut-off answer.
void WriteAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not replaced again. from must not be empty: it would match at every position and the loop would
// not end.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The script of one run: what the simulated site does in which round.
struct Script {
    int rounds;
    double interval;
    // The from/until pairs are half open: with 3 and 6 the voltage is high in rounds 3, 4 and 5
    // and normal again in round 6.
    int voltage_high_from, voltage_high_until;  // rectifier output voltage above its limit
    int door_open_from, door_open_until;        // digital input 1 away from its normal state
    int mains_fail_from, mains_fail_until;      // rectifier reports AC input failure
    // Has no matching end round: the rectifier speaks again once its communication alarm has been
    // seen, which depends on elapsed time.
    int silent_from;                            // rectifier falls silent (0: never)
};

// From round 9 to round 36 lie 27 intervals of 5 s, or 135 s, which leaves about 15 s beyond the
// 120 s of silence the communication alarm needs. Moving silent_from later or cutting rounds uses
// up that margin.
const Script kFull{36, 5.0, 3, 6, 4, 7, 5, 8, 9};
// Eleven rounds of 1.5 s are 16.5 s, far too short for the 120 s alarm, so silent_from is 0.
const Script kQuick{11, 1.5, 2, 5, 3, 6, 4, 7, 0};

// Rounds of the script per round run: a shorter interval than the script's gets that many
// more rounds per scene, so that each scene still lasts as long in seconds and outlasts the
// alarm delays. A longer interval keeps the script's rounds.
int RoundsPerScriptRound(const Script& script, double interval) {
    // Written as a negation so that NaN is caught along with 0, which stands for the script's own
    // interval.
    if (!(interval > 0) || interval >= script.interval) return 1;
    // Rounds up so that a scene never gets shorter: 5 s at an interval of 2 s is 2.5, giving 3.
    // The small subtraction keeps a ratio that lands just above a whole number from gaining an
    // extra round.
    return static_cast<int>(std::ceil(script.interval / interval - 1e-9));
}

// Works on its own copy and leaves interval alone. With factor 3 a scene from 3 to 6 becomes 9 to
// 18, and a silent_from of 0 stays 0, still meaning never.
Script Scaled(Script script, int factor) {
    for (int* round : {&script.rounds, &script.voltage_high_from, &script.voltage_high_until,
                       &script.door_open_from, &script.door_open_until, &script.mains_fail_from,
                       &script.mains_fail_until, &script.silent_from})
        *round *= factor;
    return script;
}

}  // namespace

std::string DemoSiteText(bool quick) {
    // Delays in seconds; the quick run shortens them so that every scene fits in its rounds.
    std::string text = R"({
  "history_file": "qxr-site-history.bin",
  "io_board": {"di": {"1": 1, "2": 1}, "ai": {"1": 251}},
  "devices": [
    {"name": "rectifier", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
     "data_id": 1001, "port": "@RECTIFIER_PORT@",
     "config": {
       "appSetting": {"addr": 1, "baud_rate": 9600, "SaveInterval": @SAVE@},
       "thresholdSetting": {
         "010101001001": {"HLimit": 56, "SHLimit": 58, "LLimit": 47, "SLLimit": 45,
                          "BDelay": @BDELAY@, "EDelay": @EDELAY@, "Threshold": 0.3},
         "010102001001": {"HLimit": 50, "Threshold": 0.5},
         "010103001001": {"HLimit": 45, "Threshold": 1},
         "010301001001": {"AlarmLevel": 1},
         "120800010010": {"AlarmLevel": 2}
       }}},
    {"name": "meter", "plugin": "libqxr_example_modbus_meter.so", "type": "ModbusMeter",
     "data_id": 2001, "port": "@METER_PORT@",
     "config": {
       "appSetting": {"addr": 1, "baud_rate": 19200, "SaveInterval": @SAVE@},
       "thresholdSetting": {
         "020101001001": {"HLimit": 253, "LLimit": 207, "Threshold": 1},
         "020103001001": {"HLimit": 3500, "RelativeVal": 5}
       }}},
    {"name": "bacnet-room", "plugin": "libqxr_example_bacnet_ai.so", "type": "BacnetAnalogInput",
     "data_id": 3001, "address": "127.0.0.1:@BACNET_PORT@",
     "config": {
       "appSetting": {"device_id": 1234, "instances": [1]},
       "thresholdSetting": {
         "030101001001": {"HLimit": 28, "BDelay": @BDELAY@, "EDelay": @EDELAY@, "Threshold": 0.2}
       }}},
    {"name": "battery-temp", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
     "data_id": 4001, "channels": [1],
     "config": {"appSetting": {"a": 0.1, "b": 0},
                "thresholdSetting": {"040101001001": {"HLimit": 40, "Threshold": 0.5}}}},
    {"name": "door-smoke", "plugin": "libqxr_example_inputs.so", "type": "DigitalInput",
     "data_id": 4002, "channels": [1, 2],
     "config": {"value": true,
                "thresholdSetting": {"040301001001": {"AlarmLevel": 2},
                                     "040301001002": {"AlarmLevel": 1}}}}
  ]
})";
    // These tokens stand unquoted in the JSON, so their replacements must be number text. The port
    // tokens stay in, because their values are known only once the simulators run.
    Replace(text, "@SAVE@", quick ? "3" : "12");
    // Must stay below the length of a scene, or the alarm would not rise: the high voltage lasts 3
    // rounds, which is 4.5 s against 2 s in the quick run and 15 s against 4 s in the full one.
    Replace(text, "@BDELAY@", quick ? "2" : "4");
    Replace(text, "@EDELAY@", quick ? "1" : "3");
    return text;
}

// stop may be null; it is handed to Site::Run and looked at again for the verdict. The order of
// the locals matters: several are used by threads or callbacks of objects declared near them.
int RunDemo(const DemoOptions& options, Console& console, const std::atomic<bool>* stop) {
    Script script = options.quick ? kQuick : kFull;
    // Worked out against the script's own interval, so it has to come before that is overwritten
    // below. A quick run at 0.5 s gets factor 3 and 33 rounds.
    const int scale = RoundsPerScriptRound(script, options.interval);
    script = Scaled(script, scale);
    // Remembers the full length before options.rounds replaces it, so that the end can tell a
    // shortened run from one that showed every scene. options.rounds counts real rounds and is not
    // scaled.
    const int scripted_rounds = script.rounds;
    if (options.rounds > 0) script.rounds = options.rounds;
    if (options.interval > 0) script.interval = options.interval;

    // --- the simulated equipment ---------------------------------------------------------
    std::mutex sim_mutex;  // scenes change the simulators while their threads answer
    testkit::PowerRectifierSimulator rectifier(1);
    rectifier.SetAnalogValues({5350, 120, 255});  // 53.50 V, 12.0 A, 25.5 degC
    rectifier.SetAlarmStates({0, 0});
    testkit::ModbusSlaveSimulator meter(1);
    // Lets the readings wander inside their limits: the voltage moves between 228 and 232 V, with
    // limits at 207 and 253. Once the lines below are serving, the caller must hold sim_mutex.
    auto set_meter = [&](int round) {
        double wave = std::sin(round * 0.7);
        meter.SetHoldingRegister(0, static_cast<std::uint16_t>(2300 + 20 * wave));   // 230.0 V
        meter.SetHoldingRegister(1, static_cast<std::uint16_t>(1050 + 80 * wave));   // 10.50 A
        meter.SetHoldingRegister(2, static_cast<std::uint16_t>(2415 + 180 * wave));  // W
        // The 32-bit counter is spread over two registers, high word first: 125000 in round 0
        // becomes 1 and 59464.
        std::uint32_t energy = 125000u + static_cast<std::uint32_t>(round) * 3u;
        meter.SetHoldingRegister(3, static_cast<std::uint16_t>(energy >> 16));
        meter.SetHoldingRegister(4, static_cast<std::uint16_t>(energy & 0xFFFF));
        meter.SetHoldingRegister(5, 5000);  // 50.00 Hz
    };
    set_meter(0);

    // Time of the last non-empty answer, guarded by sim_mutex. The progress line works out the
    // length of the silence from it.
    std::chrono::steady_clock::time_point rectifier_spoke = std::chrono::steady_clock::now();
    // Declared after the simulators, the mutex and the time stamp its thread uses, so it is
    // destroyed, and its thread joined, before they are.
    PtyEquipment rectifier_line([&](const unsigned char* data, std::size_t length, int fd) {
        std::vector<testkit::PowerRectifierSimulator::Bytes> answer;
        {
            std::lock_guard<std::mutex> lock(sim_mutex);
            answer = rectifier.Feed(data, length);
            if (!answer.empty()) rectifier_spoke = std::chrono::steady_clock::now();
        }
        // Written after the lock is released, so a slow terminal does not hold up the scene
        // changes.
        for (const auto& chunk : answer) WriteAll(fd, chunk.data(), chunk.size());
    });
    PtyEquipment meter_line([&](const unsigned char* data, std::size_t length, int fd) {
        std::vector<testkit::ModbusSlaveSimulator::Chunk> answer;
        {
            std::lock_guard<std::mutex> lock(sim_mutex);
            answer = meter.Receive(data, length);
        }
        // The chunk delays are slept out without the lock; otherwise before_round would wait for
        // them too.
        for (const auto& chunk : answer) {
            std::this_thread::sleep_for(chunk.delay);
            WriteAll(fd, chunk.bytes.data(), chunk.bytes.size());
        }
    });
    if (rectifier_line.path().empty() || meter_line.path().empty()) {
        console.Line("demo: cannot create pseudo-terminals");
        return 2;
    }
    std::unique_ptr<testkit::BacnetDeviceSimulator> bacnet;
    try {
        bacnet = std::make_unique<testkit::BacnetDeviceSimulator>();
    } catch (const std::exception& e) {
        console.Line(std::string("demo: cannot start the BACnet/IP device: ") + e.what());
        return 2;
    }
    auto room_temperature = [&](int round) {
        // Warms by 0.5 degC a round from 24 up to 29 (crossing the 28 degC limit), then cools.
        int peak = options.quick ? 6 : 11;
        double base = options.quick ? 26.0 : 24.0;
        // With a scale of 3, round 33 counts as 11, so the peak falls at the same moment of the
        // play whatever the interval.
        double at = static_cast<double>(round) / scale;  // in the script's rounds
        // In the full run round 8 gives exactly 28 and round 11 the peak of 29.5; round 14 is down
        // to 27.4. By round 36 the line would reach 12, so the result is held at 20.
        double t = at <= peak ? base + 0.5 * at : base + 0.5 * peak - 0.7 * (at - peak);
        return static_cast<float>(std::max(t, 20.0));
    };
    // Set before the site starts, so that the first read already finds a value.
    bacnet->SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                        testkit::BacnetValue::Real(room_temperature(0)));

    // --- the site ------------------------------------------------------------------------
    std::string text = DemoSiteText(options.quick);
    Replace(text, "@RECTIFIER_PORT@", rectifier_line.path());
    Replace(text, "@METER_PORT@", meter_line.path());
    Replace(text, "@BACNET_PORT@", std::to_string(bacnet->Port()));
    SiteConfig config;
    std::string error;
    if (!ParseSiteFile(text, SiteFilePaths{options.work_dir, options.plugin_dir}, &config,
                       &error)) {
        console.Line("demo: built-in site: " + error);
        return 2;
    }
    // Each demo starts a history file of its own (the summary reads it back).
    std::remove(config.history_file.c_str());
    {
        // And a store of its own: alarms a previous demo left active would not be raised.
        StoreSettings store;
        ConfigErrors ignored;
        // The settings are parsed here only to learn the store's path. The side files must go with
        // the main one, since a leftover log belongs to the removed database. If parsing fails,
        // nothing is removed.
        if (ParseStoreSettings(config.store, config.site_dir, &store, &ignored))
            for (const char* suffix : {"", "-wal", "-shm"})
                std::remove((store.path + suffix).c_str());
    }
    config.interval = script.interval;
    // The silent rectifier is skipped for at most two rounds, so that the scene of it
    // speaking again follows within a few rounds.
    config.backoff_max_rounds = 2;
    config.reply_timeout = 2.0;
    config.round_timeout = 8.0;

    console.Raw("== qxr-site demo: " + std::to_string(script.rounds) + " rounds every " +
                FormatNumber(script.interval) + " s" +
                (options.quick ? " (quick: no communication-status scene)" : ""));
    console.Raw("   rectifier (YD/T 1363) on " + rectifier_line.path() +
                ", meter (Modbus RTU) on " + meter_line.path() +
                ", BACnet/IP device on 127.0.0.1:" + std::to_string(bacnet->Port()) +
                ", I/O board in memory");

    // The uplink's spool lives in the demo's store, which is started afresh above.
    config.uplink = options.uplink;
    // Declared before the site, so that it outlives it: the site tells it of every event
    // until the site has stopped.
    std::unique_ptr<WebConsole> web;
    Site site(console, config);
    for (SiteObserver* observer : options.observers) site.AddObserver(observer);
    // Declared after the site and so destroyed before it. Once site.Start has been called, each
    // return therefore has to be preceded by site.Stop.
    std::unique_ptr<Uplink> uplink;
    if (!AttachUplink(config, console, site, &uplink, options.uplink_dir)) return 2;
    // Written by on_alarm under flags_mutex. They are never reset, so they tell that something
    // happened at least once. The summary reads them without the lock, after the site has stopped.
    bool comm_raised = false, comm_cleared = false, limit_raised = false, limit_cleared = false;
    bool silent = false;
    std::mutex flags_mutex;
    // Set before site.Start, so that no early event is missed. It takes flags_mutex alone and
    // never sim_mutex, which keeps it from deadlocking with the hooks.
    site.on_alarm = [&](const AlarmEvent& e) {
        std::lock_guard<std::mutex> lock(flags_mutex);
        // The conditional picks the flag itself, not its value, so the assignment sets comm_raised
        // or comm_cleared.
        if (e.alarm_id == "120800010010") (e.raised ? comm_raised : comm_cleared) = true;
        if (e.alarm_id == "010201003001") (e.raised ? limit_raised : limit_cleared) = true;
    };
    // The operator's web console on loopback, so that a person can watch the scenes play.
    if (options.console_port >= 0) {
        ConsoleSettings settings;
        settings.port = static_cast<unsigned short>(options.console_port);
        settings.password_file = options.console_password_file;
        settings.unit = "qxr-site demo";
        settings.units = {{"010101001001", "V"},  {"010102001001", "A"},  {"010103001001", "°C"},
                          {"020101001001", "V"},  {"020102001001", "A"},  {"020103001001", "W"},
                          {"020105001001", "Hz"}, {"030101001001", "°C"}, {"040101001001", "°C"}};
        settings.any_port_if_taken = true;  // the usual port is taken: any free one, printed
        web = std::make_unique<WebConsole>(site, settings);
        std::string console_error;
        if (!web->Start(&console_error)) {
            console.Line("demo: " + console_error);
            return 2;
        }
        // Printed only after Start, because the port in use may differ from the one asked for.
        console.Raw("   web console on " + web->Address());
    }
    if (!site.Start()) {
        site.Stop();  // its devices are done with the uplink before the uplink goes
        return 2;
    }

    Site::Hooks hooks;
    hooks.before_round = [&](int round) {
        // Scenes are collected while the locks are held and printed after the round's heading,
        // when they are free again.
        std::vector<std::string> scenes;
        {
            std::lock_guard<std::mutex> lock(sim_mutex);
            auto in = [round](int from, int until) { return round >= from && round < until; };
            bool high = in(script.voltage_high_from, script.voltage_high_until);
            // 5720 is 57.20 V, above the HLimit of 56 but below the SHLimit of 58. The other two
            // values vary slightly without a scene: 12.0 to 12.2 A, and 25.5 or 26.7 degC.
            rectifier.SetAnalogValues({static_cast<std::int16_t>(high ? 5720 : 5350),
                                       static_cast<std::int16_t>(120 + round % 3),
                                       static_cast<std::int16_t>(255 + round % 2 * 12)});
            rectifier.SetAlarmStates(
                {static_cast<std::uint8_t>(in(script.mains_fail_from, script.mains_fail_until)),
                 0});
            if (round == script.voltage_high_from)
                scenes.push_back("rectifier output voltage rises to 57.2 V (limit 56 V)");
            if (round == script.voltage_high_until)
                scenes.push_back("rectifier output voltage back to 53.5 V");
            if (round == script.mains_fail_from)
                scenes.push_back("rectifier reports AC input failure");
            if (round == script.mains_fail_until)
                scenes.push_back("rectifier AC input back to normal");
            set_meter(round);
            std::lock_guard<std::mutex> flags(flags_mutex);
            // Compares for equality, so the silence begins once and does not return after it has
            // ended.
            if (script.silent_from && round == script.silent_from) {
                rectifier.faults.silent = true;
                silent = true;
                scenes.push_back(
                    "rectifier falls silent (communication alarm after 120 s without traffic)");
            }
            // Waits for the alarm rather than for a fixed round, so that the scene shows it raised
            // before the rectifier's answers let it clear.
            if (silent && comm_raised) {
                rectifier.faults.silent = false;
                silent = false;
                scenes.push_back("rectifier speaks again");
            }
        }
        bool door_open = round >= script.door_open_from && round < script.door_open_until;
        // Input 1 rests at 1, so the open door is 0.
        site.board().SetDigitalInput(1, door_open ? 0 : 1);
        site.board().SetAnalogInput(1, 251.0f + static_cast<float>(round % 4) * 6.0f);
        if (round == script.door_open_from)
            scenes.push_back("door contact (digital input 1) opens");
        if (round == script.door_open_until) scenes.push_back("door contact closes");
        bacnet->SetProperty(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                            testkit::BacnetValue::Real(room_temperature(round)));
        console.Raw("");
        console.Raw("--- round " + std::to_string(round) + "/" + std::to_string(script.rounds) +
                    " ---");
        for (const std::string& scene : scenes) console.Line("scene    " + scene);
    };
    hooks.after_round = [&](int round, const std::vector<RoundOutcome>&) {
        if (options.quick) return;
        std::ostringstream line;
        line << "progress round " << round << "/" << script.rounds << ", about "
             << static_cast<int>((script.rounds - round) * script.interval) << " s to go";
        // Same order as in before_round: sim_mutex guards rectifier_spoke and flags_mutex guards
        // silent.
        std::lock_guard<std::mutex> sims(sim_mutex);
        std::lock_guard<std::mutex> lock(flags_mutex);
        if (silent) {
            auto quiet = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - rectifier_spoke)
                             .count();
            line << "; rectifier silent, last answer " << quiet
                 << " s ago (communication alarm at 120 s)";
        }
        console.Line(line.str());
    };
    // Blocks for the whole run. The count it returns, not script.rounds, decides below whether the
    // script was played to its end.
    int rounds = site.Run(script.rounds, hooks, stop);
    std::uint64_t reports = site.web().ReportCount();
    std::string latest;
    for (const auto& entry : site.web().Latest()) {
        if (!entry.second.analog) continue;
        latest += (latest.empty() ? "" : ", ") + std::to_string(entry.first.first) + "/" +
                  entry.first.second + " " + FormatNumber(entry.second.value);
    }
    std::uint64_t saves = site.history_saves();
    std::uint64_t raised = site.alarms_raised(), cleared = site.alarms_cleared();
    std::string history = site.history_path();
    // The console goes first because it works on the site, then the site, so that its devices are
    // done with the uplink before that is stopped.
    if (web) web->Stop();
    site.Stop();
    if (uplink) uplink->Stop();  // what is still queued goes, or stays spooled
    // Taken after the site has stopped, so that the counts no longer move. Without a store they
    // keep their initial values.
    StoreCounts stored;
    if (site.store()) stored = site.store()->Counts();

    std::vector<HistoryRecord> records;
    bool readable = HistoryFile::ReadAll(history, &records, &error);
    console.Raw("");
    console.Raw("== summary: " + std::to_string(rounds) + " rounds; " + std::to_string(reports) +
                " reports received by the web service; " + std::to_string(raised) +
                " alarms raised, " + std::to_string(cleared) + " cleared; " +
                std::to_string(saves) + " history records saved, " +
                (readable ? std::to_string(records.size()) + " read back from " + history
                          : "history file unreadable: " + error) +
                "; the store keeps " + std::to_string(stored.history) + " history records and " +
                std::to_string(stored.journal) + " alarm transitions");
    if (!latest.empty()) console.Raw("   latest values at the web service: " + latest);

    std::vector<std::string> missing;
    if (reports == 0) missing.push_back("web reports");
    if (!limit_raised || !limit_cleared) missing.push_back("limit alarm raised and cleared");
    // The counter, the history file and the store must agree exactly. That works only because the
    // file and the store were removed before the site was built; records of an earlier run would
    // break the match.
    if (saves == 0 || !readable || records.size() != saves || stored.history != saves)
        missing.push_back("history saves");
    // The journal holds one entry per transition, so 5 alarms raised and 4 cleared must give 9.
    if (stored.journal != raised + cleared) missing.push_back("alarm journal");
    // The quick script has no silent scene, so it is not asked for this alarm.
    if (!options.quick && (!comm_raised || !comm_cleared))
        missing.push_back("communication-status alarm raised and cleared");
    // Tested before the round count, since an interrupted run is usually short as well and would
    // otherwise be reported as merely shortened, with 0.
    if (stop && *stop) {
        console.Raw("== demo interrupted");
        return 1;
    }
    if (rounds < scripted_rounds) {
        // A run shortened with --rounds cannot show every scene; nothing is missing then.
        console.Raw("== demo ended after " + std::to_string(rounds) + " of the script's " +
                    std::to_string(scripted_rounds) + " rounds");
        return 0;
    }
    // Reached only when at least the script's full length was played, so each entry in the list is
    // an outcome that had its chance to appear.
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        console.Raw("== demo incomplete: no " + list);
        return 1;
    }
    console.Raw("== demo complete: every scene showed its events");
    return 0;
}

}  // namespace qxr::site
