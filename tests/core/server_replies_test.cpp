// server_dispatch and the reply handlers, driven by hand-built datagrams without the core's
// threads: sender checks, list/ping/registration/keep-alive replies, and malformed datagrams.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/p2p.h"
#include "core/signalling.h"
#include "fake_server.h"

namespace {

// The core is prepared with this as server_port, and both fake servers use it, so a sender with
// the same address but SERVER_PORT + 1 exercises the port half of the sender checks.
constexpr uint16_t SERVER_PORT = 8888;  // nothing is sent in these tests

// Each test starts from a freshly prepared core and releases it afterwards, so state set by one
// test never reaches the next; only state changed inside a test's own loop carries over between
// its cases.
class ServerReplies : public ::testing::Test {
  protected:
    // List replies are compared against list_server, so after this only server_a is an accepted
    // source of list replies. It is written under server_list_lock, the lock the request tests
    // also hold when they read it.
    void SetUp() override {
        core_prepare(SERVER_PORT);
        LockHold hold(g_core.server_list_lock);
        g_core.list_server = server_a;
    }
    // Runs even when a test stops early at an ASSERT, so the core's sockets and server list are
    // always released.
    void TearDown() override { core_release(); }

    // Hands a copy of the datagram to server_dispatch in a buffer of exactly its size, so the
    // address sanitizer sees any read past the end.
    static void dispatch(const std::vector<uint8_t>& datagram, const sockaddr_in& from) {
        // An empty datagram still gets a one-byte buffer to point at, while the length passed
        // below stays 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size() ? datagram.size() : 1]);
        if (!datagram.empty()) memcpy(exact.get(), datagram.data(), datagram.size());
        // The length goes in as int; every datagram built in these tests is far below INT_MAX.
        server_dispatch(g_core.main_socket, exact.get(), int(datagram.size()), &from);
    }
    // Sent one second ago, so the measured delay is never 0.
    static void dispatch(uint16_t type, const char* text, const sockaddr_in& from) {
        std::vector<uint8_t> p = make_packet(type, text);
        // A node whose delay is still 0 counts as unanswered, so without this shift a reply
        // measured at 0 µs would look as if it never arrived.
        shift_packet_time(&p, -1);
        dispatch(p, from);
    }

    // server_a and server_b differ only in address, so a case that uses server_b isolates the
    // address check from the port check.
    const sockaddr_in server_a = loopback("127.0.0.1", SERVER_PORT);
    const sockaddr_in server_b = loopback("127.0.0.2", SERVER_PORT);
};

// ---- server list ---------------------------------------------------------------------------

struct ListCase {
    // Printed with each failing expectation so the loop shows which case broke.
    const char* name;
    std::vector<const char*> known;  // list before the reply, head first
    const char* reply;
    std::vector<std::string> expected;  // head first
};

TEST_F(ServerReplies, ListReplyAddsNewPlainAddressesInReverseOrder) {
    const ListCase cases[] = {
        {"two entries, first with alt", {}, "10.0.0.1,10.9.9.9|10.0.0.2", {"10.0.0.2", "10.0.0.1"}},
        {"duplicates once", {}, "10.0.0.1|10.0.0.1|10.0.0.3", {"10.0.0.3", "10.0.0.1"}},
        {"known address not added again",
         {"10.0.0.1"},
         "10.0.0.1|10.0.0.2",
         {"10.0.0.2", "10.0.0.1"}},
        {"host names skipped", {}, "p2p.orvex.example|10.0.0.4,alt.example", {"10.0.0.4"}},
        {"not plain IPv4 skipped", {}, "1.2.3.4x|01.2.3.4| 1.2.3.4|0.1.2.3|256.1.1.1|1.2.3", {}},
        {"empty entries skipped", {}, "|10.0.0.5||", {"10.0.0.5"}},
        {"empty reply", {}, "", {}},
    };
    for (const ListCase& c : cases) {
        // The loop does not re-prepare the core, so the list from the previous case is emptied
        // first.
        server_list_free();
        // core_add_node puts each node at the head, so walking the known list from its tail
        // rebuilds it in the head-first order written in the case.
        for (auto it = c.known.rbegin(); it != c.known.rend(); ++it) core_add_node(*it);
        // Set nonzero so the check below shows that any reply from list_server clears the counter,
        // even an empty one or one with no usable entry.
        g_core.unanswered = 4;
        dispatch(CTRL_LIST_REPLY, c.reply, server_a);
        EXPECT_EQ(core_server_addresses(), c.expected) << c.name;
        EXPECT_EQ(g_core.unanswered, 0) << c.name;
    }
    server_list_free();
    // A single entry whose alternative address is kept on the new node.
    dispatch(CTRL_LIST_REPLY, "10.0.0.1,10.9.9.9", server_a);
    ServerNode* node = core_find_node("10.0.0.1");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->alt_address, "10.9.9.9");
    // A node made from a list reply has no measured delay or reflected port until it answers a
    // ping.
    EXPECT_EQ(node->delay_us, 0u);
    EXPECT_EQ(node->reflected_port, 0);
}

// Two limits: how many entries are read and how long a stored alternative address can be.
TEST_F(ServerReplies, ListReplyBoundsItsReading) {
    // 150 entries: only the first 100 are looked at.
    std::string reply;
    for (int i = 0; i < 150; i++)
        reply += (i ? "|" : "") + std::string("10.1.0.") + std::to_string(i + 1);
    dispatch(CTRL_LIST_REPLY, reply.c_str(), server_a);
    EXPECT_EQ(core_server_addresses().size(), 100u);
    // An alternative address longer than 31 characters is cut to fit.
    server_list_free();
    std::string entry = "10.0.0.9," + std::string(60, '7');
    dispatch(CTRL_LIST_REPLY, entry.c_str(), server_a);
    ServerNode* node = core_find_node("10.0.0.9");
    ASSERT_NE(node, nullptr);
    // Of the 60 characters, the first 31 are kept.
    EXPECT_EQ(std::string(node->alt_address), std::string(31, '7'));
}

// Both the address and the port must match list_server; otherwise nothing is added and unanswered
// keeps its value of 3.
TEST_F(ServerReplies, ListReplyFromAnotherEndpointIsIgnored) {
    g_core.unanswered = 3;
    dispatch(CTRL_LIST_REPLY, "10.0.0.1", server_b);                                // other address
    dispatch(CTRL_LIST_REPLY, "10.0.0.1", loopback("127.0.0.1", SERVER_PORT + 1));  // other port
    EXPECT_TRUE(core_server_addresses().empty());
    EXPECT_EQ(g_core.unanswered, 3);
}

// ---- ping replies --------------------------------------------------------------------------

TEST_F(ServerReplies, FirstPingReplyChoosesCurrentServerAndGeneratesLocalId) {
    core_add_node("127.0.0.2");
    core_add_node("127.0.0.1");
    g_core.unanswered = 5;
    // The payload "address:port" is the endpoint as the server saw it, stored as the node's
    // reflected address and port.
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40000", server_a);
    ServerNode* a = core_find_node("127.0.0.1");
    EXPECT_STREQ(a->reflected_address, "127.0.0.1");
    EXPECT_EQ(a->reflected_port, 40000);
    EXPECT_GE(a->delay_us, 1000000u);  // sent one second ago
    EXPECT_EQ(g_core.replied_count, 1);
    EXPECT_EQ(g_core.unanswered, 0);
    EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN);  // 127.0.0.1 is not one of the host's addresses
    sockaddr_in current{};
    // core_current_server reports a positive size once a current server is set; the second call
    // below expects exactly sizeof current.
    ASSERT_GT(core_current_server(&current), 0);
    EXPECT_TRUE(same_endpoint(current, server_a));
    EXPECT_STREQ(g_core.current_server_text, "127.0.0.1");
    std::string id = g_core.local_id;
    // The generated id is 32 characters, each a lowercase hexadecimal digit.
    ASSERT_EQ(id.size(), 32u);
    for (char ch : id) EXPECT_TRUE(isxdigit(ch) && !isupper(ch)) << id;

    // The second server answers: counted, but neither current_server nor the id change.
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40000", server_b);
    // replied_count counts distinct servers that have answered; answering does not move
    // current_server away from the first one that replied.
    EXPECT_EQ(g_core.replied_count, 2);
    EXPECT_EQ(core_current_server(&current), int(sizeof current));
    EXPECT_TRUE(same_endpoint(current, server_a));
    EXPECT_EQ(std::string(g_core.local_id), id);
    // Both nodes report port 40000, so the port does not vary and the NAT state stays unknown.
    EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN);  // same reflected port

    // A repeated reply counts a server once.
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40000", server_b);
    // server_b already has a nonzero delay from its first reply, so the repeat does not count it
    // again.
    EXPECT_EQ(g_core.replied_count, 2);
}

// An id is generated only while local_id is empty; one already set is kept.
TEST_F(ServerReplies, GivenLocalIdIsKept) {
    format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", "device-7");
    core_add_node("127.0.0.1");
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40000", server_a);
    EXPECT_STREQ(g_core.local_id, "device-7");
}

struct PingCase {
    const char* name;
    // The sender endpoint handed to server_dispatch.
    sockaddr_in from;
    const char* text;
    bool counted;  // the node records the reply
    bool id_made;  // the local id is generated
};

// Every case expects unanswered cleared, even from the wrong port. Only a sender on server_port
// leads to an id being generated, whatever the payload or list membership. Only a listed sender
// with a well-formed "address:port" of at most 97 address characters is recorded.
TEST_F(ServerReplies, PingReplyChecksSenderAndEndpointText) {
    // 98 characters, one past the longest address part that is read.
    const std::string long_address(98, '1');
    const std::string long_reply = long_address + ":40000";
    const PingCase cases[] = {
        {"listed server", server_a, "127.0.0.1:40000", true, true},
        {"other port than server_port", loopback("127.0.0.1", SERVER_PORT + 1), "127.0.0.1:40000",
         false, false},
        {"address not listed", loopback("127.0.0.9", SERVER_PORT), "127.0.0.1:40000", false, true},
        {"address part over 97 characters", server_a, long_reply.c_str(), false, true},
        {"no port", server_a, "127.0.0.1", false, true},
        {"not an endpoint", server_a, "hello", false, true},
        {"empty payload", server_a, "", false, true},
    };
    for (const PingCase& c : cases) {
        server_list_free();
        // local_id and nat_state survive server_list_free, so each case clears them itself.
        g_core.local_id[0] = '\0';
        g_core.nat_state = NAT_UNKNOWN;
        // The pointer is kept so the reflected fields can be read after the dispatch.
        ServerNode* node = core_add_node("127.0.0.1");
        g_core.unanswered = 6;
        dispatch(CTRL_PING_REPLY, c.text, c.from);
        EXPECT_EQ(g_core.unanswered, 0) << c.name;
        EXPECT_EQ(g_core.replied_count, c.counted ? 1 : 0) << c.name;
        EXPECT_EQ(node->reflected_port != 0, c.counted) << c.name;
        if (!c.counted) {
            // A rejected reply writes nothing into the node, not even part of the address.
            EXPECT_STREQ(node->reflected_address, "") << c.name;
        }
        EXPECT_EQ(g_core.local_id[0] != '\0', c.id_made) << c.name;
    }
}

// The boundary next to the 98-character case above: 97 characters plus ":1234" is read in full.
TEST_F(ServerReplies, ExactlyNinetySevenCharacterAddressPartIsRead) {
    const std::string address(97, '9');
    const std::string reply = address + ":1234";
    ServerNode* node = core_add_node("127.0.0.1");
    dispatch(CTRL_PING_REPLY, reply.c_str(), server_a);
    EXPECT_EQ(std::string(node->reflected_address), address);
    EXPECT_EQ(node->reflected_port, 1234);
}

// Two answered nodes that report different reflected ports give NAT_PORT_VARIES; after the first
// reply only one answered port exists, so the state stays unknown.
TEST_F(ServerReplies, DifferentReflectedPortsMeanPortVaries) {
    core_add_node("127.0.0.3");  // never answers: its port 0 must not count
    core_add_node("127.0.0.2");
    core_add_node("127.0.0.1");
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40000", server_a);
    EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN);
    dispatch(CTRL_PING_REPLY, "127.0.0.1:40001", server_b);
    EXPECT_EQ(g_core.nat_state, NAT_PORT_VARIES);
}

// NAT_PUBLIC needs both that the reflected address is one of the host's own IPv4 addresses and
// that the reflected port equals main_port.
TEST_F(ServerReplies, OwnAddressAndMainPortMeanPublic) {
    char list[256];
    if (local_ipv4_list(list, sizeof list) == 0)
        GTEST_SKIP() << "this host has no address besides 127.0.0.1";
    char* first[1];
    // Takes only the first comma-separated field, one of the host's own addresses.
    split_fields(list, first, 1, ',');
    // Only a text in the reply: nothing is sent to that address.
    std::string reply = std::string(first[0]) + ":" + std::to_string(g_core.main_port);
    core_add_node("127.0.0.1");
    dispatch(CTRL_PING_REPLY, reply.c_str(), server_a);
    EXPECT_EQ(g_core.nat_state, NAT_PUBLIC);

    // Own address but another port: not public.
    server_list_free();
    g_core.nat_state = NAT_UNKNOWN;
    core_add_node("127.0.0.1");
    // The uint16_t cast keeps the text a valid port: if main_port is 65535, 65535 + 1 wraps to 0
    // and still differs from main_port.
    reply = std::string(first[0]) + ":" + std::to_string(uint16_t(g_core.main_port + 1));
    dispatch(CTRL_PING_REPLY, reply.c_str(), server_a);
    EXPECT_EQ(g_core.nat_state, NAT_UNKNOWN);
}

// With the header an hour ahead, the measured delay is 0, so after each reply the node still looks
// unanswered and each reply is counted again: two replies give replied_count 2.
TEST_F(ServerReplies, ServerClockAheadCountsEachReplyAgain) {
    core_add_node("127.0.0.1");
    std::vector<uint8_t> p = make_packet(CTRL_PING_REPLY, "127.0.0.1:40000");
    shift_packet_time(&p, 3600);  // a header time ahead of ours gives a delay of 0
    dispatch(p, server_a);
    dispatch(p, server_a);
    EXPECT_EQ(g_core.replied_count, 2);
    EXPECT_EQ(core_find_node("127.0.0.1")->delay_us, 0u);
}

// ---- registration replies ------------------------------------------------------------------

struct RegisterCase {
    const char* name;
    const char* text;
    int reg_state;
    int quota_a;
    int interval;
    int quota_b;
};

// Fields are '|'-separated: status, quota_a, interval, a fourth field, two more, then quota_b.
// They are read in order until one is malformed, so "1|3|600||0|0|7" sets quota_a 3 and interval
// 600 but leaves quota_b at 33. A status of 1 gives REG_OK and anything else REG_REFUSED, and the
// fields are still read.
TEST_F(ServerReplies, RegisterReplyIsReadUpToTheFirstMalformedField) {
    // 20 characters in field 4, one past the 19 that are accepted; the other field holds exactly
    // 19.
    const std::string long_field4 = "1|3|600|" + std::string(20, '1') + "|0|0|7";
    const std::string max_field4 = "1|3|600|" + std::string(19, '1') + "|0|0|7";
    // Before each reply: quota_a 11, interval 22, quota_b 33.
    const RegisterCase cases[] = {
        {"all fields", "1|3|600|12,34|0|0|7", REG_OK, 3, 600, 7},
        {"field 4 with minus signs", "1|3|600|-1,-2|5|6|7", REG_OK, 3, 600, 7},
        {"empty field 4 stops reading", "1|3|600||0|0|7", REG_OK, 3, 600, 33},
        {"field 4 of 19 characters", max_field4.c_str(), REG_OK, 3, 600, 7},
        {"field 4 over 19 characters stops reading", long_field4.c_str(), REG_OK, 3, 600, 33},
        {"status other than 1", "2|3|600|0|0|0|7", REG_REFUSED, 3, 600, 7},
        {"status 0 alone", "0", REG_REFUSED, 11, 22, 33},
        {"unreadable", "ok", REG_REFUSED, 11, 22, 33},
        {"empty", "", REG_REFUSED, 11, 22, 33},
    };
    // Registration replies are accepted only from the current server, as a later test shows.
    core_set_current(server_a);
    for (const RegisterCase& c : cases) {
        // Distinct starting values make any field the reply did not reach visible as 11, 22 or 33.
        g_core.link_quota_a = 11;
        g_core.register_interval = 22;
        g_core.link_quota_b = 33;
        g_core.registered_at = 0;
        g_core.unanswered = 7;
        g_core.reg_state = REG_NONE;
        dispatch(CTRL_REGISTER_REPLY, c.text, server_a);
        EXPECT_EQ(g_core.reg_state, c.reg_state) << c.name;
        EXPECT_EQ(g_core.link_quota_a, c.quota_a) << c.name;
        EXPECT_EQ(g_core.register_interval, c.interval) << c.name;
        EXPECT_EQ(g_core.link_quota_b, c.quota_b) << c.name;
        // Every accepted reply stamps registered_at, even a refused, unreadable or empty one.
        EXPECT_GE(g_core.registered_at, time_now_s() - 1) << c.name;
        EXPECT_EQ(g_core.unanswered, 0) << c.name;
    }
}

// ---- keep-alive replies --------------------------------------------------------------------

struct KeepaliveCase {
    const char* name;
    const char* text;
    bool applied;    // keepalive_ok_at set
    int interval;    // keepalive_interval afterwards (starts at 25)
    int limit;       // peer_delay_limit_ms afterwards (starts at 99)
    int unanswered;  // starts at 4
};

// Status 1 with at least an interval applies the reply: an interval from 6 to 60 is kept, any
// other becomes 30, and a missing limit becomes 0, so "1|5|10" gives 30 and 10. A status of 0 or 2
// sets the interval to 0 and changes nothing else. A reply with the status alone, an unreadable
// status or an empty payload is ignored entirely.
TEST_F(ServerReplies, KeepaliveReplyIntervalRules) {
    const KeepaliveCase cases[] = {
        {"accepted", "1|20|150", true, 20, 150, 0},
        {"interval 6", "1|6|0", true, 6, 0, 0},
        {"interval 60 without limit", "1|60", true, 60, 0, 0},
        {"interval 5 is out of range", "1|5|10", true, 30, 10, 0},
        {"interval 61 is out of range", "1|61", true, 30, 0, 0},
        {"negative interval", "1|-20", true, 30, 0, 0},
        {"status alone is ignored", "1", false, 25, 99, 4},
        {"unreadable is ignored", "x|20|1", false, 25, 99, 4},
        {"empty is ignored", "", false, 25, 99, 4},
        {"refused", "0|20|150", false, 0, 99, 4},
        {"status 2 is refused", "2|20", false, 0, 99, 4},
    };
    // Keep-alive replies, like registration replies, need a current server to come from.
    core_set_current(server_a);
    for (const KeepaliveCase& c : cases) {
        // A sec of 0 stands for no accepted keep-alive reply, as the check below reads it.
        g_core.keepalive_ok_at = TimeVal{0, 0};
        g_core.keepalive_interval = 25;
        g_core.peer_delay_limit_ms = 99;
        g_core.unanswered = 4;
        dispatch(CTRL_KEEPALIVE_REPLY, c.text, server_a);
        // Read once into a local copy so sec is taken from a single load.
        TimeVal ok_at = g_core.keepalive_ok_at;
        EXPECT_EQ(ok_at.sec != 0, c.applied) << c.name;
        EXPECT_EQ(g_core.keepalive_interval, c.interval) << c.name;
        EXPECT_EQ(g_core.peer_delay_limit_ms, c.limit) << c.name;
        EXPECT_EQ(g_core.unanswered, c.unanswered) << c.name;
    }
}

// The core reports online only after a keep-alive reply has been accepted from the current server.
TEST_F(ServerReplies, AcceptedKeepaliveMakesTheCoreOnline) {
    core_set_current(server_a);
    EXPECT_EQ(p2p_is_online(), 0);
    dispatch(CTRL_KEEPALIVE_REPLY, "1|20|0", server_a);
    EXPECT_EQ(p2p_is_online(), 1);
}

// Each reply comes both from another address and from the current address on another port; none of
// them changes the registration, the keep-alive time or the unanswered counter.
TEST_F(ServerReplies, RegistrationAndKeepaliveOnlyFromCurrentServer) {
    core_set_current(server_a);
    g_core.reg_state = REG_NONE;
    g_core.unanswered = 2;
    const sockaddr_in others[] = {server_b, loopback("127.0.0.1", SERVER_PORT + 1)};
    for (const sockaddr_in& other : others) {
        dispatch(CTRL_REGISTER_REPLY, "1|3|600|0|0|0|7", other);
        dispatch(CTRL_KEEPALIVE_REPLY, "1|20|0", other);
    }
    EXPECT_EQ(g_core.reg_state, REG_NONE);
    EXPECT_EQ(g_core.registered_at, 0);
    EXPECT_EQ(g_core.keepalive_ok_at.load().sec, 0);
    EXPECT_EQ(g_core.unanswered, 2);
}

// ---- malformed datagrams -------------------------------------------------------------------

struct Snapshot {
    // Every piece of state that an accepted reply of any handled type would change.
    std::vector<std::string> servers;
    int replied, nat, reg, unanswered, interval;
    int32_t ok_sec;
    std::string id;
    // The defaulted comparison checks every member, so any single change fails the match.
    bool operator==(const Snapshot&) const = default;
};

// Taken before and after each datagram; a difference means the datagram had an effect.
Snapshot snapshot() {
    return Snapshot{core_server_addresses(),
                    g_core.replied_count,
                    g_core.nat_state,
                    g_core.reg_state,
                    g_core.unanswered,
                    g_core.keepalive_interval,
                    g_core.keepalive_ok_at.load().sec,
                    g_core.local_id};
}

// Rewrites only the big-endian length field and leaves the payload bytes as they are, so the
// length and the real size can be made to disagree. p is taken by value, so the caller's vector is
// untouched.
std::vector<uint8_t> with_payload_length(std::vector<uint8_t> p, uint16_t value) {
    write_be16(p.data() + CTRL_OFF_PAYLOAD_LENGTH, value);
    return p;
}

TEST_F(ServerReplies, MalformedDatagramsAreDroppedWithoutEffect) {
    // With a listed node, a current server and unanswered at 3, any accepted ping reply would
    // change the snapshot.
    core_add_node("127.0.0.1");
    core_set_current(server_a);
    g_core.unanswered = 3;
    const Snapshot before = snapshot();

    const std::vector<uint8_t> ping = make_packet(CTRL_PING_REPLY, "127.0.0.1:40000");
    // The first 19 bytes of a valid ping reply.
    std::vector<uint8_t> short_one(ping.begin(), ping.begin() + 19);
    std::vector<uint8_t> stream_packet = ping;
    stream_packet[0] = 'P';
    std::vector<uint8_t> longer = ping;
    longer.push_back(0);
    std::vector<uint8_t> shorter(ping.begin(), ping.end() - 1);
    std::vector<uint8_t> header_only(ping.begin(), ping.begin() + CTRL_HEADER_SIZE);
    // The length field says 9 and the datagram is cut to the header plus 9 bytes, so length and
    // size agree.
    std::vector<uint8_t> odd_payload = with_payload_length(ping, 9);
    odd_payload.resize(CTRL_HEADER_SIZE + 9);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"one byte", {'V'}},
        {"19 bytes", short_one},
        {"first byte P", stream_packet},
        {"one byte more than the length says", longer},
        {"one byte less than the length says", shorter},
        {"payload_length beyond the datagram", with_payload_length(ping, 1480)},
        {"payload_length 0xffff", with_payload_length(ping, 0xffff)},
        {"header of a packet that has a payload", with_payload_length(header_only, 16)},
        {"unused type 0x1005", make_packet(0x1005, "127.0.0.1:40000")},
        {"request type sent back", make_packet(CTRL_PING, nullptr)},
        {"keep-alive reply of another type", make_packet(CTRL_REGISTER, "1|20|0")},
    };
    for (const auto& c : cases) {
        // The same well-formed sender for every case, so only the bytes decide whether anything
        // happens.
        dispatch(c.bytes, server_a);
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    // A payload that is not a whole number of blocks is still read only inside the datagram.
    dispatch(odd_payload, server_a);
    EXPECT_EQ(core_server_addresses(), before.servers);
}

// 1479 characters fill most of a datagram, much longer than any field they are written into.
TEST_F(ServerReplies, OverlongFieldsStayInsideTheirBuffers) {
    core_set_current(server_a);
    ServerNode* node = core_add_node("127.0.0.1");
    format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", "given");
    const std::string huge(1479, '7');
    const std::string huge_list = "127.0.0.5," + huge;
    const std::string huge_register = "1|3|600|" + huge;
    const std::string huge_keepalive = "1|" + huge;
    // The payload has no ':', so it is not an endpoint and the node records nothing.
    dispatch(CTRL_PING_REPLY, huge.c_str(), server_a);
    EXPECT_EQ(node->reflected_port, 0);
    dispatch(CTRL_LIST_REPLY, huge_list.c_str(), server_a);
    ASSERT_NE(core_find_node("127.0.0.5"), nullptr);
    // The alternative address is cut to 31 characters, as in the list bounds test.
    EXPECT_EQ(strlen(core_find_node("127.0.0.5")->alt_address), 31u);
    dispatch(CTRL_REGISTER_REPLY, huge_register.c_str(), server_a);
    // The status is read before the overlong field 4 stops reading, so registration still
    // succeeds.
    EXPECT_EQ(g_core.reg_state, REG_OK);
    dispatch(CTRL_KEEPALIVE_REPLY, huge_keepalive.c_str(), server_a);
    EXPECT_EQ(g_core.keepalive_interval, 30);  // an over-large number is out of range
    // No reply here may touch an id that was already set.
    EXPECT_STREQ(g_core.local_id, "given");
}

}  // namespace
