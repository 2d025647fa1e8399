#pragma once
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qxrdevice/QXRController.h"
#include "qxrdevice/QXRLog.h"
#include "qxrdevice/VDeviceInterface.h"
#include "qxrdevice/qxr_export.h"
#include "qxrdevice/rule_value.h"

/// The base virtual device every device class and every driver derives from. It keeps the
/// identity, the weak host reference, and the state of the threshold, alarm, report and
/// history engine; every virtual operation has a default body so a driver overrides only
/// what it needs (LoadFromCacheData stays abstract).
///
/// Binary contract: the virtual operations follow VDeviceInterface's in a fixed order.
/// No operation takes a lock: the host serialises the calls on one device.
class QXR_API QXRVDevice : public VDeviceInterface,
                           public std::enable_shared_from_this<QXRVDevice> {
  public:
    /// Report rules and last report of one analog signal (CheckAOReport).
    struct BAOSetting {
        bool threshold_on = false;           ///< report on an absolute change above threshold
        float threshold = 0.0f;              ///< absolute change, in the signal's unit
        bool relative_on = false;            ///< report on a relative change above relative percent
        float relative = 0.0f;               ///< percent of the last reported value
        bool interval_on = false;            ///< report when interval minutes have passed
        float interval = 0.0f;               ///< minutes
        std::uint32_t last_report_time = 0;  ///< time() of the last report
        float last_value = 0.0f;             ///< value sent with the last report
    };

    QXRVDevice();

    /// Handles codes 310 and 330 (run-time threshold update: strict JSON text of inLength
    /// bytes, an object or an array; 0 when applied, -1 for text the strict reader rejects
    /// (trailing commas, comments, duplicate keys, trailing text, other roots), and then
    /// nothing changes and nothing is thrown); 0 for every other code. out, outLength and
    /// returned are never touched. JSON conversion errors of a wrong shape pass out.
    int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                        int& returned) override;

    /// Releases the members; calls nothing on the host.
    virtual ~QXRVDevice();
    /// Communication-status alarm and flush of the check queue to the host; returns 1. The
    /// queue is emptied whatever the host answers, with no host, and when the host throws
    /// (the exception passes out).
    virtual int Reset();
    /// Initialise a child device with the parent's host reference: 0 when the parent has no
    /// live host (nothing changes), else the result of this device's virtual Init.
    virtual int InitV(QXRVDevice* parent, unsigned int dataId, const Json::Value& config);
    /// Stores the host reference and the data identifier; does not read config; returns 1.
    virtual int Init(std::weak_ptr<QXRController> host, unsigned int dataId,
                     const Json::Value& config);
    /// Applies "appSetting"."SaveInterval" and "thresholdSetting"; returns 1. JSON conversion
    /// errors pass out, leaving what was applied before.
    virtual int InitSetting(const Json::Value& config);
    /// True when type equals DeviceType() ignoring letter case.
    virtual bool IsSupportDevice(const std::string& type) const;
    /// No children in the base: an empty pointer.
    virtual std::shared_ptr<QXRVDevice> GetChildVDevice(unsigned int id);
    /// No children in the base: an empty vector.
    virtual std::vector<std::shared_ptr<QXRVDevice>> GetAllChildVDevices();
    /// Host SendSP(DataId, port, data, length, flag); 0 without a host. Records the traffic
    /// time in last_send_time_ first, host or not.
    virtual int SendSP(int port, const unsigned char* data, unsigned int length, bool flag);
    /// Host SendDelayData(DataId, value); 0 without a host.
    virtual int SendDelayData(int value);
    /// Host SendDoData(channel, value); 0 without a host.
    virtual int SendDoData(int channel, char value);
    /// Host ReadDi(channel); -1 without a host.
    virtual int ReadDi(int channel);
    /// Host ReadAi(channel); 0 without a host.
    virtual float ReadAi(int channel);
    /// Host Get_SP_Value(number, name); 0 without a host.
    virtual float Get_SP_Value(unsigned int number, const std::string& name);

    /// Does nothing.
    void OpenLog() {}

    /// Hands one log line ("{}" placeholders) to the host's InfoLog and, with the placeholders
    /// filled (qxr::log::Format), to the log sink at QXR_LOG_DEVICE; nothing without a host.
    /// Never throws.
    template <typename... Args>
    void InfoLog(const char* format, const Args&... args) {
        if (controller_.use_count() == 0) return;
        if (std::shared_ptr<QXRController> host = controller_.lock()) {
            host->InfoLog(format, args...);
            if (!qxr_log_enabled(QXR_LOG_DEVICE)) return;
            try {
                const std::string line = qxr::log::Format(format, args...);
                qxr_log_write(QXR_LOG_DEVICE, line.data(), line.size());
            } catch (...) {
                // No memory for the line: it is lost, the device goes on.
            }
        }
    }

    // --- host cache (0 without a host; output arguments untouched then) -----------------
    int SaveCache(const std::string& key, const char* data, unsigned int length,
                  unsigned int extra);
    int SaveCache(const std::string& key, const std::string& value, unsigned int extra);
    int GetCacheValue(const std::string& key, std::string& value);
    int GetCacheInt(const std::string& key, int& value);

    // --- threshold and report settings ---------------------------------------------------
    /// Applies one "thresholdSetting" object (signal id -> settings object).
    void UpdateThresholdSetting(const Json::Value& settings);
    /// Registers "HLimit", "SHLimit", "LLimit", "SLLimit" of a signal with the host.
    void SetAOAlarmRule(const std::string& signalId, const Json::Value& settings);
    /// Host SetDeviceThreshold(DataId, ...); nothing without a host.
    void SetDeviceThreshold(const std::string& signalId, const std::string& bound, int level,
                            const std::string& alarmId, const std::string& text, float value);
    /// Reads "Threshold", "RelativeVal", "IntervalTime" into ao_report_settings_.
    void SetAOReportSetting(const std::string& signalId, const Json::Value& settings);
    /// Forwards "BDelay" and "EDelay" to the host.
    void SetAlarmDelaySetting(const std::string& signalId, const Json::Value& settings);

    // --- threshold evaluation --------------------------------------------------------------
    /// Queues an analog reading unless it equals the last one queued under signalId_index.
    void CheckThreshold(const std::string& signalId, const std::string& meaning, const float& value,
                        int index);
    /// Queues an alarm state unless it equals the last one queued under
    /// level_signalIdalarmId_index.
    void CheckThresholdBool(int level, const std::string& signalId, const std::string& alarmId,
                            const std::string& alarmInfo, const std::string& meaning, bool alarm,
                            unsigned short index);
    /// Alarm state of a digital value against (trigger, alarm id, meaning).
    void CheckThresholdBoolRule(int level, const std::string& signalId, unsigned char value,
                                std::tuple<unsigned char, std::string, std::string> rule,
                                int index);
    /// Alarm state of a multi-state value; the first (smallest) state means no alarm.
    void CheckAlertMap(unsigned char value, int level, const std::string& signalId,
                       const std::string& alarmId, const std::string& alarmInfo,
                       const std::string& meaningPrefix,
                       const std::map<unsigned char, std::string>& states, unsigned short index);
    /// Host DoCheckThreshold(DataId, ...); 0 without a host.
    int DoCheckThreshold(const std::string& signalId, const float& value, int index);
    /// Host DoBatchCheckThreshold(DataId, rules); false without a host.
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    /// Gives the job to the host; runs it at once when no host was ever set or it is gone
    /// (an empty job is then not run).
    void CheckThresholdWork(std::function<void()> job);

    // --- reports and history ---------------------------------------------------------------
    /// Applies the analog report rules; 1 when a report was started, 0 when not (no rule
    /// fired, or the system refused the report thread: one console line, the record keeps
    /// its new last value and time). A clock set back counts as the interval having passed.
    int CheckAOReport(const std::string& signalId, float value);
    /// Starts a digital report; always 1 (a refused report thread prints one line).
    int CheckDIReport(const std::string& signalId);
    /// Offers a history record to the host at most once per save interval; always 0. Nothing
    /// without a host. A clock set back before the last save counts as the interval passed.
    int SaveDeviceHistory(const unsigned char* data, unsigned int length);

  protected:
    std::map<std::string, BAOSetting> ao_report_settings_;
    boost::posix_time::ptime last_send_time_;
    std::vector<rule_value> ruleValueVec;
    std::weak_ptr<QXRController> controller_;
    std::int32_t save_interval_ = 28800;
    bool force_save_ = false;
    boost::posix_time::ptime last_save_time_;
    bool check_changes_only_ = true;
    // Drivers may read and change it (store, overwrite, erase, clear): the next check reads
    // the map as it is then.
    std::map<std::string, float> last_check_values_;
    std::vector<std::string> ao_signal_ids_;
    std::map<std::string, std::int32_t> alarm_levels_;
    std::map<std::string, float> alarm_thresholds_;
    bool force_save2_ = false;
};

/// Report threads' bodies: one HTTP GET each to the local web service; return 0. The
/// signal identifier is percent-encoded outside the URL's unreserved characters; an
/// identifier "." or ".." is not sent (one console line).
QXR_API int UploadAiReport(unsigned int dataId, const std::string& signalId, float value);
QXR_API int UploadDiReport(unsigned int dataId, const std::string& signalId);
