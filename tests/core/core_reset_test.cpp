// core_reset and the keep-alive refusal with other threads around: a replaced main socket is not
// closed under the server receive thread, and the refusal pauses before it resets.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/signalling.h"
#include "fake_server.h"

namespace {

bool descriptor_open(Socket s) {
    return fcntl(s, F_GETFD) != -1;
}

class CoreResetThreaded : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(servers.ok());
        core_prepare(servers.port());
        g_core.running = 1;
    }
    void TearDown() override {
        core_release();
        g_signalling_timings = SignallingTimings{};
    }
    FakeServers servers{1};
};

TEST_F(CoreResetThreaded, ReplacedSocketIsClosedOnlyAfterTheReceivePass) {
    const Socket old_socket = g_core.main_socket;
    g_core.recv_socket = old_socket;  // the receive thread is in a pass on the old socket
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        core_reset();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The new socket is in place, but the old one stays open while the pass lasts.
    EXPECT_NE(g_core.main_socket, old_socket);
    EXPECT_GT(g_core.main_socket, 0);
    EXPECT_FALSE(done);
    EXPECT_TRUE(descriptor_open(old_socket));
    g_core.recv_socket = 0;  // the pass ends
    resetter.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(descriptor_open(old_socket));
}

TEST_F(CoreResetThreaded, RefusedKeepalivePausesThenResets) {
    g_signalling_timings = SignallingTimings{1, 2};  // a pause of one second
    core_add_node("127.0.0.1", 10);
    core_set_current(servers.endpoint(0));
    g_core.replied_count = 1;
    g_core.nat_state = NAT_FEW_SERVERS;
    g_core.keepalive_interval = 0;  // the last keep-alive reply refused
    const uint16_t old_port = g_core.main_port;
    auto start = std::chrono::steady_clock::now();
    send_keepalive();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(g_core.keepalive_interval, 30);
    EXPECT_NE(g_core.main_port, old_port);
    EXPECT_TRUE(core_server_addresses().empty());
    EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN);
    EXPECT_TRUE(stays_quiet(servers.main(0), 100));  // no keep-alive left
}

TEST_F(CoreResetThreaded, ShutdownDuringTheRefusalPauseSkipsTheReset) {
    g_signalling_timings = SignallingTimings{30, 31};
    g_core.keepalive_interval = 0;
    core_add_node("127.0.0.1", 10);
    const uint16_t old_port = g_core.main_port;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_core.running = 0;
    });
    auto start = std::chrono::steady_clock::now();
    send_keepalive();
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(g_core.main_port, old_port);
    EXPECT_FALSE(core_server_addresses().empty());
}

}  // namespace
