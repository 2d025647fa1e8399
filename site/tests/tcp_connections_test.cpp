/*
 * Drives TcpConnections against a loopback acceptor, with the sockets and the connections sharing
 * one io_context that the test itself pumps. The callbacks set in SetUp append what they are told
 * to two vectors. A test therefore calls the connections, runs io through RunUntil and then looks
 * at those vectors. Asynchronous handlers run only while io is being run, so a step that waits for
 * one has to pump first.
 */
#include "tcp_connections.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test_util.h"

namespace qxr::site {
namespace {
using boost::asio::ip::tcp;

class TcpConnectionsTest : public ::testing::Test {
  protected:
    boost::asio::io_context io;
    TcpConnections connections{io};
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<int> connected;
    std::vector<std::pair<int, std::string>> data;  // length -1 recorded as "<lost>"

    void SetUp() override {
        connections.on_connected = [this](int h) { connected.push_back(h); };
        // A negative length reports a lost connection. It is tested before the cast, since -1
        // turned into size_t would ask for an enormous string.
        connections.on_data = [this](int h, const unsigned char* bytes, int length) {
            data.emplace_back(h, length < 0 ? std::string("<lost>")
                                            : std::string(reinterpret_cast<const char*>(bytes),
                                                          static_cast<std::size_t>(length)));
        };
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    std::string Received() const {
        std::string all;
        for (const auto& d : data)
            if (d.second != "<lost>") all += d.second;
        return all;
    }
};

TEST_F(TcpConnectionsTest, ConnectExchangeAndLoss) {
    tcp::socket peer(io);
    bool accepted = false;
    acceptor.async_accept(peer, [&](const boost::system::error_code& ec) { accepted = !ec; });

    int handle = connections.Start("127.0.0.1", port());
    ASSERT_GT(handle, 0);
    // Bytes queued before the connection is up wait for it.
    const unsigned char early[] = {'h', 'i'};
    EXPECT_EQ(connections.Send(handle, early, sizeof early), 2);
    ASSERT_TRUE(test::RunUntil(io, [&] { return accepted && connected.size() == 1; }));
    EXPECT_EQ(connected[0], handle);

    std::string both = "A";
    std::string list_tail = "BC";
    std::vector<boost::asio::const_buffer> list{boost::asio::buffer(both),
                                                boost::asio::buffer(list_tail)};
    EXPECT_EQ(connections.Send(handle, list), 3);
    // This read blocks without running io. It returns once five bytes are there: the 2 queued
    // early and the 3 of the list, in that order.
    char got[5] = {};
    boost::asio::read(peer, boost::asio::buffer(got, 5));
    EXPECT_EQ(std::string(got, 5), "hiABC");

    boost::asio::write(peer, boost::asio::buffer(std::string("reply")));
    ASSERT_TRUE(test::RunUntil(io, [&] { return Received() == "reply"; }));

    peer.close();
    ASSERT_TRUE(
        test::RunUntil(io, [&] { return !data.empty() && data.back().second == "<lost>"; }));
    EXPECT_EQ(data.back().first, handle);
    EXPECT_EQ(connections.OpenCount(), 0u);
    EXPECT_EQ(connections.Send(handle, early, 2), -1) << "a lost handle is closed";
    EXPECT_EQ(connections.Close(handle), -1);
}

TEST_F(TcpConnectionsTest, RefusedConnectionIsReportedLostOnce) {
    // Read before the close, because a closed acceptor has no local endpoint to ask.
    unsigned short closed_port = port();
    acceptor.close();
    int handle = connections.Start("127.0.0.1", closed_port);
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(test::RunUntil(io, [&] { return !data.empty(); }));
    // RunUntil stops at the first report, so io runs 20 ms more to let a second one show. Without
    // restart, an io_context that has run out of work returns from run_for at once.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], std::make_pair(handle, std::string("<lost>")));
    EXPECT_TRUE(connected.empty());
}

TEST_F(TcpConnectionsTest, ClosingByRequestReportsNothingAndHandlesAreNotReused) {
    tcp::socket peer(io);
    acceptor.async_accept(peer, [](const boost::system::error_code&) {});
    int first = connections.Start("127.0.0.1", port());
    ASSERT_TRUE(test::RunUntil(io, [&] { return connected.size() == 1; }));
    EXPECT_EQ(connections.Close(first), 0);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(data.empty());
    int second = connections.Start("127.0.0.1", port());
    // Greater, not merely different: a number freed by Close must not come back for a later
    // connection.
    EXPECT_GT(second, first);
    connections.Close(second);
}

TEST_F(TcpConnectionsTest, AddressesMustBeNumeric) {
    EXPECT_EQ(connections.Start("localhost", port()), -1);
    EXPECT_EQ(connections.Start("", port()), -1);
    EXPECT_EQ(connections.Start("10.0.0.300", port()), -1);
    // Each Start above failed, so 42 is no open handle.
    EXPECT_EQ(connections.Send(42, nullptr, 0), -1);
}

}  // namespace
}  // namespace qxr::site
