// StreamSender rules: cutting, numbering, window and credit, probes, acknowledgements, peer
// window, segment-size learning, path-size steps and statistics.
#include "stream/stream_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "stream_test_support.h"

namespace {

// Lets unique_ptr release a sender through stream_sender_free, so each sender is freed even when
// an ASSERT leaves the test early.
struct SenderDeleter {
    void operator()(StreamSender* s) const { stream_sender_free(s); }
};
using SenderPtr = std::unique_ptr<StreamSender, SenderDeleter>;

// Capacity 0 selects the default pool of 40 slots, as the creation-defaults test checks.
SenderPtr make_sender(uint16_t capacity = 0) {
    return SenderPtr(stream_sender_create(capacity));
}

// Walks a slot list from its head and returns the sequence number of each segment, in list order.
std::vector<uint32_t> seqs(const SlotList& l) {
    std::vector<uint32_t> out;
    for (SegmentSlot* s = l.head; s; s = s->next) out.push_back(segment_seq(s->packet));
    return out;
}

// A sender that has heard the peer's capacity and has `n` segments of 100 bytes in flight
// (sent with window raised to n).
SenderPtr sender_with_inflight(int n, Capture* cap) {
    // A peer window of 40 opens the credit, and raising the window to n lets one pump at time 0
    // send every segment; each 100-byte write becomes one segment, so segments 1 to n are in
    // flight, and the capture is cleared so callers see only later packets.
    SenderPtr s = make_sender();
    stream_sender_set_peer_window(s.get(), 40);
    s->window = uint16_t(n);
    Bytes data = pattern(100);
    for (int i = 0; i < n; i++) stream_sender_queue(s.get(), 0, data.data(), int(data.size()));
    stream_sender_pump(s.get(), cap->out(), 10000, sim_time(0));
    cap->clear();
    return s;
}

// Until the peer's capacity is known, window is 1 and credit and max_window are 0; segment_size 0
// means the size is not learned yet, and path-size probes start at 1400.
TEST(StreamSender, CreationDefaults) {
    SenderPtr s = make_sender(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capacity, 40);
    EXPECT_EQ(s->free_list.count, 40);
    EXPECT_EQ(s->window, 1);
    EXPECT_EQ(s->credit, 0);
    EXPECT_EQ(s->max_window, 0);
    EXPECT_EQ(s->probe_size, 1400);
    EXPECT_EQ(s->segment_size, 0);
    EXPECT_EQ(make_sender(7)->free_list.count, 7);
}

// accepted is what stream_sender_queue should return, and lengths are the expected payload sizes
// of the segments, in order.
struct CutCase {
    uint16_t segment_size;
    uint16_t capacity;
    int length;
    int accepted;
    std::vector<int> lengths;
    int last_index;  // segment carrying last = 1, -1 for none
};

// With segment_size 0 the cut is 1024, so 3000 bytes become 1024, 1024 and 952; with 1400 bytes
// and 10 slots only 14000 of 20000 bytes fit, and no segment is marked last because the write is
// not finished; with 500, 1001 bytes become 500, 500 and 1.
TEST(StreamSender, QueueCutsWritesIntoSegments) {
    const CutCase cases[] = {
        {0, 40, 3000, 3000, {1024, 1024, 952}, 2},
        {1400, 10, 20000, 14000, std::vector<int>(10, 1400), -1},
        {1400, 3, 4200, 4200, {1400, 1400, 1400}, 2},
        {0, 40, 1024, 1024, {1024}, 0},
        {1400, 40, 1, 1, {1}, 0},
        {500, 40, 1001, 1001, {500, 500, 1}, 2},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.segment_size << " length " << c.length);
        SenderPtr s = make_sender(c.capacity);
        s->segment_size = c.segment_size;
        Bytes data = pattern(size_t(c.length));
        EXPECT_EQ(stream_sender_queue(s.get(), 9, data.data(), c.length), c.accepted);
        ASSERT_EQ(s->pending.count, c.lengths.size());
        // Each segment takes one slot from the free list.
        EXPECT_EQ(s->free_list.count, c.capacity - c.lengths.size());
        int i = 0;
        size_t offset = 0;
        for (SegmentSlot* slot = s->pending.head; slot; slot = slot->next, i++) {
            DataHeader h;
            data_header_read(slot->packet, &h);
            EXPECT_EQ(slot->packet[0], 'P');
            EXPECT_EQ(slot->packet[1], 1);
            EXPECT_EQ(read_be16(slot->packet + DATA_OFF_TYPE), DATA_SEGMENT);
            EXPECT_EQ(h.length, c.lengths[size_t(i)]);
            EXPECT_EQ(slot->length, c.lengths[size_t(i)]);
            EXPECT_EQ(h.seq, uint32_t(i + 1));
            EXPECT_EQ(h.last, i == c.last_index ? 1 : 0);
            EXPECT_EQ(h.channel, 9);
            EXPECT_EQ(h.window, 1);
            EXPECT_EQ(h.retransmissions, 0);
            // The check is crc16 over the payload only, not over the header.
            EXPECT_EQ(h.check, crc16(slot->packet + DATA_HEADER_SIZE, h.length));
            EXPECT_EQ(0, memcmp(slot->packet + DATA_HEADER_SIZE, data.data() + offset, h.length));
            offset += h.length;
        }
    }
}

// Null, zero and negative writes return 0 without using a sequence number; with two slots, the
// third 10-byte write finds the pool exhausted and last_seq stays at 2.
TEST(StreamSender, QueueRefusesNothingToQueueOrNoRoom) {
    SenderPtr s = make_sender(2);
    Bytes data = pattern(10);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, nullptr, 10), 0);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, data.data(), 0), 0);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, data.data(), -5), 0);
    EXPECT_EQ(s->pending.count, 0);
    EXPECT_EQ(s->last_seq, 0u);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, data.data(), 10), 10);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, data.data(), 10), 10);
    EXPECT_EQ(stream_sender_queue(s.get(), 0, data.data(), 10), 0);  // pool exhausted
    EXPECT_EQ(s->last_seq, 2u);
}

// 2000 bytes at the default cut of 1024 make segments 1 and 2, and the next write continues at 3.
TEST(StreamSender, NumberingContinuesAcrossWrites) {
    SenderPtr s = make_sender();
    Bytes data = pattern(2000);
    stream_sender_queue(s.get(), 0, data.data(), 2000);
    stream_sender_queue(s.get(), 0, data.data(), 10);
    EXPECT_EQ(seqs(s->pending), (std::vector<uint32_t>{1, 2, 3}));
}

// For five simulated seconds with no peer window, pump sends neither segments nor probes and
// returns 0; once the window is 40 it returns the 100 payload bytes sent, and one segment in
// flight leaves a credit of 39.
TEST(StreamSender, NothingLeavesBeforeThePeerCapacityIsKnown) {
    SenderPtr s = make_sender();
    Capture cap;
    Bytes data = pattern(100);
    stream_sender_queue(s.get(), 0, data.data(), 100);
    for (uint64_t t = 0; t < 5000000; t += 100000)
        EXPECT_EQ(stream_sender_pump(s.get(), cap.out(), 5000, sim_time(t)), 0);
    EXPECT_TRUE(cap.packets.empty());  // no segment and no probe: idle stays 0 before any send

    stream_sender_set_peer_window(s.get(), 40);
    EXPECT_EQ(stream_sender_pump(s.get(), cap.out(), 5000, sim_time(6000000)), 100);
    ASSERT_EQ(cap.count_of(DATA_SEGMENT), 1u);
    EXPECT_EQ(s->inflight.count, 1);
    EXPECT_EQ(s->credit, 39);
}

// Credit 3 lets only 3 × 1024 bytes out; with credit raised to 10, window 4 allows just one more
// segment, so 4 are in flight and 4 of the 8 wait, and every header carries window 4.
TEST(StreamSender, WindowAndCreditBoundNewSegments) {
    SenderPtr s = make_sender();
    Capture cap;
    stream_sender_set_peer_window(s.get(), 40);
    s->window = 4;
    s->credit = 3;
    Bytes data = pattern(1024 * 8);
    stream_sender_queue(s.get(), 0, data.data(), int(data.size()));
    EXPECT_EQ(stream_sender_pump(s.get(), cap.out(), 5000, sim_time(0)), 3 * 1024);
    EXPECT_EQ(s->credit, 0);
    s->credit = 10;
    EXPECT_EQ(stream_sender_pump(s.get(), cap.out(), 5000, sim_time(1)), 1024);  // window of 4
    EXPECT_EQ(s->inflight.count, 4);
    EXPECT_EQ(s->pending.count, 4);
    EXPECT_EQ(s->packets_sent, 4u);
    EXPECT_EQ(s->bytes_sent, 4u * 1024);
    for (const Bytes& p : cap.packets) EXPECT_EQ(p[SEG_OFF_WINDOW], 4);
}

struct ProbeCase {
    uint32_t rto;       // as given to the pump
    uint32_t used_rto;  // after clamping
};

// With the window full, probes come after 1, 2, 3 ... rto of silence; the wait grows by one rto
// with every unanswered probe.
TEST(StreamSender, ProbeWaitsAreClampedRtoMultiples) {
    // rto values below 5000 are raised to 5000 and values above 500000 lowered to 500000; with rto
    // 5000 the probes fall due at 5000, 15000 and 30000, and never one tick earlier.
    const ProbeCase cases[] = {{0, 5000}, {4999, 5000}, {20000, 20000}, {2000000, 500000}};
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.rto);
        Capture cap;
        SenderPtr s = sender_with_inflight(1, &cap);  // window 1, one in flight, sent at 0
        uint64_t last = 0;
        for (uint64_t k = 0; k < 3; k++) {
            uint64_t due = last + c.used_rto * (k + 1);
            stream_sender_pump(s.get(), cap.out(), c.rto, sim_time(due - 1));
            EXPECT_EQ(cap.count_of(DATA_PROBE), k);
            stream_sender_pump(s.get(), cap.out(), c.rto, sim_time(due));
            EXPECT_EQ(cap.count_of(DATA_PROBE), k + 1);
            EXPECT_EQ(s->probes_unanswered, k + 1);
            last = due;
        }
        // The last probe is PROBE_SIZE bytes long and names segment 1, the only one in flight, as
        // newest.
        const Bytes& probe = cap.packets.back();
        ASSERT_EQ(probe.size(), size_t(PROBE_SIZE));
        EXPECT_EQ(read_be32(probe.data() + PROBE_OFF_NEWEST), 1u);
        EXPECT_EQ(read_be32(probe.data() + PROBE_OFF_SERIES), 0u);
        EXPECT_EQ(s->probe_series, 1u);
    }
}

// With room in the window and nothing pending, the first probe comes 3 × 10000 = 30000 after the
// send; with no credit, the next comes 40000 later, three rto plus one for the probe still
// unanswered.
TEST(StreamSender, ProbeAfterThreeRtoWhenNothingIsWaiting) {
    Capture cap;
    SenderPtr s = sender_with_inflight(2, &cap);
    s->window = 5;  // window not full, nothing pending: the longer wait applies
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(29999));
    EXPECT_EQ(cap.count_of(DATA_PROBE), 0u);
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(30000));
    EXPECT_EQ(cap.count_of(DATA_PROBE), 1u);
    EXPECT_EQ(read_be32(cap.packets.back().data() + PROBE_OFF_NEWEST), 2u);

    // With no credit the wait is three rto as well, and nothing else leaves.
    s->credit = 0;
    cap.clear();
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(30000 + 40000 - 1));
    EXPECT_TRUE(cap.packets.empty());
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(30000 + 40000));
    EXPECT_EQ(cap.count_of(DATA_PROBE), 1u);
}

// An acknowledgement that lists all five as missing, with the window cut to 3, makes one pass
// resend 1 to 3 with a retransmission count of 1; pump returns 0 because it sent no new bytes, so
// packets_sent is 5 + 3 = 8 while bytes_sent stays at 500 and the new segment keeps waiting.
TEST(StreamSender, ResendsAtMostWindowListedSegmentsPerPassAndNothingNew) {
    Capture cap;
    SenderPtr s = sender_with_inflight(5, &cap);
    Bytes more = pattern(100);
    stream_sender_queue(s.get(), 0, more.data(), 100);  // a pending segment that must wait
    // 20 bytes plus 4 per missing number gives the 40-byte length passed here.
    stream_sender_on_ack(s.get(), make_ack(40, 5, 0, {1, 2, 3, 4, 5}).data(), 40, sim_time(1));
    s->window = 3;
    EXPECT_EQ(stream_sender_pump(s.get(), cap.out(), 10000, sim_time(2)), 0);
    ASSERT_EQ(cap.packets.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(segment_seq(cap.packets[i].data()), i + 1);
        EXPECT_EQ(cap.packets[i][SEG_OFF_RETRANSMISSIONS], 1);
        EXPECT_EQ(cap.packets[i][SEG_OFF_WINDOW], 3);
    }
    EXPECT_EQ(s->retransmissions, 3u);
    EXPECT_EQ(s->packets_sent, 8u);
    EXPECT_EQ(s->bytes_sent, 500u);  // repeats are not new bytes
    EXPECT_EQ(s->pending.count, 1);

    cap.clear();
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(3));
    ASSERT_EQ(cap.packets.size(), 2u);  // the other two; still no new segment (window full)
    EXPECT_EQ(segment_seq(cap.packets[0].data()), 4u);
    EXPECT_EQ(segment_seq(cap.packets[1].data()), 5u);
}

// Segments 1, 3 and 5 are released (35 + 3 = 38 free), while 2 and 4 stay in flight marked for
// resending; because upto equals the newest segment, the credit equals the reported free count of
// 30.
TEST(StreamSender, AcknowledgementReleasesAllButMissingAndMarksThem) {
    Capture cap;
    SenderPtr s = sender_with_inflight(5, &cap);
    Bytes ack = make_ack(30, 5, 0, {2, 4, 9});  // 9 matches nothing in flight and is skipped
    stream_sender_on_ack(s.get(), ack.data(), int(ack.size()), sim_time(100));
    EXPECT_EQ(seqs(s->inflight), (std::vector<uint32_t>{2, 4}));
    for (SegmentSlot* slot = s->inflight.head; slot; slot = slot->next) EXPECT_EQ(slot->resend, 1);
    EXPECT_EQ(s->free_list.count, 38);
    EXPECT_EQ(s->credit, 30);
    EXPECT_EQ(s->last_activity.usec, sim_time(100).usec);
    EXPECT_EQ(s->lossy_acks, 1);
    // Every slot is always in exactly one of the free, pending and in-flight lists.
    EXPECT_EQ(s->free_list.count + s->pending.count + s->inflight.count, s->capacity);
}

struct CreditCase {
    uint16_t free;
    uint32_t upto;
    uint16_t credit;
};

// Credit is the free count less the segments sent after upto, and never below 0: upto 3 leaves 4
// and 5, so 10 − 2 = 8; free 1 with upto 2 gives 1 − 3, which becomes 0; upto 9 leaves nothing, so
// 10.
TEST(StreamSender, CreditIsFreeLessSegmentsSentAfterUpto) {
    const CreditCase cases[] = {
        {10, 5, 10},  // everything acknowledged
        {10, 3, 8},   // 4 and 5 may still take slots
        {1, 2, 0},    // never below 0
        {10, 9, 10},  // an upto past the newest never raises the credit above free
    };
    for (const CreditCase& c : cases) {
        SCOPED_TRACE(c.upto);
        Capture cap;
        SenderPtr s = sender_with_inflight(5, &cap);
        Bytes ack = make_ack(c.free, c.upto, 0, {});
        stream_sender_on_ack(s.get(), ack.data(), int(ack.size()), sim_time(1));
        EXPECT_EQ(s->credit, c.credit);
    }
}

// Twenty clean acknowledgements in a row widen the window by one, and a lossy one restarts that
// count; three lossy ones in a row narrow it by one, and a clean one restarts that count; the
// missing 77 matches nothing in flight but still makes the acknowledgement lossy.
TEST(StreamSender, WindowGrowsAfterTwentyCleanAndShrinksAfterThreeLossy) {
    SenderPtr s = make_sender();
    stream_sender_set_peer_window(s.get(), 3);  // max_window 3
    Bytes clean = make_ack(40, 0, 0, {});
    Bytes lossy = make_ack(40, 0, 0, {77});
    auto feed = [&](const Bytes& a, int n) {
        for (int i = 0; i < n; i++)
            stream_sender_on_ack(s.get(), a.data(), int(a.size()), sim_time(1));
    };
    feed(clean, 19);
    EXPECT_EQ(s->window, 1);
    feed(clean, 1);
    EXPECT_EQ(s->window, 2);
    feed(clean, 19);
    feed(lossy, 1);  // breaks the run of clean ones
    feed(clean, 19);
    EXPECT_EQ(s->window, 2);
    feed(clean, 1);
    EXPECT_EQ(s->window, 3);
    feed(clean, 60);
    EXPECT_EQ(s->window, 3);  // never past max_window
    feed(lossy, 2);
    EXPECT_EQ(s->window, 3);
    feed(lossy, 1);
    EXPECT_EQ(s->window, 2);
    feed(lossy, 2);
    feed(clean, 1);  // breaks the lossy run
    feed(lossy, 2);
    EXPECT_EQ(s->window, 2);
    feed(lossy, 10);
    EXPECT_EQ(s->window, 1);  // never below 1
}

// The pump at 100000 sends the first probe and the echo-0 acknowledgement answers it; the pump at
// 200000 starts series 2, so an acknowledgement echoing 1 is ignored entirely, while one echoing 2
// releases segment 1 and clears the unanswered count.
TEST(StreamSender, StaleAcknowledgementOfAnEarlierProbeSeriesIsIgnored) {
    Capture cap;
    SenderPtr s = sender_with_inflight(3, &cap);
    // Two silences, each answered: two probe series.
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(100000));
    Bytes answer = make_ack(40, 0, 0, {});
    stream_sender_on_ack(s.get(), answer.data(), int(answer.size()), sim_time(100001));
    stream_sender_pump(s.get(), cap.out(), 10000, sim_time(200000));
    ASSERT_EQ(s->probe_series, 2u);
    ASSERT_EQ(s->probes_unanswered, 1);

    Bytes stale = make_ack(40, 3, 1, {});
    stream_sender_on_ack(s.get(), stale.data(), int(stale.size()), sim_time(200001));
    EXPECT_EQ(s->inflight.count, 3);
    EXPECT_EQ(s->probes_unanswered, 1);

    Bytes current = make_ack(40, 1, 2, {});
    stream_sender_on_ack(s.get(), current.data(), int(current.size()), sim_time(200002));
    EXPECT_EQ(s->inflight.count, 2);
    EXPECT_EQ(s->probes_unanswered, 0);

    Bytes data_ack = make_ack(40, 3, 0, {});  // echo 0 is never stale
    stream_sender_on_ack(s.get(), data_ack.data(), int(data_ack.size()), sim_time(200003));
    EXPECT_EQ(s->inflight.count, 0);
}

// A reply is taken only if it is larger than the current size and at most 1400, so 1368 after 1400
// changes nothing; on a fresh sender, a reply above 1400 and a reply shorter than its header both
// leave the size at 0.
TEST(StreamSender, SegmentSizeOnlyGrowsAndNeverPast1400) {
    SenderPtr s = make_sender();
    const std::pair<uint16_t, uint16_t> steps[] = {
        {1400, 1400}, {1368, 1400}, {1500, 1400}, {1450, 1400}, {1401, 1400}};
    for (auto [reply, expected] : steps) {
        Bytes r = make_mtu_reply(reply);
        stream_sender_on_mtu_reply(s.get(), r.data(), int(r.size()));
        EXPECT_EQ(s->segment_size, expected) << reply;
    }
    SenderPtr t = make_sender();
    Bytes big = make_mtu_reply(1450);
    stream_sender_on_mtu_reply(t.get(), big.data(), int(big.size()));
    EXPECT_EQ(t->segment_size, 0);  // an answer above 1400 is ignored, not clamped
    Bytes r = make_mtu_reply(1016);
    stream_sender_on_mtu_reply(t.get(), r.data(), MTU_HEADER_SIZE - 1);  // short: dropped
    EXPECT_EQ(t->segment_size, 0);
    stream_sender_on_mtu_reply(t.get(), r.data(), int(r.size()));
    EXPECT_EQ(t->segment_size, 1016);
}

// A probe is due only when more than 300000 has passed since the last one; sizes fall by 32 from
// 1400 to 1016, which is 13 steps, and then stay at 1016 for the remaining two.
TEST(StreamSender, PathSizeProbesShrinkEvery300msDownTo1016) {
    SenderPtr s = make_sender();
    std::vector<uint16_t> sizes;
    uint64_t t = 0;
    for (int i = 0; i < 15; i++) {
        uint16_t size = stream_sender_mtu_probe_due(s.get(), sim_time(t));
        ASSERT_NE(size, 0);
        sizes.push_back(size);
        EXPECT_EQ(stream_sender_mtu_probe_due(s.get(), sim_time(t + 300000)), 0);
        t += 300001;
    }
    std::vector<uint16_t> expected;
    for (int v = 1400; v >= 1016; v -= 32) expected.push_back(uint16_t(v));
    expected.push_back(1016);
    expected.push_back(1016);
    EXPECT_EQ(sizes, expected);
}

// A peer window of 0 is ignored; the first usable one, 10, sets both max_window and credit, and
// later ones change nothing; max_window is capped at 20 and at the sender's own pool.
TEST(StreamSender, OnlyTheFirstUsablePeerCapacityCounts) {
    SenderPtr s = make_sender();
    stream_sender_set_peer_window(s.get(), 0);  // not usable
    EXPECT_EQ(s->max_window, 0);
    stream_sender_set_peer_window(s.get(), 10);
    EXPECT_EQ(s->max_window, 10);
    EXPECT_EQ(s->credit, 10);
    stream_sender_set_peer_window(s.get(), 40);
    EXPECT_EQ(s->max_window, 10);

    SenderPtr big = make_sender();
    stream_sender_set_peer_window(big.get(), 40);
    EXPECT_EQ(big->max_window, 20);  // never past 20
    SenderPtr small = make_sender(5);
    stream_sender_set_peer_window(small.get(), 40);
    EXPECT_EQ(small->max_window, 5);  // nor past its own pool
}

// A tick one second after 1000 is ignored; at 1002 the rate is 2048 / 2 / 1024 = 1.0 now and 40960
// / 2 / 1024 = 20.0 on average, and one resend out of five packets sent gives 20%.
TEST(StreamSender, StatisticsTickEveryTwoSeconds) {
    Capture cap;
    SenderPtr s = sender_with_inflight(5, &cap);  // 500 bytes in 5 first transmissions
    s->created = s->last_tick = 1000;
    s->bytes_sent = 4096 * 10;
    s->bytes_since_tick = 2048;
    s->retransmissions = 1;
    stream_sender_stats_tick(s.get(), 1001);
    EXPECT_EQ(s->last_tick, 1000);
    stream_sender_stats_tick(s.get(), 1002);
    EXPECT_EQ(s->last_tick, 1002);
    EXPECT_FLOAT_EQ(s->rate_now, 1.0f);
    EXPECT_FLOAT_EQ(s->rate_avg, 20.0f);
    EXPECT_FLOAT_EQ(s->retransmit_percent, 20.0f);
    EXPECT_EQ(s->bytes_since_tick, 0u);
}

}  // namespace
