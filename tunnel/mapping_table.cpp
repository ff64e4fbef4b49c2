// The mapping table and the service's public face: start and stop, open, close, status and
// parameter reads.
#include <algorithm>
#include <cstring>

#include "core/core_state.h"
#include "core/p2p.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "tunnel/mapping_service.h"

// Keeps the service's table of mappings and its public calls: start and stop, open, close, status
// and parameter reads. Each call finds its mapping by local port under the mapping-list lock and
// holds a shared reference, so a record stays alive while another thread removes it from the list.
// Opening binds the listening socket before the record enters the list at the front, and closing
// takes the record out before closing its socket and dropping its link. Stopping joins all four
// threads before connections and mappings are freed, so no pass runs on a freed record.
MappingService g_mapping;

namespace {

// Installed by a null ops argument, and at thread start when no connect operation was set.
const MappingLinkOps LINK_LAYER_OPS{p2p_is_online, p2p_connect, p2p_disconnect, p2p_status};

// A null text stores an empty field.
void copy_text(char* field, int width, const char* text) {
    format_bounded(field, size_t(width), "%s", text ? text : "");
}

// Writes through a volatile pointer so that zeroing memory about to be freed is not left out as a
// dead store.
void wipe(char* text, size_t size) {
    volatile char* p = text;
    for (size_t i = 0; i < size; i++) p[i] = 0;
}

// Takes the mapping with that port out of the list; null when there is none.
MappingRef mapping_take(uint16_t local_port) {
    LockHold hold(g_mapping.mapping_list_lock);
    auto& list = g_mapping.mappings;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const MappingRef& m) { return m->local_port == local_port; });
    if (it == list.end()) return nullptr;
    MappingRef m = *it;
    list.erase(it);
    return m;
}

// Closes a mapping that has left the list: its listening socket, its link and its connections.
void mapping_release(PortMapping* m) {
    // mapping_drop_link expects the mapping-list lock; the lock is recursive, so a caller holding
    // it already is fine.
    LockHold hold(g_mapping.mapping_list_lock);
    socket_close(&m->listen_socket);
    // A negative link_id is only the error of a failed connect: there is nothing to disconnect.
    if (m->link_id > 0) mapping_drop_link(m);
}

}  // namespace

PortMapping::~PortMapping() {
    wipe(password, sizeof password);
    socket_close(&listen_socket);
}

void mapping_service_set_link_ops(const MappingLinkOps* ops) {
    g_mapping.link_ops = ops ? *ops : LINK_LAYER_OPS;
}

void mapping_service_threads_start() {
    // Ops a test set before the start are kept; only an unset table falls back to the link layer.
    if (!g_mapping.link_ops.connect) g_mapping.link_ops = LINK_LAYER_OPS;
    g_mapping.conn_id_counter = 0;
    // If this fails, relay_wake stays non-positive and waking the relay does nothing.
    g_mapping.relay_wake = udp_open(0, "127.0.0.1");
    if (g_mapping.relay_wake > 0) {
        set_nonblocking(g_mapping.relay_wake);
        resolve_ipv4("127.0.0.1", socket_local_port(g_mapping.relay_wake),
                     &g_mapping.relay_wake_addr);
    }
    // Set before the threads start, since each thread loop exits as soon as running is 0.
    g_mapping.running = 1;
    thread_start(&g_mapping.supervisor, mapping_supervisor_thread, nullptr);
    thread_start(&g_mapping.listener, mapping_listener_thread, nullptr);
    thread_start(&g_mapping.relay, tunnel_relay_thread, nullptr);
    thread_start(&g_mapping.receiver, tunnel_receiver_thread, nullptr);
}

void mapping_service_threads_stop() {
    g_mapping.running = 0;
    // Each pass of these threads is bounded (the longest, a receiver write to a slow client,
    // about 3 s), so they are waited for without limit: the records they use are freed next.
    for (ThreadHandle* t :
         {&g_mapping.supervisor, &g_mapping.listener, &g_mapping.relay, &g_mapping.receiver})
        thread_join(t, -1);
    // Closed only after the joins, because the relay waits on this socket.
    socket_close(&g_mapping.relay_wake);
    tunnel_conn_free_all();
    std::vector<MappingRef> all;
    {
        LockHold hold(g_mapping.mapping_list_lock);
        // The swap empties the shared list at once, so lookups during the releases below find
        // nothing.
        all.swap(g_mapping.mappings);
    }
    for (const MappingRef& m : all) mapping_release(m.get());
}

int mapping_service_start(const char* server_host, uint16_t server_port) {
    // A second start changes nothing and returns MAPPING_START_RUNNING.
    if (g_mapping.running) return MAPPING_START_RUNNING;
    {
        LockHold hold(g_mapping.mapping_list_lock);
        g_mapping.mappings.clear();
    }
    tunnel_conn_free_all();
    // Not checked: a core that did not start never becomes online, so no mapping gets a link.
    p2p_init(server_host, server_port, nullptr, nullptr);
    mapping_service_threads_start();
    return MAPPING_START_OK;
}

void mapping_service_stop() {
    if (!g_mapping.running) return;
    mapping_service_threads_stop();
    p2p_shutdown();
}

// Iterates without a lock, so the result is consistent only while the caller holds the
// mapping-list lock or no service thread runs.
PortMapping* mapping_find(uint16_t local_port) {
    for (const MappingRef& m : g_mapping.mappings)
        if (m->local_port == local_port) return m.get();
    return nullptr;
}

MappingRef mapping_ref(uint16_t local_port) {
    LockHold hold(g_mapping.mapping_list_lock);
    for (const MappingRef& m : g_mapping.mappings)
        if (m->local_port == local_port) return m;
    return nullptr;
}

int mapping_open(const char* serial, const char* password, uint32_t encrypt,
                 const char* target_host, uint16_t target_port, uint16_t local_port) {
    return mapping_open_at(serial, password, encrypt, target_host, target_port, local_port,
                           MAPPING_DEFAULT_LISTEN_ADDRESS);
}

int mapping_open_at(const char* serial, const char* password, uint32_t encrypt,
                    const char* target_host, uint16_t target_port, uint16_t local_port,
                    const char* listen_address) {
    // With port 0 no check is made, since a random port is chosen below.
    if (local_port != 0 && mapping_ref(local_port)) return MAPPING_OPEN_EXISTS;
    MappingRef m(new (std::nothrow) PortMapping());
    if (!m) return MAPPING_OPEN_NO_MEMORY;
    const char* address = listen_address ? listen_address : MAPPING_DEFAULT_LISTEN_ADDRESS;
    // Any other text is reported as MAPPING_OPEN_NO_SOCKET; the unused record is freed with m.
    if (!is_ipv4_literal(address) && strcmp(address, "0.0.0.0") != 0) return MAPPING_OPEN_NO_SOCKET;
    Socket s = 0;
    if (local_port != 0) {
        s = tcp_listen(local_port, address);
    } else {
        // Tries up to 1024 random ports and stops at the first bind that succeeds.
        for (int i = 0; i < MAPPING_RANDOM_PORT_ATTEMPTS && s <= 0; i++) {
            local_port = uint16_t(rand_range(MAPPING_RANDOM_PORT_MIN, MAPPING_RANDOM_PORT_LIMIT));
            s = tcp_listen(local_port, address);
        }
    }
    if (s <= 0) return MAPPING_OPEN_NO_SOCKET;
    set_nonblocking(s);
    m->listen_socket = s;
    m->local_port = local_port;
    copy_text(m->serial, sizeof m->serial, serial);
    copy_text(m->password, sizeof m->password, password);
    copy_text(m->target_host, sizeof m->target_host, target_host);
    copy_text(m->listen_address, sizeof m->listen_address, address);
    m->encrypt = encrypt;
    m->target_port = target_port;
    // Held until the return, so the record enters the list fully filled in.
    LockHold hold(g_mapping.mapping_list_lock);
    // A fixed port that was free a moment ago cannot be in the list now: binding it succeeded.
    g_mapping.mappings.insert(g_mapping.mappings.begin(), m);
    return local_port;
}

void mapping_close(uint16_t local_port) {
    MappingRef m = mapping_take(local_port);
    if (m) mapping_release(m.get());
}

int mapping_status(uint16_t local_port, LinkStatus* status) {
    MappingRef m = mapping_ref(local_port);
    if (!m) return MAPPING_UNKNOWN;
    const int link_id = m->link_id;
    const int result = m->link_result;
    // Without an up link the stored result is returned as it stands: 0 while connecting, or a
    // negative link state after a drop until the next attempt resets it to 0.
    if (link_id <= 0 || result <= 0) return result;
    if (status) {
        memset(status, 0, sizeof *status);
        // Its result is ignored: the record stays zeroed if the link has just vanished.
        g_mapping.link_ops.status(link_id, status);
    }
    return m->auth_state == AUTH_ACCEPTED ? MAPPING_READY : MAPPING_PENDING;
}

int mapping_get_param(uint16_t local_port, const char* section, const char* key, char* out,
                      int out_size) {
    // The reference keeps the record alive should another thread close the mapping meanwhile;
    // its replies then no longer arrive and the request ends with the time-out.
    MappingRef m = mapping_ref(local_port);
    if (!m) return MAPPING_UNKNOWN;
    if (m->link_id == 0) return PARAM_NO_LINK;
    // One request at a time per mapping, so a second caller cannot overwrite param_section and
    // param_key while the first waits.
    std::lock_guard<std::mutex> request(m->request_lock);
    {
        std::lock_guard<std::mutex> hold(m->param_lock);
        m->param_value[0] = '\0';
        // The receiver replaces PARAM_WAITING when the matching reply arrives; the loop below
        // polls for that.
        m->param_result = PARAM_WAITING;
        format_bounded(m->param_section, sizeof m->param_section, "%s", section ? section : "");
        format_bounded(m->param_key, sizeof m->param_key, "%s", key ? key : "");
    }
    tunnel_send_get_param(m->link_id, section, key);
    // 200 steps of 10 ms give the limit of about 2 s; the wait also ends early when the service
    // stops.
    for (int i = 0; i < PARAM_WAIT_STEPS && g_mapping.running; i++) {
        sleep_us(PARAM_WAIT_STEP_US);
        if (m->param_result != PARAM_WAITING) break;
    }
    // Result and value are read under the same lock the reply is stored under, so they belong
    // together.
    std::lock_guard<std::mutex> hold(m->param_lock);
    const int result = m->param_result;
    if (result == PARAM_WAITING) return PARAM_TIMEOUT;
    // The value is copied only on PARAM_OK; a device's own result code is returned with out
    // untouched.
    if (result == PARAM_OK && out && out_size > 0)
        format_bounded(out, size_t(out_size), "%s", m->param_value);
    return result;
}

uint32_t mapping_rtt_us(uint16_t local_port) {
    MappingRef m = mapping_ref(local_port);
    if (!m || m->link_id <= 0) return 0;
    // The link table lock keeps the record from being freed while its state and rtt are read.
    LockHold hold(g_core.link_table_lock);
    PeerLink* l = link_find(m->link_id);
    return l && l->state == LINK_CONNECTED ? l->rtt_us : 0;
}
