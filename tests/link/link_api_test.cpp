// The link API: opening links (results, ids, wrap-around, no socket), status reports, closing
// notices on disconnect and at the core's shutdown.
#include <sys/resource.h>

#include <climits>
#include <cstring>

#include "link_fixture.h"

namespace {

using namespace link_test;

// Adds an online core to the link fixture for API calls that refuse to act while offline; TearDown
// first runs the base cleanup, then drops and closes the main socket.
class LinkApi : public LinkRulesTest {
  protected:
    // The core counts as online without its threads: a main socket and a fresh keep-alive reply.
    void go_online() {
        main_ = udp_open(0, "127.0.0.1");
        ASSERT_GT(main_, 0);
        g_core.main_socket = main_;
        g_core.reg_state = REG_ANONYMOUS;
        // A 30 s interval together with a reply time of now makes the keep-alive fresh.
        g_core.keepalive_interval = 30;
        TimeVal now{};
        now_timeval(&now);
        g_core.keepalive_ok_at = now;
    }
    void TearDown() override {
        LinkRulesTest::TearDown();
        g_core.main_socket = 0;
        socket_close(&main_);
    }
    Socket main_ = 0;
};

TEST_F(LinkApi, ConnectNeedsTheCoreOnlineAndASerial) {
    // While the core is offline, connecting returns 0 and creates no link.
    EXPECT_EQ(p2p_connect("dev-1"), 0);
    EXPECT_EQ(g_core.link_count, 0);
    go_online();
    // A null serial returns -1 and also creates nothing.
    EXPECT_EQ(p2p_connect(nullptr), -1);
    EXPECT_EQ(g_core.link_count, 0);
    EXPECT_EQ(p2p_connect(""), 1);  // an empty serial is accepted
}

TEST_F(LinkApi, ConnectMakesAFreshLinkWithTheNextId) {
    go_online();
    // Ids start at 1 on a cleared core, and each new link becomes the head of the table.
    for (int expected = 1; expected <= 3; expected++) {
        int id = p2p_connect("dev-1");
        EXPECT_EQ(id, expected);
        LockHold hold(g_core.link_table_lock);
        PeerLink* l = link_find(id);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(g_core.link_head, l);
        EXPECT_STREQ(l->peer_id, "dev-1");
        EXPECT_EQ(l->state, LINK_CONNECTING);
        EXPECT_EQ(l->path_kind, PATH_NONE);
        EXPECT_GT(l->sock, 0);
        EXPECT_EQ(socket_local_port(l->sock), l->local_port);
        // The link's own socket gets a port from 2000 to 64999.
        EXPECT_GE(l->local_port, 2000);
        EXPECT_LT(l->local_port, 65000);
        EXPECT_NE(l->sender, nullptr);
        EXPECT_NE(l->receiver, nullptr);
        EXPECT_EQ(l->server_accepted, 0);
        EXPECT_EQ(l->request_count, 0);
    }
    EXPECT_EQ(g_core.link_count, 3);
    // After the largest id the counter starts again at 1.
    g_core.next_link_id = INT_MAX;
    EXPECT_EQ(p2p_connect("dev-1"), 1);
    EXPECT_EQ(p2p_connect("dev-1"), 2);
    // The newer of two links with one id is the one found.
    LockHold hold(g_core.link_table_lock);
    // The head is the newest link (id 2) and the one after it is the newest link with id 1, so
    // lookup returns that one and not the older link.
    EXPECT_EQ(link_find(1), g_core.link_head->next);
}

TEST_F(LinkApi, ConnectWithoutAnyFreeDescriptorLeavesNothing) {
    go_online();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // No descriptor above those in use can be made: every port attempt fails.
    Socket probe = udp_socket();
    ASSERT_GT(probe, 0);
    rlimit low = old;
    // Setting the soft limit to the probe's descriptor number, which is the lowest free one once
    // the probe is closed, leaves no descriptor below the limit.
    low.rlim_cur = rlim_t(probe);
    socket_close(&probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int id = p2p_connect("dev-1");
    // The limit is restored before any check, so a failing check cannot leave the process limited.
    setrlimit(RLIMIT_NOFILE, &old);
    // Failing to get a socket returns -3, leaves no link behind and does not advance the id
    // counter.
    EXPECT_EQ(id, -3);
    EXPECT_EQ(g_core.link_count, 0);
    EXPECT_EQ(g_core.link_head, nullptr);
    EXPECT_EQ(g_core.next_link_id, 0);
}

TEST_F(LinkApi, StatusWritesOnlyTheStateUntilConnected) {
    PeerLink* l = add_link();
    // An unknown id returns -1, and a null status pointer is accepted with 0.
    EXPECT_EQ(p2p_status(l->id + 1, nullptr), -1);
    EXPECT_EQ(p2p_status(l->id, nullptr), 0);
    LinkStatus st;
    // The 0x55 fill shows which fields a call writes.
    memset(&st, 0x55, sizeof st);
    EXPECT_EQ(p2p_status(l->id, &st), 0);
    EXPECT_EQ(st.state, LINK_CONNECTING);
    // Before the link connects, only the state is written.
    EXPECT_EQ(st.path_kind, 0x55555555);
    l->state = LINK_PUNCH_FAILED;  // a failed link stays visible with its code
    EXPECT_EQ(p2p_status(l->id, &st), 0);
    EXPECT_EQ(st.state, LINK_PUNCH_FAILED);
    EXPECT_EQ(st.peer_port, 0x55555555);

    PeerLink* c = connected_link(PATH_LIST_A);
    c->peer_nat = 5;
    // The local NAT state is read from g_core, not from the fixture's LinkEnv.
    g_core.nat_state = NAT_PROBE_OTHER_PORT;
    {
        // The sender's counters are set under its stats lock, the same lock that guards them while
        // status is read.
        LockHold stats(c->sender->stats_lock);
        c->sender->packets_sent = 321;
        c->sender->retransmissions = 12;
    }
    memset(&st, 0x55, sizeof st);
    EXPECT_EQ(p2p_status(c->id, &st), 0);
    EXPECT_EQ(st.state, LINK_CONNECTED);
    EXPECT_EQ(st.path_kind, PATH_LIST_A);
    EXPECT_EQ(st.local_nat, NAT_PROBE_OTHER_PORT);
    EXPECT_EQ(st.peer_nat, 5);
    EXPECT_STREQ(st.peer_address, "127.0.0.5");
    EXPECT_EQ(st.peer_port, 5000);
    EXPECT_EQ(st.tx_packets_sent, 321u);
    EXPECT_EQ(st.tx_retransmissions, 12u);
    // No ping has come from the peer, so the receiver's count of the peer's packets is still 0.
    EXPECT_EQ(st.rx_peer_packets_sent, 0u);
}

TEST_F(LinkApi, DisconnectTellsThePeerWhenAPathWasChosen) {
    struct Case {
        const char* name;
        int kind;
        std::vector<uint16_t> notices;
    };
    const Case cases[] = {
        {"never a path", PATH_NONE, {}},
        {"LAN", PATH_LAN, {CTRL_LINK_CLOSE}},
        {"public", PATH_PUBLIC, {CTRL_LINK_CLOSE}},
        {"list a", PATH_LIST_A, {CTRL_LINK_CLOSE, CTRL_PATH_CLOSE}},
        {"list b", PATH_LIST_B, {CTRL_LINK_CLOSE, CTRL_PATH_CLOSE}},
    };
    for (const Case& c : cases) {
        // A zero kind picks an announced link that never got a path.
        PeerLink* l = c.kind ? connected_link(c.kind) : announced_link();
        int id = l->id;
        sent().clear();
        p2p_disconnect(id);
        std::vector<uint16_t> got;
        for (const Sent& s : sent()) {
            got.push_back(s.type);
            EXPECT_EQ(s.to, "127.0.0.5:5000") << c.name;
            // Notices are sent without text.
            EXPECT_FALSE(s.has_text) << c.name;
        }
        EXPECT_EQ(got, c.notices) << c.name;
        // After disconnect the id is no longer found.
        EXPECT_EQ(p2p_status(id, nullptr), -1) << c.name;
        sent().clear();
        p2p_disconnect(id);  // a second time: nothing
        EXPECT_TRUE(sent().empty()) << c.name;
    }
    EXPECT_EQ(g_core.link_count, 0);
}

TEST_F(LinkApi, FailedLinkSendsNothingMoreWhenRemoved) {
    PeerLink* l = connected_link();
    LockHold hold(g_core.link_table_lock);
    // Failing the link sends its notice once, while the caller holds the table lock.
    link_fail(l, LINK_PEER_TIMEOUT);
    EXPECT_EQ(of_type(CTRL_LINK_CLOSE).size(), 1u);
    sent().clear();
    p2p_disconnect(l->id);
    // Removing an already failed link sends nothing more.
    EXPECT_TRUE(sent().empty());
}

TEST_F(LinkApi, FreeAllClosesEveryLink) {
    connected_link();
    announced_link();
    connected_link(PATH_LIST_B);
    // The two connected links each send a link notice and the relayed one also sends a path
    // notice. The announced link has no path, so it sends neither.
    link_free_all();
    EXPECT_EQ(g_core.link_count, 0);
    EXPECT_EQ(g_core.link_head, nullptr);
    EXPECT_EQ(of_type(CTRL_LINK_CLOSE).size(), 2u);
    EXPECT_EQ(of_type(CTRL_PATH_CLOSE).size(), 1u);
}

}  // namespace
