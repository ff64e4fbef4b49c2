// What arrives on link sockets: malformed and foreign control packets are dropped without
// effect, stream packets reach the stream only from the connected peer, and (Threaded) the
// receive thread and the tick on real loopback sockets.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/p2p.h"
#include "link_fixture.h"
#include "stream/data_packet.h"
#include "stream/stream.h"

namespace {

using namespace link_test;

class LinkReceive : public LinkRulesTest {
  protected:
    // Everything about the link that a packet could change.
    static std::string snapshot(const PeerLink* l) {
        char text[1200];
        format_bounded(text, sizeof text, "%d|%d|%d|%d|%u|%d|%s|%s|%s|%s|%s|%d|%d|%d|%d", l->state,
                       l->path_kind, l->sock, l->peer_link_id, l->rtt_us, l->missed_pings,
                       l->public_list, l->lan_list, l->list_a, l->list_b, l->peer_address,
                       l->peer_lan_port, l->server_accepted, l->pong_at.sec, l->peer_version);
        return text;
    }
};

TEST_F(LinkReceive, MalformedAndForeignControlPacketsChangeNothing) {
    PeerLink* l = connected_link();
    l->missed_pings = 3;
    std::string id = std::to_string(l->id);
    std::vector<std::vector<uint8_t>> datagrams;
    auto packet = [](uint16_t type, const char* text) {
        std::vector<uint8_t> p(DATAGRAM_MAX);
        p.resize(size_t(build_control(p.data(), type, 1, text)));
        return p;
    };
    // A whole ping with one byte more or less than its header says.
    std::vector<uint8_t> ping = packet(CTRL_LINK_PING, "40|1|2");
    std::vector<uint8_t> longer = ping;
    longer.push_back(0);
    std::vector<uint8_t> shorter(ping.begin(), ping.end() - 1);
    datagrams.push_back(longer);
    datagrams.push_back(shorter);
    datagrams.push_back(std::vector<uint8_t>(ping.begin(), ping.begin() + 19));
    // A payload length that is not a multiple of 8 and runs past the datagram.
    std::vector<uint8_t> odd = ping;
    write_be16(odd.data() + CTRL_OFF_PAYLOAD_LENGTH, 1000);
    datagrams.push_back(odd);
    // Types this end does not handle, and the path notice it ignores.
    datagrams.push_back(packet(CTRL_PATH_CLOSE, nullptr));
    datagrams.push_back(packet(0x7777, "me|1"));
    datagrams.push_back(packet(CTRL_KEEPALIVE_REPLY, "1|30|0"));
    // Link messages that only servers may send, from the peer.
    datagrams.push_back(packet(CTRL_CONNECT_RESULT, ("0|" + id).c_str()));
    datagrams.push_back(
        packet(CTRL_CONNECT, ("me|" + id + "|serial|-1|22|4|1.1.1.1|1|2.2.2.2:2").c_str()));
    datagrams.push_back(packet(CTRL_CONNECT, "me|0|x|1|22|4|1.1.1.1|1|2.2.2.2:2"));
    // Punches and replies without their ids, and a close from a stranger.
    datagrams.push_back(packet(CTRL_PUNCH, "|||||||"));
    datagrams.push_back(packet(CTRL_PUNCH_REPLY, ("me|" + id + "|x|7|1|0|0|1|9.9.9.9|9").c_str()));
    datagrams.push_back(packet(CTRL_LINK_PING, "a|b|c"));
    std::string before = snapshot(l);
    int count_before = g_core.link_count;
    for (std::vector<uint8_t>& d : datagrams) {
        sockaddr_in from = addr("127.0.0.5", 5000);  // even from the peer's own path
        LockHold hold(g_core.link_table_lock);
        link_dispatch(l->sock, l, d.data(), int(d.size()), from, sizeof from, env_);
    }
    deliver(l, CTRL_LINK_CLOSE, nullptr, addr("127.0.0.66", 5000));
    EXPECT_EQ(snapshot(l), before);
    EXPECT_EQ(g_core.link_count, count_before);
    EXPECT_TRUE(sent().empty());
}

TEST_F(LinkReceive, StreamPacketsOnlyFromTheConnectedPeer) {
    PeerLink* l = connected_link();
    format_bounded(l->seen_address, sizeof l->seen_address, "%s", "127.0.0.6");
    l->seen_port = 6000;
    uint8_t probe[DATAGRAM_MAX];
    int probe_len = build_mtu_probe(probe, 100, 1);
    uint8_t ack[DATAGRAM_MAX];
    int ack_len = build_ack_header(ack, 40, 0, 0, 0);
    struct Case {
        const char* name;
        bool connected;
        const uint8_t* datagram;
        int len;
        sockaddr_in from;
        bool accepted;
    };
    const Case cases[] = {
        {"ack from the path", true, ack, ack_len, addr("127.0.0.5", 5000), true},
        {"ack from the seen source", true, ack, ack_len, addr("127.0.0.6", 6000), true},
        {"ack from the path address, other port", true, ack, ack_len, addr("127.0.0.5", 5001),
         false},
        {"ack from a stranger", true, ack, ack_len, addr("127.0.0.66", 5000), false},
        {"ack while connecting", false, ack, ack_len, addr("127.0.0.5", 5000), false},
        {"path-size probe from a stranger", true, probe, probe_len, addr("127.0.0.66", 1), true},
        {"path-size probe while connecting", false, probe, probe_len, addr("127.0.0.66", 1), true},
        {"three bytes", true, ack, 3, addr("127.0.0.5", 5000), false},
    };
    for (const Case& c : cases) {
        l->state = c.connected ? LINK_CONNECTED : LINK_CONNECTING;
        EXPECT_EQ(link_data_accepted(l, c.datagram, c.len, c.from), c.accepted) << c.name;
    }
}

// The receive thread and the tick of a running core, with two links of this process aimed at
// each other over loopback sockets.
class LinkLoopThreaded : public LinkRulesTest {
  protected:
    void SetUp() override {
        LinkRulesTest::SetUp();
        g_link_sender = LinkSender{send_control, udp_send};  // real sends
    }
    void start_thread() {
        g_core.running = 1;
        ASSERT_EQ(thread_start(&thread_, link_recv_thread, nullptr), 0);
    }
    void TearDown() override {
        g_core.running = 0;
        if (thread_.impl) thread_join(&thread_, -1);
        LinkRulesTest::TearDown();
    }
    template <typename Cond>
    static bool wait_until(Cond cond, int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 5) {
            {
                LockHold hold(g_core.link_table_lock);
                if (cond()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Aims a at b's socket as its chosen path.
    static void aim(PeerLink* a, const PeerLink* b) {
        a->peer_sockaddr = addr("127.0.0.1", b->local_port);
        a->peer_sockaddr_len = sizeof(sockaddr_in);
        format_bounded(a->peer_address, sizeof a->peer_address, "%s", "127.0.0.1");
        a->peer_port = b->local_port;
        format_bounded(a->seen_address, sizeof a->seen_address, "%s", "127.0.0.1");
        a->seen_port = b->local_port;
        a->path_kind = PATH_PUBLIC;
        a->state = LINK_CONNECTED;
        a->server_accepted = 1;
    }
    ThreadHandle thread_{};
};

TEST_F(LinkLoopThreaded, PingsArePongedAndStreamBytesFlowOverTheLoop) {
    PeerLink* a = add_link("b");
    PeerLink* b = add_link("a");
    aim(a, b);
    aim(b, a);
    start_thread();
    // The tick pings both ways; the receive thread answers with pongs that set the rtt.
    for (int i = 0; i < 5; i++) {
        link_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(wait_until([&] { return a->pong_at.sec != 0 && b->pong_at.sec != 0; }, 2000));
    EXPECT_EQ(a->missed_pings, 0);
    EXPECT_EQ(b->missed_pings, 0);
    // The pings told each side the other's capacity.
    EXPECT_TRUE(wait_until([&] { return a->sender->max_window > 0; }, 1000));
    // A datagram of neither kind is dropped; the loop goes on.
    Socket stranger = udp_open(0, "127.0.0.1");
    sockaddr_in to_a = addr("127.0.0.1", a->local_port);
    const char junk[] = "X-not-a-packet";
    udp_send(stranger, junk, sizeof junk, reinterpret_cast<const sockaddr*>(&to_a), sizeof to_a);
    // Stream bytes from a to b through the real receive path (the send pass pumps a's sender).
    const char message[] = "through the receive loop";
    ASSERT_EQ(p2p_send(a->id, message, sizeof message), int(sizeof message));
    char got[64] = {};
    int n = 0;
    for (int i = 0; i < 400 && n == 0; i++) {
        stream_send_pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = p2p_recv(b->id, got, sizeof got);
    }
    ASSERT_EQ(n, int(sizeof message));
    EXPECT_STREQ(got, message);
    socket_close(&stranger);
    EXPECT_EQ(a->state, LINK_CONNECTED);
    EXPECT_EQ(b->state, LINK_CONNECTED);
}

TEST_F(LinkLoopThreaded, LinksAddedAndRemovedWhileTheLoopWaits) {
    start_thread();
    // The loop keeps going with no link at all, then picks up links as they come and go.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int round = 0; round < 20; round++) {
        PeerLink* a = add_link("b");
        PeerLink* b = add_link("a");
        aim(a, b);
        aim(b, a);
        link_tick();
        EXPECT_TRUE(wait_until([&] { return a->pong_at.sec != 0; }, 2000)) << round;
        p2p_disconnect(a->id);  // b hears the closing notice
        EXPECT_TRUE(wait_until([&] { return b->state == LINK_PEER_CLOSED; }, 2000)) << round;
        p2p_disconnect(b->id);
    }
    EXPECT_EQ(g_core.link_count, 0);
}

}  // namespace
