// The core, started with p2p_init, against a real orvex-server on 127.0.0.1 and 127.0.0.2: going
// online, registration, the NAT classes the server's fault switches bring about, and a refused
// keep-alive leading to the pause and a reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "core/p2p.h"
#include "core/signalling.h"
#include "process_util.h"

namespace {

using orvex_test::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> TWO_ADDRESSES{"127.0.0.1", "127.0.0.2"};

// Polls cond every 20 ms for up to timeout_ms.
template <typename Cond>
bool wait_until(Cond cond, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class CoreOnlineThreaded : public ::testing::Test {
  protected:
    void TearDown() override {
        p2p_shutdown();
        g_signalling_timings = SignallingTimings{};
    }
};

TEST_F(CoreOnlineThreaded, GoesOnlineAgainstOrvexServer) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES));
    auto start = Clock::now();
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return p2p_is_online() > 0; }, 15000)) << server.log();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("core online %.3f s after p2p_init\n", seconds);
    RecordProperty("seconds_to_online", std::to_string(seconds));

    // Both servers answered, the first of them is current, the probe reached socket 0 on
    // loopback, and the id was generated.
    EXPECT_EQ(g_core.replied_count, 2);
    EXPECT_EQ(g_core.nat_state, NAT_PROBE_SILENT);
    EXPECT_EQ(g_core.reg_state, REG_ANONYMOUS);
    EXPECT_EQ(std::string(g_core.local_id).size(), 32u);
    EXPECT_EQ(g_core.keepalive_interval, 30);
    // (The count of unanswered requests is not checked here: a request sent right after the
    // keep-alive reply, such as the ping of the next cycle, legitimately leaves it at 1.)
    sockaddr_in current{};
    ASSERT_GT(core_current_server(&current), 0);
    EXPECT_EQ(ntohs(current.sin_port), server.port());
    std::string log = server.log();
    EXPECT_NE(log.find("keepalive " + std::string(g_core.local_id) + "|22|2|2|0|1: accepted"),
              std::string::npos)
        << log;
    EXPECT_EQ(orvex_test::count_of(log, "list request"), 1u);

    auto stop_start = Clock::now();
    p2p_shutdown();
    EXPECT_LT(Clock::now() - stop_start, std::chrono::milliseconds(1000));
    EXPECT_EQ(p2p_is_online(), -1);
}

TEST_F(CoreOnlineThreaded, RegistersAGivenIdAndTakesTheServersValues) {
    ServerProcess server;
    ASSERT_TRUE(server.start(
        TWO_ADDRESSES, {"--keepalive-interval", "7", "--delay-limit", "250", "--register-interval",
                        "40", "--quota-a", "3", "--quota-b", "4"}));
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), "device-77", nullptr), 0);
    ASSERT_TRUE(wait_until([] { return p2p_is_online() > 0; }, 15000)) << server.log();
    EXPECT_EQ(g_core.reg_state, REG_OK);
    EXPECT_EQ(g_core.register_interval, 40);
    EXPECT_EQ(g_core.link_quota_a, 3);
    EXPECT_EQ(g_core.link_quota_b, 4);
    EXPECT_EQ(g_core.keepalive_interval, 7);
    EXPECT_EQ(g_core.peer_delay_limit_ms, 250);
    EXPECT_STREQ(g_core.local_id, "device-77");
    std::string log = server.log();
    EXPECT_NE(log.find("register device-77: accepted"), std::string::npos) << log;
    EXPECT_NE(log.find("keepalive device-77|22|2|2|0|0: accepted"), std::string::npos) << log;
}

TEST_F(CoreOnlineThreaded, RefusedRegistrationIsReported) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES, {"--fault", "refuse-register"}));
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), "device-78", nullptr), 0);
    EXPECT_TRUE(wait_until([] { return p2p_is_online() == -2; }, 15000)) << server.log();
    EXPECT_EQ(g_core.reg_state, REG_REFUSED);
}

TEST_F(CoreOnlineThreaded, RefusedKeepalivePausesThenResetsOnANewPort) {
    g_signalling_timings = SignallingTimings{1, 2};  // the protocol's 5..59 s, shortened
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES, {"--fault", "refuse-keepalive"}));
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), 0);
    const uint16_t first_port = g_core.main_port;
    ASSERT_TRUE(wait_until([] { return g_core.keepalive_interval == 0; }, 15000)) << server.log();
    auto refused_at = Clock::now();
    // The next keep-alive step, at most 5 s after the refused one, pauses and resets.
    ASSERT_TRUE(wait_until([&] { return g_core.main_port != first_port; }, 12000)) << server.log();
    EXPECT_GE(Clock::now() - refused_at, std::chrono::milliseconds(900));
    EXPECT_EQ(p2p_is_online(), 0);
    // The core starts over from its new port: a second list request arrives from it.
    const std::string from_new = "127.0.0.1:" + std::to_string(g_core.main_port) + " -> ";
    EXPECT_TRUE(server.wait_for_log(
        from_new + "127.0.0.1:" + std::to_string(server.port()) + " list request", 3000))
        << server.log();
    EXPECT_NE(server.log().find("refused (fault)"), std::string::npos);
}

struct NatCase {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> options;
    int expected;
};

void PrintTo(const NatCase& c, std::ostream* os) {
    *os << c.name;
}

class NatClassThreaded : public ::testing::TestWithParam<NatCase> {
  protected:
    void TearDown() override { p2p_shutdown(); }
};

TEST_P(NatClassThreaded, ServerBehaviourGivesTheClass) {
    const NatCase& c = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.start(c.addresses, c.options));
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), 0);
    EXPECT_TRUE(wait_until([] { return g_core.nat_state != NAT_UNKNOWN; }, 10000)) << server.log();
    EXPECT_EQ(g_core.nat_state, c.expected) << server.log();
    // Whatever the class, the core goes on to keep-alives and becomes present.
    EXPECT_TRUE(wait_until([] { return p2p_is_online() > 0; }, 10000)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    OrvexServer, NatClassThreaded,
    ::testing::Values(
        NatCase{"one_server", {"127.0.0.1"}, {}, NAT_FEW_SERVERS},
        NatCase{"second_silent", TWO_ADDRESSES, {"--fault", "silent@127.0.0.2"}, NAT_FEW_REPLIES},
        // Replies stamped ahead of our clock measure no delay, so no server qualifies as second.
        NatCase{"clock_ahead", TWO_ADDRESSES, {"--fault", "clock-ahead"}, NAT_NO_SECOND_SERVER},
        NatCase{"no_probe_hit", TWO_ADDRESSES, {"--fault", "no-probe-hit"}, NAT_NO_ANSWER},
        NatCase{"loopback", TWO_ADDRESSES, {}, NAT_PROBE_SILENT}),
    [](const ::testing::TestParamInfo<NatCase>& info) { return std::string(info.param.name); });

}  // namespace
