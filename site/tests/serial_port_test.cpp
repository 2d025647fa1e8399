/*
 * Runs a SerialPort on the slave side of a pseudo-terminal while the test reads and writes the
 * master side as the equipment. The fixture builds the pair first and the port on its path, but
 * each test opens the port itself. Received bytes reach the fixture's callback only while a test
 * runs the io_context, whereas written bytes are read back directly from the master.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "test_util.h"

namespace qxr::site {
namespace {

/// A pseudo-terminal pair: the port under test opens the slave path, the test plays the
/// equipment on the master side.
class PtyPair {
  public:
    // On failure the path stays empty, which SetUp turns into a test failure.
    PtyPair() {
        int slave = -1;
        char name[256] = {};
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        termios raw{};
        tcgetattr(slave, &raw);
        // A new pseudo-terminal works in line mode, which would echo input to the master,
        // translate carriage returns and hold bytes back until a line ends.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        path_ = name;
        // Keep one slave descriptor so that the master does not hang up between openings.
        keep_slave_ = slave;
    }
    ~PtyPair() {
        if (master_ >= 0) close(master_);
        if (keep_slave_ >= 0) close(keep_slave_);
    }
    const std::string& path() const { return path_; }
    // One write must take all the bytes. A failed ASSERT here leaves only this helper; the calling
    // test goes on.
    void Send(const std::string& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    /// Reads what the port wrote, until count bytes arrived or a bound passes.
    std::string Receive(std::size_t count) const {
        std::string got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            // The 5 s bound applies to each wait, not to the whole call. On a timeout the bytes so
            // far are returned, so the caller's comparison shows what is missing.
            if (poll(&p, 1, 5000) <= 0) break;
            char buffer[256];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Refers to the same terminal as the port's own descriptor, so tcgetattr on it shows the
    // settings the port applied.
    int slave_fd() const { return keep_slave_; }

  private:
    int master_ = -1;
    int keep_slave_ = -1;
    std::string path_;
};

class SerialPortTest : public ::testing::Test {
  protected:
    // The order of these members matters: the port's initializer uses the context and the path,
    // and destruction in reverse order ends the port before either of them.
    boost::asio::io_context io;
    PtyPair pty;
    std::string received;
    int chunks = 0;
    std::thread::id delivered_on;
    SerialPort port{io, pty.path(), [this](const unsigned char* data, std::size_t length) {
                        received.append(reinterpret_cast<const char*>(data), length);
                        ++chunks;
                        delivered_on = std::this_thread::get_id();
                    }};

    void SetUp() override { ASSERT_FALSE(pty.path().empty()) << "no pseudo-terminal"; }
};

TEST_F(SerialPortTest, ChunksArriveOnTheLoopThreadAndWritesReachTheLine) {
    std::string error;
    ASSERT_TRUE(port.Open(LineSettings{19200, 8, 1}, &error)) << error;
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.baud_rate(), 19200);

    const std::string frame = "~2001404F0000FD9F\r";
    pty.Send(frame);
    // The frame may come in several chunks, so the wait is for the total length and not for one
    // callback.
    ASSERT_TRUE(test::RunUntil(io, [&] { return received.size() >= frame.size(); }));
    EXPECT_EQ(received, frame);
    // The test itself runs the context, so its own thread id shows that the callback ran inside
    // that loop and not on another thread.
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_EQ(port.bytes_received(), frame.size());

    const unsigned char request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A, 0x0D, 0x11};
    EXPECT_EQ(port.Write(request, sizeof request, 2, &error), static_cast<int>(sizeof request))
        << error;
    EXPECT_EQ(pty.Receive(sizeof request),
              std::string(reinterpret_cast<const char*>(request), sizeof request))
        << "raw mode: carriage return and XON pass unchanged";
}

TEST_F(SerialPortTest, LineSettingsReachTheTerminalAndParityFollowsEachWrite) {
    // A pseudo-terminal keeps 8 data bits and no parity whatever is asked of it, so the
    // test checks speed and stop bits on the terminal, and the parity the port applied.
    std::string error;
    ASSERT_TRUE(port.Open(LineSettings{4800, 8, 2}, &error)) << error;
    termios seen{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &seen), 0);
    EXPECT_EQ(cfgetospeed(&seen), B4800);
    EXPECT_TRUE(seen.c_cflag & CSTOPB);
    EXPECT_EQ(port.parity(), -1) << "no parity applied before the first write";
    const unsigned char byte = 0x55;
    // The third argument is the parity of this write; it is given with each write and is no part
    // of LineSettings.
    ASSERT_EQ(port.Write(&byte, 1, 2, &error), 1) << error;
    EXPECT_EQ(port.parity(), 2);
    ASSERT_EQ(port.Write(&byte, 1, 0, &error), 1) << error;
    EXPECT_EQ(port.parity(), 0);
    // 0x55 is 'U', one for each of the two writes.
    EXPECT_EQ(pty.Receive(2), "UU");

    // Opened again without a Close: the new settings must replace 4800 baud and two stop bits on
    // the terminal.
    ASSERT_TRUE(port.Open(LineSettings{9600, 8, 1}, &error)) << "settings change while open";
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &seen), 0);
    EXPECT_EQ(cfgetospeed(&seen), B9600);
    EXPECT_FALSE(seen.c_cflag & CSTOPB);
}

TEST_F(SerialPortTest, BadSettingsParityAndPathsAreErrors) {
    struct Case {
        LineSettings settings;
        const char* message;
    };
    const Case cases[] = {
        {{9600, 9, 1}, "unsupported character size 9"},
        {{9600, 8, 3}, "unsupported stop bits 3"},
        {{0, 8, 1}, "unsupported baud rate 0"},
        {{12345, 8, 1}, "unsupported baud rate 12345"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(port.Open(c.settings, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A refused setting must not leave the port half open; the Write after the loop relies on
        // it still being closed.
        EXPECT_FALSE(port.IsOpen());
    }
    std::string error;
    const unsigned char byte = 1;
    EXPECT_EQ(port.Write(&byte, 1, 0, &error), -1);
    EXPECT_NE(error.find("is not open"), std::string::npos) << error;
    ASSERT_TRUE(port.Open(LineSettings{}, &error)) << error;
    // The port is open now, so -1 comes from the parity alone.
    EXPECT_EQ(port.Write(&byte, 1, 7, &error), -1);
    EXPECT_EQ(error, "unknown parity 7");

    SerialPort missing(io, "/dev/qxr-no-such-port", [](const unsigned char*, std::size_t) {});
    EXPECT_FALSE(missing.Open(LineSettings{}, &error));
    EXPECT_EQ(error, "cannot open /dev/qxr-no-such-port: No such file or directory");
}

TEST_F(SerialPortTest, BytesThatArriveAfterCloseAreNotDeliveredAndReopeningReadsAgain) {
    std::string error;
    ASSERT_TRUE(port.Open(LineSettings{}, &error)) << error;
    port.Close();
    // The slave descriptor kept by the pair holds the terminal open, so these bytes can wait in
    // its input queue although the port is closed.
    pty.Send("stale");
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(chunks, 0);

    ASSERT_TRUE(port.Open(LineSettings{}, &error)) << error;
    pty.Send("fresh");
    // Waits for "fresh" anywhere in the text, not for equality, so that old bytes delivered ahead
    // of it would be kept and caught by the next check. Opening must therefore drop what was
    // queued while the port was closed.
    ASSERT_TRUE(test::RunUntil(io, [&] { return received.find("fresh") != std::string::npos; }));
    EXPECT_EQ(received.find("stale"), std::string::npos) << received;
}

}  // namespace
}  // namespace qxr::site
