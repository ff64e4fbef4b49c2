// Test helpers for the stream halves: a PacketOut that keeps what is sent, simulated times and
// builders for the packets a peer would send.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/data_packet.h"
#include "stream/stream_common.h"

using Bytes = std::vector<uint8_t>;

// Keeps every datagram sent through it.
struct Capture {
    // Every datagram passed to keep, in the order it was sent, each copied into its own byte
    // vector.
    std::vector<Bytes> packets;

    // The PacketOut calls keep with this Capture as its context, so the Capture must stay alive as
    // long as any sender holds the returned value.
    PacketOut out() { return PacketOut{&Capture::keep, this}; }
    static void keep(void* context, const uint8_t* data, int len) {
        static_cast<Capture*>(context)->packets.emplace_back(data, data + len);
    }
    // Counts captured packets whose big-endian type field equals type; packets shorter than four
    // bytes are never counted, so the type read stays inside the packet.
    size_t count_of(uint16_t type) const {
        size_t n = 0;
        for (const Bytes& p : packets)
            if (p.size() >= 4 && read_be16(p.data() + DATA_OFF_TYPE) == type) n++;
        return n;
    }
    void clear() { packets.clear(); }
};

// A simulated moment: us microseconds after a fixed, non-zero base.
inline TimeVal sim_time(uint64_t us) {
    const int64_t base_s = 1700000000;
    // Splits us into whole seconds and the rest, for example sim_time(2500000) gives the base plus
    // 2 seconds and 500000 microseconds; sim_time(0) is the base itself.
    return TimeVal{int32_t(base_s + int64_t(us / 1000000)), int32_t(us % 1000000)};
}

// Builds an acknowledgement as a peer would send it: the header carries free, the entry count,
// upto and echo, and the missing sequence numbers follow from ACK_OFF_LIST as big-endian 32-bit
// entries.
inline Bytes make_ack(uint16_t free, uint32_t upto, uint32_t echo,
                      const std::vector<uint32_t>& missing) {
    Bytes p(size_t(ACK_HEADER_SIZE + ACK_ENTRY_SIZE * missing.size()));
    build_ack_header(p.data(), free, uint16_t(missing.size()), upto, echo);
    for (size_t i = 0; i < missing.size(); i++)
        write_be32(p.data() + ACK_OFF_LIST + ACK_ENTRY_SIZE * i, missing[i]);
    return p;
}

// Builds a data segment whose check field is the crc16 of the payload alone, with the payload
// copied right after the header.
inline Bytes make_segment(uint32_t seq, const Bytes& payload, uint8_t last, uint8_t window,
                          uint8_t channel = 0) {
    Bytes p(DATA_HEADER_SIZE + payload.size());
    DataHeader h{};
    h.length = uint16_t(payload.size());
    h.check = crc16(payload.data(), int(payload.size()));
    h.seq = seq;
    h.last = last;
    h.window = window;
    h.channel = channel;
    data_header_write(p.data(), h);
    std::copy(payload.begin(), payload.end(), p.begin() + DATA_HEADER_SIZE);
    return p;
}

// The probe is stamped with sim_time(0), so every probe built here carries the same base time.
inline Bytes make_probe(uint32_t newest, uint32_t series) {
    Bytes p(PROBE_SIZE);
    build_data_probe(p.data(), newest, series, sim_time(0));
    return p;
}

inline Bytes make_mtu_reply(uint16_t size) {
    Bytes p(MTU_HEADER_SIZE);
    build_mtu_reply(p.data(), size, 7);
    return p;
}

// Lays out a datagram by hand: magic and version bytes, the datagram type, the payload length, the
// payload's crc16, then the payload.
inline Bytes make_datagram(const Bytes& payload) {
    Bytes p(DGRAM_HEADER_SIZE + payload.size());
    p[0] = DATA_MAGIC;
    p[1] = DATA_VERSION;
    write_be16(p.data() + DATA_OFF_TYPE, DATA_DATAGRAM);
    write_be16(p.data() + DGRAM_OFF_LENGTH, uint16_t(payload.size()));
    write_be16(p.data() + DGRAM_OFF_CHECK, crc16(payload.data(), int(payload.size())));
    std::copy(payload.begin(), payload.end(), p.begin() + DGRAM_HEADER_SIZE);
    return p;
}

inline Bytes pattern(size_t n, uint8_t start = 0) {
    Bytes b(n);
    // Byte i is start + 7i + i/256, cut to 8 bits; the i/256 term shifts each 256-byte block by
    // one, so blocks differ. For i = 300 and start 0: 2100 + 1 = 2101, which is 53.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i * 7 + (i >> 8));
    return b;
}

// The missing list of an acknowledgement datagram.
inline std::vector<uint32_t> ack_missing(const Bytes& p) {
    std::vector<uint32_t> out;
    // The count field at ACK_OFF_MISSING says how many 32-bit entries are read from ACK_OFF_LIST
    // onwards.
    uint16_t n = read_be16(p.data() + ACK_OFF_MISSING);
    for (int i = 0; i < n; i++) out.push_back(read_be32(p.data() + ACK_OFF_LIST + 4 * i));
    return out;
}
