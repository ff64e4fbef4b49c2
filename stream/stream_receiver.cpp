// StreamReceiver: creation, segment arrival and store, acknowledgements with missing lists,
// probe answers, message-preserving reads, datagram arrival and the statistics tick. Every
// change of a receiver's state is made here.
#include "stream/stream_receiver.h"

#include <cstring>
#include <new>

#include "core/core_state.h"

namespace {

// The missing list of one acknowledgement, written straight into the packet.
struct MissingList {
    uint8_t* list;
    int count = 0;
    bool cut = false;  // more numbers were missing than the list holds
    uint32_t first_unlisted = 0;

    // Adds every number from first to last inclusive; false once the list is full.
    bool add_range(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; n++) {
            if (count == ACK_MAX_MISSING) {
                cut = true;
                first_unlisted = uint32_t(n);
                return false;
            }
            write_be32(list + ACK_ENTRY_SIZE * count, uint32_t(n));
            count++;
        }
        return true;
    }
};

// Sends an acknowledgement to `out`. newest is the probe's newest (0 when answering data),
// echo its series.
void send_ack(StreamReceiver* r, const PacketOut& out, uint32_t newest, uint32_t echo) {
    uint8_t packet[DATAGRAM_MAX];
    uint32_t upto;
    MissingList missing{packet + ACK_OFF_LIST};
    {
        LockHold hold(r->stored_lock);
        upto = newest != 0 ? newest : r->highest_seq;
        uint64_t prev = r->delivered_seq;
        for (SegmentSlot* slot = r->stored.head; slot; slot = slot->next) {
            uint32_t seq = segment_seq(slot->packet);
            if (!missing.add_range(prev + 1, uint64_t(seq) - 1)) break;
            prev = seq;
        }
        if (!missing.cut && newest != 0) missing.add_range(uint64_t(r->highest_seq) + 1, newest);
    }
    // The list is ascending, so when it had to stop at 370 numbers, every number it leaves
    // out lies at or above first_unlisted. `upto` is lowered below that number: otherwise the
    // sender would take the unlisted numbers as arrived and release segments that never came.
    if (missing.cut && missing.first_unlisted - 1 < upto) upto = missing.first_unlisted - 1;
    uint16_t free_count;
    {
        LockHold hold(r->free_lock);
        free_count = r->free_list.count;
    }
    build_ack_header(packet, free_count, uint16_t(missing.count), upto, echo);
    packet_out_send(out, packet, ACK_HEADER_SIZE + ACK_ENTRY_SIZE * missing.count);
    r->since_ack = 0;
    r->advertised_free = free_count;
}

// Keeps a checked segment unless its seq is stored already or the pool is full.
void store(StreamReceiver* r, const uint8_t* datagram, int len, uint32_t seq, uint16_t length) {
    {
        LockHold hold(r->stored_lock);
        for (SegmentSlot* slot = r->stored.tail; slot; slot = slot->prev) {
            uint32_t stored_seq = segment_seq(slot->packet);
            if (stored_seq == seq) return;
            if (stored_seq < seq) break;
        }
    }
    SegmentSlot* slot;
    {
        LockHold hold(r->free_lock);
        slot = slot_list_pop_front(&r->free_list);
    }
    if (!slot) return;  // pool full: the sender learns of it as missing
    std::memcpy(slot->packet, datagram, size_t(len));
    slot->length = length;
    slot->consumed = 0;
    {
        LockHold hold(r->stats_lock);
        r->bytes_received += length;
        r->bytes_since_tick += length;
    }
    LockHold hold(r->stored_lock);
    SegmentSlot* after = nullptr;  // first stored slot with a greater seq
    for (SegmentSlot* s = r->stored.tail; s && segment_seq(s->packet) > seq; s = s->prev) after = s;
    slot_list_insert_before(&r->stored, after, slot);
    if (seq > r->highest_seq) r->highest_seq = seq;
}

// Gives the stored run from the head up to and including last back to the free list.
void release_through(StreamReceiver* r, SegmentSlot* last) {
    if (!last) return;
    SlotList run;
    {
        LockHold hold(r->stored_lock);
        slot_list_take_front(&r->stored, last, &run);
    }
    LockHold hold(r->free_lock);
    slot_list_append(&r->free_list, &run);
}

}  // namespace

StreamReceiver* stream_receiver_create(uint16_t capacity) {
    StreamReceiver* r = new (std::nothrow) StreamReceiver{};
    if (!r) return nullptr;
    if (capacity == 0) capacity = STREAM_DEFAULT_CAPACITY;
    r->slots = new (std::nothrow) SegmentSlot[capacity]();
    if (!r->slots) {
        delete r;
        return nullptr;
    }
    r->capacity = capacity;
    r->advertised_free = capacity;  // the sender's first credit is the capacity its peer announces
    for (uint16_t i = 0; i < capacity; i++) slot_list_push_back(&r->free_list, &r->slots[i]);
    r->created = r->last_tick = time_now_s();
    lock_init(&r->free_lock);
    lock_init(&r->stored_lock);
    lock_init(&r->stats_lock);
    return r;
}

void stream_receiver_free(StreamReceiver* r) {
    if (!r) return;
    lock_delete(&r->free_lock);
    lock_delete(&r->stored_lock);
    lock_delete(&r->stats_lock);
    delete[] r->slots;
    delete r;
}

void stream_receiver_on_segment(StreamReceiver* r, const uint8_t* datagram, int len,
                                const PacketOut& reply) {
    if (len < DATA_HEADER_SIZE) return;
    DataHeader h;
    data_header_read(datagram, &h);
    // The datagram must be exactly header + length, with a length a slot can hold; any other
    // size is a malformed segment and is dropped without an answer.
    if (h.length == 0 || h.length > DATA_MAX_PAYLOAD || len != DATA_HEADER_SIZE + h.length) return;
    if (h.seq <= r->delivered_seq) return;  // read already
    if (crc16(datagram + DATA_HEADER_SIZE, h.length) != h.check) return;
    store(r, datagram, len, h.seq, h.length);
    if (r->since_ack < UINT16_MAX) r->since_ack++;
    if (int(r->since_ack) >= int(int8_t(h.window))) send_ack(r, reply, 0, 0);
}

void stream_receiver_on_probe(StreamReceiver* r, const uint8_t* datagram, int len,
                              const PacketOut& reply) {
    // A probe shorter than its fixed 20 bytes is dropped; extra bytes are ignored.
    if (len < PROBE_SIZE) return;
    send_ack(r, reply, read_be32(datagram + PROBE_OFF_NEWEST),
             read_be32(datagram + PROBE_OFF_SERIES));
}

void stream_receiver_on_datagram(StreamReceiver* r, const uint8_t* datagram, int len, int link_id,
                                 const EventCallback* callback) {
    if (len < DGRAM_HEADER_SIZE) return;
    uint16_t length = read_be16(datagram + DGRAM_OFF_LENGTH);
    // Exactly header + length, like a segment; anything else is dropped.
    if (len != DGRAM_HEADER_SIZE + length) return;
    if (crc16(datagram + DGRAM_HEADER_SIZE, length) != read_be16(datagram + DGRAM_OFF_CHECK))
        return;
    {
        LockHold hold(r->stats_lock);
        r->bytes_received += uint32_t(len);
        r->bytes_since_tick += uint32_t(len);
    }
    if (callback && callback->function)
        callback->function(link_id, datagram + DGRAM_HEADER_SIZE, length);
}

int stream_receiver_read(StreamReceiver* r, uint8_t* channel_out, uint8_t* buf, int size) {
    if (!buf || size <= 0) return 0;
    int copied = 0;
    SegmentSlot* done = nullptr;  // last slot read to its end in this read
    {
        LockHold hold(r->stored_lock);
        SegmentSlot* head = r->stored.head;
        if (!head) return 0;
        const uint8_t channel = head->packet[SEG_OFF_CHANNEL];
        if (channel_out) *channel_out = channel;
        for (SegmentSlot* slot = head; slot; slot = slot->next) {
            uint32_t seq = segment_seq(slot->packet);
            if (seq != r->delivered_seq + 1 || slot->packet[SEG_OFF_CHANNEL] != channel) break;
            const uint8_t* payload = slot->packet + DATA_HEADER_SIZE + slot->consumed;
            int avail = slot->length - slot->consumed;
            if (size < avail) {
                std::memcpy(buf + copied, payload, size_t(size));
                copied += size;
                slot->consumed = uint16_t(slot->consumed + size);
                break;
            }
            std::memcpy(buf + copied, payload, size_t(avail));
            copied += avail;
            size -= avail;
            slot->consumed = slot->length;
            r->delivered_seq = seq;
            done = slot;
            if (slot->packet[SEG_OFF_LAST] == 1) break;
        }
    }
    release_through(r, done);
    return copied;
}

bool stream_receiver_window_update_due(StreamReceiver* r) {
    LockHold hold(r->free_lock);
    return r->free_list.count >= r->advertised_free + r->capacity / 2;
}

void stream_receiver_window_update(StreamReceiver* r, const PacketOut& out) {
    send_ack(r, out, 0, 0);
}

void stream_receiver_stats_tick(StreamReceiver* r, int64_t now_s) {
    if (now_s < r->last_tick + 2) return;
    {
        LockHold hold(r->stats_lock);
        if (r->peer_packets_sent > 0) {
            float since_tick = float(now_s - r->last_tick);
            float since_created = float(now_s - r->created);
            r->rate_now = (float(r->bytes_since_tick) / 1024.0f) / since_tick;
            r->rate_avg = float(r->bytes_received / 1024) / since_created;
            r->peer_retransmit_percent =
                float(r->peer_retransmissions) / float(r->peer_packets_sent) * 100.0f;
            r->bytes_since_tick = 0;
        }
    }
    r->last_tick = now_s;
}

void stream_receiver_set_peer_counts(StreamReceiver* r, uint32_t packets_sent,
                                     uint32_t retransmissions) {
    LockHold hold(r->stats_lock);
    r->peer_packets_sent = packets_sent;
    r->peer_retransmissions = retransmissions;
}
