// The test broker's port: kept for it while it is stopped, and never taken for its own when
// another listener has it (tests run side by side, each with its brokers).

#include "ha_client/broker.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

using asio::ip::tcp;
using belvarro::testing::Broker;
using belvarro::testing::HaClient;

namespace {

tcp::endpoint loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

TEST(TestBrokerPort, AStoppedBrokersPortIsGivenToNoOneElseAndItStartsThereAgain) {
    Broker broker;
    const uint16_t port = broker.port();
    broker.stop();

    // What the system hands out (a bind to port 0, an outgoing connection) avoids a port a socket
    // is bound to; a plain bind to it fails the same way.
    asio::io_context io;
    tcp::socket other(io);
    other.open(tcp::v4());
    asio::error_code ec;
    other.bind(loopback(port), ec);
    EXPECT_EQ(ec, asio::error::address_in_use)
        << "port " << port << " was free while its broker was stopped";
    other.close();

    broker.start();
    HaClient ha(port);
    ha.subscribe("t/#");
    ha.publish("t/x", "back", 1);
    EXPECT_TRUE(ha.wait_for_topic("t/x"));
}

TEST(TestBrokerPort, ARestartOnAPortAnotherListenerTookIsAnErrorThatSaysSo) {
    Broker broker;
    const uint16_t port = broker.port();
    broker.stop();

    // A listener that chose the port by itself, as a program outside the tests may.
    asio::io_context io;
    tcp::acceptor other(io);
    other.open(tcp::v4());
    other.set_option(tcp::acceptor::reuse_address(true));
    other.bind(loopback(port));
    other.listen();

    try {
        broker.start();
        ADD_FAILURE() << "the broker counted as started on port " << port
                      << ", where another listener accepts";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(std::to_string(port)), std::string::npos) << what;
        EXPECT_NE(what.find("Address already in use"), std::string::npos) << what;
    }
    EXPECT_FALSE(broker.running());
}

}  // namespace
