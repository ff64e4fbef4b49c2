// The running device agent.
#include "peers/device/device_agent.h"

#include <arpa/inet.h>

#include <vector>

#include "core/core_state.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "stream/data_packet.h"
#include "stream/stream.h"

namespace {

struct LinkSeen {
    int id;
    int state;
    std::string peer;
};

void log_event(DeviceAgent* a, int link_id, const std::string& text) {
    if (a->log) a->log("link " + std::to_string(link_id) + ": " + text);
}

// Sends a message on the link, behind any the stream had no room for. A message is queued
// whole or not at all (every message here fits one segment, except data, whose room the
// caller has checked).
void link_send(DeviceLink& l, Bytes msg) {
    if (l.outbox.empty()) {
        int rc = p2p_send(l.link_id, msg.data(), int(msg.size()));
        if (rc < 0 || rc == int(msg.size())) return;  // sent, or the link is gone
    }
    l.outbox.push_back(std::move(msg));
}

void flush_outbox(DeviceLink& l) {
    while (!l.outbox.empty()) {
        const Bytes& msg = l.outbox.front();
        int rc = p2p_send(l.link_id, msg.data(), int(msg.size()));
        if (rc >= 0 && rc != int(msg.size())) return;  // still no room
        l.outbox.pop_front();
    }
}

void close_target(DeviceAgent* a, DeviceLink& l, uint16_t conn_id, bool tell_peer,
                  const char* why) {
    auto it = l.conns.find(conn_id);
    if (it == l.conns.end()) return;
    log_event(a, l.link_id,
              "connection " + std::to_string(conn_id) + " to " + it->second->target + " " + why);
    l.conns.erase(it);
    if (tell_peer) link_send(l, device_close_message(conn_id));
}

// Writes what the target takes without waiting; false on a write error.
bool write_pending(TargetConnection& c) {
    while (c.pending() > 0) {
        int n = tcp_send(c.sock, c.out.data() + c.out_offset, int(c.pending()));
        if (n < 0) return false;
        if (n == 0) break;
        c.out_offset += size_t(n);
    }
    if (c.pending() == 0) {
        c.out.clear();
        c.out_offset = 0;
    }
    return true;
}

void open_target(DeviceAgent* a, DeviceLink& l, const TargetAction& act) {
    l.conns.erase(act.conn_id);  // an id opened again replaces its old connection
    sockaddr_in to{};
    std::string target = act.host + ":" + std::to_string(act.port);
    if (act.port == 0 || !resolve_ipv4(act.host.c_str(), act.port, &to)) {
        log_event(a, l.link_id,
                  "connection " + std::to_string(act.conn_id) + ": cannot resolve " + target);
        link_send(l, device_close_message(act.conn_id));
        return;
    }
    if (!device_target_allowed(a->config, ntohl(to.sin_addr.s_addr))) {
        log_event(a, l.link_id,
                  "connection " + std::to_string(act.conn_id) + " to " + target +
                      " refused: not in allow");
        link_send(l, device_close_message(act.conn_id));
        return;
    }
    auto c = std::make_unique<TargetConnection>();
    c->conn_id = act.conn_id;
    c->target = target;
    c->sock = tcp_connect_start(to);
    now_timeval(&c->started);
    if (c->sock <= 0) {
        log_event(a, l.link_id,
                  "connection " + std::to_string(act.conn_id) + " to " + target + " failed");
        link_send(l, device_close_message(act.conn_id));
        return;
    }
    log_event(a, l.link_id, "connection " + std::to_string(act.conn_id) + " to " + target);
    l.conns[act.conn_id] = std::move(c);
}

void apply(DeviceAgent* a, DeviceLink& l, DeviceOutput& out) {
    for (const std::string& e : out.events) log_event(a, l.link_id, e);
    for (Bytes& m : out.messages) link_send(l, std::move(m));
    for (TargetAction& act : out.actions) {
        switch (act.kind) {
            case TARGET_OPEN:
                open_target(a, l, act);
                break;
            case TARGET_DATA: {
                auto it = l.conns.find(act.conn_id);
                if (it == l.conns.end()) break;  // closed here already; the peer has been told
                TargetConnection& c = *it->second;
                c.out.insert(c.out.end(), act.data.begin(), act.data.end());
                if (c.connected && !write_pending(c))
                    close_target(a, l, act.conn_id, true, "failed writing");
                break;
            }
            case TARGET_CLOSE: {
                auto it = l.conns.find(act.conn_id);
                if (it == l.conns.end()) break;
                if (it->second->connected) write_pending(*it->second);  // what can go at once
                close_target(a, l, act.conn_id, false, "closed by the client");
                break;
            }
            case TARGET_CLOSE_ALL:
                l.conns.clear();
                break;
        }
    }
}

// Links in the table; new ones are adopted, failed ones disconnected and forgotten.
void sync_links(DeviceAgent* a) {
    std::vector<LinkSeen> seen;
    {
        LockHold hold(g_core.link_table_lock);
        for (PeerLink* l = g_core.link_head; l; l = l->next) {
            if (a->serves && !a->serves(l->id)) continue;
            std::string peer;
            if (l->state == LINK_CONNECTED)
                peer = std::string(l->peer_address) + ":" + std::to_string(l->peer_port) +
                       " path " + std::to_string(l->path_kind);
            seen.push_back(LinkSeen{l->id, l->state, peer});
        }
    }
    std::map<int, bool> present;
    for (const LinkSeen& s : seen) {
        present[s.id] = true;
        if (s.state < 0) {
            // Answering links are never closed by the protocol: a long-running device must end
            // the failed ones itself, or they pile up.
            if (a->links.count(s.id)) {
                log_event(a, s.id, "ended (" + std::to_string(s.state) + ")");
                device_agent_close_link(a, s.id);
            }
            (a->disconnect ? a->disconnect : p2p_disconnect)(s.id);
            continue;
        }
        DeviceLink& l = a->links[s.id];
        if (!l.rx) {
            l.link_id = s.id;
            l.rx = std::make_unique<TunnelCollector>();
            tunnel_collect_reset(l.rx.get());
            log_event(a, s.id, "new");
        }
        if (s.state == LINK_CONNECTED && !l.announced_up) {
            l.announced_up = true;
            log_event(a, s.id, "up, peer " + s.peer);
        }
    }
    for (auto it = a->links.begin(); it != a->links.end();) {
        if (present.count(it->first)) {
            ++it;
        } else {
            log_event(a, it->first, "gone");
            it = a->links.erase(it);
        }
    }
}

bool reading_paused(const DeviceLink& l) {
    if (!l.outbox.empty()) return true;
    for (const auto& [id, c] : l.conns)
        if (c->pending() > TARGET_PENDING_PAUSE) return true;
    return false;
}

// Reads and serves up to DEVICE_READS_PER_PASS messages; returns the reads that gave bytes.
int serve_link(DeviceAgent* a, DeviceLink& l) {
    flush_outbox(l);
    int busy = 0;
    for (int i = 0; i < DEVICE_READS_PER_PASS && !reading_paused(l); i++) {
        int message_len = 0;
        if (tunnel_collect_read(l.rx.get(), l.link_id, &message_len) <= 0) break;
        busy++;
        if (message_len == 0) continue;
        DeviceOutput out;
        device_dispatch(&l.session, l.rx.get(), a->config, l.rx->buffer, message_len, &out);
        apply(a, l, out);
    }
    return busy;
}

// Reads one target's bytes into a data message while the link's stream has room for it; the
// room is checked and filled under link_table_lock so nothing else takes it in between.
// Returns false when the target has closed or failed.
bool relay_from_target(DeviceLink& l, TargetConnection& c, uint8_t* buf) {
    LockHold hold(g_core.link_table_lock);
    // As many messages as the stream has room for, so a fast target is not held to one
    // message per pass.
    for (int i = 0; i < DEVICE_READS_PER_PASS && l.outbox.empty(); i++) {
        int room = p2p_send_capacity(l.link_id) - DEVICE_SEND_RESERVE;
        if (room > TUNNEL_DATA_MAX) room = TUNNEL_DATA_MAX;
        if (room <= 0) return true;
        int n = tcp_recv(c.sock, buf, room);
        if (n == -1) return true;
        if (n <= 0) return false;
        Bytes msg = device_data_message(l.session, c.conn_id, buf, n);
        p2p_send(l.link_id, msg.data(), int(msg.size()));
    }
    return true;
}

}  // namespace

void device_agent_close_link(DeviceAgent* a, int link_id) {
    a->links.erase(link_id);
}

void device_agent_close_all(DeviceAgent* a) {
    a->links.clear();
}

void device_agent_pass(DeviceAgent* a, int wait_ms) {
    sync_links(a);
    int busy = 0;
    for (auto& [id, l] : a->links) busy += serve_link(a, l);

    // Target sockets: connects under way, bytes to write, bytes to read.
    struct Ref {
        DeviceLink* link;
        uint16_t conn_id;
    };
    std::vector<PollEntry> entries;
    std::vector<Ref> refs;
    bool held_back = false;  // a connected target waits for stream room
    for (auto& [id, l] : a->links) {
        const int room = p2p_send_capacity(l.link_id) - DEVICE_SEND_RESERVE;
        if ((room <= 0 || !l.outbox.empty()) && !l.conns.empty()) held_back = true;
        std::vector<uint16_t> expired;
        for (auto& [conn_id, c] : l.conns) {
            if (!c->connected &&
                elapsed_us(c->started) > uint32_t(a->config.connect_timeout_s) * 1000000u) {
                expired.push_back(conn_id);
                continue;
            }
            PollEntry e{c->sock, c->connected && room > 0 && l.outbox.empty(),
                        !c->connected || c->pending() > 0, false, false};
            if (!e.want_read && !e.want_write) continue;
            entries.push_back(e);
            refs.push_back(Ref{&l, conn_id});
        }
        for (uint16_t conn_id : expired) close_target(a, l, conn_id, true, "timed out connecting");
    }
    // Stream room comes back as acknowledgements arrive: look again soon rather than after a
    // whole wait.
    const int wait = busy ? 0 : held_back ? DEVICE_SHORT_WAIT_MS : wait_ms;
    const int rc = sockets_poll(entries.data(), int(entries.size()), wait);
    if (rc <= 0) return;
    thread_local uint8_t buf[TUNNEL_DATA_MAX];
    for (size_t i = 0; i < entries.size(); i++) {
        const PollEntry& e = entries[i];
        if (!e.readable && !e.writable) continue;
        DeviceLink& l = *refs[i].link;
        auto it = l.conns.find(refs[i].conn_id);
        if (it == l.conns.end()) continue;
        TargetConnection& c = *it->second;
        if (!c.connected) {
            const int state = tcp_connect_result(c.sock);
            if (state < 0) {
                close_target(a, l, c.conn_id, true, "could not be connected");
                continue;
            }
            if (state == 0) continue;
            c.connected = true;
        }
        if (c.pending() > 0 && !write_pending(c)) {
            close_target(a, l, c.conn_id, true, "failed writing");
            continue;
        }
        if (e.readable && !relay_from_target(l, c, buf))
            close_target(a, l, c.conn_id, true, "closed by the target");
    }
}
