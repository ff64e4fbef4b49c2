// Test helpers for the tunnel service: link records in the core's table whose stream is fed
// and read directly (what a device would have sent arrives as segments; what the service
// queued is read back from the sender's pending list), fake link operations for the
// supervisor, and loopback TCP pairs standing in for local clients and targets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_state.h"
#include "core/net.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "stream/stream.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"
#include "stream/stream_test_support.h"
#include "tunnel/mapping_service.h"
#include "tunnel/tunnel_message.h"

namespace tunnel_test {

// A link record with both stream halves in the table, in the given state, with a learned
// segment size so that p2p_send_capacity reports room. No socket: nothing is sent anywhere.
inline PeerLink* link_insert(int state = LINK_CONNECTED, uint16_t segment_size = 1400) {
    PeerLink* l = link_record_new();
    if (!l || link_attach_halves(l, 0, 0) != 0) return nullptr;
    l->state = state;
    l->sender->segment_size = segment_size;
    link_table_insert(l);
    return l;
}

inline void links_free_all() {
    for (PeerLink* l = link_table_detach_all(); l;) {
        PeerLink* next = l->next;
        link_record_free(l);
        l = next;
    }
}

// Every message queued on the link's sender and not yet sent, in order (segments joined up
// to the one that ends a write).
inline std::vector<Bytes> queued_messages(PeerLink* l) {
    std::vector<Bytes> out;
    Bytes current;
    LockHold hold(l->sender->pending_lock);
    for (SegmentSlot* s = l->sender->pending.head; s; s = s->next) {
        current.insert(current.end(), s->packet + DATA_HEADER_SIZE,
                       s->packet + DATA_HEADER_SIZE + s->length);
        if (s->packet[SEG_OFF_LAST] == 1) {
            out.push_back(current);
            current.clear();
        }
    }
    return out;
}

// Deciphers a queued message and returns its header; the payload is left in place.
inline TunnelHeader open_message(Bytes* msg) {
    TunnelHeader h{};
    EXPECT_EQ(tunnel_open_message(msg->data(), int(msg->size()), &h), 0);
    return h;
}

inline std::vector<uint16_t> types_of(std::vector<Bytes> messages) {
    std::vector<uint16_t> types;
    for (Bytes& m : messages) types.push_back(open_message(&m).type);
    return types;
}

// Hands bytes to the link's receiver as the peer's next segments (at most 1400 bytes each);
// the last segment ends the write when ends is set.
inline void deliver(PeerLink* l, const Bytes& bytes, bool ends = true) {
    Capture ignore;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = bytes.size() - at < 1400 ? bytes.size() - at : 1400;
        Bytes part(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
        uint8_t last = (ends && at == bytes.size()) ? 1 : 0;
        Bytes seg = make_segment(l->receiver->highest_seq + 1, part, last, 100);
        stream_receiver_on_segment(l->receiver, seg.data(), int(seg.size()), ignore.out());
    }
}

// A connected pair of loopback TCP sockets: `local` as an accepted socket of ours (as the
// listener would hand it over), `remote` as the program on the other end.
struct TcpPair {
    Socket local = 0;
    Socket remote = 0;
    TcpPair() {
        Socket listener = tcp_listen(0, "127.0.0.1");
        sockaddr_in to{};
        resolve_ipv4("127.0.0.1", socket_local_port(listener), &to);
        remote = tcp_connect_start(to);
        for (int i = 0; i < 200 && local <= 0; i++) {
            socket_wait_readable(listener, 10);
            local = tcp_accept(listener, nullptr);
        }
        socket_close(&listener);
        if (local > 0) set_nonblocking(local);
        for (int i = 0; i < 200 && tcp_connect_result(remote) == 0; i++) sleep_us(1000);
    }
    ~TcpPair() {
        socket_close(&local);
        socket_close(&remote);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    // Hands `local` over (to a connection record that closes it).
    Socket release_local() {
        Socket s = local;
        local = 0;
        return s;
    }
};

// Reads what arrives on s within about timeout_ms, up to want bytes.
inline Bytes read_for(Socket s, size_t want, int timeout_ms = 1000) {
    Bytes out;
    uint8_t buf[65536];
    for (int waited = 0; out.size() < want && waited < timeout_ms; waited += 5) {
        if (socket_wait_readable(s, 5) <= 0) continue;
        int n = tcp_recv(s, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// True when the other end of s closes within timeout_ms (a read gives 0).
inline bool closed_by_peer(Socket s, int timeout_ms = 1000) {
    uint8_t buf[4096];
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (socket_wait_readable(s, 5) <= 0) continue;
        int n = tcp_recv(s, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && n != -1) return true;  // reset
    }
    return false;
}

inline void send_all(Socket s, const std::string& text) {
    ASSERT_EQ(tcp_send_all(s, text.data(), int(text.size())), int(text.size()));
}

inline void send_all(Socket s, const Bytes& bytes) {
    ASSERT_EQ(tcp_send_all(s, bytes.data(), int(bytes.size())), int(bytes.size()));
}

// Fake link operations: connect hands out records made by link_insert (or a scripted error),
// status reads the record's state as p2p_status does, disconnect frees the record.
// The supervisor thread calls these while a threaded test reads the record: guarded by lock.
struct FakeLinks {
    static inline std::atomic<int> online{1};
    static inline std::mutex lock;
    static inline std::vector<int> connect_results;  // scripted results, then real links
    static inline std::vector<std::string> connect_serials;
    static inline std::vector<int> disconnected;

    static int fake_online() { return online; }
    static size_t connect_count() {
        std::lock_guard<std::mutex> hold(lock);
        return connect_serials.size();
    }
    static int fake_connect(const char* serial) {
        std::lock_guard<std::mutex> hold(lock);
        connect_serials.push_back(serial);
        if (!connect_results.empty()) {
            int r = connect_results.front();
            connect_results.erase(connect_results.begin());
            return r;
        }
        PeerLink* l = link_insert(LINK_CONNECTING);
        return l ? l->id : -2;
    }
    static void fake_disconnect(int id) {
        {
            std::lock_guard<std::mutex> hold(lock);
            disconnected.push_back(id);
        }
        LockHold hold(g_core.link_table_lock);
        PeerLink* l = link_find(id);
        if (l && link_table_remove(l)) link_record_free(l);
    }
    static int fake_status(int id, LinkStatus* st) {
        LockHold hold(g_core.link_table_lock);
        PeerLink* l = link_find(id);
        if (!l) return -1;
        if (st) {
            st->state = l->state;
            if (l->state == LINK_CONNECTED) st->path_kind = PATH_LAN;
        }
        return 0;
    }
    static void install() {
        online = 1;
        connect_results.clear();
        connect_serials.clear();
        disconnected.clear();
        static const MappingLinkOps ops{fake_online, fake_connect, fake_disconnect, fake_status};
        mapping_service_set_link_ops(&ops);
    }
};

inline void set_state(int link_id, int state) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* l = link_find(link_id);
    if (l) l->state = state;
}

inline PeerLink* find_link(int link_id) {
    LockHold hold(g_core.link_table_lock);
    return link_find(link_id);
}

// Clears the service and the link table between tests (no threads run).
inline void service_reset() {
    g_mapping.running = 0;
    tunnel_conn_free_all();
    {
        LockHold hold(g_mapping.mapping_list_lock);
        g_mapping.mappings.clear();
    }
    g_mapping.conn_id_counter = 0;
    links_free_all();
    core_clear();
}

inline size_t connection_count() {
    LockHold hold(g_mapping.connection_list_lock);
    return g_mapping.connections.size();
}

inline TunnelConnection* connection_with(int link_id, uint16_t conn_id) {
    LockHold hold(g_mapping.connection_list_lock);
    for (TunnelConnection& c : g_mapping.connections)
        if (c.link_id == link_id && c.conn_id == conn_id) return &c;
    return nullptr;
}

}  // namespace tunnel_test
