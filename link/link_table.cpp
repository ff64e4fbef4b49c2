// PeerLink records and the link table: creation and freeing of a record with its stream halves,
// lookup by id, insertion at the head and removal, all under link_table_lock.
#include <new>

#include "core/core_state.h"
#include "link/peer_link.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

PeerLink* link_record_new() {
    return new (std::nothrow) PeerLink{};
}

int link_attach_halves(PeerLink* link, uint16_t sender_capacity, uint16_t receiver_capacity) {
    link->sender = stream_sender_create(sender_capacity);
    if (!link->sender) return -4;
    link->receiver = stream_receiver_create(receiver_capacity);
    if (!link->receiver) {
        stream_sender_free(link->sender);
        link->sender = nullptr;
        return -5;
    }
    return 0;
}

void link_record_free(PeerLink* link) {
    if (!link) return;
    socket_close(&link->sock);
    stream_sender_free(link->sender);
    stream_receiver_free(link->receiver);
    delete link;
}

PeerLink* link_find(int id) {
    LockHold hold(g_core.link_table_lock);
    for (PeerLink* l = g_core.link_head; l; l = l->next)
        if (l->id == id) return l;
    return nullptr;
}

int link_table_insert(PeerLink* link) {
    LockHold hold(g_core.link_table_lock);
    // Ids are not compared with those still in use after the counter wraps: a lookup finds the
    // newer record first.
    int next = g_core.next_link_id < INT32_MAX ? g_core.next_link_id + 1 : 1;
    g_core.next_link_id = next;
    g_core.link_count++;
    link->id = next;
    link->next = g_core.link_head;
    g_core.link_head = link;
    return next;
}

bool link_table_remove(PeerLink* link) {
    LockHold hold(g_core.link_table_lock);
    for (PeerLink** at = &g_core.link_head; *at; at = &(*at)->next) {
        if (*at == link) {
            *at = link->next;
            link->next = nullptr;
            g_core.link_count--;
            return true;
        }
    }
    return false;
}

PeerLink* link_table_detach_all() {
    LockHold hold(g_core.link_table_lock);
    PeerLink* head = g_core.link_head;
    g_core.link_head = nullptr;
    for (PeerLink* l = head; l; l = l->next) g_core.link_count--;
    return head;
}
