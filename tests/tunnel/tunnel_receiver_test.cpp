// The tunnel receiver and tunnel_dispatch: collection of messages that arrive in pieces, the
// length rules, and the handlers for authentication answers, parameter answers, data and
// closing, with a mapping on a link record whose stream is fed directly.
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;

// Every test begins with a reset service, fake link operations, one link, and a mapping on it. The
// mapping is marked as connected with its auth request already sent, so an auth reply finds it
// waiting.
class TunnelReceiver : public testing::Test {
  protected:
    void SetUp() override {
        service_reset();
        FakeLinks::install();
        link = link_insert();
        ASSERT_NE(link, nullptr);
        port = mapping_open("DEV-1", "pw", 1, "127.0.0.1", 80, 0);
        ASSERT_GT(port, 0);
        // Attaching the link by hand replaces the connection the supervisor would make.
        m = mapping_ref(uint16_t(port));
        m->link_id = link->id;
        m->link_result = 1;
        m->auth_state = AUTH_SENT;
    }
    void TearDown() override {
        // The reference is dropped before the service is reset and the link operations are
        // restored.
        m.reset();
        service_reset();
        mapping_service_set_link_ops(nullptr);
    }

    // Reads until the link yields nothing more (bounded).
    void receive_all() {
        // At most 100 passes, ending early once a pass reports nothing read.
        for (int i = 0; i < 100 && tunnel_receiver_pass() > 0; i++) {
        }
    }

    // A connection of this mapping's link with id conn_id whose far end is pair.remote.
    TunnelConnection* add_connection(TcpPair& pair, uint16_t conn_id, int link_id = 0) {
        // The connection list is changed only under its lock. emplace_front puts the newest
        // connection first.
        LockHold hold(g_mapping.connection_list_lock);
        TunnelConnection& c = g_mapping.connections.emplace_front();
        // The connection takes ownership of the local socket, and the test keeps pair.remote as
        // the client end.
        c.socket = pair.release_local();
        c.link_id = link_id ? link_id : link->id;
        c.conn_id = conn_id;
        // Marked as already opened, so no TUNNEL_OPEN is expected for it.
        c.opened = 1;
        return &c;
    }

    // Builds a plain data message, then may overwrite the announced data length to make it
    // inconsistent. With a key it reseals the whole payload, so an altered length travels inside
    // the ciphertext, where the receiver sees it only after deciphering.
    static Bytes data_message(uint16_t conn_id, const Bytes& data, int key_index,
                              int announced_len = -1) {
        // The 8 spare bytes are not needed by the plain seal that follows.
        Bytes msg(TUNNEL_HEADER_SIZE + DATA_PREFIX + data.size() + 8);
        std::copy(data.begin(), data.end(), msg.begin() + TUNNEL_HEADER_SIZE + DATA_PREFIX);
        int len = tunnel_seal_data(msg.data(), conn_id, int(data.size()), 0);
        msg.resize(size_t(len));
        if (announced_len >= 0)
            write_be16(msg.data() + TUNNEL_HEADER_SIZE + DATA_OFF_LENGTH, uint16_t(announced_len));
        if (key_index) {
            // Re-seal with the (possibly altered) payload under a key.
            Bytes sealed(msg.size() + 8);
            std::copy(msg.begin(), msg.end(), sealed.begin());
            len = tunnel_seal(sealed.data(), TUNNEL_DATA, int(msg.size()) - TUNNEL_HEADER_SIZE,
                              key_index);
            sealed.resize(size_t(len));
            return sealed;
        }
        return msg;
    }

    // For reply builders that take a single 32-bit result; 240 bytes of payload room.
    static Bytes small(int (*build)(uint8_t*, int32_t, int), int32_t value, int key_index) {
        Bytes msg(TUNNEL_HEADER_SIZE + 240);
        msg.resize(size_t(build(msg.data(), value, key_index)));
        return msg;
    }

    static Bytes auth_reply(int32_t result, int key_index = 5) {
        return small(tunnel_build_auth_reply, result, key_index);
    }

    // Section and key are echoed in the reply, which lets the receiver match it to the request it
    // waits for.
    static Bytes param_reply(int32_t result, const char* value, int key_index = 3,
                             const char* section = "main", const char* key = "k") {
        Bytes msg(TUNNEL_HEADER_SIZE + 240);
        msg.resize(
            size_t(tunnel_build_param_reply(msg.data(), section, key, result, value, key_index)));
        return msg;
    }

    static Bytes close_message(uint16_t conn_id) {
        Bytes msg(TUNNEL_HEADER_SIZE + 240);
        msg.resize(size_t(tunnel_build_close(msg.data(), conn_id, 9)));
        return msg;
    }

    PeerLink* link = nullptr;
    int port = 0;
    MappingRef m;
};

// The largest message arrives in three parts of 7000, 7000 and the rest. rx.missing counts down as
// the parts arrive, and nothing is written to the client until the message is whole.
TEST_F(TunnelReceiver, LargestDataMessageInThreePiecesIsWrittenOnceWhole) {
    TcpPair pair;
    add_connection(pair, 7);
    Bytes data = pattern(TUNNEL_DATA_MAX);
    Bytes msg = data_message(7, data, 4);
    ASSERT_EQ(msg.size(), size_t(TUNNEL_MESSAGE_MAX));
    // Three parts, each read separately: the reads stop where the stored bytes end.
    const size_t cuts[] = {0, 7000, 14000, msg.size()};
    for (int i = 0; i < 3; i++) {
        deliver(link, Bytes(msg.begin() + long(cuts[i]), msg.begin() + long(cuts[i + 1])), i == 2);
        receive_all();
        if (i < 2) {
            // After the first part, missing is the message size minus 7000; after the second,
            // minus 14000.
            EXPECT_EQ(m->rx.missing, int(msg.size() - cuts[i + 1])) << i;
            EXPECT_EQ(read_for(pair.remote, 1, 20).size(), 0u) << "written before whole";
        }
    }
    // Both counters return to 0 once the whole message is dispatched, ready for the next one.
    EXPECT_EQ(m->rx.collected, 0);
    EXPECT_EQ(m->rx.missing, 0);
    EXPECT_EQ(read_for(pair.remote, data.size()), data);
}

TEST_F(TunnelReceiver, PlainAndUnknownKeyIndicesAreNotDeciphered) {
    TcpPair pair;
    add_connection(pair, 2);
    // Key index 0: plain. Key index 19 or more: taken as it stands.
    Bytes plain = data_message(2, Bytes{'a', 'b', 'c'}, 0);
    Bytes odd = data_message(2, Bytes{'d', 'e'}, 0);
    // The key index is changed after sealing with key 0, so the payload is plain but the header
    // names an index the receiver does not decipher.
    write_be16(odd.data() + TUNNEL_OFF_KEY_INDEX, 19);
    deliver(link, plain);
    deliver(link, odd);
    receive_all();
    // Both messages reach the client, in the order they came.
    EXPECT_EQ(read_for(pair.remote, 5), (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

// Each bad message is dropped without any reply. A good message sent right after it under key 1
// must still arrive, which shows the receiver starts the next message at the right boundary.
TEST_F(TunnelReceiver, UnusableDataIsDroppedAndTheNextMessageReadAfresh) {
    TcpPair pair;
    add_connection(pair, 3);
    struct Case {
        const char* name;
        Bytes msg;
    } cases[] = {
        {"unknown connection id", data_message(99, pattern(100), 2)},
        {"data length beyond the bytes that came", data_message(3, pattern(10), 0, 11)},
        {"enciphered data length beyond the payload", data_message(3, pattern(10), 6, 300)},
    };
    for (const Case& c : cases) {
        deliver(link, c.msg);
        deliver(link, data_message(3, Bytes{'o', 'k'}, 1));
        receive_all();
        EXPECT_EQ(read_for(pair.remote, 2), (Bytes{'o', 'k'})) << c.name;
        EXPECT_EQ(m->rx.missing, 0) << c.name;
        // queued_messages holds every message queued on the link since the test began, so empty
        // means no reply was ever queued.
        EXPECT_EQ(queued_messages(link).size(), 0u) << c.name << ": nothing goes back";
    }
}

// The header is built by hand because the builders cap data at TUNNEL_DATA_MAX. The receiver skips
// the oversized payload by count, and rx.skip ends at 0 once all of it has passed.
TEST_F(TunnelReceiver, DataAnnouncingMoreThanTheBufferIsSkippedWhole) {
    TcpPair pair;
    add_connection(pair, 3);
    // A data message whose header announces 30000 payload bytes, which do follow.
    Bytes big(TUNNEL_HEADER_SIZE + 30000, 0x41);
    write_be16(big.data() + TUNNEL_OFF_TYPE, TUNNEL_DATA);
    write_be16(big.data() + TUNNEL_OFF_KEY_INDEX, 0);
    write_be16(big.data() + TUNNEL_OFF_PLAIN_LENGTH, 30000);
    write_be16(big.data() + TUNNEL_OFF_ENCRYPTED_LENGTH, 30000);
    write_be16(big.data() + TUNNEL_HEADER_SIZE + CONN_OFF_ID, 3);
    // 29996 is the 30000 payload bytes less the 4-byte prefix.
    write_be16(big.data() + TUNNEL_HEADER_SIZE + DATA_OFF_LENGTH, 29996);
    // The stream holds at most 40 segments at once: deliver in parts, reading in between.
    for (size_t at = 0; at < big.size(); at += 14000) {
        size_t end = std::min(big.size(), at + 14000);
        deliver(link, Bytes(big.begin() + long(at), big.begin() + long(end)), end == big.size());
        receive_all();
    }
    // The message after the skipped one, under key 8, is read as a fresh message.
    deliver(link, data_message(3, Bytes{'n', 'e', 'x', 't'}, 8));
    receive_all();
    EXPECT_EQ(read_for(pair.remote, 4), (Bytes{'n', 'e', 'x', 't'}));
    EXPECT_EQ(m->rx.skip, 0);
}

// A data message with no bytes closes the connection. The one reply is a TUNNEL_CLOSE that carries
// the connection id.
TEST_F(TunnelReceiver, EmptyDataOrAFailedWriteClosesTheConnection) {
    TcpPair pair;
    TunnelConnection* c = add_connection(pair, 4);
    deliver(link, data_message(4, Bytes{}, 0));
    receive_all();
    EXPECT_EQ(c->closing, 1);
    std::vector<Bytes> sent = queued_messages(link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(open_message(&sent[0]).type, TUNNEL_CLOSE);
    EXPECT_EQ(read_be16(sent[0].data() + TUNNEL_HEADER_SIZE + CONN_OFF_ID), 4);

    // A client that has gone: a write fails (the first may still be taken by the kernel),
    // and TUNNEL_CLOSE goes back once.
    TcpPair gone;
    TunnelConnection* g = add_connection(gone, 5);
    socket_close(&gone.remote);
    // Up to 50 rounds, 5 ms apart, until a write to the closed client fails.
    for (int i = 0; i < 50 && !g->closing; i++) {
        deliver(link, data_message(5, pattern(100), 0));
        receive_all();
        sleep_us(5000);
    }
    EXPECT_EQ(g->closing, 1);
    sent = queued_messages(link);
    // The earlier close is still in the queue, so the second entry is the one for connection 5.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(open_message(&sent[1]).type, TUNNEL_CLOSE);
    EXPECT_EQ(read_be16(sent[1].data() + TUNNEL_HEADER_SIZE + CONN_OFF_ID), 5);
}

// Connections on different links may share an id. A close from this link must leave the other
// link's connection 6 untouched.
TEST_F(TunnelReceiver, CloseRetiresOnlyTheConnectionOfThisLink) {
    PeerLink* other = link_insert();
    TcpPair mine_pair, other_pair;
    TunnelConnection* mine = add_connection(mine_pair, 6);
    TunnelConnection* theirs = add_connection(other_pair, 6, other->id);
    deliver(link, close_message(6));
    receive_all();
    EXPECT_EQ(mine->closing, 1);
    EXPECT_EQ(theirs->closing, 0);
    EXPECT_TRUE(queued_messages(link).empty()) << "a close is not answered";
}

// Result 1 accepts the mapping and makes it ready. Result 0 means a wrong password: the link is
// disconnected, the state becomes AUTH_REFUSED, and retry_base moves ahead by
// MAPPING_BAD_PASSWORD_WAIT_S.
TEST_F(TunnelReceiver, AuthenticationAnswers) {
    TcpPair pair;
    TunnelConnection* c = add_connection(pair, 1);
    deliver(link, auth_reply(1));
    receive_all();
    EXPECT_EQ(m->auth_state, AUTH_ACCEPTED);
    EXPECT_EQ(mapping_status(uint16_t(port), nullptr), MAPPING_READY);

    // Wrong password: link dropped, -10, next attempt a day and 30 s later.
    const int link_id = link->id;
    int64_t before = time_now_s();
    deliver(link, auth_reply(0));
    receive_all();
    EXPECT_EQ(m->link_id, 0);
    EXPECT_EQ(m->auth_state, AUTH_REFUSED);
    EXPECT_EQ(mapping_status(uint16_t(port), nullptr), MAPPING_BAD_PASSWORD);
    // The window from before the reply to now plus the wait leaves room for the clock to tick
    // during the test.
    EXPECT_GE(m->retry_base, before + MAPPING_BAD_PASSWORD_WAIT_S);
    EXPECT_LE(m->retry_base, time_now_s() + MAPPING_BAD_PASSWORD_WAIT_S);
    EXPECT_EQ(FakeLinks::disconnected, std::vector<int>{link_id});
    EXPECT_EQ(c->closing, 1) << "connections of a dropped link are retired";
    link = nullptr;  // freed by the fake disconnect
}

// A negative result drops the link too, but returns to AUTH_NONE. retry_base is not in the future,
// so a new attempt may follow at once.
TEST_F(TunnelReceiver, RefusalDropsTheLinkForANewAttempt) {
    deliver(link, auth_reply(-3));
    receive_all();
    EXPECT_EQ(m->link_id, 0);
    EXPECT_EQ(m->auth_state, AUTH_NONE);
    EXPECT_EQ(mapping_status(uint16_t(port), nullptr), MAPPING_REFUSED);
    EXPECT_LE(m->retry_base, time_now_s());
    link = nullptr;
}

// A 150-character value is stored as its first 99 characters. A later result other than 1 updates
// only the result and keeps the stored value.
TEST_F(TunnelReceiver, ParameterAnswers) {
    std::string long_value(150, 'v');
    m->param_result = PARAM_WAITING;
    deliver(link, param_reply(1, long_value.c_str()));
    receive_all();
    EXPECT_EQ(m->param_result, 1);
    EXPECT_EQ(std::string(m->param_value), std::string(99, 'v'));

    deliver(link, param_reply(5, "other"));
    receive_all();
    EXPECT_EQ(m->param_result, 5);
    EXPECT_EQ(std::string(m->param_value), std::string(99, 'v')) << "only result 1 has a value";
}

TEST_F(TunnelReceiver, ReplyNamingAnotherRequestIsNotTakenAsTheAnswer) {
    {
        // The waited-for section and key are set under param_lock, the same lock that guards the
        // answer fields.
        std::lock_guard<std::mutex> hold(m->param_lock);
        m->param_result = PARAM_WAITING;
        format_bounded(m->param_section, sizeof m->param_section, "main");
        format_bounded(m->param_key, sizeof m->param_key, "httpd.port");
    }
    struct Case {
        const char* name;
        const char* section;
        const char* key;
        bool taken;
    };
    const Case cases[] = {
        {"late answer to an earlier key", "main", "httpd.password", false},
        {"same key, other section", "other", "httpd.port", false},
        {"no echo at all", "", "", true},
        {"the key waited for", "main", "httpd.port", true},
    };
    for (const Case& c : cases) {
        // Reset for each case, so an ignored reply leaves PARAM_WAITING in place.
        m->param_result = PARAM_WAITING;
        deliver(link, param_reply(1, c.name, 3, c.section, c.key));
        receive_all();
        if (c.taken) {
            EXPECT_EQ(m->param_result, 1) << c.name;
            EXPECT_STREQ(m->param_value, c.name);
        } else {
            EXPECT_EQ(m->param_result, PARAM_WAITING) << c.name;
        }
    }
}

// OPEN and GET_PARAM travel only towards the device, so the receiver ignores them here. Replies
// with wrong lengths are ignored too. Afterwards the mapping must still be waiting for its auth
// answer, still on its link, with nothing sent back.
TEST_F(TunnelReceiver, MessagesNotForThisEndAndBadLengthsAreIgnored) {
    Bytes open(TUNNEL_HEADER_SIZE + 240);
    open.resize(size_t(tunnel_build_open(open.data(), 1, "10.0.0.1", 80, 2)));
    Bytes get(TUNNEL_HEADER_SIZE + 240);
    get.resize(size_t(tunnel_build_get_param(get.data(), "main", "x", 2)));
    Bytes short_reply = auth_reply(1, 0);
    short_reply.resize(TUNNEL_HEADER_SIZE + 2);  // shorter than its header says
    // The encrypted length now matches the 2 bytes that came, while the plain length still claims
    // a whole auth reply.
    write_be16(short_reply.data() + TUNNEL_OFF_ENCRYPTED_LENGTH, 2);
    Bytes long_reply = auth_reply(1, 0);
    long_reply.push_back(0);  // longer than its header says
    // A single byte, less than a header, is last, so nothing follows it.
    Bytes tiny{0x10};
    for (const Bytes& msg : {open, get, short_reply, long_reply, tiny}) deliver(link, msg);
    receive_all();
    EXPECT_EQ(m->auth_state, AUTH_SENT);
    EXPECT_EQ(m->link_id, link->id);
    EXPECT_TRUE(queued_messages(link).empty());
}

// A link that fails halfway through a message is dropped by the supervisor. The partial message is
// discarded with it, so a new link does not continue it.
TEST_F(TunnelReceiver, PartialMessageIsNotContinuedFromTheNextLink) {
    Bytes msg = data_message(1, pattern(5000), 0);
    deliver(link, Bytes(msg.begin(), msg.begin() + 2000), false);
    receive_all();
    ASSERT_GT(m->rx.missing, 0);
    // The link fails; the supervisor drops it and makes a new one.
    set_state(link->id, LINK_PEER_TIMEOUT);
    mapping_supervisor_pass(time_now_s());
    EXPECT_EQ(m->link_id, 0);
    EXPECT_EQ(m->rx.missing, 0);
    EXPECT_EQ(m->rx.collected, 0);
    link = nullptr;
}

}  // namespace
