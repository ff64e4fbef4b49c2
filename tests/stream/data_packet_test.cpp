// "P" packets: crc16, layouts, the path-size probe answer, dispatch by type, and malformed
// datagrams of every type that must be dropped without a trace.
#include "stream/data_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"
#include "stream_test_support.h"

namespace {

// Expects CRC-16/XMODEM: initial value zero and no final xor, so the standard check string
// "123456789" gives 0x31C3, empty input gives 0 and a run of zero bytes stays 0.
TEST(DataPacket, Crc16IsXmodem) {
    const char* check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
    EXPECT_EQ(crc16(nullptr, 0), 0x0000);
    const uint8_t one[] = {0x01};
    // With a zero start, one byte b yields exactly the table entry for b. Traced bitwise for 0x01:
    // v = 0x0100, seven shifts bring the bit to 0x8000, and the eighth shifts it out and xors in
    // 0x1021.
    EXPECT_EQ(crc16(one, 1), 0x1021);  // table entry 1
    const uint8_t two[] = {0x02};
    EXPECT_EQ(crc16(two, 1), 0x2042);  // table entry 2
    const uint8_t zeros[4] = {};
    EXPECT_EQ(crc16(zeros, 4), 0x0000);
}

// Bit by bit, as the polynomial 0x1021 defines it: the reference for the table-driven form.
uint16_t crc16_bitwise(const uint8_t* data, int len) {
    uint16_t v = 0;
    for (int i = 0; i < len; i++) {
        // Each byte enters the top of the register. Each of the eight shifts then xors in the
        // polynomial when a 1 leaves bit 15.
        v ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) v = uint16_t((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    }
    return v;
}

TEST(DataPacket, Crc16MatchesTheBitwiseFormAtEveryLengthAndOffset) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1500);
    for (uint8_t& b : data) b = uint8_t(rng());
    // Starts at offsets 0–7 and every length from 0 to 40 check unaligned starts and short tails
    // against the bitwise reference.
    for (int offset = 0; offset < 8; offset++)
        for (int len = 0; len <= 40; len++)
            ASSERT_EQ(crc16(data.data() + offset, len), crc16_bitwise(data.data() + offset, len))
                << "offset " << offset << " length " << len;
    // Longer lengths around the 1400-byte segment size, plus an all-0xFF buffer, exercise many
    // table steps in a row.
    for (int len : {1399, 1400, 1401, 1492})
        EXPECT_EQ(crc16(data.data(), len), crc16_bitwise(data.data(), len)) << len;
    const std::vector<uint8_t> ones(1400, 0xFF);
    EXPECT_EQ(crc16(ones.data(), 1400), crc16_bitwise(ones.data(), 1400));
}

TEST(DataPacket, LayoutSizes) {
    uint8_t buf[DATAGRAM_MAX];
    // Header lengths returned by the builders. The path-size probe is its 16-byte reply header
    // plus the probed size: 1400 gives 1416.
    EXPECT_EQ(build_ack_header(buf, 1, 3, 2, 0), 32);
    EXPECT_EQ(build_data_probe(buf, 1, 0, sim_time(5)), 20);
    EXPECT_EQ(build_mtu_reply(buf, 1400, 1), 16);
    EXPECT_EQ(build_mtu_probe(buf, 1400, 1), 1416);
    EXPECT_EQ(read_be16(buf + MTU_OFF_SIZE), 1400);
    // Every byte after the size field up to the end of the probe is zero padding.
    for (int i = MTU_OFF_ZERO; i < 1416; i++) ASSERT_EQ(buf[i], 0) << i;

    // A 1024-byte payload plus a 16-byte header gives 1040. Bytes 4–5 hold 0x0400, the payload
    // length, big-endian.
    Bytes seg = make_segment(0x01020304, pattern(1024), 1, 20, 3);
    ASSERT_EQ(seg.size(), 1040u);
    const uint8_t head[] = {'P', 1, 0x20, 0x07, 0x04, 0x00};
    EXPECT_EQ(0, memcmp(seg.data(), head, sizeof head));
    EXPECT_EQ(read_be32(seg.data() + 8), 0x01020304u);
    EXPECT_EQ(seg[12], 1);
    EXPECT_EQ(seg[14], 20);
    EXPECT_EQ(seg[15], 3);
}

// A connected pair of halves with a Capture on each answer path.
struct Endpoint {
    StreamSender* sender = stream_sender_create(0);
    StreamReceiver* receiver = stream_receiver_create(0);
    Capture reply, peer;
    bool connected = true;
    ~Endpoint() {
        stream_sender_free(sender);
        stream_receiver_free(receiver);
    }
    void dispatch(const uint8_t* d, int len) {
        // The Endpoint's reply capture takes answers sent back to the source of a datagram, and
        // peer takes those sent on the link's chosen path. Which one is used depends on connected,
        // as the probe test shows.
        DataEndpoint ep{sender, receiver, 1, connected, reply.out(), peer.out(), nullptr};
        data_dispatch_on(ep, d, len, sim_time(1000));
    }
    void dispatch(const Bytes& d) { dispatch(d.data(), int(d.size())); }
    size_t sent() const { return reply.packets.size() + peer.packets.size(); }
};

TEST(DataPacket, PathSizeProbeIsAnsweredOnlyWhenWhole) {
    uint8_t probe[DATAGRAM_MAX];
    int len = build_mtu_probe(probe, 1400, 99);
    ASSERT_EQ(len, 1416);

    Endpoint connected;
    connected.dispatch(probe, len);
    ASSERT_EQ(connected.peer.packets.size(), 1u);  // a connected link answers on its path
    EXPECT_TRUE(connected.reply.packets.empty());
    const Bytes& r = connected.peer.packets[0];
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(read_be16(r.data() + DATA_OFF_TYPE), DATA_MTU_REPLY);
    EXPECT_EQ(read_be16(r.data() + MTU_OFF_SIZE), 1400);

    Endpoint connecting;
    connecting.connected = false;
    connecting.dispatch(probe, len);
    EXPECT_EQ(connecting.reply.packets.size(), 1u);  // otherwise back to the source
    EXPECT_TRUE(connecting.peer.packets.empty());

    Endpoint cut;
    // The probe's size field still says 1400, but only 1400 of its 1416 bytes arrive. The mismatch
    // makes it dropped unanswered.
    cut.dispatch(probe, 1400);  // cut by the network: no answer
    EXPECT_EQ(cut.sent(), 0u);

    // The reply teaches the other end's sender its segment size.
    Endpoint other;
    // Feeding the 16-byte reply to a fresh endpoint sets its sender's segment size to the size the
    // reply carries, and sends nothing.
    other.dispatch(r);
    EXPECT_EQ(other.sender->segment_size, 1400);
    EXPECT_EQ(other.sent(), 0u);
}

TEST(DataPacket, DispatchRoutesEachTypeToItsHalf) {
    Endpoint e;
    // A segment is stored by the receiver half and immediately acknowledged to its source.
    e.dispatch(make_segment(1, pattern(10), 1, 1));
    EXPECT_EQ(e.receiver->stored.count, 1);
    ASSERT_EQ(e.reply.count_of(DATA_ACK), 1u);

    e.reply.clear();
    // Only segment 1 has arrived. A probe carrying 3 therefore draws an acknowledgement listing 2
    // and 3 as missing.
    e.dispatch(make_probe(3, 0));
    ASSERT_EQ(e.reply.count_of(DATA_ACK), 1u);
    EXPECT_EQ(ack_missing(e.reply.packets[0]), (std::vector<uint32_t>{2, 3}));

    Bytes data = pattern(10);
    // A nonzero peer window lets the pump put the queued segment in flight. The acknowledgement
    // below then releases it.
    stream_sender_set_peer_window(e.sender, 40);
    stream_sender_queue(e.sender, 0, data.data(), 10);
    stream_sender_pump(e.sender, e.peer.out(), 5000, sim_time(1));
    ASSERT_EQ(e.sender->inflight.count, 1);
    e.dispatch(make_ack(40, 1, 0, {}));
    EXPECT_EQ(e.sender->inflight.count, 0);
}

TEST(DataPacket, UnknownTypesAndForeignMagicAreIgnored) {
    Endpoint e;
    // Each unhandled type, including 0 and 0xFFFF, is dropped with no answer and nothing stored.
    for (uint16_t type : {0x200B, 0x2004, 0x0000, 0xFFFF, 0x200A, 0x200F}) {
        Bytes p = make_segment(1, pattern(10), 1, 1);
        write_be16(p.data() + DATA_OFF_TYPE, type);
        e.dispatch(p);
    }
    Bytes v = make_segment(1, pattern(10), 1, 1);
    // Changing the first byte from 'P' makes the datagram foreign to this dispatcher.
    v[0] = 'V';
    e.dispatch(v);
    EXPECT_EQ(e.sent(), 0u);
    EXPECT_EQ(e.receiver->stored.count, 0);
}

// Everything a malformed datagram could change.
struct Snapshot {
    uint16_t s_free, s_pending, s_inflight, window, credit, segment_size, probes_unanswered;
    uint32_t probe_series;
    uint16_t r_free, r_stored, since_ack;
    uint32_t highest, delivered;
    uint64_t bytes_received;
    // The defaulted == compares every counter at once, so any change a bad datagram makes fails
    // the test.
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Endpoint& e) {
    return Snapshot{e.sender->free_list.count,
                    e.sender->pending.count,
                    e.sender->inflight.count,
                    e.sender->window,
                    e.sender->credit,
                    e.sender->segment_size,
                    e.sender->probes_unanswered,
                    e.sender->probe_series,
                    e.receiver->free_list.count,
                    e.receiver->stored.count,
                    e.receiver->since_ack,
                    e.receiver->highest_seq,
                    e.receiver->delivered_seq,
                    e.receiver->bytes_received};
}

// An endpoint with segments in flight (so acknowledgements have something to release) and a
// receiver expecting segment 1.
void prepare(Endpoint* e) {
    stream_sender_set_peer_window(e->sender, 40);
    e->sender->window = 5;
    Bytes data = pattern(500);
    stream_sender_queue(e->sender, 0, data.data(), 500);
    Capture ignore;
    // The pump's packets go to a throwaway Capture. The Endpoint's own captures then start empty,
    // and sent() counts only answers to dispatched datagrams.
    stream_sender_pump(e->sender, ignore.out(), 5000, sim_time(0));
}

TEST(DataPacket, TruncatedDatagramsOfEveryTypeAreDropped) {
    uint8_t mtu_probe[DATAGRAM_MAX];
    int mtu_len = build_mtu_probe(mtu_probe, 600, 1);
    const std::pair<const char*, Bytes> whole[] = {
        {"mtu probe", Bytes(mtu_probe, mtu_probe + mtu_len)},
        {"mtu reply", make_mtu_reply(1200)},
        {"segment", make_segment(1, pattern(300), 1, 1)},
        {"probe", make_probe(4, 0)},
        {"ack", make_ack(40, 5, 0, {2, 3})},
        {"datagram", make_datagram(pattern(40))},
    };
    for (const auto& [name, packet] : whole) {
        // Every prefix is tried, from zero bytes up to one short of whole.
        for (size_t cut = 0; cut < packet.size(); cut++) {
            SCOPED_TRACE(testing::Message() << name << " cut at " << cut);
            Endpoint e;
            prepare(&e);
            Snapshot before = snapshot(e);
            // A copy of exactly the bytes that arrived, so ASan sees any read past them.
            std::unique_ptr<uint8_t[]> arrived(new uint8_t[cut ? cut : 1]);
            memcpy(arrived.get(), packet.data(), cut);
            e.dispatch(arrived.get(), int(cut));
            EXPECT_EQ(e.sent(), 0u);
            EXPECT_TRUE(snapshot(e) == before);
        }
        // The uncut packet must answer or change state. This shows the drops above come from the
        // truncation, not from a packet that would be ignored anyway.
        Endpoint e;  // and the whole packet does have an effect
        prepare(&e);
        Snapshot before = snapshot(e);
        e.dispatch(packet);
        EXPECT_TRUE(e.sent() > 0 || !(snapshot(e) == before)) << name;
    }
}

TEST(DataPacket, DatagramsWhoseLengthsLieAreDropped) {
    const std::pair<const char*, std::function<Bytes()>> lies[] = {
        {"segment length beyond the datagram",
         [] {
             Bytes p = make_segment(1, pattern(100), 1, 1);
             // Offset 4 holds the segment payload length. Claiming 101 for 100 bytes points one
             // byte past the datagram.
             write_be16(p.data() + 4, 101);
             return p;
         }},
        {"segment length short of the datagram",
         [] {
             Bytes p = make_segment(1, pattern(100), 1, 1);
             write_be16(p.data() + 4, 99);
             return p;
         }},
        {"segment length 0",
         [] {
             Bytes p = make_segment(1, pattern(1), 1, 1);
             write_be16(p.data() + 4, 0);
             // Resizing to 16 keeps only the header, so the zero length matches the datagram, yet
             // it must still be refused.
             p.resize(16);
             return p;
         }},
        {"segment larger than a slot", [] { return make_segment(1, pattern(1401), 1, 1); }},
        {"segment with trailing bytes",
         [] {
             Bytes p = make_segment(1, pattern(100), 1, 1);
             // One extra byte after the payload makes the datagram longer than its header says.
             p.push_back(0);
             return p;
         }},
        {"ack list beyond its end",
         [] {
             Bytes p = make_ack(40, 5, 0, {2, 3});
             // Offset 6 holds the ack entry count. The packet carries 2 entries, so 3 reads one
             // entry past the end.
             write_be16(p.data() + 6, 3);
             return p;
         }},
        {"ack list short of its end",
         [] {
             Bytes p = make_ack(40, 5, 0, {2, 3});
             // Claiming 1 of 2 entries leaves an entry's bytes unaccounted for.
             write_be16(p.data() + 6, 1);
             return p;
         }},
        {"ack with 371 entries", [] { return make_ack(40, 5, 0, std::vector<uint32_t>(371, 9)); }},
        {"ack claiming 65535 entries",
         [] {
             Bytes p = make_ack(40, 5, 0, {});
             // A huge count with no entries must be refused before any entries are read.
             write_be16(p.data() + 6, 0xFFFF);
             return p;
         }},
        {"mtu probe size beyond the datagram",
         [] {
             // 116 bytes is exactly a 100-byte probe: 100 plus the 16-byte header. Rewriting the
             // size at offset 4 makes it disagree with the datagram by one either way.
             Bytes p(116);
             build_mtu_probe(p.data(), 100, 0);
             write_be16(p.data() + 4, 101);
             return p;
         }},
        {"mtu probe size short of the datagram",
         [] {
             Bytes p(116);
             build_mtu_probe(p.data(), 100, 0);
             write_be16(p.data() + 4, 99);
             return p;
         }},
        {"datagram length beyond its end",
         [] {
             Bytes p = make_datagram(pattern(40));
             // Offset 4 holds the datagram payload length. 41 claims one byte more than the 40
             // present.
             write_be16(p.data() + 4, 41);
             return p;
         }},
        {"datagram length 65535",
         [] {
             Bytes p = make_datagram(pattern(40));
             write_be16(p.data() + 4, 0xFFFF);
             return p;
         }},
    };
    for (const auto& [name, build] : lies) {
        SCOPED_TRACE(name);
        Endpoint e;
        prepare(&e);
        Snapshot before = snapshot(e);
        Bytes p = build();
        // Each lying packet must leave no answer and no changed counter, the same check as for
        // truncation.
        e.dispatch(p);
        EXPECT_EQ(e.sent(), 0u);
        EXPECT_TRUE(snapshot(e) == before);
    }
}

}  // namespace
