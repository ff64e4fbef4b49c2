// The stream halves on real links: the send thread, the public write and read, and the
// path-size step. These read the clock and use the link's socket; the rules they run live in
// stream_sender.cpp and stream_receiver.cpp.
#include "core/core_state.h"
#include "link/peer_link.h"
#include "stream/stream.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace {

constexpr uint32_t SEND_IDLE_PAUSE_US = 1000;

// Cuts the send thread's idle pause short when there is new work: bytes queued, or an
// acknowledgement that may have opened the window. Without it a full window waits out the
// whole pause although the acknowledgement came back within a fraction of it.
WakeEvent g_send_wake;

}  // namespace

void stream_send_wake() { event_signal(&g_send_wake); }

int stream_send_pass() {
    int total = 0;
    LockHold hold(g_core.link_table_lock);
    TimeVal now{};
    now_timeval(&now);
    for (PeerLink* link = g_core.link_head; link; link = link->next) {
        StreamSender* s = link->sender;
        if (link->sock <= 0 || !s || link->state <= 0) continue;
        if (s->pending.count == 0 && s->inflight.count == 0) continue;
        UdpTarget path{link->sock, reinterpret_cast<const sockaddr*>(&link->peer_sockaddr),
                       link->peer_sockaddr_len};
        total += stream_sender_pump(s, udp_packet_out(&path), link->rtt_us, now);
    }
    return total;
}

void stream_send_thread(void*) {
    while (g_core.running) {
        if (stream_send_pass() == 0) event_wait_us(&g_send_wake, SEND_IDLE_PAUSE_US);
    }
}

int p2p_send(int link_id, const void* data, int length) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* link = link_find(link_id);
    if (!link) return -1;
    if (link->state < 0) return -2;
    if (!link->sender) return 0;
    int n = stream_sender_queue(link->sender, 0, static_cast<const uint8_t*>(data), length);
    if (n > 0) stream_send_wake();
    return n;
}

int p2p_send_capacity(int link_id) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* link = link_find(link_id);
    if (!link) return -1;
    if (link->state < 0) return -2;
    StreamSender* s = link->sender;
    if (!s) return 0;
    int free_count;
    {
        LockHold free_hold(s->free_lock);
        free_count = s->free_list.count;
    }
    return free_count * int(s->segment_size);
}

int p2p_recv(int link_id, void* buf, int size) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* link = link_find(link_id);
    if (!link) return -1;
    int n = link->receiver
                ? stream_receiver_read(link->receiver, nullptr, static_cast<uint8_t*>(buf), size)
                : 0;
    if (n == 0 && link->state < 0) return -2;
    if (n > 0 && link->state == LINK_CONNECTED && link->sock > 0 &&
        stream_receiver_window_update_due(link->receiver)) {
        UdpTarget path{link->sock, reinterpret_cast<const sockaddr*>(&link->peer_sockaddr),
                       link->peer_sockaddr_len};
        stream_receiver_window_update(link->receiver, udp_packet_out(&path));
    }
    return n;
}

void stream_path_size_step(PeerLink* link) {
    if (!link->sender) return;
    TimeVal now{};
    now_timeval(&now);
    uint16_t size = stream_sender_mtu_probe_due(link->sender, now);
    if (size > 0) send_mtu_probe(link, size);
}
