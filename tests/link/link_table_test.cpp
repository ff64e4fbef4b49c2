// PeerLink records and the link table: fresh records, ids, lookup, removal.
#include <gtest/gtest.h>

#include "core/core_state.h"
#include "link/peer_link.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace {

// Starts each test from an empty table and frees whatever a test left in it.
class LinkTable : public testing::Test {
  protected:
    // Clears the core before each test. The id test depends on this, because it expects the first
    // record it adds to get id 1 and the count to start at zero.
    void SetUp() override { core_clear(); }
    void TearDown() override {
        // The whole chain is detached in one call and then walked by hand. `next` is read before
        // each record is freed, because the free releases the record that holds it.
        for (PeerLink* l = link_table_detach_all(); l;) {
            PeerLink* next = l->next;
            link_record_free(l);
            l = next;
        }
    }
    // Builds a record, attaches both stream halves (this must return 0), and inserts it. The
    // insert gives the record its id and pushes it at the head of the table.
    PeerLink* add() {
        PeerLink* l = link_record_new();
        EXPECT_EQ(link_attach_halves(l, 0, 0), 0);
        link_table_insert(l);
        return l;
    }
};

TEST_F(LinkTable, FreshRecordIsZeroedWithBothHalves) {
    PeerLink* l = link_record_new();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(link_attach_halves(l, 0, 0), 0);
    EXPECT_EQ(l->state, LINK_CONNECTING);
    EXPECT_EQ(l->path_kind, PATH_NONE);
    EXPECT_EQ(l->sock, 0);
    EXPECT_EQ(l->rtt_us, 0u);
    EXPECT_EQ(l->pong_at.sec, 0);
    EXPECT_EQ(l->missed_pings, 0);
    EXPECT_EQ(l->peer_id[0], '\0');
    EXPECT_EQ(l->peer_address[0], '\0');
    ASSERT_NE(l->sender, nullptr);
    ASSERT_NE(l->receiver, nullptr);
    EXPECT_EQ(l->sender->capacity, 40);
    EXPECT_EQ(l->receiver->capacity, 40u);
    l->sock = udp_open(0, "127.0.0.1");
    EXPECT_GT(l->sock, 0);
    link_record_free(l);  // closes the socket and frees the halves
}

TEST_F(LinkTable, IdsCountUpFromOneAndLookupFindsThem) {
    PeerLink* a = add();
    PeerLink* b = add();
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(g_core.link_count, 2);
    EXPECT_EQ(g_core.link_head, b);  // pushed at the head
    EXPECT_EQ(link_find(1), a);
    EXPECT_EQ(link_find(2), b);
    EXPECT_EQ(link_find(3), nullptr);
    EXPECT_EQ(link_find(0), nullptr);
}

// Traces the id counter at the top of its range. With `next_link_id` set to INT32_MAX-1, the next
// record gets INT32_MAX. The one after that wraps to 1 instead of overflowing, so two live records
// share id 1. `link_find` returns the newer one because it sits nearer the head.
TEST_F(LinkTable, IdCounterWrapsToOneAndTheNewerRecordWins) {
    PeerLink* old_one = add();
    g_core.next_link_id = INT32_MAX - 1;
    PeerLink* top = add();
    EXPECT_EQ(top->id, INT32_MAX);
    PeerLink* wrapped = add();
    EXPECT_EQ(wrapped->id, 1);
    EXPECT_EQ(old_one->id, 1);
    EXPECT_EQ(link_find(1), wrapped);
}

TEST_F(LinkTable, RemovalUnlinksOnlyThatRecord) {
    PeerLink* a = add();
    PeerLink* b = add();
    PeerLink* c = add();
    // A second remove of the same record returns false and leaves the count unchanged.
    EXPECT_TRUE(link_table_remove(b));
    EXPECT_FALSE(link_table_remove(b));
    EXPECT_EQ(g_core.link_count, 2);
    EXPECT_EQ(link_find(b->id), nullptr);
    EXPECT_EQ(g_core.link_head, c);
    EXPECT_EQ(c->next, a);
    // Removal only unlinks the record. The caller still owns it and must free it, as it must every
    // record returned by `link_table_detach_all`.
    link_record_free(b);
    PeerLink* all = link_table_detach_all();
    EXPECT_EQ(all, c);
    EXPECT_EQ(g_core.link_count, 0);
    EXPECT_EQ(g_core.link_head, nullptr);
    EXPECT_EQ(link_find(a->id), nullptr);
    link_record_free(a);
    link_record_free(c);
}

}  // namespace
