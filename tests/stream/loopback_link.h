// Two connected links over loopback UDP sockets in the core's link table, and one pass of a
// receive loop that hands their "P" datagrams to data_dispatch the way the link receive thread
// does (one datagram per ready socket per pass, under link_table_lock). Used by the link-level
// stream tests and the stream benchmark.
#pragma once

#include <arpa/inet.h>

#include <vector>

#include "core/core_state.h"
#include "core/net.h"
#include "link/peer_link.h"
#include "stream/data_packet.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

// A link with both halves and a non-blocking socket on 127.0.0.1 and a free port; not in the
// table yet. Null when no socket could be opened.
inline PeerLink* loopback_link_open() {
    PeerLink* l = link_record_new();
    if (!l) return nullptr;
    if (link_attach_halves(l, 0, 0) != 0 || (l->sock = udp_open(0, "127.0.0.1")) <= 0) {
        link_record_free(l);
        return nullptr;
    }
    set_nonblocking(l->sock);
    l->local_port = socket_local_port(l->sock);
    return l;
}

// Chooses 127.0.0.1:port as the link's path and marks it connected, as an accepted punch reply
// would; the peer's receive capacity is announced as its first ping would.
inline void loopback_link_aim(PeerLink* l, uint16_t port, uint32_t rtt_us = 1000) {
    l->peer_sockaddr = sockaddr_in{};
    l->peer_sockaddr.sin_family = AF_INET;
    l->peer_sockaddr.sin_port = htons(port);
    l->peer_sockaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l->peer_sockaddr_len = sizeof(sockaddr_in);
    l->path_kind = PATH_LAN;
    l->state = LINK_CONNECTED;
    l->rtt_us = rtt_us;
    stream_sender_set_peer_window(l->sender, int16_t(STREAM_DEFAULT_CAPACITY));
}

struct LoopbackLinks {
    PeerLink* a = nullptr;
    PeerLink* b = nullptr;
};

// Two links aimed at each other and inserted in the table.
inline LoopbackLinks loopback_links_connect() {
    LoopbackLinks p{loopback_link_open(), loopback_link_open()};
    if (!p.a || !p.b) {
        link_record_free(p.a);
        link_record_free(p.b);
        return LoopbackLinks{};
    }
    loopback_link_aim(p.a, p.b->local_port);
    loopback_link_aim(p.b, p.a->local_port);
    link_table_insert(p.a);
    link_table_insert(p.b);
    return p;
}

// Frees every link of the table.
inline void loopback_links_free_all() {
    for (PeerLink* l = link_table_detach_all(); l;) {
        PeerLink* next = l->next;
        link_record_free(l);
        l = next;
    }
}

// Waits up to timeout_ms on every link socket, then reads one datagram from each ready socket
// and dispatches "P" datagrams. Returns the datagrams dispatched.
inline int loopback_receive_pass(int timeout_ms) {
    std::vector<Socket> socks;
    {
        LockHold hold(g_core.link_table_lock);
        for (PeerLink* l = g_core.link_head; l; l = l->next)
            if (l->sock > 0) socks.push_back(l->sock);
    }
    if (socks.empty()) return 0;
    std::vector<unsigned char> ready(socks.size());
    if (sockets_wait_readable(socks.data(), int(socks.size()), timeout_ms, ready.data()) <= 0)
        return 0;
    int dispatched = 0;
    uint8_t datagram[DATAGRAM_MAX];
    LockHold hold(g_core.link_table_lock);
    for (PeerLink* l = g_core.link_head; l; l = l->next) {
        size_t i = 0;
        while (i < socks.size() && socks[i] != l->sock) i++;
        if (l->sock <= 0 || i == socks.size() || !ready[i]) continue;
        ready[i] = 0;
        sockaddr_in from{};
        int n = udp_recv(l->sock, datagram, sizeof datagram, &from);
        if (n > 0 && datagram[0] == DATA_MAGIC) {
            data_dispatch(l->sock, l, datagram, n, reinterpret_cast<const sockaddr*>(&from),
                          sizeof from);
            dispatched++;
        }
    }
    return dispatched;
}
