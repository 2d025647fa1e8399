/*
 * Takes the place of the host in tests: each host call is logged as a name with its arguments as
 * text, plus a copy of the data bytes where there are some, and is answered from values set
 * beforehand. The calls go through Record, which also looks up the int result under the same name;
 * float, cache and batch calls add a lookup of their own. One plain mutex guards logs and
 * settings, so it must be released before Record is called or outside code is run. Jobs are only
 * stored until RunJobs is called.
 */
#include "qxrdevice/testkit/RecordingController.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace qxr::testkit {
namespace {

// Stream format instead of std::to_string: 53.5f becomes "53.5", not "53.500000". Tests that
// compare arguments depend on this form.
std::string Num(float v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

// Gives, for example, "SendData(1, 2, 0) [01 FF]"; without bytes the bracket part is left out.
std::string HostCall::ToString() const {
    std::string s = op + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += args[i];
    }
    s += ")";
    if (!bytes.empty()) {
        s += " [";
        // Room for a space, two digits and the terminating zero.
        char hex[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
            s += hex;
        }
        s += "]";
    }
    return s;
}

// The name must be spelled exactly as the method passes it to Record, or it is never found.
// Overloads share one name and so one result, as with the two SaveCache methods. The result holds
// until it is set again; Clear keeps it.
void RecordingController::SetResult(const std::string& op, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[op] = result;
}

void RecordingController::SetFloatResult(const std::string& op, float result) {
    std::lock_guard<std::mutex> lock(mutex_);
    float_results_[op] = result;
}

void RecordingController::SetCacheValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_values_[key] = value;
}

void RecordingController::SetCacheInt(const std::string& key, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ints_[key] = value;
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<HostCall> RecordingController::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<HostCall> RecordingController::Calls(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostCall> out;
    for (const HostCall& c : calls_)
        if (c.op == op) out.push_back(c);
    return out;
}

// Takes no lock itself: Calls does, and a second lock on the same thread would hang or worse.
std::size_t RecordingController::Count(const std::string& op) const { return Calls(op).size(); }

std::vector<std::vector<rule_value>> RecordingController::Batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
}

std::size_t RecordingController::PendingJobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void RecordingController::RunJobs() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The jobs are taken out under the lock but run without it, so a job may call the
        // controller again. A job queued by a running job waits for the next RunJobs.
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
}

// Forgets what was recorded, waiting jobs included, which then never run. Results and cache values
// that were set stay in force.
void RecordingController::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    batches_.clear();
    jobs_.clear();
}

int RecordingController::Record(const std::string& op, std::vector<std::string> args,
                                std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(HostCall{op, std::move(args), std::move(bytes)});
    // Printed while the lock is held, so lines from several threads do not mix.
    if (echo) std::cout << "host: " << calls_.back().ToString() << std::endl;
    auto it = results_.find(op);
    // A name without a set result answers 0, so a set 0 and no setting look alike to the caller.
    return it == results_.end() ? 0 : it->second;
}

float RecordingController::FloatResult(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = float_results_.find(op);
    return it == float_results_.end() ? 0.0f : it->second;
}

int RecordingController::DoCheckThreshold(unsigned int id, const std::string& signalId, float value,
                                          int index) {
    return Record("DoCheckThreshold",
                  {std::to_string(id), signalId, Num(value), std::to_string(index)});
}

bool RecordingController::DoBatchCheckThreshold(unsigned int id,
                                                const std::vector<rule_value>& rules) {
    // Needed because Record answers 0 both for a set 0 and for nothing set: the first must refuse
    // the batch, the second accept it.
    bool has_result;
    {
        // The block ends the lock before Record takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back(rules);
        has_result = results_.count("DoBatchCheckThreshold") != 0;
    }
    // The log holds only the number of rules; the rules themselves are found through Batches.
    int r = Record("DoBatchCheckThreshold", {std::to_string(id), std::to_string(rules.size())});
    // A host that was told nothing accepts the batch.
    return has_result ? r != 0 : true;
}

void RecordingController::SaveDeviceHistory(unsigned int id, const std::string& deviceType,
                                            const unsigned char* data, unsigned int length) {
    // With null data the byte copy is empty, while the length argument is still logged as it was
    // passed.
    Record("SaveDeviceHistory", {std::to_string(id), deviceType, std::to_string(length)},
           std::vector<unsigned char>(data, data + (data ? length : 0)));
}

void RecordingController::SetDeviceThreshold(unsigned int id, const std::string& signalId,
                                             const std::string& bound, int level,
                                             const std::string& alarmId, const std::string& text,
                                             float threshold) {
    Record("SetDeviceThreshold", {std::to_string(id), signalId, bound, std::to_string(level),
                                  alarmId, text, Num(threshold)});
}

void RecordingController::SetAlarmBDelay(unsigned int id, const std::string& signalId,
                                         float delay) {
    Record("SetAlarmBDelay", {std::to_string(id), signalId, Num(delay)});
}

void RecordingController::SetAlarmEDelay(unsigned int id, const std::string& signalId,
                                         float delay) {
    Record("SetAlarmEDelay", {std::to_string(id), signalId, Num(delay)});
}

int RecordingController::OpenPort(unsigned int id, int baudRate, int charSize, int stopBits) {
    return Record("OpenPort", {std::to_string(id), std::to_string(baudRate),
                               std::to_string(charSize), std::to_string(stopBits)});
}

int RecordingController::ClosePort(unsigned int id) {
    return Record("ClosePort", {std::to_string(id)});
}

int RecordingController::SendDelayData(unsigned int id, int value) {
    return Record("SendDelayData", {std::to_string(id), std::to_string(value)});
}

int RecordingController::SendData(unsigned int id, const unsigned char* data, unsigned int length,
                                  EnumParity parity) {
    int r = Record("SendData",
                   {std::to_string(id), std::to_string(length), std::to_string(int(parity))},
                   std::vector<unsigned char>(data, data + (data ? length : 0)));
    // Runs after the call is logged and with the lock released, so the callback may use the
    // controller, for instance by sending again. It gets the caller's own pointer, which may be
    // null.
    if (on_send_data) on_send_data(id, data, length);
    return r;
}

int RecordingController::SendDoData(int channel, char value) {
    // The char is logged as a number: a value of 1 appears as "1", not as a control character.
    return Record("SendDoData", {std::to_string(channel), std::to_string(int(value))});
}

int RecordingController::ReadDi(int channel) { return Record("ReadDi", {std::to_string(channel)}); }

float RecordingController::ReadAi(int channel) {
    Record("ReadAi", {std::to_string(channel)});
    // The int that Record returns is not used here; the reading is the one set with
    // SetFloatResult.
    return FloatResult("ReadAi");
}

// The value is looked up by the method name alone, so number and name are logged but do not change
// the answer.
float RecordingController::Get_SP_Value(unsigned int number, const std::string& name) {
    Record("Get_SP_Value", {std::to_string(number), name});
    return FloatResult("Get_SP_Value");
}

int RecordingController::SendSP(unsigned int id, int port, const unsigned char* data,
                                unsigned int length, bool flag) {
    return Record(
        "SendSP",
        {std::to_string(id), std::to_string(port), std::to_string(length), flag ? "true" : "false"},
        std::vector<unsigned char>(data, data + (data ? length : 0)));
}

// Only logged: a saved entry is not found by GetCacheValue afterwards unless the test sets it with
// SetCacheValue. This overload logs the length and the bytes, the one below the text itself.
int RecordingController::SaveCache(const std::string& key, const char* data, unsigned int length,
                                   unsigned int extra) {
    return Record("SaveCache", {key, std::to_string(length), std::to_string(extra)},
                  std::vector<unsigned char>(data, data + (data ? length : 0)));
}

int RecordingController::SaveCache(const std::string& key, const std::string& value,
                                   unsigned int extra) {
    return Record("SaveCache", {key, value, std::to_string(extra)});
}

// A key that was set gives its value and 1, whatever SetResult says. Otherwise value is left alone
// and the set result is returned, or 0 without one.
int RecordingController::GetCacheValue(const std::string& key, std::string& value) {
    int r = Record("GetCacheValue", {key});
    // Locked only now, because Record has to take and release the same mutex first.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_values_.find(key);
    if (it == cache_values_.end()) return r;
    value = it->second;
    return 1;
}

// Looks in a map of its own: a number stored as text with SetCacheValue is not found here.
int RecordingController::GetCacheInt(const std::string& key, int& value) {
    int r = Record("GetCacheInt", {key});
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_ints_.find(key);
    if (it == cache_ints_.end()) return r;
    value = it->second;
    return 1;
}

// Keeps the job instead of running it, so the test decides when the work happens and on which
// thread.
void RecordingController::CheckThresholdWork(std::function<void()> job) {
    Record("CheckThresholdWork", {});
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
}

int RecordingController::StartSocket(unsigned int id, std::string address, unsigned short port) {
    return Record("StartSocket", {std::to_string(id), address, std::to_string(port)});
}

int RecordingController::CloseSocket(unsigned int id, int connection) {
    return Record("CloseSocket", {std::to_string(id), std::to_string(connection)});
}

int RecordingController::SendSocketData(unsigned int id, int connection, const unsigned char* data,
                                        unsigned int length) {
    return Record("SendSocketData",
                  {std::to_string(id), std::to_string(connection), std::to_string(length)},
                  std::vector<unsigned char>(data, data + (data ? length : 0)));
}

// Joins the buffers in order into one byte list. The third argument reads "2 buffers", say,
// instead of a length, which tells this overload from the other in the log.
int RecordingController::SendSocketData(unsigned int id, int connection,
                                        const std::vector<boost::asio::const_buffer>& buffers) {
    std::vector<unsigned char> bytes;
    for (const auto& b : buffers) {
        const auto* p = static_cast<const unsigned char*>(b.data());
        // Copied at once, since a const_buffer only points to memory that belongs to the caller.
        bytes.insert(bytes.end(), p, p + b.size());
    }
    return Record("SendSocketData",
                  {std::to_string(id), std::to_string(connection),
                   std::to_string(buffers.size()) + " buffers"},
                  std::move(bytes));
}

}  // namespace qxr::testkit
