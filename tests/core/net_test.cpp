/*
 * Tests the network layer on the loopback host: IPv4 literal checks, address formatting and
 * resolution, the local address list, UDP round trips and multi-socket waits, the rule that
 * descriptor 0 is never returned as a socket, and bounded TCP sends. A return of 0 stands for "no
 * socket" throughout, so failures come back as 0 rather than -1.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/net.h"
#include "core/runtime.h"

namespace {

// A valid literal has four dotted parts of 0..255 and a nonzero first part; the table shows that
// text after the fourth part is accepted, while a sign, a missing part, an empty string or null
// all give 0.
TEST(Ipv4Literal, Table) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"10.0.0.1", 1},       {"1.2.3.4xyz", 1},   {"255.255.255.255", 1},
                 {"0.1.2.3", 0},        {"256.1.1.1", 0},    {"1.2.3.256", 0},
                 {"1.2.3", 0},          {"localhost", 0},    {"", 0},
                 {nullptr, 0},          {"1.-2.3.4", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(is_ipv4_literal(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Ipv4ToText, DigitsWithoutLeadingZerosAndCapacity) {
    struct Case {
        uint8_t bytes[4];
        const char* text;
    } cases[] = {{{10, 0, 0, 1}, "10.0.0.1"},
                 {{192, 168, 100, 200}, "192.168.100.200"},
                 {{0, 0, 0, 0}, "0.0.0.0"},
                 {{100, 5, 250, 9}, "100.5.250.9"}};
    for (const Case& c : cases) {
        char out[16];
        ASSERT_NE(ipv4_to_text(c.bytes, out, sizeof out), nullptr);
        EXPECT_STREQ(out, c.text);
    }
    char small[15] = "untouched";
    uint8_t bytes[4] = {1, 2, 3, 4};
    errno = 0;
    EXPECT_EQ(ipv4_to_text(bytes, small, sizeof small), nullptr);
    EXPECT_EQ(errno, 28);
    EXPECT_STREQ(small, "untouched");
}

TEST(ResolveIpv4, LiteralsBroadcastAndNames) {
    sockaddr_in sa{};
    // Success is reported as 1, and the port given in host order comes back from addr_to_text in
    // host order.
    ASSERT_EQ(resolve_ipv4("127.0.0.2", 8888, &sa), 1);
    char text[16];
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<sockaddr*>(&sa), sizeof sa, text, sizeof text, &port);
    EXPECT_STREQ(text, "127.0.0.2");
    EXPECT_EQ(port, 8888);

    ASSERT_EQ(resolve_ipv4("255.255.255.255", 1, &sa), 1);
    // The all-ones address must resolve as itself and not be taken for a failure.
    EXPECT_EQ(sa.sin_addr.s_addr, 0xFFFFFFFFu);

    ASSERT_EQ(resolve_ipv4("localhost", 80, &sa), 1);  // from the hosts file, no query leaves
    addr_to_text(reinterpret_cast<sockaddr*>(&sa), sizeof sa, text, sizeof text, nullptr);
    EXPECT_EQ(std::string(text).rfind("127.", 0), 0u);

    EXPECT_EQ(resolve_ipv4("", 1, &sa), 0);
    EXPECT_EQ(resolve_ipv4(nullptr, 1, &sa), 0);
}

TEST(LocalIpv4List, CapacityCutsWithoutTrailingComma) {
    char full[1024];
    int n = local_ipv4_list(full, sizeof full);
    if (n == 0) GTEST_SKIP() << "this host has no IPv4 address besides 127.0.0.1";
    EXPECT_EQ(std::string(full).find("127.0.0.1"), std::string::npos);
    std::string first = std::string(full).substr(0, std::string(full).find(','));
    char cut[64];
    ASSERT_LT(first.size() + 2, sizeof cut);
    // The capacity covers the first entry, its terminator and one byte more, so there is room for
    // a comma but not for a second address. The list must stop at one entry and write no trailing
    // comma.
    EXPECT_EQ(local_ipv4_list(cut, int(first.size()) + 2), 1);
    EXPECT_EQ(std::string(cut), first);
    // Only listed addresses count as local, so loopback and null give 0.
    EXPECT_EQ(is_local_ipv4(first.c_str()), 1);
    EXPECT_EQ(is_local_ipv4("127.0.0.1"), 0);
    EXPECT_EQ(is_local_ipv4(nullptr), 0);
}

TEST(Sockets, CloseOfNothingAndDatagramRoundTrip) {
    Socket none = 0;
    socket_close(&none);
    EXPECT_EQ(none, 0);

    Socket a = udp_open(0, "127.0.0.1");
    Socket b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Binding a port that is already taken makes udp_open close its socket and return 0.
    EXPECT_EQ(udp_open(socket_local_port(a), "127.0.0.1"), 0);  // port taken: closed, 0
    set_nonblocking(b);
    sockaddr_in to{};
    ASSERT_EQ(resolve_ipv4("127.0.0.1", socket_local_port(b), &to), 1);
    EXPECT_EQ(udp_send(a, "hello", 5, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    ASSERT_EQ(socket_wait_readable(b, 1000), 1);
    char buf[16];
    sockaddr_in from{};
    EXPECT_EQ(udp_recv(b, buf, sizeof buf, &from), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(ntohs(from.sin_port), socket_local_port(a));
    EXPECT_EQ(udp_recv(b, buf, sizeof buf, &from), -1);  // nothing left on a non-blocking socket

    // The 0 entry is skipped. ready gets one flag per index, and the return value counts the
    // sockets that are ready.
    Socket set[3] = {a, 0, b};
    unsigned char ready[3];
    EXPECT_EQ(sockets_wait_readable(set, 3, 10, ready), 0);
    udp_send(b, "x", 1, reinterpret_cast<sockaddr*>(&to), sizeof to);  // b to itself
    EXPECT_EQ(sockets_wait_readable(set, 3, 1000, ready), 1);
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(ready[1], 0);
    EXPECT_EQ(ready[2], 1);
    socket_close(&a);
    socket_close(&b);
    EXPECT_EQ(a, 0);
}

TEST(Sockets, DescriptorZeroIsNeverHandedOut) {
    // With standard input closed the platform hands out descriptor 0, which means "no socket"
    // here; the layer must move it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The descriptor is closed in a forked child so the test process keeps its standard input. The
    // result travels back through the exit status.
    if (child == 0) {
        close(0);
        Socket s1 = udp_open(0, "127.0.0.1");
        Socket s2 = udp_socket();
        Socket s3 = tcp_listen(0, "127.0.0.1");
        _exit(s1 > 0 && s2 > 0 && s3 > 0 && s1 != s2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TcpSendAll, EmptyNoSocketAndAStalledPeer) {
    // Socket 0 means no socket, so the send fails with -1.
    EXPECT_EQ(tcp_send_all(0, "x", 1), -1);
    Socket listener = tcp_listen(0, "127.0.0.1");
    ASSERT_GT(listener, 0);
    Socket client = socket(AF_INET, SOCK_STREAM, 0);
    // The buffers on both ends are kept small, so the peer's queue fills after a few kilobytes.
    set_socket_buffers(client, 4096, 0);
    sockaddr_in to{};
    resolve_ipv4("127.0.0.1", socket_local_port(listener), &to);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int server_side = accept(listener, nullptr, nullptr);
    ASSERT_GT(server_side, 0);
    set_socket_buffers(server_side, 0, 4096);
    set_nonblocking(client);
    EXPECT_EQ(tcp_send_all(client, "", 0), 0);
    // The peer never reads: the call gives up after its retries instead of spinning forever.
    std::string big(8 << 20, 'a');
    EXPECT_EQ(tcp_send_all(client, big.data(), int(big.size())), -1);
    close(server_side);
    socket_close(&client);
    socket_close(&listener);
}

}  // namespace
