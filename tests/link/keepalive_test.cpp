// Keep-alive, driven directly: when pings go out, the failure of a silent peer, what a pong
// measures, and where pings are answered.
#include "link_fixture.h"

namespace {

using namespace link_test;

class KeepAlive : public LinkRulesTest {
  protected:
    // Ticks every 50 ms from from_ms up to to_ms inclusive; returns the times of the pings.
    std::vector<int> ping_times(PeerLink* l, int from_ms, int to_ms) {
        std::vector<int> out;
        // The loop stops as soon as the link leaves LINK_CONNECTED, so no tick runs after a
        // failure, and the 50 ms step means ping times are only known to the nearest 50 ms.
        for (int t = from_ms; t <= to_ms && l->state == LINK_CONNECTED; t += 50) {
            at_ms(t);
            // Counting pings before and after each tick tells which tick sent one, because sent()
            // keeps growing over the whole test.
            size_t before = of_type(CTRL_LINK_PING).size();
            tick();
            if (of_type(CTRL_LINK_PING).size() != before) out.push_back(t);
        }
        return out;
    }
    // The payload has three numeric fields, capacity|packets|retransmissions, so with the default
    // it reads "40|1234|56", unlike the malformed payloads that are ignored further down.
    std::string ping_text(int capacity = 40) { return std::to_string(capacity) + "|1234|56"; }
};

// On the first tick of a connected link that has had no pong yet, a ping goes out at once to the
// path address on the link's own socket, and missed_pings counts it.
TEST_F(KeepAlive, FirstPingOnTheNextTickCarriesCapacityAndCounts) {
    PeerLink* l = connected_link();
    tick();
    std::vector<Sent> pings = of_type(CTRL_LINK_PING);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].to, "127.0.0.5:5000");
    EXPECT_EQ(pings[0].sock, l->sock);
    uint32_t packets = 0, retransmissions = 0;
    // The expected text is built from the sender's live counters, because their values depend on
    // the link's setup and are not fixed here.
    stream_sender_counts(l->sender, &packets, &retransmissions);
    EXPECT_EQ(pings[0].text,
              "40|" + std::to_string(packets) + "|" + std::to_string(retransmissions));
    EXPECT_EQ(l->missed_pings, 1);
}

TEST_F(KeepAlive, SilentPeerFailsTheLinkOnTheTickAfterTheTwentiethPing) {
    PeerLink* l = connected_link();
    // Between 0 and 20000 ms the loop records pings only while the link is connected, so the
    // recorded count stops at 20 once the link fails.
    std::vector<int> pings = ping_times(l, 0, 20000);
    ASSERT_EQ(pings.size(), 20u);
    // Ping i leaves at i*300 ms, so the twentieth leaves at 5700 ms.
    for (size_t i = 0; i < pings.size(); i++) EXPECT_EQ(pings[i], int(i) * 300);
    EXPECT_EQ(l->state, LINK_PEER_TIMEOUT);
    // A failed link gives up its socket, which is left as 0.
    EXPECT_EQ(l->sock, 0);
    std::vector<Sent> closes = of_type(CTRL_LINK_CLOSE);
    ASSERT_EQ(closes.size(), 1u);  // the silent peer still gets the notice
    EXPECT_EQ(closes[0].to, "127.0.0.5:5000");
    // A public path gets only the link notice; compare the relayed case below.
    EXPECT_TRUE(of_type(CTRL_PATH_CLOSE).empty());
}

TEST_F(KeepAlive, SilentRelayedPeerAlsoGetsThePathNotice) {
    // PATH_LIST_B is a relayed path, so the timeout sends a path notice as well as the link
    // notice.
    PeerLink* l = connected_link(PATH_LIST_B);
    ping_times(l, 0, 20000);
    EXPECT_EQ(l->state, LINK_PEER_TIMEOUT);
    EXPECT_EQ(of_type(CTRL_LINK_CLOSE).size(), 1u);
    EXPECT_EQ(of_type(CTRL_PATH_CLOSE).size(), 1u);
}

TEST_F(KeepAlive, PongMeasuresTheRoundTripAndBuysSixSecondsOfSilence) {
    PeerLink* l = connected_link();
    // Pings leave at 0, 300 and 600 ms, and each adds one to missed_pings.
    ASSERT_EQ(ping_times(l, 0, 600).size(), 3u);
    EXPECT_EQ(l->missed_pings, 3);
    at_ms(650);
    // The pong carries the send time of the ping it answers.
    deliver(l, CTRL_LINK_PONG, nullptr, addr("127.0.0.99", 1), TimeVal{T0, 600000});
    EXPECT_EQ(l->rtt_us, 50000u);
    EXPECT_EQ(l->missed_pings, 0);
    EXPECT_EQ(l->pong_at.sec, T0);
    EXPECT_EQ(l->pong_at.usec, 650000);
    // The next ping leaves on the first tick 6 s after the pong.
    std::vector<int> pings = ping_times(l, 700, 7000);
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(pings[0], 6650);
}

TEST_F(KeepAlive, PeerPingCountsAsHearingThePeer) {
    PeerLink* l = connected_link();
    // Pings at 0, 300, ..., 3000 ms give 11 unanswered pings.
    ping_times(l, 0, 3000);
    EXPECT_EQ(l->missed_pings, 11);
    deliver(l, CTRL_LINK_PING, ping_text().c_str(), addr("127.0.0.5", 5000));
    EXPECT_EQ(l->missed_pings, 0);
    EXPECT_EQ(l->pong_at.sec, 0);  // but it is no pong
}

TEST_F(KeepAlive, PingsAreAnsweredOnThePathAndBackAlongStrayPaths) {
    // Each case gives the link's state and path kind, where the ping comes from, and the exact
    // sends expected in answer.
    struct Case {
        const char* name;
        bool connected;
        int kind;
        sockaddr_in from;
        std::vector<std::string> answers;  // "type@destination" in order
    };
    const std::string pong = std::to_string(CTRL_LINK_PONG) + "@";
    const std::string punch = std::to_string(CTRL_PUNCH) + "@";
    const Case cases[] = {
        {"from the chosen address",
         true,
         PATH_PUBLIC,
         addr("127.0.0.5", 5999),
         {pong + "127.0.0.5:5000"}},
        {"from the reply's source",
         true,
         PATH_PUBLIC,
         addr("127.0.0.6", 6000),
         {pong + "127.0.0.5:5000"}},
        {"from elsewhere",
         true,
         PATH_PUBLIC,
         addr("127.0.0.7", 7000),
         {pong + "127.0.0.5:5000", pong + "127.0.0.7:7000"}},
        {"relayed, from elsewhere",
         true,
         PATH_LIST_B,
         addr("127.0.0.7", 7000),
         {pong + "127.0.0.5:5000", punch + "127.0.0.7:7000"}},
        {"relayed, from the relay",
         true,
         PATH_LIST_B,
         addr("127.0.0.5", 5000),
         {pong + "127.0.0.5:5000"}},
        {"not connected, from elsewhere",
         false,
         PATH_NONE,
         addr("127.0.0.7", 7000),
         {pong + "127.0.0.7:7000"}},
        {"not connected, from the seen address", false, PATH_NONE, addr("127.0.0.6", 6000), {}},
    };
    for (const Case& c : cases) {
        PeerLink* l = connected_link(c.kind);
        // Moving the seen address away from the path makes "the reply's source" a different case
        // from "the chosen address".
        format_bounded(l->seen_address, sizeof l->seen_address, "%s", "127.0.0.6");
        l->seen_port = 6000;
        // This turns the link back into one that is not connected: it is still connecting, has no
        // path kind and has no peer address.
        if (!c.connected) {
            l->state = LINK_CONNECTING;
            l->path_kind = PATH_NONE;
            l->peer_address[0] = '\0';
        }
        // Starting at 5 shows the reset to 0 even in the case that sends nothing.
        l->missed_pings = 5;
        sent().clear();
        // A distinct send time, so that the pong's header can be checked for it.
        deliver(l, CTRL_LINK_PING, ping_text().c_str(), c.from, TimeVal{T0 - 1, 777});
        std::vector<std::string> got;
        for (const Sent& s : sent()) got.push_back(std::to_string(s.type) + "@" + s.to);
        EXPECT_EQ(got, c.answers) << c.name;
        EXPECT_EQ(l->missed_pings, 0) << c.name;
        for (const Sent& s : sent()) {
            if (s.type != CTRL_LINK_PONG) continue;
            // The ping's own header, turned into a pong without payload.
            ASSERT_EQ(s.raw.size(), size_t(CTRL_HEADER_SIZE)) << c.name;
            EXPECT_EQ(s.raw[CTRL_OFF_MAGIC], CTRL_MAGIC);
            EXPECT_EQ(read_be16(s.raw.data() + CTRL_OFF_PAYLOAD_LENGTH), 0);
            // The pong returns the ping's send time unchanged, and this is what lets the pinging
            // side compute rtt, as in the pong test above.
            EXPECT_EQ(read_be32(s.raw.data() + CTRL_OFF_TIME_SEC), uint32_t(T0 - 1));
            EXPECT_EQ(read_be32(s.raw.data() + CTRL_OFF_TIME_USEC), 777u);
        }
        for (const Sent& s : sent()) {
            if (s.type != CTRL_PUNCH) continue;
            // The punch text has 8 fields: field 5 is the path kind (2, as in connected_link's
            // public path), and fields 6 and 7 are the stray source's address and port.
            std::vector<std::string> f = split(s.text, '|');
            ASSERT_EQ(f.size(), 8u);
            EXPECT_EQ(f[5], "2") << "a stray source is learned as a public candidate";
            EXPECT_EQ(f[6] + ":" + f[7], "127.0.0.7:7000");
        }
        // Each case's link is removed so the next case starts with one link; its closing notices
        // are sent after this case's checks.
        p2p_disconnect(l->id);
    }
}

TEST_F(KeepAlive, MalformedPingsAreIgnored) {
    PeerLink* l = connected_link();
    l->missed_pings = 4;
    // The three payloads are: only two fields, empty, and a non-numeric capacity. None gets an
    // answer, and none resets missed_pings.
    for (const char* t : {"40|1", "", "x|1|2"}) deliver(l, CTRL_LINK_PING, t, addr("127.0.0.7", 7));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(l->missed_pings, 4);
}

TEST_F(KeepAlive, FirstUsablePingSetsTheWindowLimit) {
    PeerLink* l = connected_link();
    // A capacity of 0 leaves the window limit unset. The first nonzero capacity, 12, sets it, and
    // the later 30 is ignored.
    deliver(l, CTRL_LINK_PING, "0|1|0", addr("127.0.0.5", 5000));
    EXPECT_EQ(l->sender->max_window, 0);
    deliver(l, CTRL_LINK_PING, "12|100|7", addr("127.0.0.5", 5000));
    EXPECT_EQ(l->sender->max_window, 12);
    deliver(l, CTRL_LINK_PING, "30|200|9", addr("127.0.0.5", 5000));
    EXPECT_EQ(l->sender->max_window, 12);
    // The peer's packet and retransmission counts, unlike the limit, are taken from the latest
    // ping.
    EXPECT_EQ(l->receiver->peer_packets_sent, 200u);
    EXPECT_EQ(l->receiver->peer_retransmissions, 9u);
}

}  // namespace
