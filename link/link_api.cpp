// The public operations on links: opening one to a peer by its id, closing it, reporting on it,
// and the common ways in which links end (closing notices, socket closed, table freed).
#include "link/link_api.h"

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/p2p.h"
#include "link/link_packets.h"
#include "link/link_rules.h"
#include "link/peer_link.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace {

void free_detached(PeerLink* link) {
    link_shutdown_sockets(link);
    link_record_free(link);  // both stream halves and the record
}

}  // namespace

// Runs only while link->sock <= 0, trying up to LINK_PORT_ATTEMPTS random ports in [LINK_PORT_MIN,
// LINK_PORT_MAX) until udp_open gives a socket. It returns -3 with sock and port zeroed, the
// halves' error after closing the socket, or the table id. On any result <= 0 the record is not in
// the table and the caller frees it.
int link_open_and_insert(PeerLink* link) {
    rand_seed();
    for (int i = 0; i < LINK_PORT_ATTEMPTS && link->sock <= 0; i++) {
        link->local_port = uint16_t(rand_range(LINK_PORT_MIN, LINK_PORT_MAX));
        link->sock = udp_open(link->local_port, nullptr);
    }
    if (link->sock <= 0) {
        link->sock = 0;
        link->local_port = 0;
        return -3;
    }
    set_nonblocking(link->sock);
    int rc = link_attach_halves(link, g_core.sender_capacity, g_core.receiver_capacity);
    if (rc != 0) {
        link_shutdown_sockets(link);
        return rc;
    }
    return link_table_insert(link);
}

// The code, a negative link state, is what p2p_status reports afterwards. The peer gets the
// closing notices of link_shutdown_sockets.
void link_fail(PeerLink* link, int32_t code) {
    link->state = code;
    link_shutdown_sockets(link);
}

// Same state change as link_fail, but the socket is closed without sending any notice to the peer.
void link_fail_quietly(PeerLink* link, int32_t code) {
    link->state = code;
    socket_close(&link->sock);
}

int p2p_connect(const char* serial) {
    // The online check comes first, so a null serial returns 0 rather than -1 while the core is
    // offline.
    if (p2p_is_online() < 1) return 0;
    if (!serial) return -1;  // an empty serial is accepted
    PeerLink* link = link_record_new();
    if (!link) return -2;
    format_bounded(link->peer_id, sizeof link->peer_id, "%s", serial);
    int id = link_open_and_insert(link);
    // The record never reached the table, so nothing else will free it.
    if (id <= 0) link_record_free(link);
    return id;
}

void p2p_disconnect(int link_id) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* link = link_find(link_id);
    if (!link) return;
    // The link is removed from the table before it is freed, so no later lookup under the lock
    // finds it.
    link_table_remove(link);
    free_detached(link);
}

int p2p_status(int link_id, LinkStatus* status) {
    LockHold hold(g_core.link_table_lock);
    const PeerLink* link = link_find(link_id);
    if (!link) return -1;
    if (!status) return 0;
    status->state = link->state;
    // A link that is not connected leaves every other field of status as the caller had it.
    if (link->state != LINK_CONNECTED) return 0;
    status->path_kind = link->path_kind;
    status->local_nat = g_core.nat_state;
    status->peer_nat = link->peer_nat;
    format_bounded(status->peer_address, sizeof status->peer_address, "%s", link->peer_address);
    status->peer_port = link->peer_port;
    // Each half's figures are copied under its own stats_lock, so the five values of one half come
    // from the same moment.
    if (StreamSender* s = link->sender) {
        LockHold stats(s->stats_lock);
        status->tx_rate_avg = s->rate_avg;
        status->tx_rate_now = s->rate_now;
        status->tx_packets_sent = s->packets_sent;
        status->tx_retransmissions = s->retransmissions;
        status->tx_retransmit_percent = s->retransmit_percent;
    }
    if (StreamReceiver* r = link->receiver) {
        LockHold stats(r->stats_lock);
        status->rx_rate_avg = r->rate_avg;
        status->rx_rate_now = r->rate_now;
        status->rx_peer_packets_sent = r->peer_packets_sent;
        status->rx_peer_retransmissions = r->peer_retransmissions;
        status->rx_retransmit_percent = r->peer_retransmit_percent;
    }
    return 0;
}

void link_shutdown_sockets(PeerLink* link) {
    if (!link || link->sock <= 0) return;
    LockHold hold(g_core.link_table_lock);
    // Notices whatever the state: a path was chosen at some time, so the peer may still hold it.
    if (link->path_kind > PATH_NONE)
        link_send_control(link->sock, link->peer_sockaddr, link->peer_sockaddr_len, CTRL_LINK_CLOSE,
                          nullptr);
    // A list_a or list_b path gets CTRL_PATH_CLOSE as a second notice, after CTRL_LINK_CLOSE.
    if (link->path_kind == PATH_LIST_A || link->path_kind == PATH_LIST_B)
        link_send_control(link->sock, link->peer_sockaddr, link->peer_sockaddr_len, CTRL_PATH_CLOSE,
                          nullptr);
    socket_close(&link->sock);
}

void link_free_all() {
    LockHold hold(g_core.link_table_lock);
    PeerLink* link = link_table_detach_all();
    while (link) {
        PeerLink* next = link->next;
        // The next pointer is cleared before the record is freed, so the freed record points to no
        // other link.
        link->next = nullptr;
        free_detached(link);
        link = next;
    }
}
