#pragma once
#include <memory>
#include <string>

#include "web_console_api.h"
#include "web_console_auth.h"
#include "web_console_server.h"
#include "web_console_settings.h"
#include "web_console_state.h"

namespace qxr::site {

class Site;

/// History and the alarm journal from the site's store once the site has started with one;
/// the console's own recent past before that, or when the site keeps no store.
class SiteHistorySource : public ConsoleHistorySource {
  public:
    SiteHistorySource(Site& site, ConsoleState& state) : site_(site), state_(state) {}
    bool History(unsigned int data_id, const std::string& signal_id, std::int64_t from_ms,
                 std::int64_t to_ms, std::size_t max_points, std::vector<ConsoleHistoryPoint>* out,
                 std::string* error) override;
    bool Journal(const ConsoleJournalFilter& filter, std::vector<ConsoleJournalEntry>* out,
                 std::string* error) override;

  private:
    class SiteStore* Store();
    Site& site_;
    ConsoleState& state_;
};

/// The operator's web console of a Site: its picture of the site (an observer added at
/// construction, so construct it before Site::Start), the API and the server. Threshold
/// changes go through Site::UpdateThresholds. The Site must outlive Stop.
class WebConsole {
  public:
    WebConsole(Site& site, ConsoleSettings settings);
    ~WebConsole();

    /// Loads the password file and starts serving. false with *error (one line saying why)
    /// when the bind address is not loopback and no operator password is configured, when the
    /// password file, certificate or key cannot be loaded, or the address cannot be bound.
    bool Start(std::string* error);
    void Stop();

    /// "http://127.0.0.1:8080/" (https with TLS; an IPv6 address in brackets).
    std::string Address() const;
    ConsoleState& state() { return state_; }
    /// Where history and the journal come from: the site's store by default (see
    /// SiteHistorySource). Call before Start.
    void SetHistorySource(ConsoleHistorySource* source) { history_ = source; }

  private:
    Site& site_;
    ConsoleSettings settings_;
    ConsoleState state_;
    SiteHistorySource site_history_{site_, state_};
    ConsoleHistorySource* history_ = &site_history_;
    std::unique_ptr<ConsoleAuth> auth_;
    std::unique_ptr<ConsoleApi> api_;
    std::unique_ptr<ConsoleServer> server_;
};

}  // namespace qxr::site
