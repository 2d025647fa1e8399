#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qxr::site {

/// Makes a salted Argon2id hash string ("$argon2id$...", salt and cost inside) of password.
/// fast: the smallest cost the KDF allows (for tests); otherwise the interactive cost.
/// false with *error when the KDF cannot run (out of memory).
bool HashPassword(const std::string& password, bool fast, std::string* hash, std::string* error);
/// True when password matches hash; false for any other hash text.
bool VerifyPassword(const std::string& hash, const std::string& password);
/// Reads a password file written by `qxr-site passwd`: one hash line. false with *error when it
/// cannot be read or holds no Argon2 hash.
bool LoadPasswordFile(const std::string& path, std::string* hash, std::string* error);

/// Operator logins and sessions of the web console: one operator password (its hash), session
/// tokens and their CSRF tokens (random, 256 bits), and failed logins limited per client.
///  - After 3 failures in a row a client waits 1 s before the next try, doubling with each
///    further failure up to 5 min; a success resets it. Tries during the wait are not checked.
///  - Sessions end after 30 min without use or 12 h in all; at most 32 at once (the oldest goes).
/// Thread-safe. TryLogin runs the KDF (tens of ms): call it off the I/O thread.
class ConsoleAuth {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class Result { kOk, kWrong, kLimited, kNoPassword };
    struct Login {
        Result result = Result::kWrong;
        std::string session;  ///< kOk: the session cookie's value
        std::string csrf;     ///< kOk: the token writes carry
        int retry_after = 0;  ///< kLimited: seconds to wait
    };

    /// password_hash: "" when no operator password is configured (every login is refused).
    explicit ConsoleAuth(std::string password_hash, Clock clock = {});

    bool HasPassword() const { return !hash_.empty(); }
    Login TryLogin(const std::string& client, const std::string& password);
    /// The CSRF token of a live session (and the session's use noted), or "" when none.
    std::string SessionCsrf(const std::string& session);
    /// True when session is live and csrf is its token (compared in constant time).
    bool CheckWrite(const std::string& session, const std::string& csrf);
    void Logout(const std::string& session);

    static constexpr int kFreeFailures = 3;
    static constexpr int kMaxWaitSeconds = 300;
    static constexpr std::size_t kMaxSessions = 32;
    static constexpr std::size_t kMaxClients = 1024;

  private:
    struct Session {
        std::string csrf;
        std::chrono::steady_clock::time_point created, used;
    };
    struct Client {
        int failures = 0;
        std::chrono::steady_clock::time_point wait_until{}, last{};
    };
    void Expire(std::chrono::steady_clock::time_point now);

    std::string hash_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Client> clients_;
};

}  // namespace qxr::site
