// The requests of the maintenance thread, one step at a time against loopback sockets standing
// in for the servers: pacing, payloads, the decision order of server_step, the reset after 10
// unanswered requests, and the choice of the second server.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/server_messages.h"
#include "core/signalling.h"
#include "fake_server.h"

namespace {

constexpr int WAIT_MS = 500;   // for a datagram that must arrive
constexpr int QUIET_MS = 100;  // for one that must not

// A request is paced only when the last send lies in the five seconds up to now: now - 4 is paced,
// now - 5 is not. A last time of 0 or one ahead of now is never paced, so a clock set back cannot
// block requests.
TEST(RequestPacing, OneSendPerFiveSeconds) {
    // A fixed now keeps every case independent of the real clock.
    const int64_t now = 1'700'000'000;
    const struct {
        int64_t last;
        bool paced;
    } cases[] = {
        {0, false},                            // never sent
        {now, true},                           // just sent
        {now - 4, true},    {now - 5, false},  // five seconds later
        {now - 60, false},  {now + 1, false},  // clock set back behind the last send
        {now + 100, false},
    };
    for (const auto& c : cases) EXPECT_EQ(request_paced(c.last, now), c.paced) << c.last;
}

class ServerRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        // An assertion failure in SetUp skips the test body, so no test runs without its fake
        // servers.
        ASSERT_TRUE(servers.ok());
        core_prepare(servers.port());
    }
    void TearDown() override { core_release(); }

    // Makes the core look like it has just found its servers and chosen server 0.
    void found_servers(int count) {
        // Added from the last index down so server 0 ends at the head; a delay of 1000 + i is
        // nonzero, so each node looks answered.
        for (int i = count - 1; i >= 0; i--) core_add_node(servers.address(i).c_str(), 1000 + i);
        g_core.replied_count = count;
        core_set_current(servers.endpoint(0));
    }

    // Two fake servers sharing one port; servers.main(i) is the socket that receives what the core
    // sends to server i.
    FakeServers servers{2};
};

// The list request carries the payload "1", leaves from main_port, counts one unanswered request
// and records the server it went to as list_server.
TEST_F(ServerRequests, ListRequestGoesToTheConfiguredServer) {
    request_server_list();
    Received r = receive_packet(servers.main(0), WAIT_MS);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.type, CTRL_LIST_REQUEST);
    EXPECT_EQ(r.text, "1");
    EXPECT_EQ(ntohs(r.from.sin_port), g_core.main_port);
    EXPECT_EQ(g_core.unanswered, 1);
    EXPECT_GE(g_core.list_sent_at, time_now_s() - 1);
    {
        LockHold hold(g_core.server_list_lock);
        EXPECT_TRUE(same_endpoint(g_core.list_server, servers.endpoint(0)));
    }
    // Paced: nothing more within 5 s.
    request_server_list();
    EXPECT_TRUE(stays_quiet(servers.main(0), QUIET_MS));
    EXPECT_EQ(g_core.unanswered, 1);
    // Five seconds later it goes again.
    g_core.list_sent_at = g_core.list_sent_at - 5;
    request_server_list();
    EXPECT_TRUE(receive_packet(servers.main(0), WAIT_MS).ok);
    EXPECT_EQ(g_core.unanswered, 2);
}

TEST_F(ServerRequests, UnresolvableHostStillCountsTheRequest) {
    // With no host there is nothing to send to, yet the request still counts toward the unanswered
    // limit.
    g_core.server_host[0] = '\0';  // resolves to nothing without asking a resolver
    request_server_list();
    EXPECT_TRUE(stays_quiet(servers.main(0), QUIET_MS));
    EXPECT_EQ(g_core.unanswered, 1);
}

TEST_F(ServerRequests, PingsEveryServerAndPausesAfterEveryFifth) {
    FakeServers twelve(12);
    ASSERT_TRUE(twelve.ok());
    // Points the core at the twelve servers' port so every ping reaches one of them.
    g_core.server_port = twelve.port();
    for (int i = 0; i < 12; i++) core_add_node(twelve.address(i).c_str());
    auto start = std::chrono::steady_clock::now();
    ping_servers();
    auto took = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 12; i++) {
        Received r = receive_packet(twelve.main(i), WAIT_MS);
        ASSERT_TRUE(r.ok) << twelve.address(i);
        EXPECT_EQ(r.hdr.type, CTRL_PING);
        EXPECT_EQ(r.hdr.payload_length, 0);
    }
    // Two pauses of 20 ms: after the fifth and the tenth server.
    EXPECT_GE(took, std::chrono::milliseconds(40));
    // A whole round of pings counts as one unanswered request, not twelve.
    EXPECT_EQ(g_core.unanswered, 1);
    ping_servers();  // paced
    EXPECT_TRUE(stays_quiet(twelve.main(0), QUIET_MS));
}

TEST_F(ServerRequests, RegisterSendsTheLocalIdToCurrentServer) {
    // Re-prepared with a local id, which the register request sends as its text.
    core_prepare(servers.port(), "device|serial-42");
    found_servers(2);
    send_register();
    Received r = receive_packet(servers.main(0), WAIT_MS);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.type, CTRL_REGISTER);
    EXPECT_EQ(r.text, "device|serial-42");
    EXPECT_EQ(g_core.unanswered, 1);
    // Only the current server, server 0, is asked to register.
    EXPECT_TRUE(stays_quiet(servers.main(1), QUIET_MS));
}

// The text starts with the local id, empty when anonymous, and ends with 1 for an anonymous
// keep-alive and 0 for a registered one; the middle fields match because both cases use the same
// NAT state.
TEST_F(ServerRequests, KeepaliveTextNamesTheEndpointKind) {
    const struct {
        const char* local_id;
        int reg_state;
        const char* expected;
    } cases[] = {
        {nullptr, REG_ANONYMOUS, "|22|3|2|0|1"},
        {"dev-1", REG_OK, "dev-1|22|3|2|0|0"},
    };
    for (const auto& c : cases) {
        core_prepare(servers.port(), c.local_id);
        format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", c.local_id ? c.local_id : "");
        g_core.reg_state = c.reg_state;
        g_core.nat_state = NAT_PROBE_OTHER_PORT;
        found_servers(2);
        send_keepalive();
        Received r = receive_packet(servers.main(0), WAIT_MS);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.hdr.type, CTRL_KEEPALIVE);
        EXPECT_EQ(r.text, c.expected);
        // Each case prepares its own core, so this release keeps one case's state out of the next.
        core_release();
    }
}

// A keep-alive is due when no reply has been accepted yet or when the last accepted one is older
// than keepalive_interval: with 20 s, 19 s is not due and 21 s is.
TEST_F(ServerRequests, KeepaliveIsDueOnlyAfterTheInterval) {
    found_servers(2);
    g_core.keepalive_interval = 20;
    const struct {
        const char* name;
        int ok_age_s;  // -1: no reply accepted yet
        bool sent;
    } cases[] = {
        {"no reply yet", -1, true},
        {"reply 19 s ago", 19, false},
        {"reply 21 s ago", 21, true},
    };
    for (const auto& c : cases) {
        TimeVal now{};
        now_timeval(&now);
        g_core.keepalive_ok_at =
            c.ok_age_s < 0 ? TimeVal{0, 0} : TimeVal{now.sec - c.ok_age_s, now.usec};
        // With no earlier send recorded, pacing never blocks, so only the interval decides.
        g_core.keepalive_sent_at = 0;
        g_core.unanswered = 0;
        send_keepalive();
        if (c.sent) {
            EXPECT_TRUE(receive_packet(servers.main(0), WAIT_MS).ok) << c.name;
        } else {
            EXPECT_TRUE(stays_quiet(servers.main(0), QUIET_MS)) << c.name;
        }
        EXPECT_EQ(g_core.unanswered, c.sent ? 1 : 0) << c.name;
    }
}

// One decision per pass, in order: list, pings, NAT probe, registration, keep-alive.
TEST_F(ServerRequests, ServerStepMakesOneDecisionInOrder) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        int expected_type;  // -1: nothing sent
    };
    const int64_t now = time_now_s();
    const Case cases[] = {
        {"no servers: list request", [] {}, CTRL_LIST_REQUEST},
        {"servers, no replies: pings", [&] { core_add_node(servers.address(0).c_str()); },
         CTRL_PING},
        {"one server, NAT unknown: probe gives -1 and sends nothing",
         [&] {
             core_add_node(servers.address(0).c_str(), 5);
             g_core.replied_count = 1;
             core_set_current(servers.endpoint(0));
         },
         -1},
        {"with a local id, not registered: registration",
         [&] {
             found_servers(2);
             g_core.nat_state = NAT_NO_ANSWER;
             g_core.reg_state = REG_NONE;
         },
         CTRL_REGISTER},
        {"registered and the registration lasts: keep-alive",
         [&] {
             found_servers(2);
             g_core.nat_state = NAT_NO_ANSWER;
             g_core.reg_state = REG_OK;
             g_core.registered_at = now;
             g_core.register_interval = 600;
         },
         CTRL_KEEPALIVE},
        {"registration ran out: registration again",
         [&] {
             found_servers(2);
             g_core.nat_state = NAT_NO_ANSWER;
             g_core.reg_state = REG_OK;
             g_core.registered_at = now - 600;
             g_core.register_interval = 600;
         },
         CTRL_REGISTER},
        {"refused and the interval lasts: nothing",
         [&] {
             found_servers(2);
             g_core.nat_state = NAT_NO_ANSWER;
             g_core.reg_state = REG_REFUSED;
             g_core.registered_at = now;
             g_core.register_interval = 600;
         },
         -1},
        {"anonymous: keep-alive",
         [&] {
             found_servers(2);
             g_core.nat_state = NAT_NO_ANSWER;
             g_core.reg_state = REG_ANONYMOUS;
         },
         CTRL_KEEPALIVE},
    };
    // Every case gets a fresh core with local id "dev-9", then exactly one server_step.
    for (const Case& c : cases) {
        core_release();
        core_prepare(servers.port(), "dev-9");
        c.setup();
        server_step();
        // QUIET_MS is enough both to receive a datagram that was sent and to see that none came.
        Received r = receive_packet(servers.main(0), QUIET_MS);
        if (c.expected_type < 0) {
            // Checks for any bytes at all, not only a valid packet, so a stray malformed send also
            // fails the case.
            EXPECT_FALSE(r.len > 0) << c.name << ": got type " << r.hdr.type;
        } else {
            ASSERT_TRUE(r.ok) << c.name;
            EXPECT_EQ(r.hdr.type, c.expected_type) << c.name;
        }
    }
    // The last case set NAT_NO_ANSWER, and the keep-alive pass leaves it as it was.
    EXPECT_EQ(g_core.nat_state, NAT_NO_ANSWER);
}

// ---- reset after 10 unanswered requests ----------------------------------------------------

struct ResetCase {
    const char* name;
    const char* local_id;
    int reg_state;
    // The request step to repeat, together with the member holding its pacing time, so the loop
    // can clear that time before each call.
    void (*step)();
    std::atomic<int64_t> CoreState::*sent_at;
};

// F_GETFD fails with -1 on a descriptor that is not open.
bool descriptor_open(Socket s) {
    return fcntl(s, F_GETFD) != -1;
}

// After SERVER_UNANSWERED_LIMIT sends with no reply, the next call resets the core instead of
// sending. The server list, replies, NAT state and keep-alive time are cleared, and a new main
// socket is opened. The keep-alive interval, current server and local id are kept.
TEST_F(ServerRequests, TenUnansweredRequestsResetTheCore) {
    const ResetCase cases[] = {
        {"list requests", "dev-1", REG_NONE, request_server_list, &CoreState::list_sent_at},
        {"pings", "dev-1", REG_NONE, ping_servers, &CoreState::ping_sent_at},
        {"registrations", "dev-1", REG_NONE, send_register, &CoreState::register_sent_at},
        {"keep-alives (registered)", "dev-1", REG_OK, send_keepalive,
         &CoreState::keepalive_sent_at},
        {"keep-alives (anonymous)", nullptr, REG_ANONYMOUS, send_keepalive,
         &CoreState::keepalive_sent_at},
    };
    for (const ResetCase& c : cases) {
        core_release();
        core_prepare(servers.port(), c.local_id);
        g_core.reg_state = c.reg_state;
        // A list request needs no servers; every other step does.
        if (c.step != request_server_list) found_servers(2);
        // Nonzero or non-default values, so the checks below can tell what the reset clears and
        // what it keeps.
        g_core.nat_state = NAT_PROBE_SAME_PORT;
        g_core.registered_at = 12345;
        g_core.keepalive_interval = 20;
        sockaddr_in current_before{};
        core_current_server(&current_before);
        const Socket old_socket = g_core.main_socket;
        const uint16_t old_port = g_core.main_port;
        for (int i = 0; i < SERVER_UNANSWERED_LIMIT; i++) {
            (g_core.*c.sent_at) = 0;  // five seconds have passed
            c.step();
            ASSERT_TRUE(receive_packet(servers.main(0), WAIT_MS).ok) << c.name << " send " << i;
        }
        EXPECT_EQ(g_core.unanswered, SERVER_UNANSWERED_LIMIT) << c.name;
        (g_core.*c.sent_at) = 0;
        c.step();  // the eleventh resets instead of sending
        EXPECT_TRUE(stays_quiet(servers.main(0), QUIET_MS)) << c.name;
        EXPECT_TRUE(core_server_addresses().empty()) << c.name;
        EXPECT_EQ(g_core.replied_count, 0) << c.name;
        EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN) << c.name;
        EXPECT_EQ(g_core.unanswered, 0) << c.name;
        EXPECT_EQ(g_core.keepalive_ok_at.load().sec, 0) << c.name;
        // An anonymous core keeps its registration state and time; any other is set back to
        // REG_NONE with registered_at 0.
        if (c.reg_state == REG_ANONYMOUS) {
            EXPECT_EQ(g_core.reg_state, REG_ANONYMOUS) << c.name;
            EXPECT_EQ(g_core.registered_at, 12345) << c.name;
        } else {
            EXPECT_EQ(g_core.reg_state, REG_NONE) << c.name;
            EXPECT_EQ(g_core.registered_at, 0) << c.name;
        }
        // Kept: the interval, the current server, the local id.
        EXPECT_EQ(g_core.keepalive_interval, 20) << c.name;
        sockaddr_in current_after{};
        core_current_server(&current_after);
        EXPECT_TRUE(same_endpoint(current_before, current_after)) << c.name;
        if (c.local_id) {
            EXPECT_STREQ(g_core.local_id, c.local_id) << c.name;
        }
        // A fresh socket on a new port in the range; the old one is closed.
        EXPECT_GT(g_core.main_socket, 0) << c.name;
        EXPECT_NE(g_core.main_port, old_port) << c.name;
        EXPECT_GE(g_core.main_port, MAIN_PORT_MIN) << c.name;
        EXPECT_LT(g_core.main_port, MAIN_PORT_MAX) << c.name;
        EXPECT_EQ(socket_local_port(g_core.main_socket), g_core.main_port) << c.name;
        // The new socket may get the old descriptor number back, in which case the old one cannot
        // be checked as closed.
        if (g_core.main_socket != old_socket) {
            EXPECT_FALSE(descriptor_open(old_socket)) << c.name;
        }
        // The core starts over with the new socket: the next step asks for the server list.
        server_step();
        Received r = receive_packet(servers.main(0), WAIT_MS);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.hdr.type, CTRL_LIST_REQUEST) << c.name;
        EXPECT_EQ(ntohs(r.from.sin_port), g_core.main_port) << c.name;
    }
}

// ---- second server -------------------------------------------------------------------------

TEST(SecondServer, PicksTheFastestAnsweredOtherServer) {
    // Among the other servers, the one with the smallest nonzero delay is picked. A delay of 0
    // means unanswered and is skipped, ties go to the first in list order, and 1 is returned with
    // its address written, or 0 when there is none.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, uint32_t>> nodes;  // list order (head first)
        const char* current;
        const char* expected;  // null: none
    } cases[] = {
        {"the other of two", {{"10.0.0.2", 900}, {"10.0.0.1", 100}}, "10.0.0.1", "10.0.0.2"},
        {"smallest delay",
         {{"10.0.0.3", 500}, {"10.0.0.2", 200}, {"10.0.0.1", 1}},
         "10.0.0.1",
         "10.0.0.2"},
        {"tie: first in list order",
         {{"10.0.0.3", 200}, {"10.0.0.2", 200}, {"10.0.0.1", 1}},
         "10.0.0.1",
         "10.0.0.3"},
        {"unanswered skipped",
         {{"10.0.0.3", 0}, {"10.0.0.2", 700}, {"10.0.0.1", 1}},
         "10.0.0.1",
         "10.0.0.2"},
        {"only current answered", {{"10.0.0.2", 0}, {"10.0.0.1", 300}}, "10.0.0.1", nullptr},
        {"empty list", {}, "10.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        // Not a fixture test, so the list is cleared here before each case and freed after it.
        core_clear();
        for (auto it = c.nodes.rbegin(); it != c.nodes.rend(); ++it)
            core_add_node(it->first, it->second);
        core_set_current(loopback(c.current, 8888));
        // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, plus the terminator.
        char second[16] = "";
        int found = pick_second_server(second);
        EXPECT_EQ(found, c.expected ? 1 : 0) << c.name;
        if (c.expected) {
            EXPECT_STREQ(second, c.expected) << c.name;
        }
        server_list_free();
    }
}

}  // namespace
