// StreamSender: creation, queueing, the pump pass, transmissions, probes, acknowledgements,
// the peer window, segment-size learning, the path-size step and the statistics tick. Every
// change of a sender's state is made here.
#include "stream/stream_sender.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Statistics of one pump pass, applied under stats_lock once the lists are let go, so no two of
// the sender's locks are ever held together.
struct SendTally {
    uint32_t packets = 0;
    uint32_t repeats = 0;
    uint32_t new_bytes = 0;
};

void commit_tally(StreamSender* s, const SendTally& t) {
    if (t.packets == 0) return;
    LockHold hold(s->stats_lock);
    s->packets_sent += t.packets;
    s->retransmissions += t.repeats;
    s->bytes_sent += t.new_bytes;
    s->bytes_since_tick += t.new_bytes;
}

// Sends the stored segment as it stands, after stamping the current window (and, for a
// repeat, the retransmission count).
int transmit(StreamSender* s, SegmentSlot* slot, const PacketOut& out, TimeVal now,
             SendTally* tally) {
    slot->packet[SEG_OFF_WINDOW] = uint8_t(s->window);
    tally->packets++;
    if (slot->resend) {
        tally->repeats++;
        slot->resend = 0;
        slot->packet[SEG_OFF_RETRANSMISSIONS] = uint8_t(slot->packet[SEG_OFF_RETRANSMISSIONS] + 1);
    } else {
        tally->new_bytes += slot->length;
    }
    packet_out_send(out, slot->packet, DATA_HEADER_SIZE + slot->length);
    if (s->credit > 0) s->credit--;
    s->last_activity = now;
    return slot->length;
}

void send_probe(StreamSender* s, const PacketOut& out, TimeVal now) {
    s->last_activity = now;
    if (s->probes_unanswered == 0) s->probe_series++;
    if (s->probes_unanswered < UINT16_MAX) s->probes_unanswered++;
    uint32_t newest = 0;
    {
        LockHold hold(s->inflight_lock);
        if (s->inflight.tail) newest = segment_seq(s->inflight.tail->packet);
    }
    uint8_t packet[PROBE_SIZE];
    int len = build_data_probe(packet, newest, 0, now);
    packet_out_send(out, packet, len);
}

// Probes when the link has been idle for at least rto times the given factor.
void probe_if_idle(StreamSender* s, const PacketOut& out, uint64_t rto, uint64_t factor,
                   TimeVal now) {
    uint64_t k = s->probes_unanswered;
    if (stream_elapsed_us(s->last_activity, now) >= rto * (k + factor)) send_probe(s, out, now);
}

bool listed_missing(const AckView& a, uint32_t seq) {
    for (int i = 0; i < a.missing; i++)
        if (ack_entry(a, i) == seq) return true;
    return false;
}

}  // namespace

StreamSender* stream_sender_create(uint16_t capacity) {
    StreamSender* s = new (std::nothrow) StreamSender{};
    if (!s) return nullptr;
    if (capacity == 0) capacity = STREAM_DEFAULT_CAPACITY;
    s->slots = new (std::nothrow) SegmentSlot[capacity]();
    if (!s->slots) {
        delete s;
        return nullptr;
    }
    s->capacity = capacity;
    s->window = 1;
    s->probe_size = SENDER_FIRST_PROBE_SIZE;
    for (uint16_t i = 0; i < capacity; i++) slot_list_push_back(&s->free_list, &s->slots[i]);
    s->created = s->last_tick = time_now_s();
    lock_init(&s->free_lock);
    lock_init(&s->pending_lock);
    lock_init(&s->inflight_lock);
    lock_init(&s->stats_lock);
    return s;
}

void stream_sender_free(StreamSender* s) {
    if (!s) return;
    lock_delete(&s->free_lock);
    lock_delete(&s->pending_lock);
    lock_delete(&s->inflight_lock);
    lock_delete(&s->stats_lock);
    delete[] s->slots;
    delete s;
}

int stream_sender_queue(StreamSender* s, uint8_t channel, const uint8_t* data, int length) {
    // A negative length is treated like 0: nothing to queue.
    if (!data || length <= 0) return 0;
    const int cut = s->segment_size ? s->segment_size : SENDER_DEFAULT_CUT;
    int placed = 0;
    SlotList run;
    {
        LockHold hold(s->free_lock);
        if (s->free_list.count == 0) return 0;
        SegmentSlot* last_used = nullptr;
        for (SegmentSlot* slot = s->free_list.head; slot && placed < length; slot = slot->next) {
            int n = std::min(cut, length - placed);
            std::memcpy(slot->packet + DATA_HEADER_SIZE, data + placed, size_t(n));
            placed += n;
            slot->length = uint16_t(n);
            slot->resend = 0;
            DataHeader h{};
            h.length = uint16_t(n);
            h.check = crc16(slot->packet + DATA_HEADER_SIZE, n);
            h.seq = ++s->last_seq;
            h.last = placed == length ? 1 : 0;
            h.retransmissions = 0;
            h.window = uint8_t(s->window);
            h.channel = channel;
            data_header_write(slot->packet, h);
            last_used = slot;
        }
        slot_list_take_front(&s->free_list, last_used, &run);
    }
    LockHold hold(s->pending_lock);
    slot_list_append(&s->pending, &run);
    return placed;
}

int stream_sender_pump(StreamSender* s, const PacketOut& out, uint32_t rto_us, TimeVal now) {
    const uint64_t rto = std::clamp(rto_us, SENDER_RTO_MIN_US, SENDER_RTO_MAX_US);
    if (s->credit == 0) {
        probe_if_idle(s, out, rto, 3, now);
        return 0;
    }
    SendTally tally;
    if (s->inflight.count > 0) {
        int resent = 0;
        {
            LockHold hold(s->inflight_lock);
            for (SegmentSlot* slot = s->inflight.head; slot && resent < s->window;
                 slot = slot->next) {
                if (!slot->resend) continue;
                transmit(s, slot, out, now, &tally);
                resent++;
            }
        }
        commit_tally(s, tally);
        if (resent >= s->window) return 0;
        if (s->inflight.count >= s->window) {
            probe_if_idle(s, out, rto, 1, now);
            return 0;
        }
        if (s->pending.count == 0) {
            probe_if_idle(s, out, rto, 3, now);
            return 0;
        }
        tally = SendTally{};
    }
    int sent = 0;
    while (s->pending.count > 0 && s->inflight.count < s->window && s->credit > 0) {
        SegmentSlot* slot;
        {
            LockHold hold(s->pending_lock);
            slot = slot_list_pop_front(&s->pending);
        }
        sent += transmit(s, slot, out, now, &tally);
        LockHold hold(s->inflight_lock);
        slot_list_push_back(&s->inflight, slot);
    }
    commit_tally(s, tally);
    return sent;
}

void stream_sender_on_ack(StreamSender* s, const uint8_t* datagram, int len, TimeVal now) {
    AckView a;
    if (!data_ack_parse(datagram, len, &a)) return;
    // A late answer to an earlier probe series says nothing about the present.
    if (a.echo != 0 && a.echo < s->probe_series) return;
    s->probes_unanswered = 0;

    SlotList released;
    int64_t credit = a.free;
    {
        LockHold hold(s->inflight_lock);
        // Segments sent after `upto` may still take receiver slots that `free` did not count.
        // Only those lower the credit: an `upto` beyond the newest in flight never raises it
        // above the receiver's own free count.
        if (s->inflight.tail) {
            uint32_t newest = segment_seq(s->inflight.tail->packet);
            if (newest > a.upto) credit -= int64_t(newest - a.upto);
        }
        for (SegmentSlot* slot = s->inflight.head; slot;) {
            SegmentSlot* next = slot->next;
            uint32_t seq = segment_seq(slot->packet);
            if (seq <= a.upto && !listed_missing(a, seq)) {
                slot_list_unlink(&s->inflight, slot);
                slot_list_push_back(&released, slot);
            }
            slot = next;
        }
    }
    s->credit = uint16_t(std::max<int64_t>(credit, 0));
    {
        LockHold hold(s->free_lock);
        slot_list_append(&s->free_list, &released);
    }
    s->last_activity = now;

    if (a.missing > 0) {
        s->clean_acks = 0;
        if (s->lossy_acks < UINT16_MAX) s->lossy_acks++;
        if (s->window > 1 && s->lossy_acks >= SENDER_LOSSY_ACKS_TO_SHRINK) {
            s->lossy_acks = 0;
            s->window--;
        }
        LockHold hold(s->inflight_lock);
        for (SegmentSlot* slot = s->inflight.head; slot; slot = slot->next)
            if (listed_missing(a, segment_seq(slot->packet))) slot->resend = 1;
    } else {
        s->lossy_acks = 0;
        if (s->clean_acks < UINT16_MAX) s->clean_acks++;
        if (s->window < s->max_window && s->clean_acks >= SENDER_CLEAN_ACKS_TO_GROW) {
            s->clean_acks = 0;
            s->window++;
        }
    }
}

void stream_sender_on_mtu_reply(StreamSender* s, const uint8_t* datagram, int len) {
    // A reply shorter than its fixed 16 bytes is dropped; extra bytes are ignored.
    if (len < MTU_HEADER_SIZE) return;
    uint16_t size = read_be16(datagram + MTU_OFF_SIZE);
    // A reply above 1400 answers no probe of ours and would not fit a slot: ignored, so
    // segment_size never exceeds 1400.
    if (size > DATA_MAX_PAYLOAD) return;
    if (size > s->segment_size) s->segment_size = size;
}

void stream_sender_set_peer_window(StreamSender* s, int16_t peer_capacity) {
    if (s->max_window != 0) return;
    uint16_t p = uint16_t(peer_capacity);
    s->credit = p;
    s->max_window = std::min({p, s->capacity, SENDER_WINDOW_CAP});
}

uint16_t stream_sender_mtu_probe_due(StreamSender* s, TimeVal now) {
    uint64_t since = stream_elapsed_us(s->last_mtu_probe, now);
    if (since != 0 && since <= SENDER_MTU_PROBE_GAP_US) return 0;
    s->last_mtu_probe = now;
    uint16_t size = s->probe_size;
    if (s->probe_size > SENDER_PROBE_SIZE_FLOOR)
        s->probe_size = uint16_t(s->probe_size - SENDER_PROBE_SIZE_STEP);
    return size;
}

void stream_sender_stats_tick(StreamSender* s, int64_t now_s) {
    if (now_s < s->last_tick + 2) return;
    {
        LockHold hold(s->stats_lock);
        if (s->packets_sent > 0) {
            float since_tick = float(now_s - s->last_tick);
            float since_created = float(now_s - s->created);
            s->rate_now = (float(s->bytes_since_tick) / 1024.0f) / since_tick;
            s->rate_avg = float(s->bytes_sent / 1024) / since_created;
            s->retransmit_percent = float(s->retransmissions) / float(s->packets_sent) * 100.0f;
            s->bytes_since_tick = 0;
        }
    }
    s->last_tick = now_s;
}

void stream_sender_counts(StreamSender* s, uint32_t* packets_sent, uint32_t* retransmissions) {
    LockHold hold(s->stats_lock);
    *packets_sent = s->packets_sent;
    *retransmissions = s->retransmissions;
}
