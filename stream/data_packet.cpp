// "P" packets: crc16, header and packet builders, the dispatch of an arriving datagram to the
// handler of its half, and the stateless path-size probe exchange.
#include "stream/data_packet.h"

#include <array>
#include <cstring>

#include "core/core_state.h"
#include "link/peer_link.h"
#include "stream/stream.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace {

// Builds the bytewise table for the MSB-first CRC: entry i is byte i placed in the high byte of a
// 16-bit register and run through eight shift-and-xor steps with 0x1021. For example, i = 1 starts
// at 0x0100, seven shifts reach 0x8000 with no xor, and the eighth shifts the bit out and xors in
// 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; i++) {
        uint16_t v = uint16_t(i << 8);
        for (int bit = 0; bit < 8; bit++) v = uint16_t((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
        table[size_t(i)] = v;
    }
    return table;
}
constexpr std::array<uint16_t, 256> CRC_TABLE = make_crc_table();
// Checks at compile time that the table is built MSB-first with polynomial 0x1021.
static_assert(CRC_TABLE[1] == 0x1021 && CRC_TABLE[2] == 0x2042);

// Eight bytes per step: CRC_SLICES[k][b] is the check of byte b followed by k zero bytes, so
// the check of eight bytes is the exclusive-or of eight lookups (the CRC is linear).
constexpr int CRC_SLICE_COUNT = 8;
constexpr std::array<std::array<uint16_t, 256>, CRC_SLICE_COUNT> make_crc_slices() {
    std::array<std::array<uint16_t, 256>, CRC_SLICE_COUNT> slices{};
    slices[0] = make_crc_table();
    for (int k = 1; k < CRC_SLICE_COUNT; k++)
        for (int b = 0; b < 256; b++) {
            const uint16_t prev = slices[size_t(k - 1)][size_t(b)];
            slices[size_t(k)][size_t(b)] = uint16_t((prev << 8) ^ slices[0][prev >> 8]);
        }
    return slices;
}
constexpr auto CRC_SLICES = make_crc_slices();

// Writes the four bytes that start every "P" packet. Callers fill the type-specific fields from
// offset 4 on.
void write_common(uint8_t* out, uint16_t type) {
    out[DATA_OFF_MAGIC] = DATA_MAGIC;
    out[DATA_OFF_VERSION] = DATA_VERSION;
    write_be16(out + DATA_OFF_TYPE, type);
}

// The PacketOut callback for a real socket: the context is a UdpTarget, and the result of udp_send
// is discarded.
void send_to_udp(void* context, const uint8_t* data, int len) {
    const UdpTarget* t = static_cast<const UdpTarget*>(context);
    udp_send(t->sock, data, len, t->to, t->to_len);
}

// A probe that arrived whole (16 + its size) is answered with the same size; one that the
// network cut is dropped. A connected link answers on its chosen path, any other back to the
// source. No stream state is touched.
void on_mtu_probe(const DataEndpoint& ep, const uint8_t* datagram, int len) {
    if (len < MTU_HEADER_SIZE) return;
    uint16_t size = read_be16(datagram + MTU_OFF_SIZE);
    // A probe built with size n is 16 + n bytes, so a 1400-byte probe arrives as 1416 bytes. A
    // 1000-byte datagram that claims 1400 is not answered, so only sizes that arrived whole are
    // echoed.
    if (len != MTU_HEADER_SIZE + size) return;
    uint8_t reply[MTU_HEADER_SIZE];
    // The reply is only the 16-byte header with the size echoed. Its nonce is new, not the
    // probe's.
    build_mtu_reply(reply, size, uint16_t(rand_range(0, 65535)));
    packet_out_send(ep.connected ? ep.peer : ep.reply, reply, MTU_HEADER_SIZE);
}

}  // namespace

// The PacketOut keeps the target's address, so the target must outlive every send through it.
// data_dispatch and stream_send_pass use stack targets within a single call.
PacketOut udp_packet_out(const UdpTarget* target) {
    return PacketOut{send_to_udp, const_cast<UdpTarget*>(target)};
}

uint16_t crc16(const uint8_t* data, int len) {
    uint16_t v = 0;
    int i = 0;
    for (; i + CRC_SLICE_COUNT <= len; i += CRC_SLICE_COUNT) {
        const uint8_t* d = data + i;
        v = uint16_t(CRC_SLICES[7][d[0] ^ (v >> 8)] ^ CRC_SLICES[6][d[1] ^ (v & 0xFF)] ^
                     CRC_SLICES[5][d[2]] ^ CRC_SLICES[4][d[3]] ^ CRC_SLICES[3][d[4]] ^
                     CRC_SLICES[2][d[5]] ^ CRC_SLICES[1][d[6]] ^ CRC_SLICES[0][d[7]]);
    }
    // The bytewise step: xor the next byte into the register's high byte, look it up, and xor with
    // the low byte shifted up.
    for (; i < len; i++) v = uint16_t(CRC_TABLE[((v >> 8) ^ data[i]) & 0xFF] ^ (v << 8));
    return v;
}

// Checks neither magic, type nor length, so the caller must already know that the packet has at
// least 16 bytes.
void data_header_read(const uint8_t* p, DataHeader* out) {
    out->length = read_be16(p + SEG_OFF_LENGTH);
    out->check = read_be16(p + SEG_OFF_CHECK);
    out->seq = read_be32(p + SEG_OFF_SEQ);
    out->last = p[SEG_OFF_LAST];
    out->retransmissions = p[SEG_OFF_RETRANSMISSIONS];
    out->window = p[SEG_OFF_WINDOW];
    out->channel = p[SEG_OFF_CHANNEL];
}

// h.check is written as given; the caller computes crc16 of the payload first.
void data_header_write(uint8_t* p, const DataHeader& h) {
    write_common(p, DATA_SEGMENT);
    write_be16(p + SEG_OFF_LENGTH, h.length);
    write_be16(p + SEG_OFF_CHECK, h.check);
    write_be32(p + SEG_OFF_SEQ, h.seq);
    p[SEG_OFF_LAST] = h.last;
    p[SEG_OFF_RETRANSMISSIONS] = h.retransmissions;
    p[SEG_OFF_WINDOW] = h.window;
    p[SEG_OFF_CHANNEL] = h.channel;
}

bool data_ack_parse(const uint8_t* datagram, int len, AckView* out) {
    if (len < ACK_HEADER_SIZE) return false;
    out->missing = read_be16(datagram + ACK_OFF_MISSING);
    // A list longer than any acknowledgement can carry, or one that does not end exactly at
    // the end of the datagram, makes the whole acknowledgement malformed.
    if (out->missing > ACK_MAX_MISSING) return false;
    // With 3 missing numbers the acknowledgement must be exactly 32 bytes, so 31 or 33 bytes are
    // rejected. On false, out may already hold missing.
    if (len != ACK_HEADER_SIZE + ACK_ENTRY_SIZE * out->missing) return false;
    out->free = read_be16(datagram + ACK_OFF_FREE);
    out->upto = read_be32(datagram + ACK_OFF_UPTO);
    out->echo = read_be32(datagram + ACK_OFF_ECHO);
    // list points into the datagram, so the view is valid only while that buffer is.
    out->list = datagram + ACK_OFF_LIST;
    return true;
}

int build_data_probe(uint8_t* out, uint32_t newest, uint32_t series, TimeVal at) {
    write_common(out, DATA_PROBE);
    write_be32(out + PROBE_OFF_NEWEST, newest);
    write_be32(out + PROBE_OFF_SERIES, series);
    // The seconds are cut to their low 32 bits.
    write_be32(out + PROBE_OFF_SECONDS, uint32_t(at.sec));
    write_be32(out + PROBE_OFF_MICROSECONDS, uint32_t(at.usec));
    return PROBE_SIZE;
}

int build_ack_header(uint8_t* out, uint16_t free, uint16_t missing, uint32_t upto, uint32_t echo) {
    write_common(out, DATA_ACK);
    write_be16(out + ACK_OFF_FREE, free);
    write_be16(out + ACK_OFF_MISSING, missing);
    write_be32(out + ACK_OFF_UPTO, upto);
    write_be32(out + ACK_OFF_ECHO, echo);
    write_be32(out + ACK_OFF_RESERVED, 0);
    // The length counts the list, which the caller must write at offset 20 before sending. For
    // example, missing 2 gives 28.
    return ACK_HEADER_SIZE + ACK_ENTRY_SIZE * missing;
}

int build_mtu_probe(uint8_t* out, uint16_t size, uint16_t nonce) {
    // The size is clamped to 1400 so the packet fits in 1416 bytes. Zeroing covers the filler and
    // the eight zero bytes.
    if (size > DATA_MAX_PAYLOAD) size = DATA_MAX_PAYLOAD;
    std::memset(out, 0, size_t(MTU_HEADER_SIZE + size));
    write_common(out, DATA_MTU_PROBE);
    write_be16(out + MTU_OFF_SIZE, size);
    write_be16(out + MTU_OFF_NONCE, nonce);
    return MTU_HEADER_SIZE + size;
}

int build_mtu_reply(uint8_t* out, uint16_t size, uint16_t nonce) {
    std::memset(out, 0, MTU_HEADER_SIZE);
    write_common(out, DATA_MTU_REPLY);
    write_be16(out + MTU_OFF_SIZE, size);
    write_be16(out + MTU_OFF_NONCE, nonce);
    return MTU_HEADER_SIZE;
}

void data_dispatch_on(const DataEndpoint& ep, const uint8_t* datagram, int len, TimeVal now) {
    // The version byte is not checked. An MTU probe is answered even when the link has neither
    // half, while other types go nowhere when their half is null.
    if (!datagram || len < DATA_COMMON_SIZE || datagram[DATA_OFF_MAGIC] != DATA_MAGIC) return;
    switch (read_be16(datagram + DATA_OFF_TYPE)) {
        case DATA_MTU_PROBE:
            on_mtu_probe(ep, datagram, len);
            break;
        case DATA_MTU_REPLY:
            if (ep.sender) stream_sender_on_mtu_reply(ep.sender, datagram, len);
            break;
        case DATA_SEGMENT:
            if (ep.receiver) stream_receiver_on_segment(ep.receiver, datagram, len, ep.reply);
            break;
        case DATA_PROBE:
            if (ep.receiver) stream_receiver_on_probe(ep.receiver, datagram, len, ep.reply);
            break;
        case DATA_ACK:
            if (ep.sender) {
                stream_sender_on_ack(ep.sender, datagram, len, now);
                // Wakes the send thread whatever the handler did, since an acknowledgement may
                // have opened the window.
                stream_send_wake();
            }
            break;
        case DATA_DATAGRAM:
            if (ep.receiver)
                stream_receiver_on_datagram(ep.receiver, datagram, len, ep.link_id, ep.callback);
            break;
        default:
            break;  // not a stream packet type: ignored, nothing is sent
    }
}

void data_dispatch(Socket s, PeerLink* link, const uint8_t* datagram, int len, const sockaddr* from,
                   int from_len) {
    if (!link) return;
    // Both targets live on the stack, so the PacketOuts built from them are valid only during this
    // call, and handlers must not keep them.
    UdpTarget back{s, from, from_len};
    UdpTarget path{s, reinterpret_cast<const sockaddr*>(&link->peer_sockaddr),
                   link->peer_sockaddr_len};
    DataEndpoint ep{link->sender,
                    link->receiver,
                    link->id,
                    link->state == LINK_CONNECTED,
                    udp_packet_out(&back),
                    udp_packet_out(&path),
                    g_core.has_event_callback ? &g_core.event_callback : nullptr};
    TimeVal now{};
    // The clock is read once per datagram and passed down, which keeps data_dispatch_on free of
    // clocks.
    now_timeval(&now);
    data_dispatch_on(ep, datagram, len, now);
}

void send_mtu_probe(PeerLink* link, uint16_t size) {
    // The buffer fits the largest probe because build_mtu_probe clamps size to DATA_MAX_PAYLOAD.
    uint8_t packet[MTU_HEADER_SIZE + DATA_MAX_PAYLOAD];
    int len = build_mtu_probe(packet, size, uint16_t(rand_range(0, 65535)));
    udp_send(link->sock, packet, len, reinterpret_cast<const sockaddr*>(&link->peer_sockaddr),
             link->peer_sockaddr_len);
}
