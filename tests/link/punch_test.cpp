// Punching and path choice, driven directly: what each burst holds, the failures for a missing
// announcement and for 30 bursts without answer, the answers to punches, learned and classified
// addresses, and the preference rules of punch replies.
#include "link_fixture.h"

namespace {

using namespace link_test;

class Punching : public LinkRulesTest {
  protected:
    // The link of the burst tables: every kind of candidate.
    PeerLink* candidates_link(int version) {
        // Builds an announced link with one candidate in each list: LAN, public, list_a and
        // list_b. The peer version passed in changes which server lists are punched, and from
        // which burst.
        PeerLink* l = announced_link();
        l->peer_version = version;
        format_bounded(l->lan_list, sizeof l->lan_list, "%s", "10.0.0.5");
        format_bounded(l->public_list, sizeof l->public_list, "%s", "1.2.3.4:5000");
        format_bounded(l->list_a, sizeof l->list_a, "%s", "5.5.5.5:1");
        format_bounded(l->list_b, sizeof l->list_b, "%s", "6.6.6.6:2");
        return l;
    }
    // Runs ticks every 50 ms until burst n has gone; returns, per burst, "kind@address:port"
    // of each punch in order.
    std::vector<std::vector<std::string>> bursts(PeerLink* l, int n) {
        std::vector<std::vector<std::string>> out;
        // Simulated time is capped at 100000 ms, so a link that never reaches n bursts still ends
        // the loop. `sent` is cleared before each tick so that only that tick's punches are
        // collected. A tick that sends nothing adds no burst.
        for (int t = 0; l->burst_count < n && t < 100000; t += 50) {
            at_ms(t);
            sent().clear();
            tick();
            if (sent().empty()) continue;
            std::vector<std::string> burst;
            for (const Sent& s : sent()) {
                EXPECT_EQ(s.type, CTRL_PUNCH);
                std::vector<std::string> f = split(s.text, '|');
                EXPECT_EQ(f.size(), 8u);
                // Field 5 carries the burst number as `burst_count` stands after the tick that
                // sent it, so the first burst carries 1.
                EXPECT_EQ(f[4], std::to_string(l->burst_count));
                EXPECT_EQ(f[6] + ":" + f[7], s.to) << "fields 7 and 8 name where it went";
                // Each entry is "kind@address:port", with the kind taken from field 6. The kind
                // digit comes first, which is what the version test reads.
                burst.push_back(f[5] + "@" + s.to);
            }
            out.push_back(burst);
        }
        return out;
    }
    // A reply as the peer builds it to a punch of this end that left at sent_ms.
    std::string reply_text(const PeerLink* l, int64_t sent_ms, int kind, const char* target,
                           int target_port) {
        // The reply echoes this end's punch time as seconds and microseconds, so this end can take
        // the round trip as now minus that time. For example, sent_ms 9950 gives seconds T0+9 and
        // microseconds 950000, and a tick at 10000 ms then measures 50 ms.
        char text[200];
        format_bounded(text, sizeof text, "me|%d|serial|7|1|%d|%d|%d|%s|%d", l->id,
                       int(T0 + sent_ms / 1000), int(sent_ms % 1000 * 1000), kind, target,
                       target_port);
        return text;
    }
};

TEST_F(Punching, BurstsHoldEachKindOfCandidateAtItsTime) {
    // A LAN entry without a port is punched at 4000. The public entry is also tried at ports +2
    // and +1 in burst 1, and at +2, +1 and +0 in burst 2. After that only the listed port is used,
    // up to burst 15. list_b starts at burst 11.
    PeerLink* l = candidates_link(22);
    auto b = bursts(l, 30);
    ASSERT_EQ(b.size(), 30u);
    const std::string lan = "1@10.0.0.5:4000";
    EXPECT_EQ(b[0], (std::vector<std::string>{lan, "2@1.2.3.4:5002", "2@1.2.3.4:5001"}));
    EXPECT_EQ(b[1], (std::vector<std::string>{lan, "2@1.2.3.4:5002", "2@1.2.3.4:5001",
                                              "2@1.2.3.4:5000"}));
    EXPECT_EQ(b[2], (std::vector<std::string>{lan, "2@1.2.3.4:5000"}));
    for (int i = 3; i < 10; i++)
        EXPECT_EQ(b[size_t(i)], std::vector<std::string>{"2@1.2.3.4:5000"});
    for (int i = 10; i < 15; i++)
        EXPECT_EQ(b[size_t(i)], (std::vector<std::string>{"2@1.2.3.4:5000", "4@6.6.6.6:2"}));
    // A peer above version 2 with a list_b gets list_a only from burst 21.
    for (int i = 15; i < 20; i++) EXPECT_EQ(b[size_t(i)], std::vector<std::string>{"4@6.6.6.6:2"});
    for (int i = 20; i < 30; i++)
        EXPECT_EQ(b[size_t(i)], (std::vector<std::string>{"3@5.5.5.5:1", "4@6.6.6.6:2"}));
}

// Expected first bursts, counted from 1. Version 1 gets list_a from burst 16 and never gets
// list_b. Version 2 adds list_b from burst 11. Version 3 with a list_b holds list_a back to burst
// 21. Version 3 with an empty list_b gets list_a at 16.
TEST_F(Punching, PeerVersionDecidesTheServerLists) {
    struct Case {
        int version;
        bool list_b_empty;
        int first_a;  // burst that first holds list_a
        int first_b;  // 0: never
    };
    const Case cases[] = {
        {1, false, 16, 0}, {2, false, 16, 11}, {3, false, 21, 11}, {3, true, 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) +
                     (c.list_b_empty ? ", no list_b" : ""));
        PeerLink* l = candidates_link(c.version);
        if (c.list_b_empty) l->list_b[0] = '\0';
        auto b = bursts(l, 30);
        int first_a = 0, first_b = 0;
        for (size_t i = 0; i < b.size(); i++)
            for (const std::string& p : b[i]) {
                // The position is stored 1-based, so 0 can stand for "never seen".
                if (p[0] == '3' && !first_a) first_a = int(i) + 1;
                if (p[0] == '4' && !first_b) first_b = int(i) + 1;
            }
        EXPECT_EQ(first_a, c.first_a);
        EXPECT_EQ(first_b, c.first_b);
        // Removes this case's link, so that its punches on later ticks cannot land in the next
        // case's `sent` list and break the burst-number check in `bursts`.
        p2p_disconnect(l->id);
    }
}

// Ticks every 50 ms. Bursts leave at 0, 200, ... 5800 ms. The tick at 6000 ms fails the link, and
// the loop then adds 50 once more before its condition stops it, which is why 50 is taken off `t`.
TEST_F(Punching, BurstsComeTwoHundredMillisecondsApartAndFailAfterThirty) {
    PeerLink* l = announced_link();
    format_bounded(l->public_list, sizeof l->public_list, "%s", "1.2.3.4:5000");
    std::vector<int> burst_ms;
    int t = 0;
    for (; l->state == LINK_CONNECTING && t < 10000; t += 50) {
        at_ms(t);
        int before = l->burst_count;
        tick();
        if (l->burst_count != before) burst_ms.push_back(t);
    }
    ASSERT_EQ(burst_ms.size(), 30u);
    for (size_t i = 0; i < burst_ms.size(); i++) EXPECT_EQ(burst_ms[i], int(i) * 200);
    EXPECT_EQ(l->state, LINK_PUNCH_FAILED);
    EXPECT_EQ(t - 50, 29 * 200 + 200);  // the tick after the 30th burst's 200 ms
    EXPECT_EQ(l->sock, 0);
    EXPECT_TRUE(of_type(CTRL_LINK_CLOSE).empty());  // no path was ever chosen
}

// The peer's announcement is due within 3000 ms of `request_at`. At 2950 ms the link still waits.
// At exactly 3000 ms it fails without sending anything and closes its socket.
TEST_F(Punching, NoAnnouncementWithinThreeSecondsOfTheAcceptance) {
    PeerLink* l = add_link();
    l->server_accepted = 1;
    l->request_at = TimeVal{T0, 0};
    at_ms(2950);
    tick();
    EXPECT_EQ(l->state, LINK_CONNECTING);
    at_ms(3000);
    tick();
    EXPECT_EQ(l->state, LINK_PEER_NO_ANSWER);
    EXPECT_EQ(l->sock, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Punching, OnlyPlainAddressesAndRealPortsArePunched) {
    PeerLink* l = announced_link();
    format_bounded(l->lan_list, sizeof l->lan_list, "%s",
                   "printer.local,10.0.0.5,10.0.0.5.7,010.0.0.6, 10.0.0.7");
    format_bounded(l->public_list, sizeof l->public_list, "%s",
                   "1.2.3.4:65535,1.2.3.4,junk:5,,1.2.3.5:70000x,1.2.3.6:0");
    auto b = bursts(l, 2);
    EXPECT_EQ(b[0], std::vector<std::string>{"1@10.0.0.5:4000"});
    EXPECT_EQ(b[1], (std::vector<std::string>{"1@10.0.0.5:4000", "2@1.2.3.4:65535"}));
}

TEST_F(Punching, PunchIsAnsweredWithTheReplyTheProberReads) {
    PeerLink* l = announced_link();
    l->peer_link_id = 0;  // learned from the punch
    sockaddr_in from = addr("127.0.0.5", 5000);
    // Punch fields: target name, this link's id, serial, the peer's link id, burst, kind, address,
    // port.
    std::string punch = "me|" + std::to_string(l->id) + "|serial|7|3|2|1.2.3.4|5002";
    // The reply echoes the time passed here as its sixth and seventh fields. The kind, address and
    // port of the punch come after those.
    deliver(l, CTRL_PUNCH, punch.c_str(), from, TimeVal{T0 - 5, 123456});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].type, CTRL_PUNCH_REPLY);
    EXPECT_EQ(sent()[0].to, "127.0.0.5:5000");  // not connected: back to the source
    EXPECT_EQ(sent()[0].sock, l->sock);
    EXPECT_EQ(sent()[0].text, "serial|7|me|" + std::to_string(l->id) + "|3|" +
                                  std::to_string(T0 - 5) + "|123456|2|1.2.3.4|5002");
    EXPECT_EQ(l->peer_link_id, 7);
    // The punch's source is learned into the empty public list.
    EXPECT_STREQ(l->public_list, ",127.0.0.5:5000");

    // A short punch gets zero and empty fields; a connected link answers on its path.
    PeerLink* c = connected_link();
    sent().clear();
    std::string short_punch = "me|" + std::to_string(c->id) + "|serial|7|9";
    deliver(c, CTRL_PUNCH, short_punch.c_str(), addr("127.0.0.6", 6000), TimeVal{T0, 5});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].to, "127.0.0.5:5000");
    EXPECT_EQ(sent()[0].text,
              "serial|7|me|" + std::to_string(c->id) + "|9|" + std::to_string(T0) + "|5|0||0");
}

TEST_F(Punching, PunchesForAnotherEndAreIgnored) {
    PeerLink* l = announced_link();
    std::string id = std::to_string(l->id);
    // The ignored punches are: the wrong target name, the wrong link id, a serial differing only
    // in case, a punch that stops at four fields, and an empty text.
    const std::string texts[] = {
        "you|" + id + "|serial|7|1|2|1.2.3.4|5000",         // not this end
        "me|" + std::to_string(l->id + 1) + "|serial|7|1",  // another link
        "me|" + id + "|Serial|7|1",                         // another peer
        "me|" + id + "|serial|7",                           // four fields
        "",
    };
    for (const std::string& t : texts) deliver(l, CTRL_PUNCH, t.c_str(), addr("127.0.0.5", 1));
    EXPECT_TRUE(sent().empty());
    EXPECT_STREQ(l->public_list, "");
    // `peer_link_id` keeps the 7 that the announced link already had, so no ignored punch was
    // taken as learning it.
    EXPECT_EQ(l->peer_link_id, 7);
}

TEST_F(Punching, LearnedAddressesExtendThePublicList) {
    PeerLink* l = announced_link();
    format_bounded(l->lan_list, sizeof l->lan_list, "%s", "10.0.0.5");
    format_bounded(l->list_b, sizeof l->list_b, "%s", "6.6.6.6:2");
    format_bounded(l->public_list, sizeof l->public_list, "%s", "1.2.3.4:5000");
    // An address already in the LAN list or in a server list is not learned, and neither is a
    // duplicate. Only the new public port, 5001, is appended, and only once.
    learn_address(l, "10.0.0.5", 9);  // a LAN address: not learned
    learn_address(l, "6.6.6.6", 3);   // a server list address: not learned
    learn_address(l, "1.2.3.4", 5000);
    learn_address(l, "1.2.3.4", 5001);
    learn_address(l, "1.2.3.4", 5001);
    EXPECT_STREQ(l->public_list, "1.2.3.4:5000,1.2.3.4:5001");
    // Nothing is added that would not fit in 200 bytes.
    for (int i = 0; i < 20; i++) learn_address(l, "100.100.100.100", uint16_t(10000 + i));
    EXPECT_LT(strlen(l->public_list), 200u);
    EXPECT_GT(strlen(l->public_list) + strlen(",100.100.100.100:10000") + 2, 199u);
}

TEST_F(Punching, AddressesAreClassifiedByTheirList) {
    PeerLink* l = announced_link();
    format_bounded(l->lan_list, sizeof l->lan_list, "%s", "10.0.0.5");
    format_bounded(l->public_list, sizeof l->public_list, "%s", "1.2.3.4:5000");
    format_bounded(l->list_a, sizeof l->list_a, "%s", "5.5.5.5:1");
    format_bounded(l->list_b, sizeof l->list_b, "%s", "6.6.6.6:2,1.2.3.4:9");
    EXPECT_EQ(classify_address(l, "6.6.6.6"), PATH_LIST_B);
    EXPECT_EQ(classify_address(l, "1.2.3.4"), PATH_LIST_B);  // list_b is asked first
    EXPECT_EQ(classify_address(l, "5.5.5.5"), PATH_LIST_A);
    EXPECT_EQ(classify_address(l, "10.0.0.5"), PATH_LAN);
    EXPECT_EQ(classify_address(l, "7.7.7.7"), PATH_NONE);
    l->list_b[0] = '\0';
    EXPECT_EQ(classify_address(l, "1.2.3.4"), PATH_PUBLIC);
}

TEST_F(Punching, FirstAcceptableReplyConnectsOnTheCandidate) {
    PeerLink* l = announced_link();
    sockaddr_in source = addr("127.0.0.5", 5000);
    // Now is T0 plus 1 s, and every reply below says its punch left at T0 plus 250000 us, so each
    // measures 1000000 - 250000 = 750000 us.
    at_ms(1000);
    struct Case {
        const char* name;
        std::string tail;  // fields 8 to 10
        const char* address;
        int port;
        int kind;
    };
    // With no candidate fields, the source becomes the path with kind public. Kind 1 naming the
    // source gives a LAN path. A named candidate becomes the path, while the seen address stays
    // the source. Kind 9 falls back to public.
    const Case cases[] = {
        {"no candidate fields", "", "127.0.0.5", 5000, PATH_PUBLIC},
        {"names its own source", "|1|127.0.0.5|5000", "127.0.0.5", 5000, PATH_LAN},
        {"names another candidate", "|2|127.0.0.6|5002", "127.0.0.6", 5002, PATH_PUBLIC},
        {"kind out of range", "|9|127.0.0.5|5000", "127.0.0.5", 5000, PATH_PUBLIC},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh link, so the first link `l` never receives a reply and stays
        // connecting.
        PeerLink* m = announced_link();
        char head[100];
        format_bounded(head, sizeof head, "me|%d|serial|7|1|%d|%d", m->id, int(T0), 250000);
        deliver(m, CTRL_PUNCH_REPLY, (std::string(head) + c.tail).c_str(), source);
        EXPECT_EQ(m->state, LINK_CONNECTED) << c.name;
        EXPECT_EQ(m->path_kind, c.kind) << c.name;
        EXPECT_STREQ(m->peer_address, c.address) << c.name;
        EXPECT_EQ(m->peer_port, c.port) << c.name;
        EXPECT_EQ(
            endpoint(reinterpret_cast<const sockaddr*>(&m->peer_sockaddr), m->peer_sockaddr_len),
            std::string(c.address) + ":" + std::to_string(c.port))
            << c.name;
        EXPECT_STREQ(m->seen_address, "127.0.0.5") << c.name;
        EXPECT_EQ(m->seen_port, 5000) << c.name;
        EXPECT_EQ(m->rtt_us, 750000u) << c.name;
    }
    EXPECT_EQ(l->state, LINK_CONNECTING);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Punching, RepliesThatCannotBeTakenChangeNothing) {
    PeerLink* l = announced_link();
    std::string id = std::to_string(l->id);
    // The unusable replies are: six fields, the wrong target name, the wrong serial, the wrong
    // link id, and candidates that are a hostname or have port 70000. Each one leaves the link
    // connecting with no path kind.
    const std::string texts[] = {
        "me|" + id + "|serial|7|1|" + std::to_string(T0),  // six fields
        "you|" + id + "|serial|7|1|" + std::to_string(T0) + "|0",
        "me|" + id + "|other|7|1|" + std::to_string(T0) + "|0",
        "me|" + std::to_string(l->id + 1) + "|serial|7|1|" + std::to_string(T0) + "|0",
        // A candidate that is no address leaves no usable path.
        "me|" + id + "|serial|7|1|" + std::to_string(T0) + "|0|2|peer.example|5000",
        "me|" + id + "|serial|7|1|" + std::to_string(T0) + "|0|2|127.0.0.6|70000",
    };
    for (const std::string& t : texts) {
        deliver(l, CTRL_PUNCH_REPLY, t.c_str(), addr("127.0.0.5", 5000));
        EXPECT_EQ(l->state, LINK_CONNECTING) << t;
        EXPECT_EQ(l->path_kind, PATH_NONE) << t;
    }
}

TEST_F(Punching, LaterRepliesReplaceThePathOnlyByTheRules) {
    struct Case {
        const char* name;
        int current_kind;
        int reply_kind;
        int reply_rtt_ms;  // the current path has 100 ms
        bool replaces;
    };
    // Replies are judged against the current path's 100 ms. From a public path, only a faster LAN
    // reply or a reply without a kind takes over. From list_b, faster kind 4 or public replies
    // also take over. Equal or slower replies never do.
    const Case cases[] = {
        {"kind 2, faster kind 1", PATH_PUBLIC, PATH_LAN, 50, true},
        {"kind 2, faster kind 2", PATH_PUBLIC, PATH_PUBLIC, 50, false},
        {"kind 2, faster kind 3", PATH_PUBLIC, PATH_LIST_A, 50, false},
        {"kind 2, faster without kind", PATH_PUBLIC, 0, 50, true},
        {"kind 2, slower kind 1", PATH_PUBLIC, PATH_LAN, 150, false},
        {"kind 2, kind 1 as slow", PATH_PUBLIC, PATH_LAN, 100, false},
        {"kind 4, faster kind 4", PATH_LIST_B, PATH_LIST_B, 50, true},
        {"kind 4, faster kind 2", PATH_LIST_B, PATH_PUBLIC, 50, true},
        {"kind 4, slower kind 1", PATH_LIST_B, PATH_LAN, 150, false},
        {"kind 3, faster kind 1", PATH_LIST_A, PATH_LAN, 50, true},
    };
    for (const Case& c : cases) {
        PeerLink* l = connected_link(c.current_kind);
        l->rtt_us = 100000;
        at_ms(10000);
        // The punch is dated `reply_rtt_ms` before the 10000 ms tick, so the measured rtt equals
        // `reply_rtt_ms`.
        std::string reply = reply_text(l, 10000 - c.reply_rtt_ms, c.reply_kind, "127.0.0.7", 7000);
        deliver(l, CTRL_PUNCH_REPLY, reply.c_str(), addr("127.0.0.7", 7000));
        if (c.replaces) {
            EXPECT_STREQ(l->peer_address, "127.0.0.7") << c.name;
            // A reply without a kind is stored as a public path.
            EXPECT_EQ(l->path_kind, c.reply_kind ? c.reply_kind : PATH_PUBLIC) << c.name;
            EXPECT_EQ(l->rtt_us, uint32_t(c.reply_rtt_ms) * 1000) << c.name;
        } else {
            EXPECT_STREQ(l->peer_address, "127.0.0.5") << c.name;
            EXPECT_EQ(l->path_kind, c.current_kind) << c.name;
            EXPECT_EQ(l->rtt_us, 100000u) << c.name;
        }
        EXPECT_EQ(l->state, LINK_CONNECTED) << c.name;
    }
}

TEST_F(Punching, RelayRepliesAboveTheDelayLimitAreIgnored) {
    struct Case {
        const char* name;
        int version;
        int limit_ms;
        int rtt_ms;
        bool taken;
    };
    // For a peer at version 22, a list_b reply whose rtt exceeds `delay_limit_ms` is not taken. A
    // limit of 0 takes any rtt, and a version 16 peer is not held to the limit.
    const Case cases[] = {
        {"too slow", 22, 50, 60, false},
        {"within", 22, 50, 40, true},
        {"no limit", 22, 0, 600, true},
        {"old peer", 16, 50, 60, true},
    };
    for (const Case& c : cases) {
        PeerLink* l = announced_link();
        l->peer_version = c.version;
        env_.delay_limit_ms = c.limit_ms;
        at_ms(10000);
        std::string reply = reply_text(l, 10000 - c.rtt_ms, PATH_LIST_B, "127.0.0.8", 8000);
        deliver(l, CTRL_PUNCH_REPLY, reply.c_str(), addr("127.0.0.8", 8000));
        EXPECT_EQ(l->state == LINK_CONNECTED, c.taken) << c.name;
    }
}

TEST_F(Punching, LinkCloseCountsOnlyFromThePeer) {
    struct Case {
        const char* name;
        bool connected;
        sockaddr_in from;
        bool closes;
    };
    // While connected, a close counts only from the chosen path or from the source of the accepted
    // reply, at the exact port. Before a path is chosen, it counts from a listed public or list_b
    // address:port, or from a LAN address at link port 4000.
    const Case cases[] = {
        {"chosen path", true, addr("127.0.0.5", 5000), true},
        {"source of the accepted reply", true, addr("127.0.0.6", 6000), true},
        {"candidate, but a path is chosen", true, addr("1.2.3.4", 5000), false},
        {"stranger", true, addr("127.0.0.66", 5000), false},
        {"chosen address, other port", true, addr("127.0.0.5", 5001), false},
        {"public candidate before a path", false, addr("1.2.3.4", 5000), true},
        {"LAN address at the link port", false, addr("10.0.0.5", 4000), true},
        {"LAN address at another port", false, addr("10.0.0.5", 4001), false},
        {"relay candidate before a path", false, addr("6.6.6.6", 2), true},
        {"stranger before a path", false, addr("127.0.0.66", 5000), false},
    };
    for (const Case& c : cases) {
        PeerLink* l = c.connected ? connected_link() : announced_link();
        format_bounded(l->lan_list, sizeof l->lan_list, "%s", "10.0.0.5");
        format_bounded(l->public_list, sizeof l->public_list, "%s", "1.2.3.4:5000");
        format_bounded(l->list_b, sizeof l->list_b, "%s", "6.6.6.6:2");
        if (c.connected) {
            format_bounded(l->seen_address, sizeof l->seen_address, "%s", "127.0.0.6");
            l->seen_port = 6000;
        }
        sent().clear();
        deliver(l, CTRL_LINK_CLOSE, nullptr, c.from);
        if (c.closes) {
            EXPECT_EQ(l->state, LINK_PEER_CLOSED) << c.name;
            EXPECT_EQ(l->sock, 0) << c.name;
            // A link that had a path says so back; one without sends nothing.
            EXPECT_EQ(of_type(CTRL_LINK_CLOSE).size(), c.connected ? 1u : 0u) << c.name;
        } else {
            EXPECT_NE(l->state, LINK_PEER_CLOSED) << c.name;
            EXPECT_GT(l->sock, 0) << c.name;
            EXPECT_TRUE(sent().empty()) << c.name;
        }
    }
}

}  // namespace
