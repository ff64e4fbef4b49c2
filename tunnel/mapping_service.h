// Inside the port-mapping service: the MappingService record, PortMapping and TunnelConnection,
// and the steps of the four service threads (supervisor and receiver, listener and relay), each
// callable as one pass so that tests can drive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/net.h"
#include "core/runtime.h"
#include "tunnel/mapping.h"
#include "tunnel/tunnel_collect.h"
#include "tunnel/tunnel_message.h"

struct LinkStatus;

enum AuthState : int {
    AUTH_NONE = 0,      // no TUNNEL_AUTH sent on the current link (or no link)
    AUTH_SENT = 1,      // TUNNEL_AUTH queued, no answer yet
    AUTH_ACCEPTED = 2,  // the device accepted the password
    AUTH_REFUSED = -1,  // the device answered that the password is wrong
};

constexpr int MAPPING_SERIAL_SIZE = 36;
constexpr int MAPPING_PASSWORD_SIZE = 32;
constexpr int MAPPING_HOST_SIZE = 20;
constexpr int MAPPING_ADDRESS_SIZE = 16;
constexpr int MAPPING_PARAM_SIZE = 100;
constexpr int64_t MAPPING_RETRY_S = 30;                 // between link attempts
constexpr int64_t MAPPING_BAD_PASSWORD_WAIT_S = 86400;  // extra wait after a wrong password
constexpr int PARAM_WAITING = 999;                      // param_result while a request waits
constexpr int PARAM_WAIT_STEPS = 200;                   // of 10 ms each
constexpr uint32_t PARAM_WAIT_STEP_US = 10000;
constexpr int MAPPING_RANDOM_PORT_ATTEMPTS = 1024;
constexpr uint16_t MAPPING_RANDOM_PORT_MIN = 2000;
constexpr uint16_t MAPPING_RANDOM_PORT_LIMIT = 65535;  // rand_range never returns it
constexpr char MAPPING_DEFAULT_LISTEN_ADDRESS[] = "127.0.0.1";

constexpr uint32_t SUPERVISOR_PERIOD_US = 50000;
// Chosen: 1 ms rather than 5 ms after an empty pass. A link's 40 receive slots hold 56 KB, so
// a reader that pauses 5 ms caps the link at about 11 MB/s (measured 10.5 on loopback, against
// 26 with 1 ms).
constexpr uint32_t RECEIVER_IDLE_US = 1000;
constexpr int LISTENER_WAIT_MS = 20;
constexpr int RELAY_WAIT_MS = 20;
constexpr int RELAY_SHORT_WAIT_MS = 1;  // while a readable client waits for stream room
constexpr uint32_t SELECT_ERROR_PAUSE_US = 10000;
constexpr int RELAY_RESERVE = 1500;  // stream room kept free when reading a client
constexpr uint32_t REAP_AFTER_US = 100000;
constexpr int CLIENT_RECV_BUFFER = 7800;
constexpr int RELAY_ANSWER_AREA = 1024;

struct PortMapping {
    // Written by the service threads under the mapping-list lock, read by the API without it.
    std::atomic<int> link_id{0};  // 0 none; negative: the error of the last p2p_connect
    char serial[MAPPING_SERIAL_SIZE]{};
    char password[MAPPING_PASSWORD_SIZE]{};
    uint32_t encrypt = 0;
    char target_host[MAPPING_HOST_SIZE]{};
    uint16_t target_port = 0;  // 0: proxy mapping
    uint16_t local_port = 0;   // the handle
    char listen_address[MAPPING_ADDRESS_SIZE]{};
    Socket listen_socket = 0;
    std::atomic<int> link_result{0};
    int64_t retry_base = 0;  // next link attempt at retry_base + 30 s
    TunnelCollector rx{};    // rx_buffer, rx_collected, rx_missing; reset with every new link
    std::atomic<int> auth_state{AUTH_NONE};
    // The last parameter reply: param_value and param_result are stored together under
    // param_lock; param_result alone is polled.
    std::mutex param_lock;
    char param_value[MAPPING_PARAM_SIZE]{};
    std::atomic<int> param_result{0};
    // The section and key of the request waited for, cut as the request carries them; a reply
    // that names another one is not its answer.
    char param_section[PARAM_SECTION_SIZE]{};
    char param_key[PARAM_KEY_SIZE]{};
    std::mutex request_lock;  // the mapping lock: one parameter request at a time

    ~PortMapping();
};

using MappingRef = std::shared_ptr<PortMapping>;

struct TunnelConnection {
    Socket socket = 0;
    int link_id = 0;
    uint16_t conn_id = 0;
    uint16_t encrypt = 0;
    char target_host[MAPPING_HOST_SIZE]{};
    uint16_t target_port = 0;
    uint16_t opened = 0;
    // The TUNNEL_OPEN of a fixed target still waits for stream room: the client's bytes stay
    // unread until it has gone.
    uint16_t open_pending = 0;
    TimeVal closed_at{0, 0};
    int closing = 0;
    int users = 0;  // writes of the receiver under way; the reaper leaves the record alone

    TunnelConnection() = default;
    TunnelConnection(const TunnelConnection&) = delete;
    TunnelConnection& operator=(const TunnelConnection&) = delete;
    ~TunnelConnection() { socket_close(&socket); }
};

// The link operations the service uses; the link layer's own unless a test replaces them.
struct MappingLinkOps {
    int (*online)();
    int (*connect)(const char* serial);
    void (*disconnect)(int link_id);
    int (*status)(int link_id, LinkStatus* status);
};

struct MappingService {
    std::atomic<int> running{0};
    RecursiveLock mapping_list_lock;
    std::vector<MappingRef> mappings;  // newest first
    RecursiveLock connection_list_lock;
    std::list<TunnelConnection> connections;  // newest first
    uint16_t conn_id_counter = 0;
    // A loopback UDP socket in the relay's wait: a datagram to it wakes the relay so that a
    // connection just accepted is watched at once rather than after the current wait.
    Socket relay_wake = 0;
    sockaddr_in relay_wake_addr{};
    ThreadHandle supervisor, listener, relay, receiver;
    MappingLinkOps link_ops{};
};

extern MappingService g_mapping;

// Tests: replaces the link operations (null restores the link layer's).
void mapping_service_set_link_ops(const MappingLinkOps* ops);
// Starts and stops the four service threads without touching the core.
void mapping_service_threads_start();
void mapping_service_threads_stop();

// Under the mapping-list lock: a reference to the first mapping with that port, or null.
MappingRef mapping_ref(uint16_t local_port);

// Supervisor (one pass at now_s) and receiver.
void mapping_supervisor_pass(int64_t now_s);
void mapping_supervisor_thread(void* arg);
// Returns the number of mappings whose link yielded bytes.
int tunnel_receiver_pass();
void tunnel_receiver_thread(void* arg);
void tunnel_dispatch(PortMapping* m, uint8_t* msg, int len);
// Leaves the mapping's current link: disconnects it, retires its connections and forgets any
// partly collected message. Under the mapping-list lock.
void mapping_drop_link(PortMapping* m);

// Listener and relay.
void mapping_listener_pass(int wait_ms);
void mapping_listener_thread(void* arg);
void tunnel_relay_pass();
void tunnel_relay_thread(void* arg);
// Wakes the relay from its wait (nothing happens while the service has no wake socket).
void tunnel_relay_wake();

// The connection list (under the connection-list lock, taken inside).
int tunnel_conn_add(PortMapping* m, Socket accepted);
void tunnel_conn_retire(TunnelConnection* c);
void tunnel_conn_retire_link(int link_id);
void tunnel_conn_reap();
void tunnel_conn_free_all();
// The first connection with that link and id and an open socket, pinned against the reaper;
// null when there is none. tunnel_conn_unpin releases it.
TunnelConnection* tunnel_conn_pin(int link_id, uint16_t conn_id);
void tunnel_conn_unpin(TunnelConnection* c);
