/*
 * Connects a site to its operator's web console and picks where history comes from. Start applies
 * the password rule first and then builds the authentication, the API and the server in that
 * order, because the API is given the authentication and the server the API. Threshold changes
 * come back through a callback handed to the API and go on to the site. History and journal
 * queries go to the site's store when one is ready and otherwise to the console's own state.
 */
#include "web_console.h"

#include <unistd.h>

#include "site.h"
#include "site_store.h"

namespace qxr::site {

SiteStore* SiteHistorySource::Store() {
    // The site opens its store in Start before it starts any device: once the console has
    // seen a device (under the state's lock), the store pointer is settled and may be read.
    bool started = false;
    state_.Read([&](const ConsoleData& data) { started = !data.devices.empty(); });
    return started ? site_.store() : nullptr;
}

bool SiteHistorySource::History(unsigned int data_id, const std::string& signal_id,
                                std::int64_t from_ms, std::int64_t to_ms, std::size_t max_points,
                                std::vector<ConsoleHistoryPoint>* out, std::string* error) {
    SiteStore* store = Store();
    if (!store) return state_.History(data_id, signal_id, from_ms, to_ms, max_points, out, error);
    ReadingFilter filter;
    filter.data_id = data_id;
    filter.signal_id = signal_id;
    filter.from_ms = from_ms;
    filter.to_ms = to_ms;
    filter.max_points = max_points;
    out->clear();
    // Records of other kinds are left out, so the caller may get fewer points than the store
    // returned.
    for (const StoredReading& r : store->Readings(filter))
        if (r.kind == ReadingKind::kReading || r.kind == ReadingKind::kReport)
            out->push_back({r.time_ms, static_cast<float>(r.value)});
    // Trims from the front so that the last max_points entries stay: with 2500 points and a bound
    // of 2000, the first 500 go.
    if (out->size() > max_points)
        out->erase(out->begin(), out->end() - static_cast<std::ptrdiff_t>(max_points));
    return true;
}

bool SiteHistorySource::Journal(const ConsoleJournalFilter& filter,
                                std::vector<ConsoleJournalEntry>* out, std::string* error) {
    SiteStore* store = Store();
    if (!store) return state_.Journal(filter, out, error);
    JournalFilter query;
    if (filter.has_data_id) query.data_id = filter.data_id;
    // A negative level stands for no level filter and leaves the query's default in place.
    if (filter.level >= 0) query.level = filter.level;
    query.from_ms = filter.from_ms;
    query.to_ms = filter.to_ms;
    query.limit = filter.limit;
    out->clear();
    for (const JournalEntry& e : store->JournalEntries(query)) out->push_back({e.time_ms, e.event});
    return true;
}

WebConsole::WebConsole(Site& site, ConsoleSettings settings)
    : site_(site), settings_(std::move(settings)) {
    site_.AddObserver(&state_);
}

WebConsole::~WebConsole() { Stop(); }

bool WebConsole::Start(std::string* error) {
    std::string hash;
    if (!settings_.password_file.empty() &&
        !LoadPasswordFile(settings_.password_file, &hash, error)) {
        *error = "console: " + *error;
        return false;
    }
    // Past this check a bind address that is not loopback implies a password hash, so when
    // reads_need_session is set below there is a password to log in with.
    if (hash.empty() && !IsLoopbackAddress(settings_.bind)) {
        *error = "console: refusing to listen on " + settings_.bind +
                 " without an operator password: set console.password_file to a file made by "
                 "qxr-site passwd, or bind to 127.0.0.1";
        return false;
    }
    std::string unit = settings_.unit;
    if (unit.empty()) {
        char name[256] = {};
        unit = gethostname(name, sizeof name - 1) == 0 ? name : "qxr-site";
    }
    auth_ = std::make_unique<ConsoleAuth>(hash);
    ConsoleApi::Options options;
    options.unit = unit;
    options.tls = !settings_.tls_cert.empty();
    options.units = settings_.units;
    options.reads_need_session = !IsLoopbackAddress(settings_.bind);
    api_ = std::make_unique<ConsoleApi>(
        state_, *auth_, *history_,
        [this](unsigned int id, int code, const std::string& json) {
            return site_.UpdateThresholds(id, code, json);
        },
        options);
    ConsoleServer::Options server;
    server.bind = settings_.bind;
    server.port = settings_.port;
    server.max_connections = settings_.max_connections;
    server.request_timeout = settings_.request_timeout;
    server.tls_cert = settings_.tls_cert;
    server.tls_key = settings_.tls_key;
    server_ = std::make_unique<ConsoleServer>(*api_, state_, server);
    bool started = server_->Start(error);
    // Port 0 lets the system choose a free port, which Address then reads from the server. The
    // retry follows any failed first start, and the error that remains is the one from the second
    // try.
    if (!started && settings_.any_port_if_taken && server.port != 0) {
        server.port = 0;
        error->clear();
        server_ = std::make_unique<ConsoleServer>(*api_, state_, server);
        started = server_->Start(error);
    }
    if (!started) {
        server_.reset();
        return false;
    }
    return true;
}

void WebConsole::Stop() {
    // server_ is null before Start and after a failed one; Stop does nothing then, and the
    // destructor relies on that.
    if (server_) server_->Stop();
}

std::string WebConsole::Address() const {
    std::string host =
        settings_.bind.find(':') != std::string::npos ? "[" + settings_.bind + "]" : settings_.bind;
    return std::string(settings_.tls_cert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(server_ ? server_->port() : settings_.port) + "/";
}

}  // namespace qxr::site
