#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qxrdevice/QXRController.h"

namespace qxr::testkit {

/// One call received by RecordingController: the operation's name, its arguments as text in
/// the order the host received them (numbers in plain decimal, floats with six significant
/// digits, texts unchanged, byte buffers as their length), and the bytes of byte buffers.
struct HostCall {
    std::string op;
    std::vector<std::string> args;
    std::vector<unsigned char> bytes;

    /// "Op(arg1, arg2, ...)", bytes appended as " [7E 32 30 ...]" when there are any.
    std::string ToString() const;
};

/// A host controller for tests and for trying a driver on a laptop: it records every call it
/// receives with its arguments, answers with results the test sets per operation (0 unless
/// set), and can simply be released (drop the last std::shared_ptr) to exercise the paths
/// where the host is gone. Thread-safe: calls may come from several threads.
class RecordingController : public QXRController {
  public:
    /// Result of every later call of op ("OpenPort", "SendData", "ReadDi", ...). Unset results
    /// are 0, except DoBatchCheckThreshold, which answers true.
    void SetResult(const std::string& op, int result);
    /// Result of ReadAi or Get_SP_Value.
    void SetFloatResult(const std::string& op, float result);
    /// Values GetCacheValue / GetCacheInt fill in for key (their result is then 1; else the
    /// operation's set result and the caller's value untouched).
    void SetCacheValue(const std::string& key, const std::string& value);
    void SetCacheInt(const std::string& key, int value);

    /// Called for every SendData with the bytes, after the call is recorded: wire a simulator
    /// here (its answer goes back to the device's process()).
    std::function<void(unsigned int id, const unsigned char* data, unsigned int length)>
        on_send_data;
    /// When set, every recorded call is also printed to standard output as one line.
    bool echo = false;

    std::vector<HostCall> Calls() const;
    /// Only the calls of one operation, in order.
    std::vector<HostCall> Calls(const std::string& op) const;
    std::size_t Count(const std::string& op) const;
    /// The batches received by DoBatchCheckThreshold, each copied whole.
    std::vector<std::vector<rule_value>> Batches() const;
    /// Jobs received by CheckThresholdWork that have not run yet; RunJobs runs and drops them.
    std::size_t PendingJobs() const;
    void RunJobs();
    /// Forgets the recorded calls, batches and jobs (results and cache values stay).
    void Clear();

    // QXRController
    int DoCheckThreshold(unsigned int id, const std::string& signalId, float value,
                         int index) override;
    bool DoBatchCheckThreshold(unsigned int id, const std::vector<rule_value>& rules) override;
    void SaveDeviceHistory(unsigned int id, const std::string& deviceType,
                           const unsigned char* data, unsigned int length) override;
    void SetDeviceThreshold(unsigned int id, const std::string& signalId, const std::string& bound,
                            int level, const std::string& alarmId, const std::string& text,
                            float threshold) override;
    void SetAlarmBDelay(unsigned int id, const std::string& signalId, float delay) override;
    void SetAlarmEDelay(unsigned int id, const std::string& signalId, float delay) override;
    int OpenPort(unsigned int id, int baudRate, int charSize, int stopBits) override;
    int ClosePort(unsigned int id) override;
    int SendDelayData(unsigned int id, int value) override;
    int SendData(unsigned int id, const unsigned char* data, unsigned int length,
                 EnumParity parity) override;
    int SendDoData(int channel, char value) override;
    int ReadDi(int channel) override;
    float ReadAi(int channel) override;
    float Get_SP_Value(unsigned int number, const std::string& name) override;
    int SendSP(unsigned int id, int port, const unsigned char* data, unsigned int length,
               bool flag) override;
    int SaveCache(const std::string& key, const char* data, unsigned int length,
                  unsigned int extra) override;
    int SaveCache(const std::string& key, const std::string& value, unsigned int extra) override;
    int GetCacheValue(const std::string& key, std::string& value) override;
    int GetCacheInt(const std::string& key, int& value) override;
    void CheckThresholdWork(std::function<void()> job) override;
    int StartSocket(unsigned int id, std::string address, unsigned short port) override;
    int CloseSocket(unsigned int id, int connection) override;
    int SendSocketData(unsigned int id, int connection, const unsigned char* data,
                       unsigned int length) override;
    int SendSocketData(unsigned int id, int connection,
                       const std::vector<boost::asio::const_buffer>& buffers) override;

  private:
    int Record(const std::string& op, std::vector<std::string> args,
               std::vector<unsigned char> bytes = {});
    float FloatResult(const std::string& op) const;

    mutable std::mutex mutex_;
    std::vector<HostCall> calls_;
    std::vector<std::vector<rule_value>> batches_;
    std::vector<std::function<void()>> jobs_;
    std::map<std::string, int> results_;
    std::map<std::string, float> float_results_;
    std::map<std::string, std::string> cache_values_;
    std::map<std::string, int> cache_ints_;
};

}  // namespace qxr::testkit
