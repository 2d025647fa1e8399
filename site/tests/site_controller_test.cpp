/*
 * Tests the path between device objects and the host over a real pseudo-terminal and a loopback
 * TCP connection. Outgoing calls go from a device through its SiteController to the port or
 * socket; incoming bytes come back through the hooks given to AddDevice, which pass them to the
 * device's process(). A device is added to the controller first and then initialised with the same
 * data identifier on its DeviceRunner, through Call(). Arrivals are asynchronous, so the tests
 * wait for them in bounded loops, and the recording devices guard the received text with a mutex.
 */
#include "site_controller.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/QXRSocketDevice.h"

namespace qxr::site {
namespace {

/// What a SiteController needs around it, for one test.
struct HostParts {
    // Must stay ahead of alarms: members are initialised in declaration order, and alarms is built
    // from the clock.
    SteadyClock clock;
    AlarmEvaluator alarms{clock, nullptr};
    HistoryFile history{"/dev/null"};
    IoBoard board;
    HostCache cache;
    DeviceRunner host_runner{"host"};
    DeviceRunner runner{"device"};
    std::shared_ptr<SiteController> MakeController(HostEvents events = {}) {
        return std::make_shared<SiteController>(alarms, history, board, cache, std::move(events),
                                                host_runner);
    }
};

/// A serial device that keeps what the host delivers and where it was delivered.
class RecordingSerialDevice : public QXRSPDevice {
  public:
    int process(unsigned char* data, unsigned int length) override {
        // The base class still gets the bytes, so recording adds to the normal handling instead of
        // replacing it.
        QXRSPDevice::process(data, length);
        std::lock_guard<std::mutex> lock(mutex);
        received.append(reinterpret_cast<const char*>(data), length);
        // One entry per delivered chunk, however the line happened to split the bytes.
        threads.push_back(std::this_thread::get_id());
        return 1;
    }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::mutex mutex;
    std::string received;
    std::vector<std::thread::id> threads;
};

// HostParts is a base class, so its parts are destroyed after the fixture's own controller and
// device, which use them.
class SiteControllerTest : public ::testing::Test, protected HostParts {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(slave, &raw);
        // Raw mode matters because the frames end in '\r': a terminal in its default mode would
        // turn that into '\n', hold input back until a line ends and echo it to the master.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        path = name;
        controller = MakeController();
        SiteController::DeviceHooks hooks;
        hooks.serial_chunk = [this](const unsigned char* data, std::size_t length) {
            // process() takes a non-const pointer while the hook gets const bytes, hence the copy.
            std::vector<unsigned char> copy(data, data + length);
            device->process(copy.data(), static_cast<unsigned int>(length));
        };
        controller->AddDevice(7, runner, path, hooks);
        // Device 8 has an empty path: it stands for a device without a port.
        controller->AddDevice(8, runner, "", {});
        runner.Call([&] {
            Json::Value config;
            config["appSetting"]["baud_rate"] = 19200;
            device->Init(controller, 7, config);
        });
    }
    // The runner stops before the descriptors are closed and the fixture's members go, because the
    // serial hook reaches the device through the fixture.
    void TearDown() override {
        controller->ReleaseDevice(7);
        runner.Stop();
        close(master);
        close(slave);
    }
    // Collects at least count bytes from the far end. The 5 s limit applies to each wait, not to
    // the whole read; on silence or an error it returns what it has, so a missing byte fails the
    // comparison instead of hanging the test. A read may also bring more than count, and such
    // extra bytes show up in the comparison too.
    std::string ReadMaster(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buffer[256];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The test keeps its own slave descriptor open, so the terminal stays in raw mode and the
    // master stays readable while the controller opens and closes the path.
    int master = -1, slave = -1;
    std::string path;
    std::shared_ptr<SiteController> controller;
    std::shared_ptr<RecordingSerialDevice> device = std::make_shared<RecordingSerialDevice>();
};

TEST_F(SiteControllerTest, DeviceSerialPathRunsOverARealPseudoTerminal) {
    int opened = 0, sent = 0;
    runner.Call([&] {
        opened = device->OpenPort();
        const unsigned char frame[] = "~2001404F0000FD9F\r";
        // The array holds 19 bytes with the closing NUL; only the 18 of the frame are sent.
        sent = device->SendData(frame, sizeof frame - 1);
    });
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(sent, 18);
    EXPECT_EQ(ReadMaster(18), "~2001404F0000FD9F\r");

    // The answer is written in two pieces, 9 and 7 bytes, and must arrive as 16 bytes in order.
    ASSERT_EQ(write(master, "~20014000", 9), 9);
    ASSERT_EQ(write(master, "00FDB0\r", 7), 7);
    for (int i = 0; i < 500 && device->Received().size() < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device->Received(), "~2001400000FDB0\r");
    std::thread::id runner_thread;
    runner.Call([&] { runner_thread = std::this_thread::get_id(); });
    // Taken only after the Received() calls, which lock the same non-recursive mutex themselves.
    std::lock_guard<std::mutex> lock(device->mutex);
    for (std::thread::id id : device->threads) EXPECT_EQ(id, runner_thread);
    // The speed comes from the configuration given to Init; the byte counts match the 16 received
    // and 18 sent above. An unknown name reads as 0.
    EXPECT_FLOAT_EQ(controller->Get_SP_Value(7, "baud_rate"), 19200.0f);
    EXPECT_FLOAT_EQ(controller->Get_SP_Value(7, "rx_bytes"), 16.0f);
    EXPECT_FLOAT_EQ(controller->Get_SP_Value(7, "tx_bytes"), 18.0f);
    EXPECT_FLOAT_EQ(controller->Get_SP_Value(7, "colour"), 0.0f);
}

TEST_F(SiteControllerTest, PortProblemsGiveTheDocumentedResults) {
    const unsigned char byte = 0x01;
    // Writing before the port is open, and for a device without a port, fails.
    EXPECT_EQ(controller->SendData(7, &byte, 1, PARITY_NONE), -1);
    EXPECT_EQ(controller->OpenPort(8, 9600, 8, 1), -1);
    // Closing gives 0 for a device without a port, but 1 for device 7 below.
    EXPECT_EQ(controller->ClosePort(8), 0);
    EXPECT_EQ(controller->OpenPort(99, 9600, 8, 1), -1) << "unknown data identifier";
    EXPECT_EQ(controller->OpenPort(7, 9600, 9, 1), -1) << "9 data bits";
    EXPECT_EQ(controller->OpenPort(7, 9600, 8, 1), 1);
    EXPECT_EQ(controller->SendSP(7, 0, &byte, 1, false), 1) << "port 0 is the device's own";
    EXPECT_EQ(controller->SendSP(7, 3, &byte, 1, false), -1);
    EXPECT_EQ(controller->ClosePort(7), 1);
    std::string error;
    EXPECT_TRUE(controller->ProbePort(7, &error)) << error;
    EXPECT_TRUE(controller->ProbePort(8, &error)) << "no port, nothing to probe";
}

TEST(SiteControllerProblemTest, AMissingPortIsReportedOnceUntilItWorks) {
    HostParts host;
    std::vector<std::string> problems;
    HostEvents events;
    events.problem = [&](unsigned int id, const std::string& problem) {
        problems.push_back(std::to_string(id) + ": " + problem);
    };
    auto controller = host.MakeController(events);
    controller->AddDevice(3, host.runner, "/dev/qxr-no-such-port", {});
    const unsigned char byte = 0;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(controller->OpenPort(3, 9600, 8, 1), -1);
        EXPECT_EQ(controller->SendData(3, &byte, 1, PARITY_NONE), -1);
        // Gives 1 although no open succeeded: the device has a port configured, unlike device 8
        // above.
        EXPECT_EQ(controller->ClosePort(3), 1);
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "3: cannot open /dev/qxr-no-such-port: No such file or directory");
    controller->RemoveDevice(3);
}

TEST_F(SiteControllerTest, JobsRunOnTheCallingDevicesThread) {
    std::atomic<bool> ran{false};
    std::thread::id job_thread, device_thread;
    runner.Call([&] {
        device_thread = std::this_thread::get_id();
        // The job is queued from the device's own thread, which stays busy until this Call() ends.
        // It writes to locals by reference, so the second Call() must finish before they are read.
        device->CheckThresholdWork([&] {
            job_thread = std::this_thread::get_id();
            ran = true;
        });
        EXPECT_FALSE(ran) << "runs after the current operation, not inside it";
    });
    runner.Call([] {});  // the job was queued before this
    EXPECT_TRUE(ran);
    EXPECT_EQ(job_thread, device_thread);
}

TEST_F(SiteControllerTest, BoardCacheAndChecksAnswerAsDocumented) {
    board.SetDigitalInput(2, 1);
    // Input 2 was set and reads 1; input 3 was not set and reads -1, distinct from either level.
    EXPECT_EQ(device->ReadDi(2), 1);
    EXPECT_EQ(device->ReadDi(3), -1);
    EXPECT_EQ(device->SendDoData(4, 1), 1);
    EXPECT_EQ(board.DigitalOutput(4), 1);
    EXPECT_EQ(device->SaveCache("k", std::string("12"), 0), 1);
    int number = 0;
    EXPECT_EQ(device->GetCacheInt("k", number), 1);
    EXPECT_EQ(number, 12);
    // With an upper limit of 10, the value 11 gives 1 and 9 gives 0; a value equal to the limit is
    // not tried.
    controller->SetDeviceThreshold(7, "S", "upper", 2, "A", "", 10.0f);
    EXPECT_EQ(device->DoCheckThreshold("S", 11.0f, 1), 1);
    EXPECT_EQ(device->DoCheckThreshold("S", 9.0f, 1), 0);
}

}  // namespace
}  // namespace qxr::site

namespace qxr::site {
namespace {

/// A socket device that keeps what arrives on its host connection.
class RecordingSocketDevice : public QXRSocketDevice {
  public:
    // The length must not be negative here, since the cast would make it a huge size; a lost
    // connection is told through process() with -1 instead.
    int OnSocketData(int, unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        return 1;
    }
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Connected() and Handle() read the state without the mutex, so call them on the device's
    // runner.
    bool Connected() const { return connected_; }
    int Handle() const { return socket_; }
    std::mutex mutex;
    std::string received;
};

TEST(SiteControllerSocketTest, SocketDeviceConnectsExchangesAndSeesTheLoss) {
    HostParts host;
    DeviceRunner& runner = host.runner;
    auto controller = host.MakeController();
    auto device = std::make_shared<RecordingSocketDevice>();
    SiteController::DeviceHooks hooks;
    hooks.connected = [&](int handle) { device->OnConnected(handle); };
    hooks.socket_data = [&](int handle, const unsigned char* data, int length) {
        // A negative length means the connection was lost. For -1 the copy is empty, and the
        // device gets a null pointer with the -1 unchanged.
        std::vector<unsigned char> copy(data, data + std::max(length, 0));
        device->process(handle, length < 0 ? nullptr : copy.data(), length);
    };
    controller->AddDevice(5, runner, "", hooks);

    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which is then read back for the device's
    // configuration.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    Json::Value config;
    config["appSetting"]["ip"] = "127.0.0.1";
    config["appSetting"]["port"] = acceptor.local_endpoint().port();
    int first = 0;
    runner.Call([&] {
        device->Init(controller, 5, config);
        first = device->RefreshStatus();
    });
    EXPECT_EQ(first, 0) << "not connected yet";
    auto connected = [&] {
        bool up = false;
        runner.Call([&] { up = device->Connected(); });  // the device's state, on its thread
        return up;
    };
    boost::asio::ip::tcp::socket peer(io);
    // accept() can return before the device has learned that it is connected, so the loop below
    // waits for the device's own view.
    acceptor.accept(peer);
    for (int i = 0; i < 500 && !connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int again = 0;
    runner.Call([&] { again = device->RefreshStatus(); });
    EXPECT_EQ(again, 1);

    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    int sent = 0;
    runner.Call([&] { sent = device->SendSocketData(hello, sizeof hello); });
    EXPECT_EQ(sent, 5);
    char got[5] = {};
    // Blocks until all five bytes are there, even if they come in pieces.
    boost::asio::read(peer, boost::asio::buffer(got, 5));
    EXPECT_EQ(std::string(got, 5), "hello");
    boost::asio::write(peer, boost::asio::buffer(std::string("answer")));
    for (int i = 0; i < 500 && device->Received() != "answer"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device->Received(), "answer");

    peer.close();
    for (int i = 0; i < 500 && connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(connected());
    int handle = 0;
    runner.Call([&] { handle = device->Handle(); });
    EXPECT_EQ(handle, -1) << "the loss reached the device through process(-1)";
    // The test drops its reference on the runner, so if it is the last one the device is destroyed
    // on its own thread.
    runner.Call([&] { device.reset(); });
    controller->RemoveDevice(5);
}

}  // namespace
}  // namespace qxr::site
