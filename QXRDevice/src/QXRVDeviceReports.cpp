// Analog and digital web reports, and the timed history save.
#include <pthread.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <charconv>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "host_call_internal.h"
#include "log_internal.h"
#include "qxrdevice/HttpTool.h"
#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/ReportPath.h"
#include "report_thread_internal.h"

// Defined by the platform layer; a host with its own HttpTool and web_port may leave it out,
// and then the reports go to this machine's loopback address.
extern std::string web_host __attribute__((weak));

namespace qxr::detail {
namespace {

// The report thread owns its job and destroys it itself, after running it: nothing of a
// report is left for the starting thread to free once the report has run.
void* RunReport(void* owned) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(owned));
    try {
        (*job)();
    } catch (...) {
        // Nobody waits for a report; an escaping exception would end the process.
    }
    return nullptr;
}

}  // namespace

bool StartDetachedReport(std::function<void()> job) noexcept {
    try {
        auto owned = std::make_unique<std::function<void()>>(std::move(job));
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        int rc = pthread_attr_setstacksize(&attributes, kReportThreadStackSize);
        if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attributes, &RunReport, owned.get());
        pthread_attr_destroy(&attributes);
        if (rc != 0) return false;
        owned.release();  // the thread's now
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qxr::detail

namespace {

std::string ServiceBase() {
    const std::string host = &web_host != nullptr ? web_host : std::string("127.0.0.1");
    // An IPv6 address needs brackets in a URL.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(web_port);
}

int Upload(const std::string& url) {
    qxr::detail::ConsoleLine() << url << " start ";
    {
        HttpTool http;
        http.Get(url, std::string());
        qxr::detail::ConsoleLine() << url << " done ";
    }
    return 0;
}

void ReportDropped(const char* operation, unsigned int dataId, const std::string& signalId,
                   const char* why) {
    // Encoded as in the URL, so that an identifier cannot break the console line either.
    qxr::detail::ConsoleLine() << operation << " data_id:" << dataId
                               << " signal_id:" << qxr::ReportPath::EncodeSignal(signalId)
                               << " report dropped: " << why;
}

// The job's copy of its arguments is made here too: running out of memory for it is the
// same refusal as running out of threads, and neither reaches the driver.
template <typename Job>
bool StartReport(Job&& job) noexcept {
    try {
        return qxr::detail::StartDetachedReport(std::function<void()>(std::forward<Job>(job)));
    } catch (...) {
        return false;
    }
}

// An identifier that cannot travel as one path segment (empty, "." or "..", which servers
// resolve as dot segments whatever their encoding) would move the request to another path.
int UploadReport(const char* operation, const qxr::ReportPath& report) {
    if (!qxr::ReportPath::IsSendable(report.signal_id)) {
        ReportDropped(operation, report.data_id, report.signal_id, "not a path segment");
        return 0;
    }
    return Upload(ServiceBase() + report.Encode());
}

}  // namespace

int UploadAiReport(unsigned int dataId, const std::string& signalId, float value) {
    return UploadReport("UploadAiReport", qxr::ReportPath{true, dataId, signalId, value});
}

int UploadDiReport(unsigned int dataId, const std::string& signalId) {
    return UploadReport("UploadDiReport", qxr::ReportPath{false, dataId, signalId, 0.0f});
}

int QXRVDevice::CheckAOReport(const std::string& signalId, float value) {
    BAOSetting& rule = ao_report_settings_[signalId];
    bool report = false;
    if (rule.threshold_on) {
        const float above = rule.last_value + rule.threshold;
        const float below = rule.last_value - rule.threshold;
        if (above < value || below > value) report = true;
    }
    if (rule.relative_on) {
        float upper = rule.last_value * (rule.relative + 100.0f) / 100.0f;
        float lower = rule.last_value * (100.0f - rule.relative) / 100.0f;
        // For a negative last value the products swap places; the band stays the same
        // width around it instead of reporting every reading.
        if (rule.last_value < 0.0f) std::swap(upper, lower);
        if (upper < value || lower > value) report = true;
    }
    const std::time_t now = std::time(nullptr);
    if (rule.interval_on) {
        // Whole seconds in double: exact for any time_t of this era, where float time would
        // move in 128-second steps. A clock set back counts as the period having passed.
        const double last = static_cast<double>(rule.last_report_time);
        const double current = static_cast<double>(now);
        if (current < last || current > last + static_cast<double>(rule.interval) * 60.0)
            report = true;
    }
    if (!report) return 0;

    rule.last_value = value;
    rule.last_report_time = static_cast<std::uint32_t>(now);
    const unsigned int dataId = DataId();
    if (!StartReport([dataId, signalId, value] { UploadAiReport(dataId, signalId, value); })) {
        ReportDropped("CheckAOReport", dataId, signalId, "no thread for it");
        return 0;
    }
    return 1;
}

int QXRVDevice::CheckDIReport(const std::string& signalId) {
    const unsigned int dataId = DataId();
    if (!StartReport([dataId, signalId] { UploadDiReport(dataId, signalId); }))
        ReportDropped("CheckDIReport", dataId, signalId, "no thread for it");
    return 1;
}

int QXRVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
    std::shared_ptr<QXRController> host = qxr::detail::LockHost(controller_);
    if (!host) return 0;

    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const boost::posix_time::time_duration diff = now - last_save_time_;
    qxr::detail::ConsoleLine() << "QXRVDevice::SaveDeviceHistory data_id:" << DataId()
                               << " diff:" << diff.total_seconds()
                               << " save_interval_:" << save_interval_;

    // Never saved (not-a-date-time) or a clock set back since the last save both count as
    // the interval having passed, so that history does not stop until the clock catches up.
    const bool due =
        diff.is_special() || diff.is_negative() || diff.total_seconds() > save_interval_;
    if ((save_interval_ != 0 && due) || force_save_ || force_save2_) {
        last_save_time_ = now;
        host->SaveDeviceHistory(DataId(), DeviceType(), data, length);
    }
    return 0;
}
