// The listener and the relay, one pass at a time: accepting only while the link is up, the
// TUNNEL_OPEN of fixed targets, client bytes as TUNNEL_DATA within the stream's room, closing,
// reaping, connections whose link is gone, and the start of proxy connections (SOCKS4 and
// HTTP proxy requests).
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel/proxy_start.h"
#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;

// Every test starts from a reset service with fake link operations and one connected link.
class TunnelRelay : public testing::Test {
  protected:
    void SetUp() override {
        service_reset();
        FakeLinks::install();
        link = link_insert();
        ASSERT_NE(link, nullptr);
    }
    void TearDown() override {
        service_reset();
        mapping_service_set_link_ops(nullptr);
    }

    // A mapping on `link`, up, with the given target (port 0: proxy).
    uint16_t open_mapping(uint16_t target_port, uint32_t encrypt = 0) {
        // open_mapping marks the mapping as linked, connected and accepted without any message
        // exchange.
        uint16_t port = uint16_t(mapping_open("DEV", "pw", encrypt, "192.168.1.1", target_port, 0));
        MappingRef m = mapping_ref(port);
        m->link_id = link->id;
        m->link_result = 1;
        m->auth_state = AUTH_ACCEPTED;
        return port;
    }

    // A client connection of the mapping, handed over as the listener would.
    TunnelConnection* connect_client(uint16_t port, TcpPair& pair) {
        // tunnel_conn_add puts the new connection at the front of the list, which is why the front
        // is returned.
        tunnel_conn_add(mapping_find(port), pair.release_local());
        LockHold hold(g_mapping.connection_list_lock);
        return &g_mapping.connections.front();
    }

    // Relay passes until the relay has nothing more to read (bounded).
    void relay(int passes = 5) {
        for (int i = 0; i < passes; i++) tunnel_relay_pass();
    }

    // Each message is opened in place, so payloads read as plaintext. Tests that check the key
    // index use queued_messages directly instead.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out = queued_messages(link);
        for (Bytes& m : out) open_message(&m);
        return out;
    }

    static const uint8_t* payload(const Bytes& m) { return m.data() + TUNNEL_HEADER_SIZE; }
    static uint16_t type(const Bytes& m) { return read_be16(m.data() + TUNNEL_OFF_TYPE); }
    static std::string open_host(const Bytes& m) {
        return reinterpret_cast<const char*>(payload(m) + OPEN_OFF_HOST);
    }
    static Bytes data_of(const Bytes& m) {
        // The data length comes from the 4-byte prefix, not from the message size.
        int n = read_be16(payload(m) + DATA_OFF_LENGTH);
        return Bytes(payload(m) + DATA_OFF_BYTES, payload(m) + DATA_OFF_BYTES + n);
    }

    // A fresh proxy mapping whose client sends `request` first; the messages that went out.
    std::vector<Bytes> proxy_first_bytes(const std::string& request, TcpPair& pair) {
        // The whole service is rebuilt for each case, so connection ids and queued messages start
        // empty.
        service_reset();
        FakeLinks::install();
        link = link_insert();
        connect_client(open_mapping(0), pair);
        send_all(pair.remote, request);
        sleep_us(10000);
        relay();
        return sent();
    }

    // A refused first request: nothing went out, and the client is closed once reaped.
    void expect_refused(const std::vector<Bytes>& msgs, TcpPair& pair, const char* name) {
        EXPECT_TRUE(msgs.empty()) << name;
        // Waits past the 100 ms a retired connection is kept before it is reaped.
        sleep_us(110000);
        relay(1);
        EXPECT_TRUE(closed_by_peer(pair.remote)) << name;
    }

    static void expect_open(const Bytes& msg, const char* host, uint16_t port, const char* name) {
        EXPECT_EQ(type(msg), TUNNEL_OPEN) << name;
        EXPECT_EQ(open_host(msg), host) << name;
        EXPECT_EQ(read_be16(payload(msg) + OPEN_OFF_PORT), port) << name;
    }

    PeerLink* link = nullptr;
};

// The listener accepts only when the mapping has a link id and link_result is 1. Until then the
// client waits in the listen backlog.
TEST_F(TunnelRelay, ListenerAcceptsOnlyOnceTheLinkIsUp) {
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "192.168.1.1", 80, 0));
    sockaddr_in to{};
    resolve_ipv4("127.0.0.1", port, &to);
    Socket client = tcp_connect_start(to);
    mapping_listener_pass(20);
    EXPECT_EQ(connection_count(), 0u) << "no link yet: the client waits in the backlog";
    MappingRef m = mapping_ref(port);
    m->link_id = link->id;
    mapping_listener_pass(20);
    EXPECT_EQ(connection_count(), 0u) << "link not up yet";
    m->link_result = 1;
    for (int i = 0; i < 20 && connection_count() == 0; i++) mapping_listener_pass(20);
    ASSERT_EQ(connection_count(), 1u);
    // A fixed target is opened at accept, before the client has sent anything.
    std::vector<Bytes> msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(type(msgs[0]), TUNNEL_OPEN);
    // The first connection of a fresh service gets id 1.
    EXPECT_EQ(read_be16(payload(msgs[0]) + CONN_OFF_ID), 1);
    EXPECT_EQ(read_be16(payload(msgs[0]) + OPEN_OFF_PORT), 80);
    EXPECT_EQ(open_host(msgs[0]), "192.168.1.1");
    socket_close(&client);
}

// raw[0] is the TUNNEL_OPEN and raw[1] the data. "hello" plus the 4-byte prefix is 9 plain bytes,
// padded to 16 when encrypted.
TEST_F(TunnelRelay, ClientBytesBecomeDataMessagesEncryptedOrNot) {
    for (uint32_t encrypt : {0u, 1u}) {
        service_reset();
        FakeLinks::install();
        link = link_insert();
        uint16_t port = open_mapping(8080, encrypt);
        TcpPair pair;
        connect_client(port, pair);
        send_all(pair.remote, std::string("hello"));
        sleep_us(10000);
        relay();
        std::vector<Bytes> raw = queued_messages(link);
        ASSERT_EQ(raw.size(), 2u) << encrypt;
        EXPECT_EQ(read_be16(raw[1].data() + TUNNEL_OFF_KEY_INDEX) != 0, encrypt != 0);
        EXPECT_EQ(raw[1].size(), size_t(encrypt ? 8 + 16 : 8 + 9)) << "plain length 9";
        std::vector<Bytes> msgs = sent();
        EXPECT_EQ(type(msgs[1]), TUNNEL_DATA);
        EXPECT_EQ(data_of(msgs[1]), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }
}

TEST_F(TunnelRelay, ReadsOnlyWhatTheStreamHasRoomFor) {
    uint16_t port = open_mapping(80);
    TcpPair pair;
    connect_client(port, pair);
    Bytes big = pattern(50000);
    // The client's bytes wait in our socket: send them from a thread-less loop in parts.
    ASSERT_EQ(tcp_send(pair.remote, big.data(), 40000) > 0, true);
    sleep_us(20000);

    // One free slot of 1400 bytes: nothing is read.
    link->sender->segment_size = 1400;
    {
        LockHold hold(link->sender->free_lock);
        // All slots but one are moved in flight, and a length of 1 makes them look occupied.
        while (link->sender->free_list.count > 1) {
            SegmentSlot* s = slot_list_pop_front(&link->sender->free_list);
            slot_list_push_back(&link->sender->inflight, s);
            s->length = 1;
        }
    }
    // With only one 1400-byte slot free, the relay leaves the client's bytes unread.
    relay(3);
    EXPECT_EQ(sent().size(), 1u) << "only the TUNNEL_OPEN";

    // 40 free slots of 1024 bytes: at most 20468 bytes in one message.
    service_reset();
    FakeLinks::install();
    link = link_insert(LINK_CONNECTED, 1024);
    port = open_mapping(80);
    TcpPair pair2;
    connect_client(port, pair2);
    ASSERT_GT(tcp_send(pair2.remote, big.data(), 40000), 0);
    sleep_us(20000);
    tunnel_relay_pass();
    std::vector<Bytes> msgs = sent();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(data_of(msgs[1]), Bytes(big.begin(), big.begin() + TUNNEL_DATA_MAX));
}

// With every slot in flight, the new client is kept without its TUNNEL_OPEN. Once the slots
// return, the OPEN goes out first, followed by the request as data.
TEST_F(TunnelRelay, ClientOfAFullStreamWaitsForItsOpenInsteadOfBeingDropped) {
    uint16_t port = open_mapping(80);
    // Every slot in flight: a burst of clients has taken the stream's room.
    std::vector<SegmentSlot*> taken;
    {
        LockHold hold(link->sender->free_lock);
        while (SegmentSlot* s = slot_list_pop_front(&link->sender->free_list)) taken.push_back(s);
    }
    TcpPair pair;
    TunnelConnection* c = connect_client(port, pair);
    send_all(pair.remote, std::string("GET / HTTP/1.0\r\n\r\n"));
    sleep_us(10000);
    relay(3);
    EXPECT_EQ(c->closing, 0) << "kept while the stream is full";
    EXPECT_TRUE(sent().empty()) << "no data may go before its TUNNEL_OPEN";
    EXPECT_FALSE(closed_by_peer(pair.remote, 50));

    {
        LockHold hold(link->sender->free_lock);
        for (SegmentSlot* s : taken) slot_list_push_back(&link->sender->free_list, s);
    }
    relay(3);
    std::vector<Bytes> msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(type(msgs[0]), TUNNEL_OPEN);
    EXPECT_EQ(read_be16(payload(msgs[0]) + CONN_OFF_ID), c->conn_id);
    EXPECT_EQ(type(msgs[1]), TUNNEL_DATA);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(data_of(msgs[1]), Bytes(request.begin(), request.end()));
}

// When the client closes, exactly one TUNNEL_CLOSE is sent. The connection stays listed for 100 ms
// and is then reaped without a second close.
TEST_F(TunnelRelay, ClientCloseSendsOneCloseAndIsReapedLater) {
    uint16_t port = open_mapping(80);
    TcpPair pair;
    TunnelConnection* c = connect_client(port, pair);
    const uint16_t id = c->conn_id;
    socket_close(&pair.remote);
    sleep_us(10000);
    relay();
    std::vector<Bytes> msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(type(msgs[1]), TUNNEL_CLOSE);
    EXPECT_EQ(read_be16(payload(msgs[1]) + CONN_OFF_ID), id);
    EXPECT_EQ(connection_count(), 1u) << "kept for 100 ms";
    sleep_us(110000);
    tunnel_relay_pass();
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(sent().size(), 2u) << "one close only";
}

TEST_F(TunnelRelay, DeviceCloseRetiresAndTheClientSeesTheEnd) {
    uint16_t port = open_mapping(80);
    TcpPair pair;
    TunnelConnection* c = connect_client(port, pair);
    Bytes close(TUNNEL_HEADER_SIZE + 240);
    close.resize(size_t(tunnel_build_close(close.data(), c->conn_id, 3)));
    MappingRef m = mapping_ref(port);
    {
        // tunnel_dispatch runs under mapping_list_lock, as it does when called from the receiver.
        LockHold hold(g_mapping.mapping_list_lock);
        tunnel_dispatch(m.get(), close.data(), int(close.size()));
    }
    EXPECT_EQ(c->closing, 1);
    sleep_us(110000);
    relay(1);
    EXPECT_EQ(connection_count(), 0u);
    // After reaping, the client sees its socket closed.
    EXPECT_TRUE(closed_by_peer(pair.remote));
}

// Once the link is gone, both connections are retired, the idle one and the one with unsent bytes,
// and both are freed after the reap delay.
TEST_F(TunnelRelay, ConnectionsOfAGoneLinkAreRetiredAndFreed) {
    uint16_t port = open_mapping(80);
    TcpPair idle, busy;
    connect_client(port, idle);
    connect_client(port, busy);
    // The link vanishes (as after the mapping's link was disconnected elsewhere).
    FakeLinks::fake_disconnect(link->id);
    link = nullptr;
    send_all(busy.remote, std::string("data"));
    relay(2);
    sleep_us(110000);
    relay(2);
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_TRUE(closed_by_peer(idle.remote));
    EXPECT_TRUE(closed_by_peer(busy.remote));
}

TEST_F(TunnelRelay, ConnectionIdsWrapAndSkipIdsInUse) {
    uint16_t port = open_mapping(80);
    TcpPair first;
    TunnelConnection* held = connect_client(port, first);
    EXPECT_EQ(held->conn_id, 1);
    // Moving the counter to 65534 shows the wrap: 65535 is handed out next, then 0 is skipped and
    // 1 is skipped because it is still held, so 2 follows.
    g_mapping.conn_id_counter = 65534;
    TcpPair a, b;
    EXPECT_EQ(connect_client(port, a)->conn_id, 65535);
    // 0 is never used; 1 is still held by a live connection of this link.
    EXPECT_EQ(connect_client(port, b)->conn_id, 2);
}

struct Socks4Case {
    const char* name;
    Bytes request;
    const char* host;  // null: refused without any message
    uint16_t port;
};

TEST_F(TunnelRelay, Socks4Requests) {
    const Socks4Case cases[] = {
        {"address 10.0.0.5 port 80", {4, 1, 0, 80, 10, 0, 0, 5, 'u', 0}, "10.0.0.5", 80},
        {"SOCKS4a by name",
         {4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0},
         "127.0.0.1",
         8080},
        {"cut short of 8 bytes", {4, 1, 0, 80, 10}, nullptr, 0},
        {"SOCKS4a name not whole", {4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 'o'}, nullptr, 0},
    };
    for (const Socks4Case& c : cases) {
        TcpPair pair;
        std::vector<Bytes> msgs =
            proxy_first_bytes(std::string(c.request.begin(), c.request.end()), pair);
        if (!c.host) {
            expect_refused(msgs, pair, c.name);
            continue;
        }
        ASSERT_EQ(msgs.size(), 1u) << c.name;
        expect_open(msgs[0], c.host, c.port, c.name);
        Bytes answer = read_for(pair.remote, 8);
        // The local answer is 0, 90, then the six port and address bytes copied from the request.
        Bytes expected{0, 90};
        expected.insert(expected.end(), c.request.begin() + 2, c.request.begin() + 8);
        EXPECT_EQ(answer, expected) << c.name;
        // Then the client's bytes are relayed as data.
        send_all(pair.remote, std::string("GET /"));
        sleep_us(10000);
        relay();
        msgs = sent();
        ASSERT_EQ(msgs.size(), 2u) << c.name;
        EXPECT_EQ(data_of(msgs[1]), (Bytes{'G', 'E', 'T', ' ', '/'})) << c.name;
    }
}

// An absolute URL is cut to its path, and Proxy-Connection becomes "Connection: Close". A body
// that came in the same read is forwarded with the head. CONNECT is answered locally with a 200
// that repeats the request's version and forwards nothing. A head with no blank line, a URL with
// no slash after the host, or a port above 65535 is refused.
TEST_F(TunnelRelay, HttpProxyRequests) {
    struct Case {
        const char* name;
        std::string request;
        const char* host;  // null: retired without any message
        uint16_t port;
        const char* answer;     // local answer, or null
        std::string forwarded;  // data sent to the device
    } cases[] = {
        {"GET with an absolute URL",
         "GET http://127.0.0.1:8080/cgi-bin/a?b=1 HTTP/1.1\r\nHost: x\r\nProxy-Connection: "
         "keep-alive\r\n\r\n",
         "127.0.0.1", 8080, nullptr,
         "GET /cgi-bin/a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n"},
        {"POST whose body came in the same read",
         "POST http://127.0.0.1/form HTTP/1.0\r\nContent-Length: 7\r\n\r\nx=1&y=2", "127.0.0.1", 80,
         nullptr, "POST /form HTTP/1.0\r\nContent-Length: 7\r\n\r\nx=1&y=2"},
        {"CONNECT to port 443", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1",
         443, "HTTP/1.1 200 OK\r\n\r\n", ""},
        {"head without its blank line", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n", nullptr, 0,
         nullptr, ""},
        {"URL without a slash after the host", "GET http://127.0.0.1 HTTP/1.1\r\n\r\n", nullptr, 0,
         nullptr, ""},
        {"port beyond 65535", "GET http://127.0.0.1:65616/ HTTP/1.1\r\n\r\n", nullptr, 0, nullptr,
         ""},
    };
    for (const Case& c : cases) {
        TcpPair pair;
        std::vector<Bytes> msgs = proxy_first_bytes(c.request, pair);
        if (!c.host) {
            expect_refused(msgs, pair, c.name);
            continue;
        }
        ASSERT_GE(msgs.size(), 1u) << c.name;
        expect_open(msgs[0], c.host, c.port, c.name);
        std::string forwarded;
        for (size_t i = 1; i < msgs.size(); i++) {
            EXPECT_EQ(type(msgs[i]), TUNNEL_DATA) << c.name;
            Bytes d = data_of(msgs[i]);
            forwarded.append(d.begin(), d.end());
        }
        EXPECT_EQ(forwarded, c.forwarded) << c.name;
        if (c.answer) {
            Bytes answer = read_for(pair.remote, strlen(c.answer));
            EXPECT_EQ(std::string(answer.begin(), answer.end()), c.answer) << c.name;
        }
    }
}

TEST(ProxyStart, FirstBytesHelpers) {
    Socks4Request r{};
    const uint8_t v4[] = {4, 1, 0, 80, 192, 168, 0, 9};
    // Exactly 8 bytes are enough for a SOCKS4 connect request with a numeric address.
    EXPECT_EQ(socks4_request_parse(v4, 8, &r), SOCKS4_OK);
    EXPECT_STREQ(r.host, "192.168.0.9");
    EXPECT_FALSE(r.by_name);
    // A first byte of 4 with too few bytes is BAD. BIND (command 2) and non-4 bytes are NOT_SOCKS.
    EXPECT_EQ(socks4_request_parse(v4, 7, &r), SOCKS4_BAD);
    EXPECT_EQ(socks4_request_parse(v4, 1, &r), SOCKS4_BAD);
    const uint8_t bind[] = {4, 2, 0, 80, 1, 2, 3, 4};  // BIND: not a connect request
    EXPECT_EQ(socks4_request_parse(bind, 8, &r), SOCKS4_NOT_SOCKS);
    const uint8_t http[] = {'G', 'E', 'T'};
    EXPECT_EQ(socks4_request_parse(http, 3, &r), SOCKS4_NOT_SOCKS);

    // 18 is the head through its blank line: 14 characters of request line plus "\r\n\r\n". The
    // body after it is not counted.
    EXPECT_EQ(proxy_head_length("GET / HTTP/1.0\r\n\r\nbody", 22), 18);
    // A head with no complete blank line gives 0, and so does a NUL inside the head.
    EXPECT_EQ(proxy_head_length("GET / HTTP/1.0\r\n\r", 17), 0);
    const char with_nul[] = "GET /\0\r\n\r\n";
    EXPECT_EQ(proxy_head_length(with_nul, int(sizeof with_nul - 1)), 0);

    char out[32];
    // 8 characters of version plus " 200 OK\r\n\r\n" make 19.
    EXPECT_EQ(proxy_connect_answer("HTTP/1.0", out, sizeof out), 19);
    EXPECT_STREQ(out, "HTTP/1.0 200 OK\r\n\r\n");
    std::string long_version(21, 'V');  // 32 characters with the rest: no room for the NUL
    // 21 characters plus the 11 of the rest fill all 32 bytes, leaving no room for the NUL, so the
    // call returns -1.
    EXPECT_EQ(proxy_connect_answer(long_version.c_str(), out, sizeof out), -1);
}

}  // namespace
