// The mapping table and its public calls: opening on fixed and random ports and on which
// address, closing, status, parameter reads and their time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;

// Each test starts from an emptied service with fake link operations; no mapping is opened here.
class MappingTable : public testing::Test {
  protected:
    void SetUp() override {
        service_reset();
        FakeLinks::install();
    }
    void TearDown() override {
        service_reset();
        mapping_service_set_link_ops(nullptr);
    }
    // Reads the local address the mapping's listening socket is bound to and formats it as dotted
    // text; 16 characters fit the longest IPv4 form plus its NUL.
    static std::string bound_address(uint16_t port) {
        MappingRef m = mapping_ref(port);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(m->listen_socket, reinterpret_cast<sockaddr*>(&sa), &len);
        char text[16];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        return text;
    }
};

TEST_F(MappingTable, OpenOnRandomAndFixedPorts) {
    int a = mapping_open("DEV", "pw", 1, "127.0.0.1", 23232, 0);
    // A random port falls between 2000 and 65533.
    EXPECT_GE(a, 2000);
    EXPECT_LE(a, 65533);
    // The port of an existing mapping: 0, and the mapping is left as it was.
    EXPECT_EQ(mapping_open("OTHER", "x", 0, "10.0.0.1", 1, uint16_t(a)), MAPPING_OPEN_EXISTS);
    EXPECT_STREQ(mapping_find(uint16_t(a))->serial, "DEV");
    EXPECT_EQ(mapping_find(uint16_t(a))->target_port, 23232);

    // A fixed port another program holds: -2 after one attempt.
    Socket held = tcp_listen(0, "127.0.0.1");
    uint16_t held_port = socket_local_port(held);
    EXPECT_EQ(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, held_port), MAPPING_OPEN_NO_SOCKET);
    socket_close(&held);
    // Once the socket is closed, the same fixed port opens and is returned as the result.
    EXPECT_EQ(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, held_port), held_port);
}

TEST_F(MappingTable, FieldsAreCutToTheirWidths) {
    // Each input is longer than its field: the serial keeps 35 characters, the password 31 and the
    // host 19.
    std::string serial(50, 's'), password(40, 'p'), host(30, 'h');
    uint16_t port = uint16_t(mapping_open(serial.c_str(), password.c_str(), 1, host.c_str(), 1, 0));
    PortMapping* m = mapping_find(port);
    EXPECT_EQ(std::string(m->serial), std::string(35, 's'));
    EXPECT_EQ(std::string(m->password), std::string(31, 'p'));
    EXPECT_EQ(std::string(m->target_host), std::string(19, 'h'));
}

TEST_F(MappingTable, ListensOnLoopbackUnlessToldOtherwise) {
    uint16_t local = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    EXPECT_EQ(bound_address(local), "127.0.0.1");
    // mapping_open binds to loopback; mapping_open_at takes the bind address, and text that is not
    // an address gives MAPPING_OPEN_NO_SOCKET.
    uint16_t all = uint16_t(mapping_open_at("DEV", "pw", 1, "127.0.0.1", 80, 0, "0.0.0.0"));
    EXPECT_EQ(bound_address(all), "0.0.0.0");
    uint16_t other = uint16_t(mapping_open_at("DEV", "pw", 1, "127.0.0.1", 80, 0, "127.0.0.2"));
    EXPECT_EQ(bound_address(other), "127.0.0.2");
    EXPECT_EQ(mapping_open_at("DEV", "pw", 1, "127.0.0.1", 80, 0, "not-an-address"),
              MAPPING_OPEN_NO_SOCKET);
}

TEST_F(MappingTable, UnknownPortsAndMappingsWithoutLink) {
    // The preset text shows whether any call writes to out.
    char out[100] = "untouched";
    EXPECT_EQ(mapping_status(4444, nullptr), MAPPING_UNKNOWN);
    EXPECT_EQ(mapping_get_param(4444, "main", "k", out, sizeof out), MAPPING_UNKNOWN);
    mapping_close(4444);  // nothing happens
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    // Before the supervisor's first pass: no link, -2 at once.
    EXPECT_EQ(mapping_get_param(port, "main", "k", out, sizeof out), PARAM_NO_LINK);
    EXPECT_STREQ(out, "untouched");
    mapping_close(port);
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_UNKNOWN);
}

TEST_F(MappingTable, CloseDisconnectsTheLinkAndRetiresItsConnections) {
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    mapping_supervisor_pass(time_now_s());
    const int link_id = mapping_find(port)->link_id;
    TcpPair pair;
    // The connection takes the local end of the pair; the remote end is kept to see the close.
    tunnel_conn_add(mapping_find(port), pair.release_local());
    ASSERT_EQ(connection_count(), 1u);
    // Closing disconnects the mapping's link and marks its connection as closing; the connection
    // stays in the table until a reap.
    mapping_close(port);
    EXPECT_EQ(FakeLinks::disconnected, std::vector<int>{link_id});
    TunnelConnection* c = connection_with(link_id, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->closing, 1);
    // The reap runs only after 110 ms; the test expects the closing connection gone by then and
    // the remote end closed.
    sleep_us(110000);
    tunnel_conn_reap();
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_TRUE(closed_by_peer(pair.remote));
}

TEST_F(MappingTable, StatusFillsTheRecordOnlyWhenTheLinkIsUp) {
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    mapping_supervisor_pass(time_now_s());
    LinkStatus st{};
    // 77 marks the record as unwritten.
    st.path_kind = 77;
    EXPECT_EQ(mapping_status(port, &st), MAPPING_PENDING);
    EXPECT_EQ(st.path_kind, 77) << "not written while the link is being set up";
    set_state(mapping_find(port)->link_id, LINK_CONNECTED);
    mapping_supervisor_pass(time_now_s());
    mapping_find(port)->auth_state = AUTH_ACCEPTED;
    EXPECT_EQ(mapping_status(port, &st), MAPPING_READY);
    // PATH_LAN is written once the link is connected and the password accepted.
    EXPECT_EQ(st.path_kind, PATH_LAN);
}

TEST_F(MappingTable, SecondServiceStartWhileRunningChangesNothing) {
    // running set by hand stands for a started service: a second start returns
    // MAPPING_START_RUNNING and keeps the mapping; running is cleared before teardown.
    g_mapping.running = 1;
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    EXPECT_EQ(mapping_service_start("127.0.0.1", 8888), MAPPING_START_RUNNING);
    EXPECT_NE(mapping_find(port), nullptr);
    g_mapping.running = 0;
}

// A parameter request against a receiver that answers from another thread, as the receiver
// thread does.
TEST(MappingTableThreaded, ParameterReadsAnswersAndTimeOut) {
    service_reset();
    FakeLinks::install();
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    mapping_supervisor_pass(time_now_s());
    PortMapping* m = mapping_find(port);
    int link_id = m->link_id;
    set_state(link_id, LINK_CONNECTED);
    // Marks the service as started before reading parameters.
    g_mapping.running = 1;

    struct Case {
        int32_t device_result;  // 999: no answer
        const char* value;
        int expected;
        const char* out;
    } cases[] = {
        {1, "192.168.1.1", 1, "192.168.1.1"},
        {0, "", 0, "before"},
        {5, "ignored", 5, "before"},
        {999, "", PARAM_TIMEOUT, "before"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        // The device thread polls the link's queue every 2 ms and answers through tunnel_dispatch
        // while holding mapping_list_lock.
        std::thread device([&] {
            // Waits for the request on the link, then answers it through tunnel_dispatch.
            while (!stop) {
                std::vector<Bytes> q = queued_messages(find_link(link_id));
                if (!q.empty() && c.device_result != 999) {
                    Bytes reply(TUNNEL_HEADER_SIZE + 240);
                    int len = tunnel_build_param_reply(reply.data(), "main", "network.lan.ipaddr",
                                                       c.device_result, c.value, 1);
                    LockHold hold(g_mapping.mapping_list_lock);
                    tunnel_dispatch(m, reply.data(), len);
                    return;
                }
                sleep_us(2000);
            }
        });
        char out[100] = "before";
        auto start = std::chrono::steady_clock::now();
        int r = mapping_get_param(port, "main", "network.lan.ipaddr", out, sizeof out);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // stop is set only after the read returns, which ends the polling loop in the no-answer
        // case.
        stop = true;
        device.join();
        EXPECT_EQ(r, c.expected) << c.device_result;
        EXPECT_STREQ(out, c.out) << c.device_result;
        if (c.device_result == 999) {
            // With no answer, the read must take between 1.8 and 4 seconds.
            EXPECT_GT(seconds, 1.8);
            EXPECT_LT(seconds, 4.0);
        }
        // The request itself: section and key at their places.
        std::vector<Bytes> q = queued_messages(find_link(link_id));
        ASSERT_FALSE(q.empty());
        Bytes req = q.back();
        EXPECT_EQ(open_message(&req).type, TUNNEL_GET_PARAM);
        EXPECT_STREQ(reinterpret_cast<const char*>(req.data() + 8 + PARAM_OFF_SECTION), "main");
        EXPECT_STREQ(reinterpret_cast<const char*>(req.data() + 8 + PARAM_OFF_KEY),
                     "network.lan.ipaddr");
        // Clear the sender so the next case sees its own request only.
        links_free_all();
        PeerLink* fresh = link_insert();
        m->link_id = fresh->id;
        link_id = fresh->id;
    }
    service_reset();
    mapping_service_set_link_ops(nullptr);
}

TEST(MappingTableThreaded, ParameterReadOnAFailedAttemptWaitsOutTheTimeOut) {
    service_reset();
    FakeLinks::install();
    // The first connect fails with -5, so the mapping has an attempt but no link.
    FakeLinks::connect_results = {-5};
    uint16_t port = uint16_t(mapping_open("DEV", "pw", 1, "127.0.0.1", 80, 0));
    mapping_supervisor_pass(time_now_s());
    g_mapping.running = 1;
    char out[100] = "before";
    // On a failed attempt the read does not return PARAM_NO_LINK at once but waits until
    // PARAM_TIMEOUT, and out stays unchanged.
    EXPECT_EQ(mapping_get_param(port, "main", "k", out, sizeof out), PARAM_TIMEOUT);
    EXPECT_STREQ(out, "before");
    service_reset();
    mapping_service_set_link_ops(nullptr);
}

}  // namespace
