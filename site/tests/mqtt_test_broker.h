#pragma once
// Debian's mosquitto broker for the uplink tests: started on 127.0.0.1 at free ports with a
// generated configuration (a password file made with mosquitto_passwd, persistence, and a
// TLS listener whose certificates a test CA made with the openssl CLI signed), plus a
// subscriber that records what arrives.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/local_broker.h"
#include "test_util.h"

namespace qxr::site::test {

using qxr::test::Accepts;
using qxr::test::FreePort;

inline bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// A test CA, the broker's certificate (for 127.0.0.1 and localhost), a client certificate
/// it signed, and a rogue CA with a client certificate of its own. Elliptic-curve keys, so
/// that making them takes milliseconds.
struct TestCertificates {
    explicit TestCertificates(const std::string& dir) : dir(dir) {
        std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        ok = Shell("cd '" + dir + "' && openssl req -x509 " + key +
                   " -keyout ca.key -out ca.crt -subj /CN=qxr-test-ca -days 2") &&
             Shell("cd '" + dir + "' && openssl req -x509 " + key +
                   " -keyout rogue-ca.key -out rogue-ca.crt -subj /CN=rogue-ca -days 2") &&
             Sign("server", "localhost", "ca", "-extfile server.ext") &&
             Sign("client", "unit-client", "ca", "") &&
             Sign("rogue", "rogue-client", "rogue-ca", "");
    }
    bool Sign(const std::string& name, const std::string& cn, const std::string& ca,
              const std::string& extra) {
        return Shell("cd '" + dir +
                     "' && openssl req -newkey ec -pkeyopt "
                     "ec_paramgen_curve:prime256v1 -nodes -keyout " +
                     name + ".key -out " + name + ".csr -subj /CN=" + cn) &&
               Shell("cd '" + dir + "' && openssl x509 -req -in " + name + ".csr -CA " + ca +
                     ".crt -CAkey " + ca + ".key -CAcreateserial -out " + name + ".crt -days 2 " +
                     extra);
    }
    std::string File(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
    bool ok = false;
};

/// mosquitto with authentication on: a plain listener and a TLS listener that requires a
/// client certificate of the test CA. Stop and Start again keep ports, users and (through
/// persistence) the sessions of persistent subscribers.
class TestBroker {
  public:
    static constexpr const char* kUser = "unit";
    static constexpr const char* kPassword = "s3cret-Pass";
    static constexpr const char* kCentre = "centre";

    explicit TestBroker(const TempDir& dir) : dir_(dir.path()), certificates_(dir.path()) {
        port_ = FreePort();
        tls_port_ = FreePort();
        ok_ = certificates_.ok &&
              Shell("mosquitto_passwd -b -c '" + dir_ + "/passwd' " + kUser + " " + kPassword) &&
              Shell("mosquitto_passwd -b '" + dir_ + "/passwd' " + kCentre + " centre-pass");
        std::ofstream conf(dir_ + "/mosquitto.conf");
        // As root the broker would switch to its own user, who cannot read the test's folder.
        const passwd* me = getpwuid(getuid());
        conf << "user " << (me ? me->pw_name : "root") << "\n"
             << "per_listener_settings false\nallow_anonymous false\n"
             << "password_file " << dir_ << "/passwd\n"
             << "persistence true\npersistence_location " << dir_ << "/\n"
             << "autosave_interval 1\n"
             << "log_dest file " << dir_ << "/broker.log\nlog_type all\n"
             << "max_queued_messages 0\n"
             << "listener " << port_ << " 127.0.0.1\n"
             << "listener " << tls_port_ << " 127.0.0.1\n"
             << "cafile " << certificates_.File("ca.crt") << "\n"
             << "certfile " << certificates_.File("server.crt") << "\n"
             << "keyfile " << certificates_.File("server.key") << "\n"
             << "require_certificate true\n";
        std::ofstream(dir_ + "/unit.pass") << kPassword << "\n";
        std::ofstream(dir_ + "/wrong.pass") << "not-the-password\n";
        Shell("chmod 600 '" + dir_ + "/unit.pass' '" + dir_ + "/wrong.pass'");
    }
    ~TestBroker() { Stop(); }

    bool Start() {
        if (!ok_) return false;
        // Its account goes to broker.log. A test starts it from the main thread or from one
        // that lives as long as the test, so that it ends with the test even when the test dies.
        pid_ = qxr::test::SpawnMosquitto(dir_ + "/mosquitto.conf");
        for (int i = 0; i < 200; ++i) {
            if (Accepts(port_) && Accepts(tls_port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    /// SIGTERM (the broker saves its sessions) and waits for it to end.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    unsigned short port() const { return port_; }
    unsigned short tls_port() const { return tls_port_; }
    const TestCertificates& certificates() const { return certificates_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    std::string Log() const {
        std::ifstream in(dir_ + "/broker.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string dir_;
    TestCertificates certificates_;
    unsigned short port_ = 0, tls_port_ = 0;
    bool ok_ = false;
    pid_t pid_ = -1;
};

/// The supervision centre's side: a client subscribed to a filter (QoS 1, persistent session
/// so that nothing is missed across a broker restart) that records every message.
class TestSubscriber {
  public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain;
    };

    TestSubscriber(unsigned short port, std::string filter, std::string client_id = "centre")
        : port_(port), filter_(std::move(filter)) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(client_id.c_str(), false, this);
        mosquitto_username_pw_set(mosq_, TestBroker::kCentre, "centre-pass");
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<TestSubscriber*>(self);
            if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<TestSubscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->subscribed_ = true;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* s = static_cast<TestSubscriber*>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->messages_.push_back({m->topic,
                                        std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                        m->retain});
            });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    }
    ~TestSubscriber() {
        // Asked to disconnect, the network thread ends by itself, and it is joined. Cancelling
        // it (force) can stop it holding one of the client's mutexes, which mosquitto_destroy
        // would then destroy while locked.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    /// Connects and waits for the subscription; false when it did not come within 5 s.
    bool Start() {
        mosquitto_connect_async(mosq_, "127.0.0.1", port_, 10);
        mosquitto_loop_start(mosq_);
        return WaitFor([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return subscribed_;
        });
    }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    static bool WaitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    unsigned short port_;
    std::string filter_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    bool subscribed_ = false;
    std::vector<Message> messages_;
};

}  // namespace qxr::site::test
