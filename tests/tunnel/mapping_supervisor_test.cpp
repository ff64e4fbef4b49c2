// The mapping supervisor, one pass at a time with fake link operations: link attempts and
// their retries, authentication of each new link, dropping failed links, and the waits after
// a wrong password or a refusal.
#include <gtest/gtest.h>

#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;

// Each test starts from an emptied service with fake link operations, one mapping opened on a
// random port to DEV-7, a held reference m, and now as the wall time in seconds handed to each
// pass.
class MappingSupervisor : public testing::Test {
  protected:
    void SetUp() override {
        service_reset();
        FakeLinks::install();
        // A last argument of 0 asks for a random port; a positive result is the port chosen.
        port = uint16_t(mapping_open("DEV-7", "secret", 1, "127.0.0.1", 23232, 0));
        ASSERT_GT(port, 0);
        m = mapping_ref(port);
        now = time_now_s();
    }
    void TearDown() override {
        // m is released before service_reset empties the table, and the real link operations are
        // restored last.
        m.reset();
        service_reset();
        mapping_service_set_link_ops(nullptr);
    }

    // The TUNNEL_AUTH messages queued on a link, deciphered.
    std::vector<Bytes> auths_on(int link_id) {
        std::vector<Bytes> out;
        // An unknown link gives an empty list.
        PeerLink* l = find_link(link_id);
        if (!l) return out;
        for (Bytes& msg : queued_messages(l))
            if (open_message(&msg).type == TUNNEL_AUTH) out.push_back(msg);
        return out;
    }

    uint16_t port = 0;
    MappingRef m;
    int64_t now = 0;
};

TEST_F(MappingSupervisor, FirstPassConnectsAndAuthenticatesOnce) {
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_PENDING);
    mapping_supervisor_pass(now);
    ASSERT_EQ(FakeLinks::connect_serials, std::vector<std::string>{"DEV-7"});
    const int id = m->link_id;
    ASSERT_GT(id, 0);
    // The link is still connecting: TUNNEL_AUTH is queued already, and only once.
    mapping_supervisor_pass(now);
    set_state(id, LINK_CONNECTED);
    mapping_supervisor_pass(now + 1);
    std::vector<Bytes> auths = auths_on(id);
    ASSERT_EQ(auths.size(), 1u);
    const uint8_t* p = auths[0].data() + TUNNEL_HEADER_SIZE;
    // The password is NUL-terminated text at AUTH_OFF_PASSWORD; the encrypt field carries the 1
    // given to mapping_open.
    EXPECT_STREQ(reinterpret_cast<const char*>(p + AUTH_OFF_PASSWORD), "secret");
    EXPECT_EQ(read_be32(p + AUTH_OFF_ENCRYPT), 1u);
    EXPECT_EQ(m->auth_state, AUTH_SENT);
    EXPECT_EQ(m->link_result, 1);
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_PENDING) << "password not confirmed yet";
    EXPECT_EQ(FakeLinks::connect_serials.size(), 1u);
}

TEST_F(MappingSupervisor, FailedConnectIsRetriedAfterThirtySeconds) {
    // The first connect fails with -3, and the supervisor stores that code as the link id.
    FakeLinks::connect_results = {-3};
    mapping_supervisor_pass(now);
    EXPECT_EQ(m->link_id, -3);
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_PENDING);
    // One second short of MAPPING_RETRY_S nothing is tried; at exactly MAPPING_RETRY_S the second
    // attempt is made.
    mapping_supervisor_pass(now + MAPPING_RETRY_S - 1);
    EXPECT_EQ(FakeLinks::connect_serials.size(), 1u);
    mapping_supervisor_pass(now + MAPPING_RETRY_S);
    EXPECT_EQ(FakeLinks::connect_serials.size(), 2u);
    EXPECT_GT(m->link_id, 0);
}

TEST_F(MappingSupervisor, FailedLinkIsDroppedReplacedAndAuthenticatedAgain) {
    mapping_supervisor_pass(now);
    const int first = m->link_id;
    set_state(first, LINK_CONNECTED);
    mapping_supervisor_pass(now);
    // Sets the accepted state directly, with no device answer delivered.
    m->auth_state = AUTH_ACCEPTED;  // as the device's answer would
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_READY);

    // After a peer time-out a pass disconnects the link, clears link id and auth state, and keeps
    // the link's code as the mapping status.
    set_state(first, LINK_PEER_TIMEOUT);
    mapping_supervisor_pass(now + 5);
    EXPECT_EQ(FakeLinks::disconnected, std::vector<int>{first});
    EXPECT_EQ(m->link_id, 0);
    EXPECT_EQ(m->auth_state, AUTH_NONE);
    EXPECT_EQ(mapping_status(port, nullptr), LINK_PEER_TIMEOUT) << "the code stays visible";

    // The retry wait counts from the drop at now + 5, not from the first attempt.
    mapping_supervisor_pass(now + 5 + MAPPING_RETRY_S - 1);
    EXPECT_EQ(m->link_id, 0);
    mapping_supervisor_pass(now + 5 + MAPPING_RETRY_S);
    const int second = m->link_id;
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_PENDING) << "reset at the new attempt";
    // The pass that makes the new link is not the one that authenticates it; this second pass
    // queues TUNNEL_AUTH.
    mapping_supervisor_pass(now + 5 + MAPPING_RETRY_S);
    EXPECT_EQ(auths_on(second).size(), 1u) << "the new link is authenticated again";
}

TEST_F(MappingSupervisor, VanishedLinkCountsAsClosed) {
    mapping_supervisor_pass(now);
    const int id = m->link_id;
    // The link leaves the table without the service asking, and the disconnect record is cleared,
    // so the pass finds no link and treats it as closed.
    FakeLinks::fake_disconnect(id);  // gone from the table behind the service's back
    FakeLinks::disconnected.clear();
    mapping_supervisor_pass(now);
    EXPECT_EQ(m->link_id, 0);
    EXPECT_EQ(mapping_status(port, nullptr), LINK_PEER_CLOSED);
}

TEST_F(MappingSupervisor, WrongPasswordWaitsADayRefusalThirtySeconds) {
    struct Case {
        int32_t answer;
        int status;
        int64_t wait_s;
    } cases[] = {{0, MAPPING_BAD_PASSWORD, MAPPING_BAD_PASSWORD_WAIT_S + MAPPING_RETRY_S},
                 {-1, MAPPING_REFUSED, MAPPING_RETRY_S}};
    for (const Case& c : cases) {
        // Each case repeats the fixture's setup, so it starts from an empty table and a fresh
        // mapping.
        service_reset();
        FakeLinks::install();
        port = uint16_t(mapping_open("DEV-7", "secret", 1, "127.0.0.1", 23232, 0));
        m = mapping_ref(port);
        now = time_now_s();
        mapping_supervisor_pass(now);
        const int id = m->link_id;
        set_state(id, LINK_CONNECTED);
        mapping_supervisor_pass(now);
        PeerLink* l = find_link(id);
        Bytes reply(TUNNEL_HEADER_SIZE + 8);
        // The buffer is sized for a header and 8 bytes, then shrunk to the length the builder
        // returns.
        reply.resize(size_t(tunnel_build_auth_reply(reply.data(), c.answer, 2)));
        deliver(l, reply);
        tunnel_receiver_pass();
        EXPECT_EQ(mapping_status(port, nullptr), c.status) << c.answer;
        EXPECT_EQ(m->link_id, 0) << c.answer;

        // The answer came at about `now`; no attempt before the wait is over.
        mapping_supervisor_pass(now + c.wait_s - 2);
        EXPECT_EQ(FakeLinks::connect_serials.size(), 1u) << c.answer;
        EXPECT_EQ(mapping_status(port, nullptr), c.status) << c.answer;
        mapping_supervisor_pass(now + c.wait_s + 2);
        EXPECT_EQ(FakeLinks::connect_serials.size(), 2u) << c.answer;
        const int next = m->link_id;
        mapping_supervisor_pass(now + c.wait_s + 2);
        // After a refusal the new link is authenticated; after a wrong password it is not,
        // until it fails first.
        EXPECT_EQ(auths_on(next).size(), c.answer < 0 ? 1u : 0u) << c.answer;
        // The reference is dropped before the next case resets the service.
        m.reset();
    }
}

TEST(MappingSupervisorThreaded, NothingIsAttemptedWhileTheCoreIsOffline) {
    service_reset();
    FakeLinks::install();
    // With the fake core offline, the started threads must make no connect attempt in 0.3 s; after
    // it goes online the test waits up to 100 × 10 ms for one, and stops the threads before
    // checking that exactly one was made.
    FakeLinks::online = 0;
    uint16_t port = uint16_t(mapping_open("DEV-8", "pw", 1, "127.0.0.1", 80, 0));
    mapping_service_threads_start();
    sleep_us(300000);
    EXPECT_EQ(FakeLinks::connect_count(), 0u);
    EXPECT_EQ(mapping_status(port, nullptr), MAPPING_PENDING);
    FakeLinks::online = 1;
    for (int i = 0; i < 100 && FakeLinks::connect_count() == 0; i++) sleep_us(10000);
    mapping_service_threads_stop();
    EXPECT_EQ(FakeLinks::connect_count(), 1u);
    service_reset();
    mapping_service_set_link_ops(nullptr);
}

}  // namespace
