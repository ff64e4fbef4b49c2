// The stream on real links: p2p_send and p2p_recv results, which links the send pass pumps,
// answers on real sockets, and (Threaded) the real send thread with a receive loop carrying
// messages both ways over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "loopback_link.h"
#include "stream/stream.h"
#include "stream_test_support.h"

namespace {

class StreamLinkFixture : public testing::Test {
  protected:
    void SetUp() override { core_clear(); }
    void TearDown() override {
        g_core.running = 0;
        loopback_links_free_all();
    }
    // Reads one datagram from s within a second; empty when none came.
    static Bytes receive_on(Socket s, sockaddr_in* from = nullptr) {
        if (socket_wait_readable(s, 1000) != 1) return {};
        Bytes buf(DATAGRAM_MAX);
        int n = udp_recv(s, buf.data(), int(buf.size()), from);
        buf.resize(size_t(n > 0 ? n : 0));
        return buf;
    }
};

using StreamLink = StreamLinkFixture;

TEST_F(StreamLink, SendAndReceiveResults) {
    PeerLink* l = loopback_link_open();
    ASSERT_NE(l, nullptr);
    int id = link_table_insert(l);
    uint8_t buf[64] = {1, 2, 3};
    EXPECT_EQ(p2p_send(id + 1, buf, 3), -1);
    EXPECT_EQ(p2p_recv(id + 1, buf, 64), -1);
    EXPECT_EQ(p2p_send(id, buf, 3), 3);  // a connecting link accepts bytes
    EXPECT_EQ(p2p_send(id, nullptr, 3), 0);
    EXPECT_EQ(p2p_recv(id, buf, 64), 0);  // nothing readable yet

    // Bytes stored before the link failed can still be read; then -2.
    Bytes seg = make_segment(1, pattern(10), 1, 100);
    Capture ignore;
    stream_receiver_on_segment(l->receiver, seg.data(), int(seg.size()), ignore.out());
    l->state = LINK_PEER_TIMEOUT;
    EXPECT_EQ(p2p_send(id, buf, 3), -2);
    EXPECT_EQ(p2p_recv(id, buf, 64), 10);
    EXPECT_EQ(p2p_recv(id, buf, 64), -2);
}

TEST_F(StreamLink, SendPassPumpsOnlyConnectedLinksWithWork) {
    Socket peer = udp_open(0, "127.0.0.1");
    ASSERT_GT(peer, 0);
    uint16_t peer_port = socket_local_port(peer);
    PeerLink* connected = loopback_link_open();
    PeerLink* connecting = loopback_link_open();
    PeerLink* closed = loopback_link_open();
    ASSERT_TRUE(connected && connecting && closed);
    loopback_link_aim(connected, peer_port);
    loopback_link_aim(connecting, peer_port);
    connecting->state = LINK_CONNECTING;
    loopback_link_aim(closed, peer_port);
    socket_close(&closed->sock);
    for (PeerLink* l : {connected, connecting, closed}) link_table_insert(l);
    EXPECT_EQ(stream_send_pass(), 0);  // nothing queued anywhere

    for (PeerLink* l : {connected, connecting, closed}) {
        Bytes data = pattern(size_t(100 + l->id));
        ASSERT_GT(p2p_send(l->id, data.data(), int(data.size())), 0);
    }
    EXPECT_EQ(stream_send_pass(), 100 + connected->id);
    sockaddr_in from{};
    Bytes got = receive_on(peer, &from);
    ASSERT_EQ(got.size(), size_t(16 + 100 + connected->id));
    EXPECT_EQ(ntohs(from.sin_port), connected->local_port);
    EXPECT_EQ(socket_wait_readable(peer, 50), 0);  // and nothing from the others
    EXPECT_EQ(connecting->sender->pending.count, 1);
    socket_close(&peer);
}

TEST_F(StreamLink, AnswersTravelOnRealSockets) {
    Socket stranger = udp_open(0, "127.0.0.1");
    Socket path = udp_open(0, "127.0.0.1");
    ASSERT_TRUE(stranger > 0 && path > 0);
    PeerLink* l = loopback_link_open();
    ASSERT_NE(l, nullptr);
    loopback_link_aim(l, socket_local_port(path));
    link_table_insert(l);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(l->local_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_from = [&](Socket s, const Bytes& d) {
        udp_send(s, d.data(), int(d.size()), reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_EQ(loopback_receive_pass(1000), 1);
    };

    // An acknowledgement goes back to the source of the segment.
    send_from(stranger, make_segment(1, pattern(20), 1, 1));
    Bytes ack = receive_on(stranger);
    ASSERT_EQ(ack.size(), 20u);
    EXPECT_EQ(read_be16(ack.data() + DATA_OFF_TYPE), DATA_ACK);

    // A path-size probe to a connected link is answered on the chosen path.
    uint8_t probe[DATAGRAM_MAX];
    int len = build_mtu_probe(probe, 1400, 1);
    send_from(stranger, Bytes(probe, probe + len));
    Bytes reply = receive_on(path);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(read_be16(reply.data() + MTU_OFF_SIZE), 1400);
    EXPECT_EQ(socket_wait_readable(stranger, 50), 0);

    // The link's own path-size step probes its path, at most once per 300 ms.
    stream_path_size_step(l);
    stream_path_size_step(l);
    Bytes own = receive_on(path);
    ASSERT_EQ(own.size(), 1416u);
    EXPECT_EQ(read_be16(own.data() + DATA_OFF_TYPE), DATA_MTU_PROBE);
    EXPECT_EQ(socket_wait_readable(path, 50), 0);
    socket_close(&stranger);
    socket_close(&path);
}

// The real send thread and a receive loop thread carry random messages both ways while this
// thread writes and reads through p2p_send and p2p_recv.
using StreamSendThreaded = StreamLinkFixture;

TEST_F(StreamSendThreaded, MessagesCrossBothWaysThroughTheSendThread) {
    LoopbackLinks p = loopback_links_connect();
    ASSERT_TRUE(p.a && p.b);
    const int ids[2] = {p.a->id, p.b->id};
    // Stops and joins both threads however the test ends.
    struct Threads {
        std::atomic<bool> receiving{true};
        ThreadHandle sender, receiver;
        ~Threads() {
            g_core.running = 0;
            receiving = false;
            EXPECT_EQ(thread_join(&sender, 5000), 1);
            EXPECT_EQ(thread_join(&receiver, 5000), 1);
        }
    } threads;
    g_core.running = 1;
    ASSERT_EQ(thread_start(&threads.sender, stream_send_thread, nullptr), 0);
    auto receive_loop = [](void* flag) {
        while (static_cast<std::atomic<bool>*>(flag)->load()) loopback_receive_pass(20);
    };
    ASSERT_EQ(thread_start(&threads.receiver, receive_loop, &threads.receiving), 0);

    constexpr size_t TOTAL = 1u << 20;  // each way
    std::mt19937 rng(7);
    struct Direction {
        Bytes data;
        size_t written = 0, read = 0;
    } dir[2];
    for (Direction& d : dir) {
        d.data.resize(TOTAL);
        for (uint8_t& byte : d.data) byte = uint8_t(rng());
    }
    TimeVal start{};
    now_timeval(&start);
    Bytes buf(8192);
    while ((dir[0].read < TOTAL || dir[1].read < TOTAL) && elapsed_us(start) < 60000000) {
        bool idle = true;
        for (int k = 0; k < 2; k++) {
            Direction& d = dir[k];
            if (d.written < TOTAL) {
                int len = int(std::min<size_t>(TOTAL - d.written, 1 + rng() % 5000));
                int n = p2p_send(ids[k], d.data.data() + d.written, len);
                ASSERT_GE(n, 0);
                d.written += size_t(n);
                idle = idle && n == 0;
            }
            int n = p2p_recv(ids[1 - k], buf.data(), int(buf.size()));
            ASSERT_GE(n, 0);
            ASSERT_LE(d.read + size_t(n), TOTAL);
            ASSERT_EQ(0, memcmp(buf.data(), d.data.data() + d.read, size_t(n)));
            d.read += size_t(n);
            idle = idle && n == 0;
        }
        if (idle) sleep_us(1000);
    }
    EXPECT_EQ(dir[0].read, TOTAL);
    EXPECT_EQ(dir[1].read, TOTAL);
}

}  // namespace
