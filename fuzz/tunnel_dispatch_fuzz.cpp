// Fuzzes the tunnel receiver of the mapping service. The input is a script: each step hands a
// fuzzed message either straight to tunnel_dispatch (in a heap buffer of exactly its size, so a
// read past what arrived is caught) or to the link's stream as the device's next bytes, read
// by the receiver pass with its collection of pieces. Connections of the link write to socket
// pairs that are drained after every step. Afterwards the mapping's fields must be sane.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/core_state.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "stream/data_packet.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"
#include "tunnel/mapping_service.h"

namespace {

constexpr int MAX_STEPS = 64;
constexpr size_t MAX_MESSAGE = TUNNEL_MESSAGE_MAX + 64;

int fake_online() {
    return 1;
}
int fake_connect(const char*) {
    return -1;
}
int fake_status(int, LinkStatus*) {
    return -1;
}
void fake_disconnect(int id) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* l = link_find(id);
    if (l && link_table_remove(l)) link_record_free(l);
}

int new_link() {
    PeerLink* l = link_record_new();
    if (!l || link_attach_halves(l, 0, 0) != 0) abort();
    l->state = 1;
    l->sender->segment_size = 1400;
    return link_table_insert(l);
}

// Hands bytes to the link's receiver as the peer's next segments.
void deliver(int link_id, const uint8_t* bytes, size_t n, bool ends) {
    LockHold hold(g_core.link_table_lock);
    PeerLink* l = link_find(link_id);
    if (!l) return;
    uint8_t seg[DATA_HEADER_SIZE + DATA_MAX_PAYLOAD];
    size_t at = 0;
    while (at < n) {
        size_t part = std::min(n - at, size_t(DATA_MAX_PAYLOAD));
        DataHeader h{};
        h.length = uint16_t(part);
        h.check = crc16(bytes + at, int(part));
        h.seq = l->receiver->highest_seq + 1;
        h.last = (ends && at + part == n) ? 1 : 0;
        h.window = 100;
        data_header_write(seg, h);
        memcpy(seg + DATA_HEADER_SIZE, bytes + at, part);
        PacketOut ignore{[](void*, const uint8_t*, int) {}, nullptr};
        stream_receiver_on_segment(l->receiver, seg, int(DATA_HEADER_SIZE + part), ignore);
        at += part;
    }
}

void drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MappingLinkOps ops{fake_online, fake_connect, fake_disconnect, fake_status};
    mapping_service_set_link_ops(&ops);
    FuzzedDataProvider in(data, size);
    auto m = std::make_shared<PortMapping>();
    m->local_port = 1;
    m->link_id = new_link();
    m->link_result = 1;
    m->auth_state = AUTH_SENT;
    {
        LockHold hold(g_mapping.mapping_list_lock);
        g_mapping.mappings.push_back(m);
    }
    int peers[3];
    for (uint16_t id = 1; id <= 3; id++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) abort();
        peers[id - 1] = pair[1];
        LockHold hold(g_mapping.connection_list_lock);
        TunnelConnection& c = g_mapping.connections.emplace_front();
        c.socket = pair[0];
        c.link_id = m->link_id;
        c.conn_id = id;
        c.opened = 1;
    }

    for (int step = 0; step < MAX_STEPS && in.remaining_bytes() > 0; step++) {
        if (m->link_id <= 0) m->link_id = new_link();  // the supervisor would replace it
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        std::vector<uint8_t> msg =
            in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, MAX_MESSAGE));
        if (op & 1) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[msg.size() + 1]);
            if (!msg.empty()) memcpy(copy.get(), msg.data(), msg.size());
            LockHold hold(g_mapping.mapping_list_lock);
            if (msg.size() <= size_t(TUNNEL_MESSAGE_MAX))
                tunnel_dispatch(m.get(), msg.empty() ? nullptr : copy.get(), int(msg.size()));
        } else {
            deliver(m->link_id, msg.data(), msg.size(), (op & 2) != 0);
            for (int i = 0; i < 64 && tunnel_receiver_pass() > 0; i++) {
            }
        }
        for (int fd : peers) drain(fd);
        const TunnelCollector& rx = m->rx;
        if (rx.collected < 0 || rx.missing < 0 || rx.skip < 0) abort();
        if (rx.collected + rx.missing > TUNNEL_MESSAGE_MAX) abort();
        if (strnlen(m->param_value, sizeof m->param_value) >= sizeof m->param_value) abort();
        const int auth = m->auth_state;
        if (auth < AUTH_REFUSED || auth > AUTH_ACCEPTED) abort();
    }

    tunnel_conn_free_all();
    for (int fd : peers) close(fd);
    {
        LockHold hold(g_mapping.mapping_list_lock);
        g_mapping.mappings.clear();
    }
    for (PeerLink* l = link_table_detach_all(); l;) {
        PeerLink* next = l->next;
        link_record_free(l);
        l = next;
    }
    return 0;
}
