#include <gtest/gtest.h>

#include <chrono>

#include "core/p2p.h"

namespace {

TEST(CoreInit, ArgumentErrorsStartNothing) {
    EXPECT_EQ(p2p_init(nullptr, 8888, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_is_online(), -1);
    EXPECT_EQ(g_core.running, 0);
    EXPECT_EQ(p2p_init("", 8888, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_init("127.0.0.1", 0, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_is_online(), -1);
    EXPECT_EQ(g_core.main_socket, 0);
    p2p_shutdown();  // harmless without a running core
}

// The online rule, driven through the fields the server replies set.
TEST(CoreOnline, KeepaliveWindowAndRegistrationStates) {
    core_clear();
    Socket s = udp_open(0, "127.0.0.1");
    ASSERT_GT(s, 0);
    g_core.main_socket = s;

    g_core.reg_state = REG_NONE;
    EXPECT_EQ(p2p_is_online(), 0);
    g_core.reg_state = REG_REFUSED;
    EXPECT_EQ(p2p_is_online(), -2);

    // Accepted at second T with an interval of 20: present up to T + 50, absent from T + 51.
    g_core.reg_state = REG_OK;
    g_core.keepalive_interval = 20;
    int64_t now = time_now_s();
    g_core.keepalive_ok_at = TimeVal{int32_t(now - 50), 0};
    EXPECT_EQ(p2p_is_online(), 1);
    g_core.keepalive_ok_at = TimeVal{int32_t(now - 52), 0};
    EXPECT_EQ(p2p_is_online(), 0);

    g_core.reg_state = REG_ANONYMOUS;
    g_core.keepalive_ok_at = TimeVal{int32_t(now), 0};
    EXPECT_EQ(p2p_is_online(), 1);
    g_core.keepalive_ok_at = TimeVal{0, 0};
    g_core.keepalive_interval = 30;
    EXPECT_EQ(p2p_is_online(), 0);  // 0 + 30 + 30 lies in the past

    socket_close(&s);
    g_core.main_socket = 0;
    EXPECT_EQ(p2p_is_online(), -1);
}

TEST(CoreLifecycleThreaded, StartStateAndQuickShutdown) {
    // The far end is a closed loopback port: nothing the core sends leaves this host.
    ASSERT_EQ(p2p_init("127.0.0.1", 9, nullptr, nullptr), 0);
    EXPECT_EQ(g_core.running, 1);
    EXPECT_GE(g_core.main_port, 2000);
    EXPECT_LE(g_core.main_port, 64998);
    EXPECT_EQ(socket_local_port(g_core.main_socket), g_core.main_port);
    EXPECT_EQ(g_core.reg_state, REG_ANONYMOUS);
    EXPECT_EQ(g_core.keepalive_interval, 30);
    EXPECT_EQ(p2p_is_online(), 0);
    auto start = std::chrono::steady_clock::now();
    p2p_shutdown();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(g_core.running, 0);
    EXPECT_EQ(g_core.main_socket, 0);
    EXPECT_EQ(p2p_is_online(), -1);

    ASSERT_EQ(p2p_init("127.0.0.1", 9, "SN-0001", nullptr), 0);
    EXPECT_EQ(g_core.reg_state, REG_NONE);
    EXPECT_STREQ(g_core.local_id, "SN-0001");
    EXPECT_EQ(p2p_is_online(), 0);
    p2p_shutdown();
}

TEST(CoreLifecycleThreaded, TwentyStartsAndStops) {
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(p2p_init("127.0.0.1", 9, i % 2 ? "SN-0002" : nullptr, nullptr), 0) << i;
        sleep_us(20000);  // let every thread make a pass
        p2p_shutdown();
        ASSERT_EQ(g_core.main_socket, 0);
        for (const ThreadHandle& t : g_core.threads) ASSERT_EQ(t.impl, nullptr);
    }
}

}  // namespace
