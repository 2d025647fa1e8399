/*
 * Publishes a unit's readings, alarms and device states to an MQTT broker and takes threshold
 * commands back. The On... methods put message bodies into inbox_ under mutex_ and wake the
 * connection thread. There Loop has Flush number them and write them to the spool, and
 * PublishFromSpool sends them from the spool, from which they are removed once acknowledged. A
 * lost connection therefore means sending again from the spool. Incoming commands are checked on
 * the connection thread, applied on a second thread by CommandLoop, and answered through the same
 * inbox.
 */
#include "uplink.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "config_error.h"
#include "console.h"
#include "number_text.h"
#include "site.h"
#include "site_file.h"
#include "site_store.h"

namespace qxr::site {
namespace {

using Steady = std::chrono::steady_clock;

// Unacknowledged messages handed to the client library at once.
constexpr std::size_t kWindow = 256;
// Counted from just before mosquitto_connect; Loop gives the attempt up when the broker has not
// accepted the connection by then.
constexpr auto kConnackTimeout = std::chrono::seconds(10);
constexpr auto kAckDelay = std::chrono::milliseconds(200);

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Readings are floats: their shortest float text, not that of the widened double.
std::string JsonNumber(float value) { return std::isfinite(value) ? FormatNumber(value) : "null"; }

// UTC with milliseconds, as the store's history gives it: "2026-12-23T18:04:05.123Z".
std::string IsoTime(std::chrono::system_clock::time_point t) {
    return FormatHistoryTime(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string Now() { return IsoTime(std::chrono::system_clock::now()); }

// A TCP connection within timeout, so that an unreachable broker never blocks the link's
// thread (and its stop) for the system's connect timeout of minutes.
bool Reachable(const std::string& host, int port, int timeout_ms, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return false;
    }
    bool ok = false;
    *why = "no address";
    // The addresses are tried in turn until one answers, and timeout_ms applies to each: two
    // silent addresses at 5000 ms take 10 s. *why ends up with the reason of the last address that
    // set one.
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // A socket also becomes writable when the connect has failed, so readiness alone
            // proves nothing; SO_ERROR tells which of the two happened.
            if (poll(&p, 1, timeout_ms) == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                ok = error == 0;
                if (!ok) *why = std::strerror(error);
            } else {
                *why = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
            }
        } else {
            *why = std::strerror(errno);
        }
        // This connection was a probe. The client library opens its own afterwards.
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

void InitClientLibrary() {
    // The library's initialisation is global to the process, so it runs once however many uplinks
    // are started, even from several threads.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Uplink::Uplink(UplinkSettings settings, Applier apply, Logger log)
    : settings_(std::move(settings)), apply_(std::move(apply)), log_(std::move(log)) {}

Uplink::~Uplink() { Stop(); }

// Builds prefix/unit/rest: with prefix "a" and unit "b", "status" becomes "a/b/status".
std::string Uplink::Topic(const std::string& rest) const {
    return settings_.prefix + "/" + settings_.unit + "/" + rest;
}

// Makes text usable as one level of a topic: the separator, the two MQTT wildcards and NUL become
// underscores, so "a/b+c" gives "a_b_c", and empty text gives "_". The payload still carries the
// signal_id as it was given.
std::string Uplink::TopicLevel(const std::string& text) {
    std::string out = text.empty() ? "_" : text;
    for (char& c : out)
        if (c == '/' || c == '+' || c == '#' || c == '\0') c = '_';
    return out;
}

// Prepares everything that can fail before a thread exists: the password, then the spool, then the
// wake-up descriptor. The threads start last because both use that state at once. A broker that
// cannot be reached is no failure here; Loop keeps trying. Calling it again while running changes
// nothing and returns true.
bool Uplink::Start(std::string* error) {
    if (started_) return true;
    if (!settings_.password_file.empty()) {
        std::ifstream in(settings_.password_file);
        if (!in) {
            *error = "cannot read the password file " + settings_.password_file + ": " +
                     std::strerror(errno);
            return false;
        }
        std::getline(in, password_);
        // A file saved with CRLF line ends leaves the carriage return on the line, and it would
        // become part of the password.
        if (!password_.empty() && password_.back() == '\r') password_.pop_back();
        if (password_.empty()) {
            *error = "the password file " + settings_.password_file + " has an empty first line";
            return false;
        }
        // The mask 077 covers the permissions of group and others: 0640 leaves 040 and is warned
        // about, 0600 leaves 0. It is a warning only, and the start goes on.
        struct stat info {};
        if (stat(settings_.password_file.c_str(), &info) == 0 && (info.st_mode & 077))
            log_("uplink: the password file " + settings_.password_file +
                 " can be read by other users; chmod 600 it");
    }
    std::string why;
    auto max_bytes = static_cast<std::uint64_t>(settings_.spool_max_mb * 1024.0 * 1024.0);
    if (!spool_.Open(settings_.spool_path, max_bytes, &why)) {
        *error = "spool: " + why;
        return false;
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    InitClientLibrary();
    // Drops the spool already counts when it is opened are taken as reported, so the log speaks
    // only of those that come after.
    reported_dropped_ = spool_.dropped();
    // What the spool held at opening counts as written and may be published: with next_seq at 41,
    // messages up to 40 can be read back.
    written_up_to_ = spool_.next_seq() - 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.pending = spool_.pending();
        stats_.dropped = spool_.dropped();
    }
    if (settings_.tls && !settings_.verify)
        log_("uplink: TLS without checking the broker's certificate (\"verify\": false)");
    started_ = true;
    stopping_ = false;
    loop_thread_ = std::thread([this] { Loop(); });
    command_thread_ = std::thread([this] { CommandLoop(); });
    return true;
}

// Sets stopping_ under command_mutex_, so that CommandLoop cannot miss it between testing its
// condition and going to sleep. The descriptor is closed only after both threads have ended, since
// Loop polls it and a command's reply writes to it. started_ goes first, which makes a second
// call, such as the destructor's, do nothing.
void Uplink::Stop() {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(command_mutex_);
        stopping_ = true;
    }
    command_ready_.notify_all();
    command_thread_.join();
    Wake();
    loop_thread_.join();
    close(wake_fd_);
    wake_fd_ = -1;
}

Uplink::Stats Uplink::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats s = stats_;
    // A message the site handed over counts from then on, not only once it reached the
    // spool: otherwise "nothing pending" could be read before it was even written.
    s.pending += inbox_.size() + unflushed_;
    return s;
}

// Makes the poll in Loop return. The descriptor is non-blocking, so callers may hold mutex_ here
// without risk of waiting. It is -1 before Start and after Stop, when there is no thread to wake.
void Uplink::Wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof one);
    (void)written;  // a full counter is still a wake-up
}

// The body of a message is the inside of a JSON object, without braces: Flush adds them together
// with the sequence number. Methods that already hold mutex_ push into inbox_ themselves, because
// this one takes the lock.
void Uplink::Enqueue(Outgoing message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(std::move(message));
    }
    Wake();
}

// ---- what the site tells -------------------------------------------------------------------

void Uplink::OnDeviceStarted(const DeviceSpec& spec) {
    std::string body = "\"data_id\":" + std::to_string(spec.data_id) +
                       ",\"device\":" + JsonString(spec.name) +
                       ",\"type\":" + JsonString(spec.type) +
                       ",\"state\":\"started\",\"time\":" + JsonString(Now());
    std::lock_guard<std::mutex> lock(mutex_);
    // "started" is recorded as the known state, so the first round that ends "ok" counts as a
    // change and OnRound publishes it.
    comm_state_[spec.data_id] = "started";
    inbox_.push_back({SpoolClass::kKept, 1, true, Topic("comm/" + std::to_string(spec.data_id)),
                      std::move(body)});
    Wake();
}

// The retained state says the device left, so the centre does not go on showing it as
// started; its readings leave the periodic refresh.
void Uplink::OnDeviceRemoved(unsigned int data_id) {
    // The prefix ends in a slash, so removing device 12 leaves the readings of device 123 alone.
    const std::string prefix = Topic(std::to_string(data_id) + "/");
    std::lock_guard<std::mutex> lock(mutex_);
    comm_state_.erase(data_id);
    for (auto it = latest_.begin(); it != latest_.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? latest_.erase(it) : std::next(it);
    inbox_.push_back({SpoolClass::kKept, 1, true, Topic("comm/" + std::to_string(data_id)),
                      "\"data_id\":" + std::to_string(data_id) +
                          ",\"state\":\"removed\",\"time\":" + JsonString(Now())});
    Wake();
}

void Uplink::OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) {
    if (rules.empty()) return;
    // One timestamp serves the whole batch, so its readings can be matched by time.
    std::string time = JsonString(Now());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const rule_value& r : rules) {
        // Records of kind 0 are plain readings and those of kind 1 are alarm states, which get
        // extra members below, with any value but zero as true. Other kinds are passed over.
        if (r.kind != 0 && r.kind != 1) continue;
        std::string topic = Topic(std::to_string(data_id) + "/" + TopicLevel(r.signal_id));
        std::string body = "\"data_id\":" + std::to_string(data_id) +
                           ",\"signal_id\":" + JsonString(r.signal_id) +
                           ",\"meaning\":" + JsonString(r.meaning) +
                           ",\"value\":" + JsonNumber(r.value) + ",\"time\":" + time;
        if (r.kind == 1)
            body += ",\"state\":" + std::string(r.value != 0.0f ? "true" : "false") +
                    ",\"alarm_id\":" + JsonString(r.alarm_id) +
                    ",\"level\":" + std::to_string(r.level) +
                    ",\"info\":" + JsonString(r.alarm_info);
        if (r.index != 0) body += ",\"index\":" + std::to_string(r.index);
        // latest_ takes a copy before topic and body are moved into the inbox. It holds the newest
        // body for each topic, which Refresh sends again.
        latest_[topic] = body;
        inbox_.push_back({SpoolClass::kReading, settings_.qos_readings, false, std::move(topic),
                          std::move(body)});
    }
    Wake();
}

namespace {

// The members of an alarm's payload, as its events and the active set give them.
std::string AlarmMembers(const AlarmEvent& e) {
    // Left without braces because the two uses differ: an event puts its "event" member in front,
    // and an entry of the active set adds "since" behind.
    return "\"data_id\":" + std::to_string(e.data_id) +
           ",\"signal_id\":" + JsonString(e.signal_id) + ",\"alarm_id\":" + JsonString(e.alarm_id) +
           ",\"level\":" + std::to_string(e.level) + ",\"meaning\":" + JsonString(e.meaning) +
           ",\"info\":" + JsonString(e.info) + ",\"value\":" + JsonNumber(e.value) +
           ",\"index\":" + std::to_string(e.index);
}

}  // namespace

// Puts an alarm that was already active into active_ without publishing anything. A since_ms of 0
// means the start is not known, and the present time stands in for it.
void Uplink::OnAlarmTakenOver(const AlarmEvent& e, std::int64_t since_ms) {
    // Only into the active set: the retained set of the last run still holds it, and the
    // next raise or clear publishes the set with it.
    std::string since = since_ms != 0 ? FormatHistoryTime(since_ms) : Now();
    std::string entry = "{" + AlarmMembers(e) + ",\"since\":" + JsonString(since) + "}";
    std::lock_guard<std::mutex> lock(mutex_);
    active_[std::make_tuple(e.data_id, e.signal_id, e.alarm_id, e.index)] = std::move(entry);
}

// Updates the active set and queues two messages: the transition itself, and the complete set
// after it. Both are queued under one hold of mutex_, so the sets enter the inbox in the order of
// the transitions they reflect. An alarm is identified by device, signal, alarm id and index
// together; raising one that is already in the set replaces its entry and its "since". When the
// last alarm clears, the set goes out as an empty array.
void Uplink::OnAlarm(const AlarmEvent& e) {
    std::string alarm = AlarmMembers(e);
    std::string time = JsonString(Now());
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_tuple(e.data_id, e.signal_id, e.alarm_id, e.index);
    if (e.raised)
        active_[key] = "{" + alarm + ",\"since\":" + time + "}";
    else
        active_.erase(key);
    inbox_.push_back({SpoolClass::kKept, 1, false, Topic("alarm/event"),
                      "\"event\":" + std::string(e.raised ? "\"raised\"" : "\"cleared\"") + "," +
                          alarm + ",\"time\":" + time});
    std::string set = "\"time\":" + time + ",\"active\":[";
    bool first = true;
    for (const auto& entry : active_) {
        set += (first ? "" : ",") + entry.second;
        first = false;
    }
    inbox_.push_back({SpoolClass::kLatest, 1, true, Topic("alarm/active"), set + "]"});
    Wake();
}

// Sends the problem along with the last known state, or "started" for a device without one.
// comm_state_ itself is left as it is, so a problem does not count as a change of state for
// OnRound.
void Uplink::OnProblem(unsigned int data_id, const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string state = comm_state_.count(data_id) ? comm_state_[data_id] : "started";
    inbox_.push_back({SpoolClass::kKept, 1, true, Topic("comm/" + std::to_string(data_id)),
                      "\"data_id\":" + std::to_string(data_id) + ",\"state\":" + JsonString(state) +
                          ",\"problem\":" + JsonString(problem) +
                          ",\"time\":" + JsonString(Now())});
    Wake();
}

void Uplink::OnRound(int /*round*/, const std::vector<RoundOutcome>& outcomes) {
    std::string time = JsonString(Now());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RoundOutcome& o : outcomes) {
        std::string state = o.result == "done" ? "ok" : o.result;
        // A device not seen before gets an empty entry here, which differs from any non-empty
        // result, so its first outcome is published. After that only changes are: for a device
        // known as "started", two rounds of "done" give a single "ok" message.
        std::string& known = comm_state_[o.data_id];
        if (known == state) continue;
        known = state;
        inbox_.push_back({SpoolClass::kKept, 1, true, Topic("comm/" + std::to_string(o.data_id)),
                          "\"data_id\":" + std::to_string(o.data_id) +
                              ",\"device\":" + JsonString(o.device) +
                              ",\"state\":" + JsonString(state) + ",\"time\":" + time});
    }
    Wake();
}

// ---- the connection thread -----------------------------------------------------------------

void Uplink::Fault(const std::string& line) {
    {
        // last_error is refreshed on each attempt, even when the log line below is left out as a
        // repeat. reported_fault_ needs no lock because the connection thread alone uses it.
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.last_error = line;
    }
    if (line == reported_fault_) return;  // one line per fault, not one per attempt
    reported_fault_ = line;
    log_("uplink: " + line + "; trying again with back-off");
}

namespace {

// The reason of a failed TLS handshake in one stable line: the client library tells it
// sometimes from the connect call and sometimes as a later protocol error, and the same
// fault must read the same on every attempt.
std::string TlsFault(const std::string& text, const std::string& where) {
    // Returns "" when the text holds no OpenSSL reason. Otherwise the 14 characters of the marker
    // are skipped and the rest is cut at the first bracket, semicolon or line end: "(SSL
    // routines::certificate verify failed)" gives "certificate verify failed". Error codes and
    // other details that may vary around it fall away.
    std::size_t at = text.find("SSL routines::");
    if (at == std::string::npos) return "";
    std::string reason = text.substr(at + 14);
    reason = reason.substr(0, reason.find_first_of(");\n"));
    std::string hint;
    if (reason.find("unknown ca") != std::string::npos ||
        reason.find("bad certificate") != std::string::npos ||
        reason.find("certificate required") != std::string::npos)
        hint =
            " (the broker does not accept this unit's client certificate: check "
            "\"cert_file\" and \"key_file\")";
    else if (reason.find("certificate verify failed") != std::string::npos)
        hint =
            " (the broker's certificate is not signed by \"ca_file\" or is not for this "
            "host name)";
    return "TLS with the broker " + where + " failed: " + reason + hint;
}

}  // namespace

// Ends an attempt or a connection, destroys the client and sets the time of the next attempt. It
// runs on the connection thread and never from a library callback, since the library would return
// into a client that no longer exists. Connect also calls it on early failures, when mosq_ may
// still be null.
void Uplink::Disconnected(const std::string& why_given) {
    Flush(true);  // what the broker acknowledged leaves before everything else is sent again
    std::string why = why_given;
    if (settings_.tls && !connected_ && !why.empty()) {
        std::string where = settings_.host + ":" + std::to_string(settings_.port);
        std::string tls = TlsFault(why, where);
        // With TLS 1.3 a refused client certificate often shows only as the connection
        // ending before the broker's answer, without the broker's alert.
        if (tls.empty() && !settings_.cert_file.empty() &&
            why.find("refused the connection") == std::string::npos &&
            why.find("cannot reach") == std::string::npos)
            tls = "TLS with the broker " + where +
                  " ended before the broker accepted the "
                  "connection (" +
                  why +
                  "); it may not accept this unit's client certificate: "
                  "check \"cert_file\" and \"key_file\"";
        // The first TLS diagnosis is kept until a connection succeeds. Later attempts may fail
        // with another wording, and repeating the first one lets Fault recognise the same fault.
        if (tls_fault_.empty()) tls_fault_ = tls;
        if (!tls_fault_.empty()) why = tls_fault_;  // the same fault reads the same each time
    }
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    bool was_connected = connected_;
    connected_ = false;
    connect_failed_ = false;
    // Messages without an acknowledgement are still in the spool. Forgetting them here loses
    // nothing, because OnConnectCallback sets cursor_ back to 0 and they are read again.
    inflight_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.connected = false;
    }
    if (!why.empty()) {
        if (was_connected) {
            reported_fault_.clear();  // a new outage gets its line
            std::string reason = why;
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            why = "the connection to the broker " + settings_.host + ":" +
                  std::to_string(settings_.port) + " was lost (" + reason +
                  "); messages are spooled until it is back";
        }
        Fault(why);
    }
    // Exponential back-off with jitter, so that a fleet does not reconnect in step.
    backoff_ = backoff_ <= 0.0 ? 0.5 : std::min(backoff_ * 2.0, settings_.backoff_max_seconds);
    static thread_local std::mt19937 random{std::random_device{}()};
    // The actual wait is between half and the whole of the base, so a base of 4 gives 2 to 4 s.
    double wait = backoff_ * std::uniform_real_distribution<double>(0.5, 1.0)(random);
    next_attempt_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                        std::chrono::duration<double>(wait));
}

// Used for the online message, the offline message and the will. state and reason go in without
// escaping, so they must be plain literals. The will is composed before connecting, so its time
// and counts are those of the connection attempt, not of the later loss.
std::string Uplink::BirthPayload(const char* state, const char* reason) const {
    return std::string("{\"state\":\"") + state + "\",\"unit\":" + JsonString(settings_.unit) +
           ",\"reason\":\"" + reason + "\",\"time\":" + JsonString(Now()) +
           ",\"next_seq\":" + std::to_string(spool_.next_seq()) +
           ",\"spooled\":" + std::to_string(spool_.pending()) +
           ",\"dropped_readings\":" + std::to_string(spool_.dropped()) + "}";
}

// Makes one attempt. Returning without a call to Disconnected means only that the library has
// begun its connection; connected_ is set later, when the broker's answer reaches
// OnConnectCallback. Each failure goes through Disconnected, which cleans up a half-configured
// client and schedules the next attempt.
void Uplink::Connect() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.attempts;
    }
    std::string where = settings_.host + ":" + std::to_string(settings_.port);
    std::string why;
    if (!Reachable(settings_.host, settings_.port, 5000, &why))
        return Disconnected("cannot reach the broker " + where + ": " + why);
    // Cleared before the new client exists, so that a message left from the last attempt is not
    // given as the reason of this one.
    library_error_.clear();
    // The client asks for a clean session: the broker remembers neither subscriptions nor
    // undelivered messages, so OnConnectCallback subscribes again each time and the spool provides
    // what has to be repeated. The last argument is handed to the static callbacks as self.
    mosq_ = mosquitto_new(("qxr-" + settings_.unit).c_str(), true, this);
    if (!mosq_)
        return Disconnected("cannot create the MQTT client: " + std::string(std::strerror(errno)));
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Set to the same size as the window in PublishFromSpool, so the library's own limit on
    // messages in flight does not hold back what that method hands over.
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    mosquitto_connect_callback_set(mosq_, &Uplink::OnConnectCallback);
    mosquitto_disconnect_callback_set(mosq_, &Uplink::OnDisconnectCallback);
    mosquitto_publish_callback_set(mosq_, &Uplink::OnPublishCallback);
    mosquitto_message_callback_set(mosq_, &Uplink::OnMessageCallback);
    mosquitto_log_callback_set(mosq_, &Uplink::OnLogCallback);
    if (!settings_.username.empty())
        mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    // The will has to be set before connecting, because it travels in the connect packet. It is
    // retained on the same topic as the online message, so the broker replaces that one when the
    // connection breaks.
    std::string will = BirthPayload("offline", "connection lost");
    mosquitto_will_set(mosq_, Topic("status").c_str(), static_cast<int>(will.size()), will.data(),
                       1, true);
    if (settings_.tls) {
        int rc = mosquitto_tls_set(
            mosq_, settings_.ca_file.c_str(), nullptr,
            settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
            settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq_, settings_.verify ? 1 : 0, nullptr, nullptr);
        // The library checks the certificate chain and the host name separately. With "verify"
        // off, the call above drops the first check and this one the second.
        if (rc == MOSQ_ERR_SUCCESS && !settings_.verify)
            rc = mosquitto_tls_insecure_set(mosq_, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return Disconnected("TLS files not usable (" + settings_.ca_file +
                                "): " + mosquitto_strerror(rc));
    }
    attempt_started_ = Steady::now();
    int rc = mosquitto_connect(mosq_, settings_.host.c_str(), settings_.port,
                               settings_.keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string detail = library_error_.empty() ? "" : " (" + library_error_ + ")";
        return Disconnected("cannot connect to the broker " + where + ": " +
                            (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
                            detail);
    }
}

// level is a bit mask, and only error lines are kept. The newest one replaces the last, and
// becomes the detail that Connect and Loop add to a failure.
void Uplink::OnLogCallback(mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) && text) static_cast<Uplink*>(self)->library_error_ = text;
}

// Runs inside the library's read call on the connection thread. A refusal only sets a flag, and
// Loop tears the client down after the library has returned. On success the state of the earlier
// connection is reset before anything is published.
void Uplink::OnConnectCallback(mosquitto*, void* self, int rc) {
    Uplink& u = *static_cast<Uplink*>(self);
    std::string where = u.settings_.host + ":" + std::to_string(u.settings_.port);
    if (rc != 0) {
        u.connect_failed_ = true;
        // In MQTT 3.1.1 code 4 is a bad user name or password and code 5 is not authorised, hence
        // the hint for these two.
        u.library_error_ =
            "the broker " + where + " refused the connection: " + mosquitto_connack_string(rc) +
            (rc == 4 || rc == 5 ? " (check \"username\" and \"password_file\")" : "");
        return;
    }
    u.connected_ = true;
    u.tls_fault_.clear();
    u.backoff_ = 0.0;
    u.cursor_ = 0;  // everything still spooled goes again, oldest first
    u.inflight_.clear();
    // The plus sign stands for one topic level, the device number, so a single subscription covers
    // all devices of the unit.
    mosquitto_subscribe(u.mosq_, nullptr, u.Topic("cmd/+/thresholds").c_str(), 1);
    std::string birth = u.BirthPayload("online", "connected");
    mosquitto_publish(u.mosq_, nullptr, u.Topic("status").c_str(), static_cast<int>(birth.size()),
                      birth.data(), 1, true);
    std::string line = "uplink: connected to the broker " + where + " as unit " + u.settings_.unit +
                       "; " + std::to_string(u.spool_.pending()) + " spooled messages to deliver";
    // Tells the drops since the last report: with 25 counted and 10 reported, the line says 15.
    // Catching reported_dropped_ up also lets Flush log the next time the bound is reached.
    if (u.spool_.dropped() > u.reported_dropped_) {
        line += "; " + std::to_string(u.spool_.dropped() - u.reported_dropped_) +
                " readings were dropped at the spool's bound meanwhile";
        u.reported_dropped_ = u.spool_.dropped();
    }
    u.log_(line);
    u.reported_fault_.clear();
    std::lock_guard<std::mutex> lock(u.mutex_);
    u.stats_.connected = true;
    u.stats_.last_error.clear();
    ++u.stats_.connections;
}

void Uplink::OnDisconnectCallback(mosquitto*, void* self, int rc) {
    Uplink& u = *static_cast<Uplink*>(self);
    // An error line the library has already logged is more exact than the return code, so it is
    // not overwritten.
    if (rc != 0 && u.library_error_.empty()) u.library_error_ = mosquitto_strerror(rc);
    u.connect_failed_ = true;  // torn down after the client library's call returns
}

// For QoS 1 this comes with the broker's acknowledgement, for QoS 0 once the message is sent.
// inflight_ translates the library's message id into the spool's sequence number.
void Uplink::OnPublishCallback(mosquitto*, void* self, int mid) {
    Uplink& u = *static_cast<Uplink*>(self);
    auto it = u.inflight_.find(mid);
    if (it == u.inflight_.end()) {
        u.early_acks_.push_back(mid);  // a QoS 0 message can be sent before publish returns
        return;
    }
    u.Acknowledged(it->second);
    u.inflight_.erase(it);
}

void Uplink::OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message) {
    if (message) static_cast<Uplink*>(self)->HandleMessage(*message);
}

// Only notes the message as delivered; Flush removes it from the spool. first_ack_ is the time of
// the oldest one waiting, so a steady stream of acknowledgements cannot put the removal off.
void Uplink::Acknowledged(std::uint64_t seq) {
    if (acknowledged_.empty()) first_ack_ = Steady::now();
    acknowledged_.push_back(seq);
}

// Moves what the site has told into the spool and removes what was delivered, both in one write.
// The inbox is swapped out under mutex_ and the disk work is done without it, so a device's thread
// does not wait for the database. unflushed_ keeps the taken messages in the pending count
// meanwhile.
void Uplink::Flush(bool force) {
    std::vector<Outgoing> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(inbox_);
        unflushed_ += taken.size();
    }
    for (Outgoing& o : taken) {
        SpoolMessage m;
        // Numbers are given out on this one thread in inbox order, so sequence order is also the
        // order in which messages were queued.
        m.seq = spool_.TakeSeq();
        m.kind = o.kind;
        m.qos = o.qos;
        m.retain = o.retain;
        m.topic = std::move(o.topic);
        // Completes the body into an object: number 41 and a body of "data_id":7 give
        // {"seq":41,"data_id":7}.
        m.payload = "{\"seq\":" + std::to_string(m.seq) + "," + o.body + "}";
        unwritten_.push_back(std::move(m));
    }
    // Removals wait for a window's worth or 200 ms, or go with new messages: one transaction
    // per acknowledgement would cost more than the message itself. A crash meanwhile only
    // sends a few delivered messages again, which their seq tells.
    bool removals_due =
        !acknowledged_.empty() && (force || !connected_ || acknowledged_.size() >= kWindow ||
                                   Steady::now() - first_ack_ >= kAckDelay);
    if (unwritten_.empty() && !removals_due) return;
    std::uint64_t delivered = acknowledged_.size();
    std::uint64_t dropped_before = spool_.dropped();
    std::string error;
    // When the write fails, unwritten_ and acknowledged_ are both kept and the next pass tries
    // them again. The numbers already taken stay with their messages.
    if (!spool_.Write(unwritten_, acknowledged_, &error)) {
        Fault("the spool " + settings_.spool_path + " refuses writes: " + error);
        return;
    }
    // From here PublishFromSpool may read the new messages. Moving the mark only after a
    // successful write means that nothing is sent that the spool does not hold.
    if (!unwritten_.empty()) written_up_to_ = unwritten_.back().seq;
    unwritten_.clear();
    acknowledged_.clear();
    // Logs the first drop of a stretch only. With 10 reported, a write that brings the count to 12
    // is logged; the next, from 12 to 15, is not, because 12 no longer equals 10. The next
    // successful connection evens the two.
    if (spool_.dropped() > dropped_before && dropped_before == reported_dropped_)
        log_("uplink: the spool reached its bound of " + FormatNumber(settings_.spool_max_mb) +
             " MB; the oldest readings are dropped (alarms are kept)");
    std::lock_guard<std::mutex> lock(mutex_);
    unflushed_ = 0;
    stats_.delivered += delivered;
    stats_.pending = spool_.pending();
    stats_.dropped = spool_.dropped();
}

// Hands spooled messages to the library in sequence order. cursor_ is the last one handed over on
// this connection, which is not yet the last one delivered.
void Uplink::PublishFromSpool() {
    while (mosq_ && connected_ && inflight_.size() < kWindow && cursor_ < written_up_to_) {
        // Asks for no more than the window still has room for: with 250 in flight, 6 messages.
        std::vector<SpoolMessage> batch = spool_.ReadAfter(cursor_, kWindow - inflight_.size());
        if (batch.empty()) return;
        for (const SpoolMessage& m : batch) {
            int mid = 0;
            // Cleared before each publish, so an id found there afterwards was reported during
            // this very call, before inflight_ could know it.
            early_acks_.clear();
            int rc =
                mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                  m.payload.data(), m.qos, m.retain);
            // cursor_ stays at the message before, and Loop sees the flag and tears the connection
            // down.
            if (rc != MOSQ_ERR_SUCCESS) {
                connect_failed_ = true;
                if (library_error_.empty()) library_error_ = mosquitto_strerror(rc);
                return;
            }
            cursor_ = m.seq;
            if (std::find(early_acks_.begin(), early_acks_.end(), mid) != early_acks_.end())
                Acknowledged(m.seq);
            else
                inflight_[mid] = m.seq;
        }
    }
}

// Queues the newest body of each topic again, marked as a refresh. Flush gives it a new sequence
// number, while "time" remains that of the reading. No wake-up is needed, as Loop calls Flush
// right afterwards.
void Uplink::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& reading : latest_)
        inbox_.push_back({SpoolClass::kReading, settings_.qos_readings, false, reading.first,
                          reading.second + ",\"refresh\":true"});
}

// Runs the client and the spool on a single thread, which is why neither is locked. A pass
// connects if due, writes the inbox to the spool, publishes, and then waits in poll for the
// broker, a wake-up or the timeout. The client is destroyed between library calls, never during
// one.
void Uplink::Loop() {
    auto refresh_period = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(settings_.refresh_seconds));
    next_attempt_ = Steady::now();
    next_refresh_ = Steady::now() + refresh_period;
    while (true) {
        // Read once, so the pass that sees the stop still writes and publishes what is queued
        // before it leaves the loop, and does not open a new connection.
        bool stop = stopping_;
        auto now = Steady::now();
        if (!mosq_ && !stop && now >= next_attempt_) Connect();
        if (settings_.refresh_seconds > 0 && now >= next_refresh_) {
            Refresh();
            // Counted from now rather than from the missed time, so a long delay leads to one
            // refresh and not to a series.
            next_refresh_ = now + refresh_period;
        }
        Flush();
        PublishFromSpool();
        if (stop) break;
        if (mosq_ && !connected_ && !connect_failed_ &&
            Steady::now() - attempt_started_ > kConnackTimeout) {
            library_error_ = "no answer from the broker within 10 s";
            connect_failed_ = true;
        }
        if (mosq_ && connect_failed_) {
            Disconnected(library_error_.empty() ? "the connection to the broker was lost"
                                                : library_error_);
            continue;
        }

        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        int count = 1;
        if (mosq_ && mosquitto_socket(mosq_) >= 0) {
            fds[1].fd = mosquitto_socket(mosq_);
            // POLLOUT is asked for only while the library has data to send. An idle socket is
            // nearly always writable, and poll would return at once, over and over.
            fds[1].events =
                static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
            count = 2;
        }
        // The ceiling of 200 ms keeps the keepalive, the delayed removals and the connection
        // timeout going when nothing arrives. Without a client the wait ends at the next attempt.
        // The lower bound of 1 matters when that time has passed already: a negative timeout would
        // make poll wait without end.
        int timeout_ms = 200;
        if (!mosq_)
            timeout_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Steady::now())
                    .count(),
                1, 200));
        poll(fds, static_cast<nfds_t>(count), timeout_ms);
        if (fds[0].revents & POLLIN) {
            std::uint64_t ignored;
            // Reading sets the eventfd counter back to 0. Otherwise it would stay readable and the
            // next poll would not wait.
            ssize_t got = read(wake_fd_, &ignored, sizeof ignored);
            (void)got;
        }
        if (mosq_ && count == 2) {
            int rc = MOSQ_ERR_SUCCESS;
            // Hang-up and error are treated as readable, so that the library meets the broken
            // socket itself and returns the error.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 64);
            // Asked again after reading, because handling incoming packets can produce answers
            // that should leave in the same pass.
            if (rc == MOSQ_ERR_SUCCESS && mosq_ && mosquitto_want_write(mosq_))
                rc = mosquitto_loop_write(mosq_, 64);
            // Sends the keepalive pings and notices when the broker no longer answers them.
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
            // If a callback has already set connect_failed_, its reason stands.
            if (rc != MOSQ_ERR_SUCCESS && !connect_failed_) {
                connect_failed_ = true;
                if (library_error_.empty())
                    library_error_ =
                        rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            }
        }
    }

    // A clean stop: deliver what can go within a second, say offline, then close.
    if (mosq_ && connected_ && !connect_failed_) {
        auto deadline = Steady::now() + std::chrono::seconds(1);
        int offline_mid = -1;
        bool offline_sent = false;
        while (Steady::now() < deadline && !connect_failed_) {
            PublishFromSpool();
            // The offline message waits until nothing is in flight, so that it follows the last
            // spooled message. Whatever is unacknowledged when the second is over stays in the
            // spool.
            if (inflight_.empty() && !offline_sent) {
                std::string offline = BirthPayload("offline", "stopped");
                mosquitto_publish(mosq_, &offline_mid, Topic("status").c_str(),
                                  static_cast<int>(offline.size()), offline.data(), 1, true);
                // The offline message is not from the spool. Number 0 stands in for it, so that
                // its acknowledgement is awaited like the others.
                inflight_[offline_mid] = 0;
                offline_sent = true;
            }
            if (offline_sent && inflight_.empty()) break;
            pollfd p{mosquitto_socket(mosq_),
                     static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
            poll(&p, 1, 50);
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
                mosquitto_loop_read(mosq_, 64) != MOSQ_ERR_SUCCESS)
                break;
            if (mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 64) != MOSQ_ERR_SUCCESS)
                break;
        }
        acknowledged_.erase(std::remove(acknowledged_.begin(), acknowledged_.end(), 0u),
                            acknowledged_.end());
        // After a proper disconnect the broker discards the will, so the "stopped" message remains
        // the retained status. The write after it sends the packet out before the client is
        // destroyed.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    // Writes messages that came in during the stop to the spool, and removes those acknowledged in
    // the last second so that they are not sent again.
    Flush(true);
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.connected = false;
}

// ---- commands ------------------------------------------------------------------------------

void Uplink::Reply(unsigned int data_id, const std::string& correlation, const std::string& body) {
    // correlation is inserted as it is and so must already be JSON text: a quoted string, a number
    // or null.
    Enqueue({SpoolClass::kKept, 1, false, Topic("cmd/" + std::to_string(data_id) + "/reply"),
             "\"correlation_id\":" + correlation + "," + body + ",\"time\":" + JsonString(Now())});
}

// Runs in a library callback on the connection thread, so it only checks the command and queues
// it; applying could take long and would hold up the connection. Once the device number is known,
// each refusal is answered on the device's reply topic.
void Uplink::HandleMessage(const mosquitto_message& message) {
    std::string prefix = Topic("cmd/");
    std::string topic = message.topic ? message.topic : "";
    const std::string suffix = "/thresholds";
    // The length test ensures that prefix and suffix do not overlap and that at least one
    // character is left between them for the device number.
    if (topic.compare(0, prefix.size(), prefix) != 0 ||
        topic.size() <= prefix.size() + suffix.size() ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    std::string id_text = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    // The order of the tests matters: at most ten digits always fit stoull, so it cannot throw.
    // 4294967296 has ten digits too and is caught by the range. There is no reply in this case, as
    // no device is known to address it to.
    if (id_text.empty() || id_text.size() > 10 ||
        id_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(id_text) > 0xFFFFFFFFull) {
        log_("uplink: command on " + topic + " ignored: the device is not a data identifier");
        return;
    }
    auto data_id = static_cast<unsigned int>(std::stoul(id_text));
    // Logs, answers and counts a refused command. Reply takes mutex_ itself, so the lock for the
    // counter comes only after it.
    auto error = [&](const std::string& correlation, const std::string& why) {
        log_("uplink: command for device " + id_text + " not applied: " + why);
        Reply(data_id, correlation, "\"status\":\"error\",\"error\":" + JsonString(why));
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.commands;
    };
    if (message.retain)  // a stale command kept by the broker is never applied again
        return error("null", "retained commands are not applied");
    if (message.payloadlen < 0 || static_cast<std::size_t>(message.payloadlen) > kMaxCommandBytes)
        return error("null", "the command has " + std::to_string(message.payloadlen) +
                                 " bytes, more than " + std::to_string(kMaxCommandBytes));
    const char* begin = static_cast<const char*>(message.payload);
    std::string text(begin ? begin : "", begin ? static_cast<std::size_t>(message.payloadlen) : 0);

    Json::CharReaderBuilder builder;
    // Strict mode also refuses comments, repeated keys and anything that follows the JSON value.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // The reader's "* Line 1, Column 1\n  Syntax error: ..." in one line.
        std::string first;
        for (char c : errors.substr(0, 300)) {
            if (c == '\n') c = ' ';
            if (c == '*' || (c == ' ' && (first.empty() || first.back() == ' '))) continue;
            first += c;
        }
        while (!first.empty() && first.back() == ' ') first.pop_back();
        return error("null", "the command is not JSON: " + first);
    }
    if (!root.isObject()) return error("null", "the command must be a JSON object");
    // Kept as JSON text so that the reply gives it back in its own type: the string "a1" returns
    // with quotes, the number 42 without. A missing key reads as null and ends in the error
    // branch, and refusals up to that point carry null.
    std::string correlation = "null";
    const Json::Value& id = root["correlation_id"];
    if (id.isString() && !id.asString().empty() && id.asString().size() <= 128)
        correlation = JsonString(id.asString());
    else if (id.isIntegral() && !id.isBool())
        correlation = id.isUInt64() ? std::to_string(id.asUInt64()) : std::to_string(id.asInt64());
    else
        return error("null",
                     "\"correlation_id\" must be a string of 1 to 128 characters or a "
                     "whole number");
    for (const std::string& key : root.getMemberNames())
        if (key != "correlation_id" && key != "code" && key != "settings")
            return error(correlation,
                         UnknownKeyMessage(key, {"correlation_id", "code", "settings"}));
    // A command without "code" is taken as a change of limits, levels or delays.
    int code = 310;
    if (root.isMember("code")) {
        const Json::Value& c = root["code"];
        if (!c.isIntegral() || c.isBool() || (c.asInt64() != 310 && c.asInt64() != 330))
            return error(correlation,
                         "\"code\" must be 310 (limits, levels, delays) or 330 "
                         "(report rules)");
        code = c.asInt();
    }
    const Json::Value& settings = root["settings"];
    if (!settings.isObject() || settings.empty())
        return error(correlation, "\"settings\" must be a non-empty object");
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // Written back as compact text because the check and the applier both take a string.
    std::string text_settings = Json::writeString(writer, settings);
    // Checked as a site file's settings are, so that the reply names the fault; the library
    // would take a limit of "low" as 0 and a misspelled key as nothing.
    ConfigErrors faults;
    // Only the first fault is reported. Its path is joined to "settings" by its form: an empty
    // path gives "settings: ", one that starts with a bracket follows directly, and any other
    // comes after a dot.
    if (!CheckThresholdUpdate(text_settings, &faults))
        return error(correlation, "settings" +
                                      std::string(faults.front().path.empty()     ? ": "
                                                  : faults.front().path[0] == '[' ? ""
                                                                                  : ".") +
                                      faults.front().Line());
    {
        // A flood of commands waits in a bounded queue; beyond it they are answered, not kept.
        std::unique_lock<std::mutex> lock(command_mutex_);
        if (commands_.size() >= kMaxQueuedCommands) {
            // Released before the refusal is logged and queued, so CommandLoop can take the next
            // command meanwhile.
            lock.unlock();
            return error(correlation, "too many commands waiting; try again later");
        }
        commands_.push_back({data_id, code, correlation, std::move(text_settings)});
    }
    command_ready_.notify_one();
}

// Applies commands one at a time, in the order they were queued. The lock is released before
// apply_ runs, so new commands can be queued during a slow one. A stop takes precedence over
// waiting commands, which are then not applied.
void Uplink::CommandLoop() {
    while (true) {
        Command command;
        {
            std::unique_lock<std::mutex> lock(command_mutex_);
            command_ready_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
            if (stopping_) return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        // Without an applier the result is -2, the same as for an unknown device.
        int result = apply_ ? apply_(command.data_id, command.code, command.settings) : -2;
        const char* status = result == 0    ? "applied"
                             : result == -1 ? "rejected"
                             : result == -2 ? "unknown device"
                                            : "unknown code";
        std::string body =
            "\"result\":" + std::to_string(result) + ",\"status\":\"" + status + "\"";
        if (result == -1) body += ",\"error\":\"the device refused the settings; nothing applied\"";
        log_("uplink: command " + command.correlation + " for device " +
             std::to_string(command.data_id) + " (" + std::to_string(command.code) +
             "): " + status);
        // The reply goes through the inbox and the spool like the other messages, so a connection
        // lost while the command was applied only delays it.
        Reply(command.data_id, command.correlation, body);
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.commands;
    }
}

// ---- the site host's part ------------------------------------------------------------------

bool AttachUplink(const SiteConfig& config, Console& console, Site& site,
                  std::unique_ptr<Uplink>* out, const std::string& files_dir) {
    // A configuration without an uplink is a success with *out left empty, so the caller has to
    // look at *out and not just at the result.
    out->reset();
    if (config.uplink.isNull()) return true;
    UplinkSettings settings;
    ConfigErrors errors;
    if (!ParseUplinkSettings(config.uplink, files_dir.empty() ? config.site_dir : files_dir,
                             &settings, &errors)) {
        for (const ConfigError& e : errors) console.Line("site file: " + e.Line());
        return false;
    }
    settings.spool_path = StoreDatabasePath(config);
    // Both lambdas hold references, so the site and the console must outlive the uplink. The first
    // is called on the uplink's command thread.
    auto uplink = std::make_unique<Uplink>(
        settings,
        [&site](unsigned int id, int code, const std::string& json) {
            return site.UpdateThresholds(id, code, json);
        },
        [&console](const std::string& line) { console.Line(line); });
    std::string error;
    if (!uplink->Start(&error)) {
        console.Line("uplink: " + error);
        return false;
    }
    console.Line("uplink: unit " + settings.unit + " publishes under " + settings.prefix + "/" +
                 settings.unit + "/ to " + settings.host + ":" + std::to_string(settings.port) +
                 (settings.tls ? " (TLS)" : "") + "; spool in " + settings.spool_path);
    // Registered only after a successful start, so the site never holds a pointer to an uplink
    // that is destroyed on the failure path. The site gets the bare pointer, which stays valid
    // when ownership moves to *out.
    site.AddObserver(uplink.get());
    *out = std::move(uplink);
    return true;
}

}  // namespace qxr::site
