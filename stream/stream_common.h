// Pieces shared by both stream halves: the pool slot and its lists, and interval arithmetic on
// passed-in times.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "stream/data_packet.h"

constexpr uint16_t STREAM_DEFAULT_CAPACITY = 40;

// One slot of a stream pool. The sender uses resend, the receiver consumed.
struct SegmentSlot {
    uint16_t length;    // payload bytes, 1..1400
    uint16_t resend;    // sender: 1 while listed missing and waiting to go again
    uint16_t consumed;  // receiver: payload bytes already handed to the reader
    SegmentSlot* prev;
    SegmentSlot* next;
    uint8_t packet[SEGMENT_PACKET_SIZE];  // the segment in wire form
};

// A doubly linked list of slots with its length.
struct SlotList {
    SegmentSlot* head = nullptr;
    SegmentSlot* tail = nullptr;
    uint16_t count = 0;
};

inline void slot_list_push_back(SlotList* l, SegmentSlot* s) {
    s->next = nullptr;
    s->prev = l->tail;
    if (l->tail)
        l->tail->next = s;
    else
        l->head = s;
    l->tail = s;
    l->count++;
}

inline void slot_list_unlink(SlotList* l, SegmentSlot* s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        l->head = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        l->tail = s->prev;
    s->prev = s->next = nullptr;
    l->count--;
}

inline SegmentSlot* slot_list_pop_front(SlotList* l) {
    SegmentSlot* s = l->head;
    if (s) slot_list_unlink(l, s);
    return s;
}

// Inserts s before pos, or at the tail when pos is null.
inline void slot_list_insert_before(SlotList* l, SegmentSlot* pos, SegmentSlot* s) {
    if (!pos) {
        slot_list_push_back(l, s);
        return;
    }
    s->next = pos;
    s->prev = pos->prev;
    if (pos->prev)
        pos->prev->next = s;
    else
        l->head = s;
    pos->prev = s;
    l->count++;
}

// Detaches the run from the head up to and including last (which must be on the list) into run.
inline void slot_list_take_front(SlotList* l, SegmentSlot* last, SlotList* run) {
    uint16_t n = 1;
    for (SegmentSlot* s = l->head; s != last; s = s->next) n++;
    run->head = l->head;
    run->tail = last;
    run->count = n;
    l->head = last->next;
    if (l->head)
        l->head->prev = nullptr;
    else
        l->tail = nullptr;
    last->next = nullptr;
    l->count = uint16_t(l->count - n);
}

// Appends a whole detached run, in order, and leaves run empty.
inline void slot_list_append(SlotList* l, SlotList* run) {
    if (!run->head) return;
    run->head->prev = l->tail;
    if (l->tail)
        l->tail->next = run->head;
    else
        l->head = run->head;
    l->tail = run->tail;
    l->count = uint16_t(l->count + run->count);
    *run = SlotList{};
}

// Microseconds from since to now; 0 while since is unset (seconds 0) or lies after now.
inline uint64_t stream_elapsed_us(TimeVal since, TimeVal now) {
    if (since.sec == 0) return 0;
    int64_t us = (int64_t(now.sec) - since.sec) * 1000000 + (int64_t(now.usec) - since.usec);
    return us > 0 ? uint64_t(us) : 0;
}
