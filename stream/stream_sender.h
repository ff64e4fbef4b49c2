// StreamSender: one half of a link's reliable stream. Cuts written bytes into numbered
// DATA_SEGMENTs, sends them under a window and the receiver's credit, keeps them until an
// acknowledgement releases them, resends only what acknowledgements list as missing and probes
// when it hears nothing. The rules here take the current time and a PacketOut and touch no
// socket or clock; stream_link.cpp runs them on real sockets.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "stream/data_packet.h"
#include "stream/stream_common.h"

constexpr uint16_t SENDER_DEFAULT_CUT = 1024;  // cut size while segment_size is not learned
constexpr uint16_t SENDER_FIRST_PROBE_SIZE = 1400;
constexpr uint16_t SENDER_PROBE_SIZE_FLOOR = 1024;  // probe_size shrinks while above this
constexpr uint16_t SENDER_PROBE_SIZE_STEP = 32;
constexpr uint32_t SENDER_MTU_PROBE_GAP_US = 300000;
constexpr uint32_t SENDER_RTO_MIN_US = 5000;
constexpr uint32_t SENDER_RTO_MAX_US = 500000;
constexpr uint16_t SENDER_WINDOW_CAP = 20;
constexpr uint16_t SENDER_CLEAN_ACKS_TO_GROW = 20;
constexpr uint16_t SENDER_LOSSY_ACKS_TO_SHRINK = 3;

struct StreamSender {
    SegmentSlot* slots;
    uint32_t last_seq;      // seq of the newest segment; the first one is 1
    TimeVal last_activity;  // last transmission, probe or accepted acknowledgement
    uint16_t clean_acks;    // accepted acknowledgements in a row without missing numbers
    uint16_t lossy_acks;    // accepted acknowledgements in a row with missing numbers
    uint32_t probe_series;  // a series starts with a probe sent while none is unanswered
    uint16_t probes_unanswered;
    uint16_t max_window;    // 0 until the peer's receive capacity is known
    uint16_t window;        // segments in flight at once, and resends per pump pass
    uint16_t credit;        // segments the receiver can still take
    uint16_t segment_size;  // learned by path-size probing; 0 while not learned
    uint16_t probe_size;    // filler size of the next path-size probe
    TimeVal last_mtu_probe;
    int64_t created;
    int64_t last_tick;
    // Statistics, under stats_lock.
    uint64_t bytes_sent;  // payload bytes of first transmissions
    float rate_avg;       // KB/s since creation
    uint32_t bytes_since_tick;
    float rate_now;  // KB/s over the last tick interval
    uint32_t packets_sent;
    uint32_t retransmissions;
    float retransmit_percent;
    uint16_t capacity;
    // Every slot is on exactly one list; in-flight numbers are all below pending numbers.
    SlotList free_list;  // free_count is free_list.count, and so on
    SlotList pending;    // cut, never sent, ascending seq
    SlotList inflight;   // sent at least once, not yet released, ascending seq
    RecursiveLock free_lock, pending_lock, inflight_lock, stats_lock;
};

// A capacity of 0 means 40 slots. Null when memory runs out.
StreamSender* stream_sender_create(uint16_t capacity);
void stream_sender_free(StreamSender* s);

// Queues bytes as segments; returns the bytes placed (less than asked when the pool runs short,
// and then no segment of this call ends a write).
int stream_sender_queue(StreamSender* s, uint8_t channel, const uint8_t* data, int length);

// One pump pass: resends what is listed missing, sends new segments within window and credit,
// probes after silence. Returns the payload bytes of new segments sent.
int stream_sender_pump(StreamSender* s, const PacketOut& out, uint32_t rto_us, TimeVal now);

// Handlers of data_dispatch for DATA_ACK and DATA_MTU_REPLY.
void stream_sender_on_ack(StreamSender* s, const uint8_t* datagram, int len, TimeVal now);
void stream_sender_on_mtu_reply(StreamSender* s, const uint8_t* datagram, int len);

// The peer's receive capacity from its CTRL_LINK_PING; only the first usable one counts.
void stream_sender_set_peer_window(StreamSender* s, int16_t peer_capacity);

// Path-size step: when a probe is due (none within the last 300 ms), records it and returns the
// filler size to probe with; otherwise returns 0. The caller sends the probe.
uint16_t stream_sender_mtu_probe_due(StreamSender* s, TimeVal now);

void stream_sender_stats_tick(StreamSender* s, int64_t now_s);

// Counts for the link's CTRL_LINK_PING text, read under stats_lock.
void stream_sender_counts(StreamSender* s, uint32_t* packets_sent, uint32_t* retransmissions);
