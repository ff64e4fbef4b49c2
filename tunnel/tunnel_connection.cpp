// The connection list: the local TCP connections of all mappings, found by (link id,
// connection id), retired when they end and freed by the reaper.
#include "tunnel/mapping_service.h"

namespace {

bool id_in_use(int link_id, uint16_t conn_id) {
    for (const TunnelConnection& c : g_mapping.connections)
        if (c.link_id == link_id && c.conn_id == conn_id && !c.closing) return true;
    return false;
}

// The next connection id, 1..65535 and then 1 again. After a wrap, ids still held by a live
// connection of the same link are passed over, so that messages never reach the wrong one.
uint16_t next_conn_id(int link_id) {
    for (int i = 0; i < 65535; i++) {
        uint16_t id = uint16_t(g_mapping.conn_id_counter + 1);
        if (id == 0) id = 1;
        g_mapping.conn_id_counter = id;
        if (!id_in_use(link_id, id)) return id;
    }
    return g_mapping.conn_id_counter;
}

}  // namespace

int tunnel_conn_add(PortMapping* m, Socket accepted) {
    LockHold hold(g_mapping.connection_list_lock);
    TunnelConnection& c = g_mapping.connections.emplace_front();
    c.socket = accepted;
    c.link_id = m->link_id;
    c.conn_id = next_conn_id(c.link_id);
    c.encrypt = uint16_t(m->encrypt & 0xFFFF);
    if (m->target_port != 0) {
        format_bounded(c.target_host, sizeof c.target_host, "%s", m->target_host);
        c.target_port = m->target_port;
        c.opened = 1;
        // A stream without room right now (a burst of clients) keeps the connection: the relay
        // sends its TUNNEL_OPEN once room is back, and reads nothing from the client before.
        const int sent = tunnel_send_open(c.link_id, c.conn_id, c.target_host, c.target_port);
        if (sent == 0) c.open_pending = 1;
        if (sent < 0) tunnel_conn_retire(&c);  // the link is gone
    }
    tunnel_relay_wake();
    return 0;
}

void tunnel_conn_retire(TunnelConnection* c) {
    if (!c || c->closing) return;
    now_timeval(&c->closed_at);
    c->closing = 1;
}

void tunnel_conn_retire_link(int link_id) {
    LockHold hold(g_mapping.connection_list_lock);
    for (TunnelConnection& c : g_mapping.connections)
        if (c.link_id == link_id) tunnel_conn_retire(&c);
}

void tunnel_conn_reap() {
    LockHold hold(g_mapping.connection_list_lock);
    g_mapping.connections.remove_if([](const TunnelConnection& c) {
        return c.closing && c.users == 0 && elapsed_us(c.closed_at) > REAP_AFTER_US;
    });
}

void tunnel_conn_free_all() {
    std::list<TunnelConnection> all;
    {
        LockHold hold(g_mapping.connection_list_lock);
        all.swap(g_mapping.connections);
    }
    // The destructors close the sockets.
}

TunnelConnection* tunnel_conn_pin(int link_id, uint16_t conn_id) {
    LockHold hold(g_mapping.connection_list_lock);
    for (TunnelConnection& c : g_mapping.connections) {
        if (c.link_id == link_id && c.conn_id == conn_id && c.socket > 0) {
            c.users++;
            return &c;
        }
    }
    return nullptr;
}

void tunnel_conn_unpin(TunnelConnection* c) {
    LockHold hold(g_mapping.connection_list_lock);
    if (c && c->users > 0) c->users--;
}
