/*
 * Carries driver calls to the host's parts and brings received data back to the drivers. A call
 * that touches a serial port or a socket finds the device's slot by its data identifier and does
 * its work through the slot's runner, so the slot's port, connections and pending delay are used
 * in one lane. Serial chunks and socket events come back through callbacks wrapped by that same
 * runner and end in the device's hooks. AddDevice has to come first, since an identifier without a
 * live slot mostly gets -1. Alarm, history, board and cache calls need no slot and go straight to
 * the shared objects.
 */
#include "site_controller.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace qxr::site {

SiteController::SiteController(AlarmEvaluator& alarms, HistoryFile& history, IoBoard& board,
                               HostCache& cache, HostEvents events, DeviceRunner& host_runner)
    : alarms_(alarms),
      history_(history),
      board_(board),
      cache_(cache),
      events_(std::move(events)),
      host_runner_(host_runner) {}

// ReleaseDevice leaves the map's entries in place, so the loop stays valid, and devices already
// removed are skipped. Holding slots_mutex_ exclusively here would deadlock, because ReleaseDevice
// takes it again in Find.
SiteController::~SiteController() {
    for (auto& entry : slots_) ReleaseDevice(entry.first);
}

// Devices naming the same port_path end up on one SerialBus. buses_ does not keep a bus alive, the
// slots of its members do, so once the last member is released the next device on that path builds
// a new one. buses_ is used outside slots_mutex_, so calls of AddDevice must not overlap.
void SiteController::AddDevice(unsigned int id, DeviceRunner& runner, const std::string& port_path,
                               DeviceHooks hooks, FrameKind frames) {
    Slot* added;
    {
        std::unique_lock<std::shared_mutex> lock(slots_mutex_);
        // An identifier that was removed earlier gets its old entry back. The address stays good
        // after the lock is released, because inserting other entries does not move this one.
        added = &slots_[id];
        added->runner = &runner;
        added->port_path = port_path;
        added->hooks = std::move(hooks);
    }
    Slot& slot = *added;
    std::shared_ptr<SerialBus> bus;
    if (!port_path.empty()) bus = buses_[port_path].lock();
    // The bus was built on its first member's runner. A second runner would let two lanes work on
    // one port at the same time.
    if (bus && &bus->runner() != &runner)
        throw std::logic_error("devices on " + port_path + " must share one runner");
    // Port and connections live on the device's own lane, so their completions (and the
    // device's process calls they lead to) run inside the device's runner.
    runner.Call([&] {
        if (!port_path.empty()) {
            if (!bus) {
                // Settings are looked up only when the bus is created. A device joining an
                // existing bus gets the line as it already is, whatever bus_settings_ says by
                // then.
                auto settings = bus_settings_.find(port_path);
                bus = std::make_shared<SerialBus>(
                    runner, port_path,
                    settings == bus_settings_.end() ? BusSettings{} : settings->second);
                buses_[port_path] = bus;
            }
            // The callback keeps a reference to the slot, which is sound only because slots are
            // never erased while the controller lives. The hook is tested at each call, not here,
            // so data arriving after ReleaseDevice has emptied the hooks is dropped.
            bus->AddMember(id,
                           runner.Inside([&slot](const unsigned char* data, std::size_t length) {
                               if (slot.hooks.serial_chunk) slot.hooks.serial_chunk(data, length);
                           }),
                           frames);
            slot.bus = bus;
        }
        slot.tcp = std::make_unique<TcpConnections>(runner.executor());
        slot.tcp->on_connected = runner.Inside([&slot](int handle) {
            if (slot.hooks.connected) slot.hooks.connected(handle);
        });
        slot.tcp->on_data =
            runner.Inside([&slot](int handle, const unsigned char* data, int length) {
                if (slot.hooks.socket_data) slot.hooks.socket_data(handle, data, length);
            });
    });
}

// The pointer is not owning: the bus lives only as long as a slot holds it. The result is nullptr
// for an unknown or removed device and for one without a serial port.
SerialBus* SiteController::BusOf(unsigned int id) {
    Slot* slot = Find(id);
    return slot ? slot->bus.get() : nullptr;
}

// Lets go of port, connections and hooks but keeps the slot's runner, so Find still succeeds until
// RemoveDevice clears it. A second call does no harm, as the bus is then already null.
void SiteController::ReleaseDevice(unsigned int id) {
    Slot* slot = Find(id);
    if (!slot || !slot->runner) return;
    unsigned int device = id;
    auto release = [slot, device] {
        // Other members may keep a shared bus alive after this slot drops it, so the device has to
        // be taken off by name or its callback would stay registered.
        if (slot->bus) slot->bus->RemoveMember(device);
        slot->bus.reset();
        slot->tcp.reset();
        slot->hooks = DeviceHooks{};
    };
    try {
        slot->runner->Call(release);
    } catch (const std::exception&) {
        release();  // the runner is gone: nothing runs on its loop any more
    }
}

// The release comes first because it needs the runner that is cleared below. It also runs without
// the lock, since Find inside it locks the same mutex.
void SiteController::RemoveDevice(unsigned int id) {
    ReleaseDevice(id);
    std::unique_lock<std::shared_mutex> lock(slots_mutex_);
    auto it = slots_.find(id);
    // The entry stays (devices already running may be reading the map); only its runner goes.
    if (it != slots_.end()) it->second.runner = nullptr;
}

// Tests whether the port can be opened with default line settings and leaves it closed again. A
// device without a port, or an unknown one, counts as fine.
bool SiteController::ProbePort(unsigned int id, std::string* error) {
    Slot* slot = Find(id);
    if (!slot || !slot->bus) return true;
    bool ok = false;
    slot->runner->Call([&] {
        SerialPort& port = slot->bus->port();
        // Another device on the line may already have the port open. That proves it works, and
        // opening and closing it here would cut that device off.
        if (port.IsOpen()) {
            ok = true;
            return;
        }
        ok = port.Open(LineSettings{}, error);
        port.Close();
    });
    return ok;
}

// The lock covers only the lookup; the pointer outlives it because entries are not erased. A null
// runner marks a removed device, which is treated as unknown.
SiteController::Slot* SiteController::Find(unsigned int id) {
    std::shared_lock<std::shared_mutex> lock(slots_mutex_);
    auto it = slots_.find(id);
    return it == slots_.end() || !it->second.runner ? nullptr : &it->second;
}

// Relies on Call returning only after the job has run: result and whatever the job captures by
// reference live on the callers' stacks.
int SiteController::OnDeviceThread(Slot& slot, const std::function<int()>& job) {
    int result = -1;
    slot.runner->Call([&] { result = job(); });
    return result;
}

// Tells a problem only when its text differs from the last one. Three writes failing with the same
// error give one event, while errors A, B, A give three.
void SiteController::Problem(unsigned int id, Slot& slot, const std::string& problem) {
    if (problem == slot.last_problem) return;
    slot.last_problem = problem;
    if (events_.problem) events_.problem(id, problem);
}

// --- alarms and history ---------------------------------------------------------------------

int SiteController::DoCheckThreshold(unsigned int id, const std::string& signalId, float value,
                                     int index) {
    (void)index;
    return alarms_.CheckNow(id, signalId, value);
}

bool SiteController::DoBatchCheckThreshold(unsigned int id, const std::vector<rule_value>& rules) {
    // The readings are handed on before they are evaluated, so a listener sees the values ahead of
    // the alarms they cause. The return value is true whatever the evaluation finds.
    if (events_.batch) events_.batch(id, rules);
    alarms_.Evaluate(id, rules);
    return true;
}

void SiteController::SaveDeviceHistory(unsigned int id, const std::string& deviceType,
                                       const unsigned char* data, unsigned int length) {
    HistoryRecord record;
    record.unix_time = static_cast<std::uint64_t>(std::time(nullptr));
    record.data_id = id;
    record.device_type = deviceType;
    // Null data gives a record with an empty payload, whatever length says.
    if (data) record.payload.assign(data, data + length);
    std::string error;
    // A failed append is not returned to the driver; its error text reaches the host through the
    // history event, which is sent in either case.
    history_.Append(record, &error);
    if (events_.history) events_.history(id, deviceType, data, length, error);
}

void SiteController::SetDeviceThreshold(unsigned int id, const std::string& signalId,
                                        const std::string& bound, int level,
                                        const std::string& alarmId, const std::string& text,
                                        float threshold) {
    (void)text;
    auto change = alarms_.SetThreshold(id, signalId, bound, level, alarmId, threshold);
    // A serial device registers its limits twice while it initialises; tell only news.
    bool news = change == AlarmEvaluator::LimitChange::kAdded ||
                change == AlarmEvaluator::LimitChange::kChanged;
    if (news && events_.limit) events_.limit(id, signalId, bound, level, alarmId, threshold);
}

void SiteController::SetAlarmBDelay(unsigned int id, const std::string& signalId, float delay) {
    alarms_.SetBeginDelay(id, signalId, delay);
}

void SiteController::SetAlarmEDelay(unsigned int id, const std::string& signalId, float delay) {
    alarms_.SetEndDelay(id, signalId, delay);
}

// --- serial ports ------------------------------------------------------------------------------

int SiteController::OpenPort(unsigned int id, int baudRate, int charSize, int stopBits) {
    // Returns 1 once the line is open, else -1. A failure has to go through Problem, because Write
    // looks at last_problem to stay quiet about a port already reported.
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot, [&]() -> int {
        if (!slot->bus) {
            Problem(id, *slot, "has no serial port in the site file");
            return -1;
        }
        std::string error;
        if (!slot->bus->Open(LineSettings{baudRate, charSize, stopBits}, &error)) {
            Problem(id, *slot, error);
            return -1;
        }
        Solved(*slot);
        return 1;
    });
}

int SiteController::ClosePort(unsigned int id) {
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot, [&]() -> int {
        if (!slot->bus) return 0;
        slot->bus->Close(id);
        return 1;
    });
}

int SiteController::SendDelayData(unsigned int id, int value) {
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot, [&]() -> int {
        // Nothing is sent here: the value is a pause in milliseconds kept for the next Write. It
        // is limited to ten seconds, so -5 becomes 0 and 60000 becomes 10000.
        slot->delay_ms = std::clamp(value, 0, 10000);
        return 1;
    });
}

// Must run on the device's runner, as it may sleep and changes the slot without a lock.
int SiteController::Write(unsigned int id, Slot& slot, const unsigned char* data,
                          unsigned int length, int parity) {
    if (!slot.bus) {
        Problem(id, slot, "has no serial port in the site file");
        return -1;
    }
    if (slot.delay_ms > 0) {
        // Only this device's thread waits: the other devices run on their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(slot.delay_ms));
        // The pause holds for one write only, and is used up even if that write then fails.
        slot.delay_ms = 0;
    }
    // A port that would not open has been reported already; its writes fail quietly.
    if (!slot.bus->port().IsOpen() && !slot.last_problem.empty()) return -1;
    // A closed port gets this far while last_problem is empty, so the first failure is told; once
    // recorded, it makes later writes return above.
    std::string error;
    int written = slot.bus->Write(id, data, length, parity, &error);
    if (written < 0) Problem(id, slot, error);
    return written;
}

int SiteController::SendData(unsigned int id, const unsigned char* data, unsigned int length,
                             EnumParity parity) {
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot, [&] { return Write(id, *slot, data, length, parity); });
}

int SiteController::SendSP(unsigned int id, int port, const unsigned char* data,
                           unsigned int length, bool flag) {
    (void)flag;
    Slot* slot = Find(id);
    // Each device has a single port, numbered 0; another number is refused.
    if (!slot || port != 0) return -1;
    return OnDeviceThread(*slot, [&] { return Write(id, *slot, data, length, PARITY_NONE); });
}

float SiteController::Get_SP_Value(unsigned int number, const std::string& name) {
    Slot* slot = Find(number);
    if (!slot || !slot->bus) return 0.0f;
    const SerialPort& port = slot->bus->port();
    // A float holds whole numbers exactly only up to 16777216, so larger byte counts are rounded:
    // 16777217 reads as 16777216.
    if (name == "rx_bytes") return static_cast<float>(port.bytes_received());
    if (name == "tx_bytes") return static_cast<float>(port.bytes_sent());
    if (name == "baud_rate") return static_cast<float>(port.baud_rate());
    if (name == "open") return port.IsOpen() ? 1.0f : 0.0f;
    return 0.0f;
}

// --- I/O board and cache --------------------------------------------------------------------

int SiteController::SendDoData(int channel, char value) {
    // The cast keeps the bit pattern, so a char of -1 is written as 255.
    return board_.WriteDigitalOutput(channel, static_cast<unsigned char>(value));
}

int SiteController::ReadDi(int channel) { return board_.ReadDigitalInput(channel); }

float SiteController::ReadAi(int channel) { return board_.ReadAnalogInput(channel); }

int SiteController::SaveCache(const std::string& key, const char* data, unsigned int length,
                              unsigned int extra) {
    (void)extra;
    return cache_.Save(key, data, length);
}

int SiteController::SaveCache(const std::string& key, const std::string& value,
                              unsigned int extra) {
    (void)extra;
    return cache_.Save(key, value.data(), static_cast<unsigned int>(value.size()));
}

int SiteController::GetCacheValue(const std::string& key, std::string& value) {
    return cache_.GetText(key, value);
}

int SiteController::GetCacheInt(const std::string& key, int& value) {
    return cache_.GetInt(key, value);
}

// Posted from a device's thread, the job is queued on that device's own runner; from a thread
// without a runner it goes to the host's.
void SiteController::CheckThresholdWork(std::function<void()> job) {
    DeviceRunner* runner = DeviceRunner::Current();
    (runner ? *runner : host_runner_).Post(std::move(job));
}

// --- socket connections ------------------------------------------------------------------------

int SiteController::StartSocket(unsigned int id, std::string address, unsigned short port) {
    // The connections are null once ReleaseDevice has run, even while the slot can still be found,
    // hence the check inside the job.
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot, [&]() -> int {
        if (!slot->tcp) return -1;
        int handle = slot->tcp->Start(address, port);
        if (handle < 0)
            Problem(id, *slot, "cannot connect to '" + address + "': not an IP address");
        return handle;
    });
}

int SiteController::CloseSocket(unsigned int id, int connection) {
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(*slot,
                          [&]() -> int { return slot->tcp ? slot->tcp->Close(connection) : -1; });
}

int SiteController::SendSocketData(unsigned int id, int connection, const unsigned char* data,
                                   unsigned int length) {
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(
        *slot, [&]() -> int { return slot->tcp ? slot->tcp->Send(connection, data, length) : -1; });
}

int SiteController::SendSocketData(unsigned int id, int connection,
                                   const std::vector<boost::asio::const_buffer>& buffers) {
    // A const_buffer only points at the caller's memory, which stays in place during Send because
    // OnDeviceThread waits for the job.
    Slot* slot = Find(id);
    if (!slot) return -1;
    return OnDeviceThread(
        *slot, [&]() -> int { return slot->tcp ? slot->tcp->Send(connection, buffers) : -1; });
}

}  // namespace qxr::site
