// StreamReceiver: the other half of a link's reliable stream. Stores arriving DATA_SEGMENTs in
// sequence order, answers with DATA_ACKs that carry its free slots and the numbers it still
// misses, answers the sender's probes and hands the bytes to the reader one written message at
// a time. The rules take a PacketOut for their answers and touch no socket or clock.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "stream/data_packet.h"
#include "stream/stream_common.h"

struct EventCallback;

struct StreamReceiver {
    SegmentSlot* slots;
    uint32_t highest_seq;    // highest seq ever stored
    uint32_t delivered_seq;  // seq of the last segment read completely
    uint16_t since_ack;      // segments accepted since the last acknowledgement
    uint16_t advertised_free;  // free slots named by the last acknowledgement sent
    int64_t created;
    int64_t last_tick;
    // Statistics, under stats_lock.
    uint64_t bytes_received;
    float rate_avg;
    uint32_t bytes_since_tick;
    float rate_now;
    uint32_t peer_packets_sent;     // from the peer's CTRL_LINK_PING
    uint32_t peer_retransmissions;  // likewise
    float peer_retransmit_percent;
    uint32_t capacity;
    SlotList free_list;  // free_count is free_list.count
    SlotList stored;     // ascending seq, no duplicates, all above delivered_seq
    RecursiveLock free_lock, stored_lock, stats_lock;
};

// A capacity of 0 means 40 slots. Null when memory runs out.
StreamReceiver* stream_receiver_create(uint16_t capacity);
void stream_receiver_free(StreamReceiver* r);

// Handlers of data_dispatch for DATA_SEGMENT, DATA_PROBE and DATA_DATAGRAM. Answers go to
// `reply`: through the arriving socket back to the datagram's source.
void stream_receiver_on_segment(StreamReceiver* r, const uint8_t* datagram, int len,
                                const PacketOut& reply);
void stream_receiver_on_probe(StreamReceiver* r, const uint8_t* datagram, int len,
                              const PacketOut& reply);
void stream_receiver_on_datagram(StreamReceiver* r, const uint8_t* datagram, int len, int link_id,
                                 const EventCallback* callback);

// Copies the next bytes in sequence into buf, never across a message end, a gap or a change
// of channel. Returns the bytes copied; the channel goes to channel_out when given.
int stream_receiver_read(StreamReceiver* r, uint8_t* channel_out, uint8_t* buf, int size);

// A window update is due when reads have freed at least half the pool since the last
// acknowledgement told the sender how much room there was: the sender may be waiting for
// credit that only a probe would otherwise bring back.
bool stream_receiver_window_update_due(StreamReceiver* r);
// Sends an acknowledgement with the present free slots and missing list (newest and echo 0, as
// for data).
void stream_receiver_window_update(StreamReceiver* r, const PacketOut& out);

void stream_receiver_stats_tick(StreamReceiver* r, int64_t now_s);

// The peer sender's counts from its CTRL_LINK_PING.
void stream_receiver_set_peer_counts(StreamReceiver* r, uint32_t packets_sent,
                                     uint32_t retransmissions);
