// StreamReceiver rules: ordered store, acknowledgements and their missing lists, probe answers,
// message-preserving reads, pool exhaustion, duplicates, datagrams and statistics.
#include "stream/stream_receiver.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/core_state.h"
#include "stream_test_support.h"

namespace {

// Lets unique_ptr release a receiver through stream_receiver_free, so each fixture frees its pool
// when it goes out of scope, including when a failed ASSERT leaves the test early.
struct ReceiverDeleter {
    void operator()(StreamReceiver* r) const { stream_receiver_free(r); }
};
using ReceiverPtr = std::unique_ptr<StreamReceiver, ReceiverDeleter>;

// Pairs one receiver with a Capture that collects every acknowledgement it sends; each test builds
// its own fixture, so slot counts and acknowledgement lists always start empty.
struct ReceiverFixture {
    ReceiverPtr r;
    Capture acks;
    // The capacity goes unchanged to stream_receiver_create; 0 picks the default of 40 slots and
    // any other value becomes the slot count, as the capacity test checks.
    explicit ReceiverFixture(uint16_t capacity = 0) : r(stream_receiver_create(capacity)) {}

    // Takes raw bytes, so tests can also feed segments they have corrupted; any acknowledgement
    // the arrival triggers lands in acks.
    void arrive(const Bytes& d) {
        stream_receiver_on_segment(r.get(), d.data(), int(d.size()), acks.out());
    }
    // Segment seq with a payload of `size` bytes derived from seq.
    void arrive_seq(uint32_t seq, size_t size = 100, uint8_t last = 0, uint8_t window = 100,
                    uint8_t channel = 0) {
        // The payload pattern is seeded with the low byte of seq, so different segments carry
        // different bytes and a swapped slot would show up when reads are compared.
        arrive(make_segment(seq, pattern(size, uint8_t(seq)), last, window, channel));
    }
    // `newest` is the sender's latest sequence number as the probe reports it, and `series` is the
    // value the answering acknowledgement must echo.
    void probe(uint32_t newest, uint32_t series) {
        Bytes p = make_probe(newest, series);
        stream_receiver_on_probe(r.get(), p.data(), int(p.size()), acks.out());
    }
    // The buffer gets at least one byte, so data() stays valid when size is 0 or negative; resize
    // then trims it to the count returned, so a refused read yields an empty vector.
    Bytes read(int size, uint8_t* channel = nullptr) {
        Bytes buf(size_t(size > 0 ? size : 1));
        int n = stream_receiver_read(r.get(), channel, buf.data(), size);
        buf.resize(size_t(n));
        return buf;
    }
    // Walks the stored list from its head, so the vector shows list order and can be compared with
    // a sorted list to check the ordering.
    std::vector<uint32_t> stored() const {
        std::vector<uint32_t> out;
        for (SegmentSlot* s = r->stored.head; s; s = s->next) out.push_back(segment_seq(s->packet));
        return out;
    }
};

TEST(StreamReceiver, CapacityZeroGivesFortySlots) {
    ReceiverFixture f(0);
    EXPECT_EQ(f.r->capacity, 40u);
    EXPECT_EQ(f.r->free_list.count, 40);
    EXPECT_EQ(ReceiverFixture(3).r->free_list.count, 3);
}

// Seven arrivals, with 2 and 9 repeated: only five slots are taken (40 − 5 = 35) and only 5 × 100
// = 500 payload bytes are counted, yet since_ack counts all seven arrivals.
TEST(StreamReceiver, StoresInSequenceOrderWithoutDuplicates) {
    ReceiverFixture f;
    for (uint32_t seq : {5u, 2u, 9u, 1u, 2u, 7u, 9u}) f.arrive_seq(seq);
    EXPECT_EQ(f.stored(), (std::vector<uint32_t>{1, 2, 5, 7, 9}));
    EXPECT_EQ(f.r->highest_seq, 9u);
    EXPECT_EQ(f.r->free_list.count, 35);
    EXPECT_EQ(f.r->bytes_received, 500u);
    EXPECT_EQ(f.r->since_ack, 7);  // duplicates count toward the next acknowledgement
}

// The window byte of each segment sets how many arrivals trigger an acknowledgement: with window
// 5, integer division gives 7 / 5 = 1 acknowledgement after seq 7 and 2 after seq 10, which leaves
// since_ack at 0.
TEST(StreamReceiver, AcknowledgesAfterWindowArrivals) {
    for (uint8_t window : {1, 5}) {
        SCOPED_TRACE(int(window));
        ReceiverFixture f;
        for (uint32_t seq = 1; seq <= 10; seq++) {
            f.arrive_seq(seq, 10, 0, window);
            EXPECT_EQ(f.acks.packets.size(), seq / window);
        }
        EXPECT_EQ(f.r->since_ack, 0);
    }
}

// Segment 1 is marked last, so one read delivers it whole; its repeat and a segment with a bad
// check are then both rejected before counting, so neither triggers an answer even with window 1.
TEST(StreamReceiver, DropsReadAndCorruptSegmentsWithoutCounting) {
    ReceiverFixture f;
    f.arrive_seq(1, 10, 1, 1);
    ASSERT_EQ(f.read(100).size(), 10u);
    f.acks.clear();
    f.arrive_seq(1, 10, 1, 1);  // seq == delivered_seq: read already
    Bytes bad = make_segment(2, pattern(10), 1, 1);
    // The check was computed when the segment was built, so flipping one payload bit afterwards
    // leaves the header readable but the check no longer matching.
    bad[DATA_HEADER_SIZE] ^= 1;  // payload no longer matches its check
    f.arrive(bad);
    EXPECT_TRUE(f.acks.packets.empty());
    EXPECT_EQ(f.r->since_ack, 0);
    EXPECT_TRUE(f.stored().empty());
}

// Every stored segment is marked last, so each read consumes exactly one segment; upto and missing
// are the expected acknowledgement fields.
struct AckCase {
    const char* name;
    std::vector<uint32_t> stored;
    uint32_t read_through;  // segments 1..read_through are read first (they must be stored)
    bool probe;
    uint32_t newest;
    uint32_t upto;
    std::vector<uint32_t> missing;
};

// "holes then run": with 2, 5 and 6 stored, the holes below the highest are 1, 3 and 4, and a
// probe naming 9 as newest adds 7, 8 and 9, so upto is 9; "holes from delivered on" lists only 3
// and 4, because 1 and 2 have already been read.
TEST(StreamReceiver, AcknowledgementMissingLists) {
    const AckCase cases[] = {
        {"hole in data", {1, 2, 4, 5}, 0, false, 0, 5, {3}},
        {"run after highest", {1, 2, 3, 4, 5}, 0, true, 8, 8, {6, 7, 8}},
        {"probe with newest 0", {1, 2, 4}, 0, true, 0, 4, {3}},
        {"holes then run", {2, 5, 6}, 0, true, 9, 9, {1, 3, 4, 7, 8, 9}},
        {"holes from delivered on", {1, 2, 5}, 2, false, 0, 5, {3, 4}},
        {"newest below highest", {1, 4}, 0, true, 2, 2, {2, 3}},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverFixture f;
        for (uint32_t seq : c.stored) f.arrive_seq(seq, 10, 1);
        if (c.read_through) {
            for (uint32_t i = 0; i < c.read_through; i++) f.read(100);
            ASSERT_EQ(f.r->delivered_seq, c.read_through);
        }
        f.acks.clear();
        if (c.probe) {
            f.probe(c.newest, 77);
        } else {
            // Repeating the last stored segment with window 1 makes that duplicate trigger the
            // answer, so this path is checked with an echo of 0.
            f.arrive_seq(c.stored.back(), 10, 1, 1);  // a duplicate that triggers an answer
        }
        ASSERT_EQ(f.acks.packets.size(), 1u);
        const Bytes& ack = f.acks.packets[0];
        AckView a;
        ASSERT_TRUE(data_ack_parse(ack.data(), int(ack.size()), &a));
        EXPECT_EQ(a.upto, c.upto);
        EXPECT_EQ(ack_missing(ack), c.missing);
        EXPECT_EQ(a.echo, c.probe ? 77u : 0u);
        EXPECT_EQ(a.free, f.r->free_list.count);
        // The acknowledgement is 20 bytes plus 4 per missing number, so six missing numbers give
        // 20 + 24 = 44 bytes.
        EXPECT_EQ(ack.size(), size_t(20 + 4 * c.missing.size()));
        EXPECT_EQ(read_be32(ack.data() + ACK_OFF_RESERVED), 0u);
        EXPECT_EQ(f.r->since_ack, 0);
    }
}

// More than 370 numbers missing: the list stops at 370 and `upto` drops below the first number
// left out, so no unlisted number is ever claimed as arrived.
TEST(StreamReceiver, AcknowledgementNeverListsMoreThan370) {
    // On an empty receiver a probe naming 100000 makes every number from 1 to 100000 missing, far
    // more than the list can hold.
    ReceiverFixture f;
    f.probe(100000, 0);
    const Bytes& run = f.acks.packets.back();
    // 20 + 4 × 370 = 1500 bytes: at the cap the acknowledgement reaches exactly this size.
    EXPECT_EQ(run.size(), 1500u);
    std::vector<uint32_t> listed = ack_missing(run);
    ASSERT_EQ(listed.size(), 370u);
    EXPECT_EQ(listed.front(), 1u);
    EXPECT_EQ(listed.back(), 370u);
    EXPECT_EQ(read_be32(run.data() + ACK_OFF_UPTO), 370u);

    // With 1 and 1000 stored, the holes 2 to 999 overflow the cap: 2 to 371 are listed and upto is
    // 371, so 372 and later are neither listed nor claimed.
    f.arrive_seq(1, 10);
    f.arrive_seq(1000, 10);
    f.probe(1000, 0);
    const Bytes& holes = f.acks.packets.back();
    listed = ack_missing(holes);
    ASSERT_EQ(listed.size(), 370u);
    EXPECT_EQ(listed.front(), 2u);
    EXPECT_EQ(listed.back(), 371u);
    EXPECT_EQ(read_be32(holes.data() + ACK_OFF_UPTO), 371u);

    // A far newest after a short hole list: the run is cut instead.
    ReceiverFixture g;
    // Hole 1 sits below the highest stored segment, 2; the run from 3 up to the far newest is then
    // cut after 369 numbers, so the list still holds 370 and ends at 371.
    g.arrive_seq(2, 10);
    g.probe(4000000000u, 0);
    listed = ack_missing(g.acks.packets.back());
    ASSERT_EQ(listed.size(), 370u);
    EXPECT_EQ(listed[0], 1u);
    EXPECT_EQ(listed[1], 3u);
    EXPECT_EQ(read_be32(g.acks.packets.back().data() + ACK_OFF_UPTO), 371u);
}

// A read of 100 leaves the 1400-byte segment stored and delivered_seq at 0; the next read returns
// only the remaining 1300 bytes, because the segment ends its message, and then frees its slot.
TEST(StreamReceiver, ReadsSplitALongSegment) {
    ReceiverFixture f;
    Bytes payload = pattern(1400, 3);
    f.arrive(make_segment(1, payload, 1, 100));
    Bytes first = f.read(100);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(f.r->delivered_seq, 0u);
    EXPECT_EQ(f.stored().size(), 1u);
    Bytes rest = f.read(5000);
    ASSERT_EQ(rest.size(), 1300u);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, payload);
    EXPECT_EQ(f.r->delivered_seq, 1u);
    EXPECT_EQ(f.r->free_list.count, 40);
}

// Segments 1 to 3 form one message (last is set on 3), so a read of 10000 returns 300 bytes and
// leaves segment 4, a message of its own, for the next read.
TEST(StreamReceiver, ReadStopsAtTheEndOfAMessage) {
    ReceiverFixture f;
    f.arrive_seq(1, 100, 0);
    f.arrive_seq(2, 100, 0);
    f.arrive_seq(3, 100, 1);
    f.arrive_seq(4, 100, 1);
    EXPECT_EQ(f.read(10000).size(), 300u);
    EXPECT_EQ(f.r->delivered_seq, 3u);
    EXPECT_EQ(f.stored(), (std::vector<uint32_t>{4}));
    EXPECT_EQ(f.read(10000).size(), 100u);
    EXPECT_EQ(f.r->free_list.count, 40);
}

TEST(StreamReceiver, ReadStopsAtAGapAndAtAnotherChannel) {
    ReceiverFixture f;
    f.arrive_seq(2, 100, 1);
    EXPECT_EQ(f.read(10000).size(), 0u);  // segment 1 is missing
    f.arrive_seq(1, 50, 0);
    f.arrive_seq(4, 100, 0);
    EXPECT_EQ(f.read(10000).size(), 150u);  // 1 and 2 (which ends its message)
    EXPECT_EQ(f.read(10000).size(), 0u);    // 3 missing: the read never passes the gap
    f.arrive_seq(3, 100, 0, 100, 0);
    f.arrive_seq(5, 100, 1, 100, 6);
    uint8_t channel = 0xFF;
    // Segment 4 does not end a message, yet the read stops after it because segment 5 belongs to
    // channel 6; the channel pointer receives the channel of the bytes returned.
    EXPECT_EQ(f.read(10000, &channel).size(), 200u);  // 3 and 4, not 5 of channel 6
    EXPECT_EQ(channel, 0);
    EXPECT_EQ(f.read(10000, &channel).size(), 100u);
    EXPECT_EQ(channel, 6);
}

// A null buffer, a zero size or a negative size each return 0 and deliver nothing, so
// delivered_seq stays at 0.
TEST(StreamReceiver, ReadWithNoBufferOrSizeReadsNothing) {
    ReceiverFixture f;
    f.arrive_seq(1, 100, 1);
    uint8_t b[10];
    EXPECT_EQ(stream_receiver_read(f.r.get(), nullptr, nullptr, 10), 0);
    EXPECT_EQ(stream_receiver_read(f.r.get(), nullptr, b, 0), 0);
    EXPECT_EQ(stream_receiver_read(f.r.get(), nullptr, b, -1), 0);
    EXPECT_EQ(f.r->delivered_seq, 0u);
}

// With 3 slots and window 4, the fourth arrival finds no slot and is dropped but still counts, so
// its acknowledgement reports free 0 and upto 3; a probe then lists 4 as missing, and after one
// read frees a slot the resent 4 is stored.
TEST(StreamReceiver, FullPoolDropsButStillCountsAndReportsMissing) {
    ReceiverFixture f(3);
    for (uint32_t seq = 1; seq <= 4; seq++) f.arrive_seq(seq, 10, 1, 4);
    EXPECT_EQ(f.stored(), (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(f.acks.packets.size(), 1u);  // the fourth arrival, though dropped, answers
    AckView a;
    ASSERT_TRUE(data_ack_parse(f.acks.packets[0].data(), int(f.acks.packets[0].size()), &a));
    EXPECT_EQ(a.free, 0);
    EXPECT_EQ(a.upto, 3u);
    f.probe(4, 0);
    EXPECT_EQ(ack_missing(f.acks.packets.back()), (std::vector<uint32_t>{4}));
    EXPECT_EQ(f.read(100).size(), 10u);
    f.arrive_seq(4, 10, 1, 4);
    EXPECT_EQ(f.stored(), (std::vector<uint32_t>{2, 3, 4}));
}

// Globals record what the datagram callback last received; the test clears the link list before
// using it.
std::vector<int> g_seen_links;
Bytes g_seen_payload;
void record_datagram(int link_id, const uint8_t* data, int len) {
    g_seen_links.push_back(link_id);
    g_seen_payload.assign(data, data + len);
}

TEST(StreamReceiver, DatagramsAreCheckedCountedAndPassedToTheCallback) {
    ReceiverFixture f;
    EventCallback cb{record_datagram, nullptr};
    g_seen_links.clear();
    // The datagram is 38 bytes long, its 30-byte payload plus 8 more, and bytes_received counts
    // all 38.
    Bytes d = make_datagram(pattern(30));
    stream_receiver_on_datagram(f.r.get(), d.data(), int(d.size()), 12, &cb);
    EXPECT_EQ(g_seen_links, std::vector<int>{12});
    EXPECT_EQ(g_seen_payload, pattern(30));
    EXPECT_EQ(f.r->bytes_received, 38u);  // the whole datagram is counted
    // A null callback still counts the bytes: 38 + 38 = 76.
    stream_receiver_on_datagram(f.r.get(), d.data(), int(d.size()), 12, nullptr);
    EXPECT_EQ(f.r->bytes_received, 76u);
    // Flipping a payload bit makes the datagram fail its check: the callback is not called and
    // nothing is counted; no datagram produces an acknowledgement.
    d[DGRAM_HEADER_SIZE + 3] ^= 0x40;
    stream_receiver_on_datagram(f.r.get(), d.data(), int(d.size()), 12, &cb);
    EXPECT_EQ(g_seen_links.size(), 1u);
    EXPECT_EQ(f.r->bytes_received, 76u);
    EXPECT_TRUE(f.acks.packets.empty());
}

// A tick without peer counts moves last_tick from 500 to 504 but leaves the rates at 0; once peer
// counts are set, a tick 1 unit after 504 is ignored, and the tick at 508 gives 4096 / 4 / 1024 =
// 1.0 now, 8192 / 8 / 1024 = 1.0 on average, and 50 / 200 = 25%.
TEST(StreamReceiver, StatisticsTickNeedsPeerCounts) {
    ReceiverFixture f;
    f.r->created = f.r->last_tick = 500;
    f.r->bytes_received = 8192;
    f.r->bytes_since_tick = 4096;
    stream_receiver_stats_tick(f.r.get(), 504);
    EXPECT_EQ(f.r->last_tick, 504);
    EXPECT_FLOAT_EQ(f.r->rate_now, 0.0f);  // no peer counts yet: figures stay
    stream_receiver_set_peer_counts(f.r.get(), 200, 50);
    stream_receiver_stats_tick(f.r.get(), 505);
    EXPECT_EQ(f.r->last_tick, 504);
    stream_receiver_stats_tick(f.r.get(), 508);
    EXPECT_FLOAT_EQ(f.r->rate_now, 1.0f);
    EXPECT_FLOAT_EQ(f.r->rate_avg, 1.0f);
    EXPECT_FLOAT_EQ(f.r->peer_retransmit_percent, 25.0f);
    EXPECT_EQ(f.r->bytes_since_tick, 0u);
}

}  // namespace

namespace {

// The sender only learns about freed slots from acknowledgements; when the reader empties a
// pool that the last acknowledgement reported as nearly full, the receiver tells the sender at
// once instead of leaving it to wait for a probe.
TEST(StreamReceiver, WindowUpdateAfterReadsFreeHalfThePool) {
    // Thirty arrivals with window 30 give one acknowledgement that reports 10 free slots; the 20th
    // read then frees half of the 40 slots, and the update becomes due, carrying 30 free and upto
    // 30.
    ReceiverFixture f;  // 40 slots
    EXPECT_FALSE(stream_receiver_window_update_due(f.r.get()));
    for (uint32_t seq = 1; seq <= 30; seq++) f.arrive_seq(seq, 10, 1, 30);
    ASSERT_EQ(f.acks.packets.size(), 1u);
    EXPECT_EQ(read_be16(f.acks.packets[0].data() + ACK_OFF_FREE), 10);
    for (int i = 0; i < 19; i++) ASSERT_EQ(f.read(100).size(), 10u);
    EXPECT_FALSE(stream_receiver_window_update_due(f.r.get()));  // 29 free: not yet half
    ASSERT_EQ(f.read(100).size(), 10u);
    ASSERT_TRUE(stream_receiver_window_update_due(f.r.get()));
    stream_receiver_window_update(f.r.get(), f.acks.out());
    ASSERT_EQ(f.acks.packets.size(), 2u);
    EXPECT_EQ(read_be16(f.acks.packets[1].data() + ACK_OFF_FREE), 30);
    EXPECT_EQ(read_be32(f.acks.packets[1].data() + ACK_OFF_UPTO), 30u);
    EXPECT_FALSE(stream_receiver_window_update_due(f.r.get()));  // told once per refill
}

}  // namespace
