// The master against an independent Modbus RTU slave (Debian's python3-pymodbus) over a
// pseudo-terminal pair: the slave opens one end, the test host the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_check.h"
#include "common/pymodbus_slave.h"
#include "qxrdevice/testkit/ModbusMasterProbe.h"
#include "qxrdevice/testkit/RecordingController.h"

namespace {

using TestModbusDevice = qxr::testkit::ModbusMasterProbe;
using qxr::testkit::RecordingController;
using DataCall = TestModbusDevice::DataCall;
using Clock = std::chrono::steady_clock;

// The test host: transmits what the device's SendData hands it and delivers every chunk that
// arrives to process(), as the controller does with a real port.
class PtyLink {
  public:
    bool Open() { return qxr::test::OpenPeerPty(&master_, &slave_, &slave_name_); }
    ~PtyLink() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    const std::string& SlaveName() const { return slave_name_; }
    void Write(const unsigned char* data, unsigned int length) {
        while (length > 0) {
            const ssize_t n = write(master_, data, length);
            if (n <= 0) return;
            data += n;
            length -= static_cast<unsigned int>(n);
        }
    }
    // Delivers chunks until done() or the deadline; false on timeout.
    bool Pump(TestModbusDevice& device, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
            unsigned char chunk[512];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n > 0) device.process(chunk, static_cast<unsigned int>(n));
        }
        return true;
    }
    // Discards requests the peer has not read yet, and whatever the peer sends until the line
    // has been quiet for the given time.
    void WaitForSilence(std::chrono::milliseconds quiet) {
        tcflush(slave_, TCIFLUSH);
        unsigned char chunk[512];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(quiet.count())) > 0 &&
               read(master_, chunk, sizeof chunk) > 0) {
        }
    }
    bool PeerConfigured() const { return qxr::test::PeerConfigured(slave_); }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

class ModbusInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = qxr::test::MissingPeerParts("modbus");
        if (!missing.empty()) FAIL() << missing;
        ASSERT_TRUE(link_.Open());
        host_ = std::make_shared<RecordingController>();
        host_->on_send_data = [this](unsigned int, const unsigned char* data, unsigned int n) {
            link_.Write(data, n);
        };
        device_ = std::make_shared<TestModbusDevice>();
        Json::Value config(Json::objectValue);
        config["appSetting"]["addr"] = 1;
        config["appSetting"]["baud_rate"] = 115200;
        device_->Init(host_, 21, config);
        ASSERT_TRUE(peer_.Start(link_.SlaveName(), "1"));
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (!link_.PeerConfigured() && Clock::now() < deadline) {
            ASSERT_FALSE(peer_.Exited(&status))
                << "the pymodbus slave ended (status " << status << ") before opening its end";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(link_.PeerConfigured()) << "the pymodbus slave did not open its end in 20 s";
        // A reply carries no request identifier: an answer to an earlier probe, arriving late,
        // would pass for the answer to the next request (or, in the same chunk, make it longer
        // than expected, which the master never completes). Each probe therefore reads another
        // register, and only the answer with that register's value ends the start-up. The
        // peer answers in order, so then nothing is outstanding any more.
        bool synchronised = false;
        for (int probe = 0; !synchronised && Clock::now() < deadline; ++probe) {
            ASSERT_FALSE(peer_.Exited(&status))
                << "the pymodbus slave ended (status " << status << ")";
            link_.WaitForSilence(std::chrono::milliseconds(probe == 0 ? 0 : 100));
            const int address = probe % 100;
            Calls0();
            device_->modbus_read_registers(address, 1);
            synchronised = link_.Pump(
                               *device_, [this] { return Answered(); }, std::chrono::seconds(3)) &&
                           device_->data_calls == std::vector<DataCall>{{1, 1}} &&
                           device_->registers_[0] == 0x1000 + address;
        }
        ASSERT_TRUE(synchronised) << "the pymodbus slave did not answer within 20 s";
    }

    void Calls0() {
        device_->data_calls.clear();
        device_->error_calls = 0;
    }
    bool Answered() const { return !device_->data_calls.empty() || device_->error_calls > 0; }

    // One request and its reply, bounded in time.
    void Exchange(const std::function<void(TestModbusDevice&)>& request) {
        Calls0();
        device_->error_code_ = 0;
        request(*device_);
        ASSERT_TRUE(link_.Pump(
            *device_, [this] { return Answered(); }, std::chrono::seconds(5)))
            << "no reply within 5 s";
    }

    PtyLink link_;
    qxr::test::PymodbusSlave peer_;
    std::shared_ptr<RecordingController> host_;
    std::shared_ptr<TestModbusDevice> device_;
};

TEST_F(ModbusInterop, ReadsWritesAndAnException) {
    TestModbusDevice& d = *device_;

    Exchange([](auto& m) { m.modbus_read_bits(0, 10); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{0, 10}}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d.bits_[i], i % 3 == 0 ? 1 : 0) << "coil " << i;

    Exchange([](auto& m) { m.modbus_read_input_bits(3, 13); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{0, 13}}));
    for (int i = 0; i < 13; ++i) EXPECT_EQ(d.bits_[i], (3 + i) % 2) << "input " << i;

    Exchange([](auto& m) { m.modbus_read_registers(10, 125); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 125}}));
    EXPECT_EQ(d.registers_[0], 0x1000 + 10);
    EXPECT_EQ(d.registers_[124], 0x1000 + 134);

    Exchange([](auto& m) { m.modbus_read_input_registers(7, 2); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(d.registers_[0], 0xA007);
    EXPECT_EQ(d.registers_[1], 0xA008);

    Exchange([](auto& m) { m.modbus_write_bit(1, 1); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 1}}));
    EXPECT_EQ(d.registers_[0], 0xFF00);

    Exchange([](auto& m) { m.modbus_write_register(20, 0xBEEF); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(d.registers_[0], 0xBEEF);

    const unsigned char states[10] = {0, 1, 1, 0, 1, 1, 0, 1, 1, 1};
    Exchange([&](auto& m) { m.modbus_write_bits(30, 10, states); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(d.registers_[0], 30);
    EXPECT_EQ(d.registers_[1], 10);

    const unsigned short values[3] = {0x0102, 0x0304, 0xFFFF};
    Exchange([&](auto& m) { m.modbus_write_registers(40, 3, values); });
    EXPECT_EQ(d.data_calls, (std::vector<DataCall>{{1, 2}}));
    EXPECT_EQ(d.registers_[0], 40);
    EXPECT_EQ(d.registers_[1], 3);

    // The writes landed: read them back.
    Exchange([](auto& m) { m.modbus_read_bits(0, 2); });
    EXPECT_EQ(d.bits_[1], 1);
    Exchange([](auto& m) { m.modbus_read_bits(30, 10); });
    ASSERT_EQ(d.data_calls, (std::vector<DataCall>{{0, 10}}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d.bits_[i], states[i]) << "coil " << 30 + i;
    Exchange([](auto& m) { m.modbus_read_registers(20, 1); });
    EXPECT_EQ(d.registers_[0], 0xBEEF);
    Exchange([](auto& m) { m.modbus_read_registers(40, 3); });
    EXPECT_EQ(d.registers_[0], 0x0102);
    EXPECT_EQ(d.registers_[1], 0x0304);
    EXPECT_EQ(d.registers_[2], 0xFFFF);

    // Past the slave's tables: illegal data address.
    Exchange([](auto& m) { m.modbus_read_registers(1000, 2); });
    EXPECT_TRUE(d.data_calls.empty());
    EXPECT_EQ(d.error_calls, 1);
    EXPECT_EQ(d.error_code_, 112345678 + 2);
    EXPECT_EQ(d.result_, -1);

    // Each reply counted as traffic.
    d.RefreshStatus();
    EXPECT_FALSE(d.IsStalled());
}

}  // namespace
