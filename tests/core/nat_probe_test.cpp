// The NAT probe against loopback sockets standing in for the current server (127.0.0.1) and the
// second server (127.0.0.2, at the server port and the port after it). A responder thread
// plays the second server and answers on the probe sockets the case names, which is how each
// NAT classification comes about.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/server_messages.h"
#include "core/signalling.h"
#include "fake_server.h"

namespace {

enum class Hit { Good, WrongType, NoPayload };

struct ProbeCase {
    const char* name;
    std::set<int> answered;  // probe indexes 1..3 that receive CTRL_NAT_PROBE_HIT
    Hit hit;
    int nat_before;  // nat_state when the probe starts (a ping reply may set it meanwhile)
    int expected;
};

class NatProbeThreaded : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(servers.ok());
        core_prepare(servers.port());
        core_add_node("127.0.0.2", 2000);
        core_add_node("127.0.0.1", 1000);
        g_core.replied_count = 2;
        core_set_current(servers.endpoint(0));
        g_core.running = 1;  // the probe's pauses run only while the core runs
    }
    void TearDown() override { core_release(); }

    // What the responder saw of the probe.
    struct Seen {
        int probes = 0;
        std::string texts[3];
        sockaddr_in probe_from[3]{};
        int opens_same_port = 0;  // CTRL_NAT_OPEN at the second server's server port
        int opens_other_port = 0;
        sockaddr_in open_same_from{}, open_other_from{};
    };

    // Plays both servers for one probe: collects the three probes and the two opening
    // packets, then answers the chosen probe sockets from the second server's server port.
    Seen respond(const ProbeCase& c) {
        Seen seen;
        for (int round = 0;
             round < 20 && (seen.probes < 3 || seen.opens_same_port + seen.opens_other_port < 2);
             round++) {
            Received r = receive_packet(servers.main(0), 50);
            if (r.ok && r.hdr.type == CTRL_NAT_PROBE) {
                int index = r.text.empty() ? 0 : r.text.back() - '0';
                if (index >= 1 && index <= 3) {
                    seen.texts[index - 1] = r.text;
                    seen.probe_from[index - 1] = r.from;
                    seen.probes++;
                }
            }
            Received same = receive_packet(servers.main(1), 0);
            if (same.ok && same.hdr.type == CTRL_NAT_OPEN && same.hdr.payload_length == 0) {
                seen.opens_same_port++;
                seen.open_same_from = same.from;
            }
            Received other = receive_packet(servers.alt(1), 0);
            if (other.ok && other.hdr.type == CTRL_NAT_OPEN && other.hdr.payload_length == 0) {
                seen.opens_other_port++;
                seen.open_other_from = other.from;
            }
        }
        for (int index : c.answered) {
            const sockaddr_in& to = seen.probe_from[index - 1];
            if (to.sin_port == 0) continue;
            if (c.hit == Hit::NoPayload) {
                send_packet(servers.main(1), to, CTRL_NAT_PROBE_HIT, nullptr);
            } else {
                send_packet(servers.main(1), to,
                            c.hit == Hit::WrongType ? CTRL_PING_REPLY : CTRL_NAT_PROBE_HIT, "hit");
            }
        }
        return seen;
    }

    FakeServers servers{2, true};
};

TEST_F(NatProbeThreaded, AnswersOnProbeSocketsClassifyTheNat) {
    const ProbeCase cases[] = {
        {"all three answered: silent socket wins",
         {1, 2, 3},
         Hit::Good,
         NAT_UNKNOWN,
         NAT_PROBE_SILENT},
        {"sockets 1 and 2", {2, 3}, Hit::Good, NAT_UNKNOWN, NAT_PROBE_OTHER_PORT},
        {"socket 2 only", {3}, Hit::Good, NAT_UNKNOWN, NAT_PROBE_SAME_PORT},
        {"no answer", {}, Hit::Good, NAT_UNKNOWN, NAT_NO_ANSWER},
        {"answer of another type", {1, 2, 3}, Hit::WrongType, NAT_UNKNOWN, NAT_NO_ANSWER},
        {"answer without payload", {1, 2, 3}, Hit::NoPayload, NAT_UNKNOWN, NAT_NO_ANSWER},
        {"public set meanwhile stays", {3}, Hit::Good, NAT_PUBLIC, NAT_PUBLIC},
        {"port variance replaced by an answer",
         {3},
         Hit::Good,
         NAT_PORT_VARIES,
         NAT_PROBE_SAME_PORT},
        {"port variance kept without answer", {}, Hit::Good, NAT_PORT_VARIES, NAT_PORT_VARIES},
    };
    const std::string expected_text = "127.0.0.2|" + std::to_string(servers.port()) + "|";
    for (const ProbeCase& c : cases) {
        g_core.nat_state = c.nat_before;
        Seen seen;
        std::thread responder([&] { seen = respond(c); });
        auto start = std::chrono::steady_clock::now();
        probe_nat();
        auto took = std::chrono::steady_clock::now() - start;
        responder.join();
        EXPECT_EQ(g_core.nat_state, c.expected) << c.name;
        ASSERT_EQ(seen.probes, 3) << c.name;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(seen.texts[i], expected_text + char('1' + i)) << c.name;
        // Socket 1 (index 2) opened the other port, socket 2 (index 3) the server port, each
        // from the socket that then sent that probe; socket 0 sent nothing there.
        EXPECT_EQ(seen.opens_other_port, 1) << c.name;
        EXPECT_EQ(seen.opens_same_port, 1) << c.name;
        EXPECT_EQ(seen.open_other_from.sin_port, seen.probe_from[1].sin_port) << c.name;
        EXPECT_EQ(seen.open_same_from.sin_port, seen.probe_from[2].sin_port) << c.name;
        // An answer on the silent socket ends the wait at once; otherwise all 10 waits of up
        // to 100 ms run, less what the (at most three) arriving datagrams cut short.
        if (c.expected == NAT_PROBE_SILENT) {
            EXPECT_LT(took, std::chrono::milliseconds(500)) << c.name;
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(650)) << c.name;
        }
    }
}

TEST_F(NatProbeThreaded, TooFewServersOrRepliesEndTheProbeEarly) {
    // One server in the list: -1 at once.
    server_list_free();
    core_add_node("127.0.0.1", 1000);
    g_core.replied_count = 1;
    g_core.nat_state = NAT_UNKNOWN;
    probe_nat();
    EXPECT_EQ(g_core.nat_state, NAT_FEW_SERVERS);

    // Two servers, one answered: about one second of waiting, then -2.
    core_add_node("127.0.0.2");
    g_core.nat_state = NAT_UNKNOWN;
    auto start = std::chrono::steady_clock::now();
    probe_nat();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(g_core.nat_state, NAT_FEW_REPLIES);

    // Two replies counted, but the only node with a delay is the current server: -3.
    g_core.replied_count = 2;
    g_core.nat_state = NAT_UNKNOWN;
    probe_nat();
    EXPECT_EQ(g_core.nat_state, NAT_NO_SECOND_SERVER);
    EXPECT_TRUE(stays_quiet(servers.main(0), 50));  // no probe was sent
}

TEST_F(NatProbeThreaded, SecondReplyDuringTheWaitLetsTheProbeGoOn) {
    g_core.replied_count = 1;
    g_core.nat_state = NAT_UNKNOWN;
    ProbeCase c{"late second reply", {3}, Hit::Good, NAT_UNKNOWN, NAT_PROBE_SAME_PORT};
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_core.replied_count = 2;
        respond(c);
    });
    probe_nat();
    late.join();
    EXPECT_EQ(g_core.nat_state, NAT_PROBE_SAME_PORT);
}

TEST_F(NatProbeThreaded, ShutdownCutsTheWaitShort) {
    server_list_free();
    core_add_node("127.0.0.2");
    core_add_node("127.0.0.1", 1000);
    g_core.replied_count = 1;
    g_core.nat_state = NAT_UNKNOWN;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_core.running = 0;
    });
    auto start = std::chrono::steady_clock::now();
    probe_nat();
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(600));
}

}  // namespace
