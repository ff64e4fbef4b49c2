// The connect negotiation, driven directly: link requests and their timing, the server's
// results, announcements for existing links and for new answering links, the answering quota,
// and the check that only known servers are heard.
#include <cstring>

#include "link_fixture.h"

namespace {

using namespace link_test;

class ConnectNegotiation : public LinkRulesTest {
  protected:
    // Runs ticks every 50 ms from from_ms to to_ms inclusive.
    void ticks(int from_ms, int to_ms) {
        for (int t = from_ms; t <= to_ms; t += 50) {
            at_ms(t);
            tick();
        }
    }
    void result(const char* text, const sockaddr_in& from) {
        deliver_to_main(CTRL_CONNECT_RESULT, text, from);
    }
    void announce(const char* text, const sockaddr_in& from) {
        deliver_to_main(CTRL_CONNECT, text, from);
    }
    // As the server receive thread hands them over: the handler reads the core itself, so the
    // core is made to know the server first.
    void deliver_to_main(uint16_t type, const char* text, const sockaddr_in& from) {
        ControlHeader hdr{};
        hdr.type = type;
        std::vector<char> copy(text, text + strlen(text) + 1);
        link_on_server_packet(&hdr, copy.data(), &from);
    }
    void know_server() {
        g_core.server_port = SERVER_PORT;
        format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", "me");
        LockHold hold(g_core.server_list_lock);
        g_core.current_server = env_.current_server;
        g_core.current_server_len = sizeof(sockaddr_in);
    }
    const sockaddr_in server_ = addr("127.0.0.9", SERVER_PORT);
};

TEST_F(ConnectNegotiation, TwoRequestsTwoAndAHalfSecondsApartThenServerSilent) {
    PeerLink* l = add_link();
    ticks(0, 2500);
    ASSERT_EQ(of_type(CTRL_CONNECT).size(), 1u);  // the first at once, none within 2.5 s
    EXPECT_EQ(of_type(CTRL_CONNECT)[0].to, "127.0.0.9:8888");
    EXPECT_EQ(of_type(CTRL_CONNECT)[0].sock, l->sock);
    ticks(2550, 5000);
    EXPECT_EQ(of_type(CTRL_CONNECT).size(), 2u);
    EXPECT_EQ(l->request_count, 2);
    EXPECT_EQ(l->state, LINK_CONNECTING);
    ticks(5050, 5100);
    EXPECT_EQ(l->state, LINK_SERVER_NO_RESPONSE);
    EXPECT_EQ(l->sock, 0);
    EXPECT_EQ(sent().size(), 2u);  // no third request and no closing notice
    ticks(5150, 8000);
    EXPECT_EQ(sent().size(), 2u);  // a failed link is skipped by the tick
}

TEST_F(ConnectNegotiation, RequestCarriesTheLinkAndLeavesFieldNineEmpty) {
    PeerLink* opened = add_link("dev-42");
    PeerLink* answering = add_link("opener-id");
    answering->peer_link_id = 9;
    format_bounded(answering->list_a, sizeof answering->list_a, "%s", "1.1.1.1:1");
    format_bounded(answering->list_b, sizeof answering->list_b, "%s", "2.2.2.2:2,3.3.3.3:3");
    tick();
    std::vector<Sent> requests = of_type(CTRL_CONNECT);
    ASSERT_EQ(requests.size(), 2u);
    for (const Sent& r : requests) {
        std::vector<std::string> f = split(r.text, '|');
        ASSERT_EQ(f.size(), 11u) << r.text;
        const PeerLink* l = r.sock == opened->sock ? opened : answering;
        EXPECT_EQ(f[0], l->peer_id);
        EXPECT_EQ(f[1], std::to_string(l->peer_link_id));
        EXPECT_EQ(f[2], "me");
        EXPECT_EQ(f[3], std::to_string(l->id));
        EXPECT_EQ(f[4], "22");
        EXPECT_EQ(f[5], std::to_string(NAT_PROBE_SAME_PORT));
        char own[100];
        local_ipv4_list(own, sizeof own);
        EXPECT_EQ(f[6], own);
        EXPECT_EQ(f[7], std::to_string(l->local_port));
        EXPECT_EQ(f[8], "");
        EXPECT_EQ(f[9], l->list_a);
        EXPECT_EQ(f[10], l->list_b);
    }
    EXPECT_NE(requests[0].text.find("||"), std::string::npos);
}

TEST_F(ConnectNegotiation, ResultStatusesDecideTheLink) {
    know_server();
    struct Case {
        const char* name;
        int status;
        int32_t state;
        int accepted;
        bool open;
    };
    const Case cases[] = {
        {"accepted", 1, LINK_CONNECTING, 1, true},
        {"peer not online", 0, LINK_DEVICE_OFFLINE, 0, false},
        {"refused", 2, LINK_REQUEST_REJECTED, 0, false},
        {"negative", -5, LINK_REQUEST_REJECTED, 0, false},
    };
    for (const Case& c : cases) {
        PeerLink* l = add_link();
        l->request_at = TimeVal{T0, 0};
        char text[32];
        format_bounded(text, sizeof text, "%d|%d", c.status, l->id);
        sent().clear();
        result(text, server_);
        EXPECT_EQ(l->state, c.state) << c.name;
        EXPECT_EQ(l->server_accepted, c.accepted) << c.name;
        EXPECT_EQ(l->sock > 0, c.open) << c.name;
        EXPECT_GT(l->request_at.sec, T0) << c.name << ": the wait for the announcement restarts";
        EXPECT_TRUE(sent().empty()) << c.name << ": failures send no closing notice";
    }
}

TEST_F(ConnectNegotiation, ResultsThatNameNoLinkOrLackANumberAreIgnored) {
    know_server();
    PeerLink* l = add_link();
    const char* texts[] = {"0|99", "0", "", "x|1", "1|", "|1"};
    for (const char* t : texts) {
        result(t, server_);
        EXPECT_EQ(l->state, LINK_CONNECTING) << t;
        EXPECT_EQ(l->server_accepted, 0) << t;
    }
    // Accepted twice: still accepted, only request_at restarts.
    std::string ok = "1|" + std::to_string(l->id);
    result(ok.c_str(), server_);
    l->request_at = TimeVal{T0, 0};
    result(ok.c_str(), server_);
    EXPECT_EQ(l->server_accepted, 1);
    EXPECT_GT(l->request_at.sec, T0);
    // A late status 0 ends even a connected link, without a notice.
    l->state = LINK_CONNECTED;
    l->path_kind = PATH_PUBLIC;
    sent().clear();
    std::string offline = "0|" + std::to_string(l->id);
    result(offline.c_str(), server_);
    EXPECT_EQ(l->state, LINK_DEVICE_OFFLINE);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectNegotiation, OnlyKnownServersAreHeard) {
    know_server();
    {
        LockHold hold(g_core.server_list_lock);
        ServerNode* node = new ServerNode{};
        format_bounded(node->address, sizeof node->address, "%s", "127.0.0.10");
        g_core.server_list = node;
    }
    struct Case {
        const char* name;
        sockaddr_in from;
        bool heard;
    };
    const Case cases[] = {
        {"current server", addr("127.0.0.9", SERVER_PORT), true},
        {"listed server", addr("127.0.0.10", SERVER_PORT), true},
        {"server address, other port", addr("127.0.0.9", SERVER_PORT + 1), false},
        {"stranger at the server port", addr("127.0.0.11", SERVER_PORT), false},
    };
    for (const Case& c : cases) {
        PeerLink* l = add_link();
        std::string text = "2|" + std::to_string(l->id);
        result(text.c_str(), c.from);
        EXPECT_EQ(l->state == LINK_REQUEST_REJECTED, c.heard) << c.name;
        // The same on the link socket.
        PeerLink* m = add_link();
        text = "2|" + std::to_string(m->id);
        env_.known_servers[1] = addr("127.0.0.10", 0).sin_addr.s_addr;
        env_.known_count = 2;
        deliver(m, CTRL_CONNECT_RESULT, text.c_str(), c.from);
        EXPECT_EQ(m->state == LINK_REQUEST_REJECTED, c.heard) << c.name << " on the link socket";
    }
    server_list_free();
}

TEST_F(ConnectNegotiation, AnnouncementFillsAnExistingLink) {
    know_server();
    PeerLink* l = add_link();
    format_bounded(l->list_a, sizeof l->list_a, "%s", "9.9.9.9:9");
    format_bounded(l->list_b, sizeof l->list_b, "%s", "8.8.8.8:8");
    l->state = LINK_CONNECTING;
    std::string id = std::to_string(l->id);
    // Exactly 9 fields: the two server lists stay as they were.
    announce(("me|" + id + "|serial|7|22|4|10.0.0.5,10.1.0.5|4000|1.2.3.4:5000").c_str(), server_);
    EXPECT_EQ(l->peer_link_id, 7);
    EXPECT_EQ(l->peer_version, 22);
    EXPECT_EQ(l->peer_nat, 4);
    EXPECT_STREQ(l->lan_list, "10.0.0.5,10.1.0.5");
    EXPECT_EQ(l->peer_lan_port, 4000);
    EXPECT_STREQ(l->public_list, "1.2.3.4:5000");
    EXPECT_STREQ(l->list_a, "9.9.9.9:9");
    EXPECT_STREQ(l->list_b, "8.8.8.8:8");
    // 11 fields replace them; the state and the timers are not touched.
    announce(("me|" + id + "|other|8|23|5|10.0.0.6|4001|1.2.3.4:5001|5.5.5.5:1|6.6.6.6:2").c_str(),
             server_);
    EXPECT_EQ(l->peer_link_id, 8);
    EXPECT_STREQ(l->list_a, "5.5.5.5:1");
    EXPECT_STREQ(l->list_b, "6.6.6.6:2");
    EXPECT_STREQ(l->peer_id, "serial");  // field 3 is not read for an existing link
    EXPECT_EQ(l->state, LINK_CONNECTING);
    // A port that cannot be one reads as not announced.
    announce(("me|" + id + "|serial|7|22|4|10.0.0.5|70000|1.2.3.4:5000").c_str(), server_);
    EXPECT_EQ(l->peer_lan_port, 0);
}

TEST_F(ConnectNegotiation, AnnouncementsForSomeoneElseOrTooShortAreIgnored) {
    know_server();
    PeerLink* l = add_link();
    std::string id = std::to_string(l->id);
    const std::string texts[] = {
        "Me|" + id + "|serial|7|22|4|10.0.0.5|4000|1.2.3.4:5000",  // case differs
        "me |" + id + "|serial|7|22|4|10.0.0.5|4000|1.2.3.4:5000",
        "me|" + id + "|serial|7|22|4|10.0.0.5|4000",  // 8 fields
        "me|" + std::to_string(l->id + 1) + "|serial|7|22|4|10.0.0.5|4000|1.2.3.4:5000",
    };
    for (const std::string& t : texts) {
        announce(t.c_str(), server_);
        EXPECT_EQ(l->peer_lan_port, 0) << t;
        EXPECT_EQ(l->peer_link_id, 0) << t;
    }
    EXPECT_EQ(g_core.link_count, 1);  // and no answering link came of them
}

TEST_F(ConnectNegotiation, RefusedPeerEndsTheLinkQuietly) {
    know_server();
    PeerLink* l = add_link();
    l->path_kind = PATH_PUBLIC;  // even a path chosen earlier gets no notice
    announce(("me|" + std::to_string(l->id) + "|serial|-1|22|4|10.0.0.5|4000|1.2.3.4:5000").c_str(),
             server_);
    EXPECT_EQ(l->state, LINK_PEER_REFUSED);
    EXPECT_EQ(l->peer_link_id, -1);
    EXPECT_EQ(l->sock, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectNegotiation, AnnouncementWithLinkIdZeroCreatesAnAnsweringLink) {
    know_server();
    announce("me|0|opener-id|12|22|3|192.168.1.4|6000|1.2.3.4:6000", server_);
    ASSERT_EQ(g_core.link_count, 1);
    PeerLink* a = g_core.link_head;
    EXPECT_EQ(a->id, 1);
    EXPECT_STREQ(a->peer_id, "opener-id");
    EXPECT_EQ(a->peer_link_id, 12);
    EXPECT_EQ(a->peer_nat, 3);
    EXPECT_STREQ(a->lan_list, "192.168.1.4");
    EXPECT_EQ(a->peer_lan_port, 6000);
    EXPECT_STREQ(a->public_list, "1.2.3.4:6000");
    EXPECT_STREQ(a->list_a, "");
    EXPECT_STREQ(a->list_b, "");
    EXPECT_EQ(a->state, LINK_CONNECTING);
    EXPECT_EQ(a->server_accepted, 0);
    EXPECT_GT(a->sock, 0);
    EXPECT_GE(a->local_port, 2000);
    EXPECT_LT(a->local_port, 65000);
    ASSERT_NE(a->sender, nullptr);
    ASSERT_NE(a->receiver, nullptr);
    // Its first tick asks the server with the opener's ids in fields 1 and 2.
    tick();
    ASSERT_EQ(of_type(CTRL_CONNECT).size(), 1u);
    std::vector<std::string> f = split(of_type(CTRL_CONNECT)[0].text, '|');
    EXPECT_EQ(f[0], "opener-id");
    EXPECT_EQ(f[1], "12");
    EXPECT_EQ(f[3], "1");

    // With the lists present they are kept and echoed.
    announce("me|-3|opener-2|5|22|3|192.168.1.4|6000|1.2.3.4:6000|5.5.5.5:1|6.6.6.6:2", server_);
    ASSERT_EQ(g_core.link_count, 2);
    EXPECT_STREQ(g_core.link_head->list_a, "5.5.5.5:1");
    EXPECT_STREQ(g_core.link_head->list_b, "6.6.6.6:2");
}

TEST_F(ConnectNegotiation, RepeatedAnsweringRequestsMakeOneLink) {
    know_server();
    const char* text = "me|0|opener-id|12|22|3|192.168.1.4|6000|1.2.3.4:6000";
    announce(text, server_);
    announce(text, server_);
    EXPECT_EQ(g_core.link_count, 1);
    // Even after the first has failed.
    g_core.link_head->state = LINK_PUNCH_FAILED;
    socket_close(&g_core.link_head->sock);
    announce(text, server_);
    EXPECT_EQ(g_core.link_count, 1);
    // Another link of the same opener, or the same link id from another opener, is new.
    announce("me|0|opener-id|13|22|3|192.168.1.4|6000|1.2.3.4:6000", server_);
    announce("me|0|opener-2|12|22|3|192.168.1.4|6000|1.2.3.4:6000", server_);
    EXPECT_EQ(g_core.link_count, 3);
}

TEST_F(ConnectNegotiation, AnsweringQuotaLimitsNewLinksOnly) {
    know_server();
    g_core.link_quota_a = 1;
    g_core.link_quota_b = 2;  // limit 1 + 2 + 5 = 8 links in all
    PeerLink* existing = add_link();
    for (int i = 0; i < 10; i++) {
        std::string t = "me|0|opener|" + std::to_string(100 + i) + "|22|3|10.0.0.1|6000|1.2.3.4:1";
        announce(t.c_str(), server_);
    }
    EXPECT_EQ(g_core.link_count, 8);
    // At the limit, an announcement for an existing link is still applied.
    announce(("me|" + std::to_string(existing->id) + "|serial|7|22|4|10.0.0.5|4000|1.2.3.4:5000")
                 .c_str(),
             server_);
    EXPECT_EQ(existing->peer_lan_port, 4000);
    // A freed place takes the next request.
    p2p_disconnect(existing->id);
    announce("me|0|opener|200|22|3|10.0.0.1|6000|1.2.3.4:1", server_);
    EXPECT_EQ(g_core.link_count, 8);
    EXPECT_EQ(g_core.link_head->peer_link_id, 200);
}

TEST_F(ConnectNegotiation, NoRegistrationMeansFiveLinksInAll) {
    know_server();
    for (int i = 0; i < 7; i++) {
        std::string t = "me|0|opener|" + std::to_string(i + 1) + "|22|3|10.0.0.1|6000|1.2.3.4:1";
        announce(t.c_str(), server_);
    }
    EXPECT_EQ(g_core.link_count, 5);
}

}  // namespace
