// The tunnel end to end in one process (LoopbackTunnel): the mapping service against the
// device agent over loopback links, with a web server behind the device. Fixed-target and
// proxy mappings, parameters, wrong passwords, concurrent connections, closing from either
// side, failed links, and a stranger that skips the password.
#include "tunnel_loopback.h"

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "tunnel/tunnel_message.h"

namespace {

using namespace orvex_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer. The tests then move less data so they stay
// within their time limits.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const char DEVICE_PASSWORD[] = "device-pw";

class TunnelLoopbackThreaded : public testing::Test {
  protected:
    // Hashed once for the suite. Every test's DeviceConfig carries the hash, not the password.
    static void SetUpTestSuite() { hash = password_hash(DEVICE_PASSWORD); }
    // The device's side: its serial, its hash and the [main] parameters, with httpd.port pointing
    // at this test's web server.
    void SetUp() override {
        ASSERT_TRUE(web.start());
        config.serial = "DEV-LOOP";
        config.password_hash = hash;
        config.params["main"]["network.lan.ipaddr"] = "127.0.0.1";
        config.params["main"]["httpd.port"] = std::to_string(web.port());
        config.params["main"]["httpd.password"] = "web-secret";
    }
    void TearDown() override {
        // Only tests that called start() have a tunnel. It is stopped and destroyed before the web
        // server stops.
        if (tunnel) tunnel->stop();
        tunnel.reset();
        web.stop();
    }

    // A new LoopbackTunnel for each test. Its start() clears the core state the previous test
    // left.
    void start() {
        tunnel = std::make_unique<LoopbackTunnel>(config);
        tunnel->start();
    }

    // Waits (bounded) until the mapping's status is not 0; returns it.
    static int wait_status(uint16_t port, int timeout_ms = 10000) {
        int r = 0;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            r = mapping_status(port, nullptr);
            if (r != MAPPING_PENDING) return r;
            sleep_us(10000);
        }
        return r;
    }

    // Waits (bounded) until the mapping's status is `want`; returns the last status seen.
    static int wait_status_is(uint16_t port, int want, int timeout_ms = 10000) {
        int r = 0;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            r = mapping_status(port, nullptr);
            if (r == want) return r;
            sleep_us(10000);
        }
        return r;
    }

    static inline std::string hash;
    HttpFixture web;
    DeviceConfig config;
    std::unique_ptr<LoopbackTunnel> tunnel;
};

TEST_F(TunnelLoopbackThreaded, FixedTargetFetchesByteExact) {
    start();
    // The mapping's port is the return value. The mapping starts pending until the link is
    // authenticated.
    uint16_t port =
        uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 1, "127.0.0.1", web.port(), 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY) << tunnel->log();
    Fetched small = fetch("127.0.0.1", port, get_request("/small"));
    EXPECT_TRUE(small.complete);
    EXPECT_NE(small.head.find("200 OK"), std::string::npos) << small.head;
    EXPECT_EQ(small.body, SMALL_PAGE);

    // 2 MB under sanitizers, otherwise 20 MB, checked by length and SHA-256.
    const uint64_t n = SANITIZED ? 2000000 : 20000000;
    Fetched big = fetch("127.0.0.1", port, get_request("/bytes/" + std::to_string(n)), false);
    EXPECT_TRUE(big.complete);
    EXPECT_EQ(big.body_bytes, n);
    EXPECT_EQ(big.body_sha256, content_sha256(n));

    // Upload: a body larger than one message goes through and comes back.
    std::string body(100000, 'u');
    // Letters a to z repeating, so bytes that are lost, doubled or reordered make the echoed body
    // differ.
    for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
    Fetched echo = fetch("127.0.0.1", port,
                         "POST /echo HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
    EXPECT_EQ(echo.body, body);
    mapping_close(port);
}

TEST_F(TunnelLoopbackThreaded, ThirtyTwoConcurrentConnections) {
    start();
    uint16_t port =
        uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 0, "127.0.0.1", web.port(), 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY) << tunnel->log();
    const uint64_t n = SANITIZED ? 50000 : 400000;
    // Each of 32 simultaneous connections fetches n bytes. An empty string means all arrived
    // exactly.
    EXPECT_EQ(fetch_all_at_once("127.0.0.1", port, n, 32, 60000), "") << tunnel->log();
}

TEST_F(TunnelLoopbackThreaded, ProxyMappingSpeaksHttpProxyAndSocks4) {
    start();
    // An empty target with port 0: clients name the target themselves, as HTTP proxy or SOCKS4
    // requests.
    uint16_t port = uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 1, "", 0, 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY) << tunnel->log();
    Fetched proxied = fetch_via_http_proxy(port, web.port(), 30000);
    EXPECT_EQ(proxied.body, SMALL_PAGE) << proxied.head;
    Fetched via_socks = fetch_via_socks4(port, web.port(), 10000);
    EXPECT_EQ(via_socks.body, SMALL_PAGE) << via_socks.head;

    // CONNECT to 443 is answered here; nothing listens there behind the device, so the device
    // closes the connection and the client sees the end.
    Fetched connect = fetch("127.0.0.1", port, "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
    // The reply to CONNECT comes from the mapping itself. complete then shows the client also saw
    // the end once the device's connection failed.
    EXPECT_EQ(connect.head, "HTTP/1.1 200 OK");
    EXPECT_TRUE(connect.complete);
}

TEST_F(TunnelLoopbackThreaded, ParametersAndWrongPassword) {
    start();
    // The target is never connected to here. Only parameters are read over the link.
    uint16_t port = uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 1, "127.0.0.1", 23232, 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY) << tunnel->log();
    char out[100] = "";
    EXPECT_EQ(mapping_get_param(port, "main", "network.lan.ipaddr", out, sizeof out), 1);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(mapping_get_param(port, "main", "httpd.password", out, sizeof out), 1);
    EXPECT_STREQ(out, "web-secret");
    EXPECT_EQ(mapping_get_param(port, "main", "no.such", out, sizeof out), 0);
    // A result other than 1 leaves the buffer as the previous call left it.
    EXPECT_STREQ(out, "web-secret") << "not written for a result other than 1";
    EXPECT_EQ(tunnel->log().find("web-secret"), std::string::npos) << "never logged";
    mapping_close(port);

    // A wrong password ends the mapping as MAPPING_BAD_PASSWORD instead of leaving it pending.
    uint16_t wrong = uint16_t(mapping_open("DEV-LOOP", "guess", 1, "127.0.0.1", 23232, 0));
    EXPECT_EQ(wait_status(wrong), MAPPING_BAD_PASSWORD) << tunnel->log();
    // The connect count is taken after the refusal. It must not grow over the next 300 ms, since
    // the mapping does not retry a refused password.
    const int connects = tunnel->connects();
    sleep_us(300000);
    EXPECT_EQ(tunnel->connects(), connects) << "no new attempt after a wrong password";
    EXPECT_EQ(mapping_status(wrong, nullptr), MAPPING_BAD_PASSWORD);
    EXPECT_NE(tunnel->log().find("wrong password"), std::string::npos);
}

TEST_F(TunnelLoopbackThreaded, FailedLinkRetiresConnectionsAndTheDeviceReapsIt) {
    start();
    uint16_t port =
        uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 1, "127.0.0.1", web.port(), 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY);
    // A client that holds its connection open (an unfinished request head).
    sockaddr_in to{};
    resolve_ipv4("127.0.0.1", port, &to);
    // The connect runs without blocking and is polled up to 200 times 1 ms.
    Socket client = tcp_connect_start(to);
    for (int i = 0; i < 200 && tcp_connect_result(client) == 0; i++) sleep_us(1000);
    // A request head without its final blank line keeps the web server waiting, so this connection
    // stays open over the link.
    write_fully(client, "GET /small HTTP/1.0\r\n", 21);
    sleep_us(100000);
    // The client side's link id, which fail_link pairs with the device's end.
    const int client_link = mapping_find(port)->link_id;
    // Both ends of the pair take LINK_PEER_TIMEOUT at once, as if the path were lost.
    tunnel->fail_link(client_link);
    EXPECT_EQ(wait_status_is(port, LINK_PEER_TIMEOUT), LINK_PEER_TIMEOUT);
    // The client's connection is retired and closed.
    bool closed = false;
    char buf[256];
    for (int i = 0; i < 200 && !closed; i++) {
        // Up to 200 × 10 ms. A read of 0 or less means the connection was closed.
        if (socket_wait_readable(client, 10) > 0) closed = tcp_recv(client, buf, sizeof buf) <= 0;
    }
    EXPECT_TRUE(closed);
    socket_close(&client);
    // The device ends its failed link.
    std::string log;
    for (int i = 0; i < 200; i++) {
        log = tunnel->log();
        // The device agent logs its reaping of the failed link.
        if (log.find("ended (-3)") != std::string::npos) break;
        sleep_us(10000);
    }
    EXPECT_NE(log.find("ended (-3)"), std::string::npos) << log;
    int links = -1;
    for (int i = 0; i < 200 && links != 0; i++) {
        {
            // link_count is read under the table lock that the service and the agent take when
            // they free links. 0 means neither end is left.
            LockHold hold(g_core.link_table_lock);
            links = g_core.link_count;
        }
        if (links != 0) sleep_us(10000);
    }
    EXPECT_EQ(links, 0) << "both ends of the failed link are gone";
}

// A peer that opens a link to the device and skips TUNNEL_AUTH: nothing is served.
TEST_F(TunnelLoopbackThreaded, StrangerWithoutPasswordGetsNothing) {
    start();
    // The service's own mapping only makes sure the agent is running and has a link. Its target
    // port is never used.
    uint16_t port = uint16_t(mapping_open("DEV-LOOP", DEVICE_PASSWORD, 1, "127.0.0.1", 1, 0));
    ASSERT_EQ(wait_status(port), MAPPING_READY);
    // A second link pair whose client end is driven by hand, not by the service.
    const int stranger = g_mapping.link_ops.connect("DEV-LOOP");
    ASSERT_GT(stranger, 0);
    uint8_t msg[TUNNEL_MESSAGE_MAX];
    int len = tunnel_build_get_param(msg, "main", "httpd.password", 3);
    ASSERT_EQ(p2p_send(stranger, msg, len), len);
    len = tunnel_build_open(msg, 1, "127.0.0.1", web.port(), 5);
    ASSERT_EQ(p2p_send(stranger, msg, len), len);
    const std::string request = get_request("/small");
    memcpy(msg + TUNNEL_HEADER_SIZE + DATA_PREFIX, request.data(), request.size());
    // The payload was copied in behind the header and the data prefix. Sealing completes the
    // message for connection 1.
    len = tunnel_seal_data(msg, 1, int(request.size()), 0);
    ASSERT_EQ(p2p_send(stranger, msg, len), len);
    std::string log;
    // Waits up to 300 × 10 ms for the last refusal. The earlier two are logged before it.
    for (int i = 0; i < 300; i++) {
        log = tunnel->log();
        if (log.find("refused TUNNEL_DATA") != std::string::npos) break;
        sleep_us(10000);
    }
    EXPECT_NE(log.find("refused TUNNEL_GET_PARAM before authentication"), std::string::npos) << log;
    EXPECT_NE(log.find("refused TUNNEL_OPEN before authentication"), std::string::npos) << log;
    EXPECT_NE(log.find("refused TUNNEL_DATA before authentication"), std::string::npos) << log;
    sleep_us(100000);
    // After a further 100 ms the stranger's link holds no message of any kind.
    EXPECT_EQ(p2p_recv(stranger, msg, sizeof msg), 0) << "no answer of any kind";
    EXPECT_EQ(web.served(), 0) << "no connection reached the web server";
}

}  // namespace
