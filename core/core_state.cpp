// CoreState lifecycle: p2p_init, p2p_is_online, p2p_shutdown and the two threads that live in
// the core (maintenance and server receive).
#include "core/core_state.h"

#include "core/control_packet.h"
#include "core/p2p.h"

CoreState g_core;

namespace {

// A long pause of a core thread is cut into slices of this length so that shutdown never waits
// for it.
constexpr uint32_t PAUSE_SLICE_US = 10000;
constexpr int MAIN_PORT_ATTEMPTS = 1024;
constexpr uint32_t MAINTENANCE_PERIOD_US = 50000;

}  // namespace

void core_clear() {
    g_core.running = 0;
    g_core.main_socket = 0;
    g_core.recv_socket = 0;
    g_core.main_port = 0;
    g_core.replied_count = 0;
    g_core.nat_state = NAT_UNKNOWN;
    g_core.reg_state = REG_NONE;
    g_core.registered_at = 0;
    g_core.register_interval = 0;
    g_core.link_quota_a = 0;
    g_core.link_quota_b = 0;
    g_core.control_sequence = 0;
    g_core.unanswered = 0;
    g_core.keepalive_ok_at = TimeVal{0, 0};
    g_core.keepalive_interval = 0;
    g_core.peer_delay_limit_ms = 0;
    g_core.ping_sent_at = 0;
    g_core.list_sent_at = 0;
    g_core.register_sent_at = 0;
    g_core.keepalive_sent_at = 0;
    g_core.event_callback = EventCallback{};
    g_core.has_event_callback = false;
    g_core.server_host[0] = '\0';
    g_core.server_port = 0;
    g_core.local_id[0] = '\0';
    {
        LockHold hold(g_core.server_list_lock);
        g_core.list_server = sockaddr_in{};
        g_core.current_server = sockaddr_in{};
        g_core.current_server_len = 0;
        g_core.current_server_text[0] = '\0';
    }
    server_list_free();
    LockHold hold(g_core.link_table_lock);
    g_core.link_head = nullptr;
    g_core.next_link_id = 0;
    g_core.link_count = 0;
    g_core.sender_capacity = 0;
    g_core.receiver_capacity = 0;
}

bool core_pause_us(uint32_t us) {
    while (us > 0 && g_core.running) {
        uint32_t slice = us < PAUSE_SLICE_US ? us : PAUSE_SLICE_US;
        sleep_us(slice);
        us -= slice;
    }
    return g_core.running != 0;
}

int core_current_server(sockaddr_in* out) {
    LockHold hold(g_core.server_list_lock);
    *out = g_core.current_server;
    return g_core.current_server_len;
}

void server_list_free() {
    LockHold hold(g_core.server_list_lock);
    ServerNode* node = g_core.server_list;
    g_core.server_list = nullptr;
    while (node) {
        ServerNode* next = node->next;
        delete node;
        node = next;
    }
    g_core.replied_count = 0;
}

int p2p_init(const char* server_host, uint16_t server_port, const char* local_id,
             const EventCallback* callback) {
    net_startup();
    // Not guarded against a second call while the core runs: the one caller starts it once.
    core_clear();
    rand_seed();
    if (!server_host || !server_host[0] || server_port == 0) return -1;
    format_bounded(g_core.server_host, sizeof g_core.server_host, "%s", server_host);
    g_core.server_port = server_port;
    if (local_id && local_id[0]) {
        format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", local_id);
        g_core.reg_state = REG_NONE;
    } else {
        g_core.reg_state = REG_ANONYMOUS;
    }
    Socket s = 0;
    uint16_t port = 0;
    for (int i = 0; i < MAIN_PORT_ATTEMPTS && s <= 0; i++) {
        port = uint16_t(rand_range(2000, 65000));
        s = udp_open(port, nullptr);
    }
    if (s <= 0) return -2;
    set_nonblocking(s);
    g_core.main_port = port;
    g_core.main_socket = s;
    if (callback) {
        g_core.event_callback = *callback;
        g_core.has_event_callback = true;
    }
    g_core.keepalive_interval = 30;
    g_core.running = 1;
    thread_start(&g_core.threads[THREAD_MAINTENANCE], core_maintenance_thread, nullptr);
    thread_start(&g_core.threads[THREAD_SERVER_RECV], server_recv_thread, nullptr);
    thread_start(&g_core.threads[THREAD_LINK_RECV], link_recv_thread, nullptr);
    thread_start(&g_core.threads[THREAD_SEND], stream_send_thread, nullptr);
    return 0;
}

int p2p_is_online() {
    if (g_core.main_socket <= 0) return -1;
    int reg = g_core.reg_state;
    if (reg == REG_REFUSED) return -2;
    if (reg == REG_NONE) return 0;
    TimeVal ok_at = g_core.keepalive_ok_at;
    int64_t limit = int64_t(ok_at.sec) + g_core.keepalive_interval + 30;
    return time_now_s() <= limit ? 1 : 0;
}

void p2p_shutdown() {
    g_core.running = 0;
    // Every wait of the core's threads is cut into short slices that look at running, so these
    // joins end quickly; they wait without limit because the link table and the server list
    // are freed right after and no thread may still walk them. The main socket is closed only
    // after the joins, so the receive thread never waits on a descriptor that was reused.
    for (ThreadHandle& t : g_core.threads) thread_join(&t, -1);
    Socket s = g_core.main_socket.exchange(0);
    socket_close(&s);
    link_free_all();
    server_list_free();
}

void core_maintenance_thread(void*) {
    while (g_core.running) {
        server_step();
        link_tick();
        core_pause_us(MAINTENANCE_PERIOD_US);
    }
}

void server_recv_thread(void*) {
    uint8_t datagram[DATAGRAM_MAX];
    while (g_core.running) {
        // Name the socket of this pass before using it, then check that a reset has not
        // replaced it meanwhile: core_reset closes a replaced socket only after recv_socket
        // stopped naming it, so no descriptor is closed and reused under this pass.
        Socket s = g_core.main_socket;
        g_core.recv_socket = s;
        if (g_core.main_socket != s) {
            g_core.recv_socket = 0;
            continue;
        }
        int ready = s > 0 ? socket_wait_readable(s, 20) : -1;
        if (ready > 0) {
            sockaddr_in from{};
            int n = udp_recv(s, datagram, sizeof datagram, &from);
            if (n > 0) server_dispatch(s, datagram, n, &from);
        }
        g_core.recv_socket = 0;
        if (ready < 0) sleep_us(10000);
    }
}
