/*
 * Turns one stored Argon2 hash into operator sessions using libsodium. A login passes through the
 * per-client wait check, then the password check, and ends either in a longer failure record or in
 * a new pair of random tokens. Later requests present the session token, which is looked up to get
 * the CSRF token that writes are compared against. One mutex guards both the session and the
 * client tables, while the hash is set at construction and read without it. Old sessions are
 * removed lazily, during a lookup or a successful login, so no timer is needed.
 */
#include "web_console_auth.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>

namespace qxr::site {

namespace {

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static runs it once, even with several threads calling.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string RandomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // Two hex digits per byte plus the terminator: 32 bytes give a 64-character token.
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// Two empty strings do not match. SessionCsrf answers "" for a dead session, and without this rule
// a request with no token would equal it.
bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool HashPassword(const std::string& password, bool fast, std::string* hash, std::string* error) {
    if (!SodiumReady()) {
        if (error) *error = "libsodium cannot start";
        return false;
    }
    char out[crypto_pwhash_STRBYTES];
    unsigned long long ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    std::size_t mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        if (error) *error = "the key derivation ran out of memory";
        return false;
    }
    *hash = out;
    return true;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
    // crypto_pwhash_STRBYTES counts the terminating NUL, so a usable hash is strictly shorter.
    if (!SodiumReady() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool LoadPasswordFile(const std::string& path, std::string* hash, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the password file " + path;
        return false;
    }
    std::string line;
    // An empty file leaves line empty, which the prefix test below rejects. Trailing carriage
    // returns and spaces are trimmed because they would otherwise become part of the hash.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("$argon2", 0) != 0 || line.size() >= crypto_pwhash_STRBYTES) {
        *error =
            "the password file " + path + " holds no password hash (make one with qxr-site passwd)";
        return false;
    }
    *hash = line;
    return true;
}

ConsoleAuth::ConsoleAuth(std::string password_hash, Clock clock)
    : hash_(std::move(password_hash)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    SodiumReady();
}

// The caller must hold mutex_. Use extends only the idle limit; the 12 h limit counts from
// creation.
void ConsoleAuth::Expire(std::chrono::steady_clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        bool idle = now - it->second.used > std::chrono::minutes(30);
        bool old = now - it->second.created > std::chrono::hours(12);
        it = idle || old ? sessions_.erase(it) : std::next(it);
    }
}

ConsoleAuth::Login ConsoleAuth::TryLogin(const std::string& client, const std::string& password) {
    Login login;
    if (hash_.empty()) {
        login.result = Result::kNoPassword;
        return login;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = clock_();
        auto it = clients_.find(client);
        if (it != clients_.end() && now < it->second.wait_until) {
            login.result = Result::kLimited;
            // The cast drops the fraction, so 1 is added: 0.4 s left is reported as 1, and never
            // as 0.
            login.retry_after = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(it->second.wait_until - now)
                    .count() +
                1);
            return login;
        }
    }
    // The KDF is slow, so it runs without the lock and other session lookups are not held up. The
    // clock is read again afterwards.
    const bool match = VerifyPassword(hash_, password);
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = clock_();
    if (!match) {
        if (clients_.size() >= kMaxClients && !clients_.count(client)) {
            // Forget the client heard from longest ago, so the table stays bounded.
            auto oldest = std::min_element(
                clients_.begin(), clients_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            clients_.erase(oldest);
        }
        Client& c = clients_[client];
        ++c.failures;
        c.last = now;
        if (c.failures >= kFreeFailures) {
            // The third failure gives shift 0 and 1 s, the fourth 2 s, the eleventh 256 s; from
            // the twelfth, 512 is cut to 300. Capping the shift at 9 keeps it from overflowing as
            // failures grow.
            int shift = std::min(c.failures - kFreeFailures, 9);
            int wait = std::min(1 << shift, kMaxWaitSeconds);
            c.wait_until = now + std::chrono::seconds(wait);
        }
        login.result = Result::kWrong;
        return login;
    }
    clients_.erase(client);
    // Expired sessions go first, so that a live one is evicted only when the table is really full.
    // The victim is the one least recently used, not the one created first.
    Expire(now);
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        sessions_.erase(oldest);
    }
    login.result = Result::kOk;
    login.session = RandomToken();
    login.csrf = RandomToken();
    sessions_[login.session] = {login.csrf, now, now};
    return login;
}

std::string ConsoleAuth::SessionCsrf(const std::string& session) {
    if (session.empty()) return "";
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = clock_();
    Expire(now);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return "";
    it->second.used = now;
    return it->second.csrf;
}

// SessionCsrf takes the mutex itself, so it must not be held here. The lookup counts as use of the
// session even when csrf turns out wrong.
bool ConsoleAuth::CheckWrite(const std::string& session, const std::string& csrf) {
    std::string expected = SessionCsrf(session);
    return SameSecret(expected, csrf);
}

void ConsoleAuth::Logout(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
}

}  // namespace qxr::site
