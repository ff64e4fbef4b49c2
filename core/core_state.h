// CoreState: the process-wide record of the P2P core, its server list and the hooks between
// the core's threads and the layers they drive.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/net.h"
#include "core/runtime.h"

struct PeerLink;
struct ControlHeader;

// NAT classification (nat_state).
enum NatState : int {
    NAT_UNKNOWN = 0,
    NAT_PUBLIC = 1,
    NAT_PROBE_SILENT = 2,
    NAT_PROBE_OTHER_PORT = 3,
    NAT_PROBE_SAME_PORT = 4,
    NAT_PORT_VARIES = 5,
    NAT_FEW_SERVERS = -1,
    NAT_FEW_REPLIES = -2,
    NAT_NO_SECOND_SERVER = -3,
    NAT_NO_ANSWER = -4,
};

// Registration state (reg_state).
enum RegState : int {
    REG_NONE = 0,
    REG_OK = 1,
    REG_REFUSED = -1,
    REG_ANONYMOUS = 2,
};

struct EventCallback {
    void (*function)(int link_id, const uint8_t* data, int len);
    void* context;  // stored, never passed
};

// One entry of the server list.
struct ServerNode {
    char address[16];
    char alt_address[32];
    uint32_t delay_us;  // 0 = no ping reply yet
    char reflected_address[98];
    uint16_t reflected_port;  // 0 = not known
    ServerNode* next;
};

enum CoreThread { THREAD_MAINTENANCE, THREAD_SERVER_RECV, THREAD_LINK_RECV, THREAD_SEND, THREAD_COUNT };

struct CoreState {
    // Threads read these without a lock: each is a single word, accessed atomically.
    std::atomic<int> running{0};
    std::atomic<Socket> main_socket{0};
    // The socket the server receive thread is using in its current pass (0 between passes);
    // core_reset closes a replaced main socket only once the thread has left it.
    std::atomic<Socket> recv_socket{0};
    std::atomic<uint16_t> main_port{0};
    std::atomic<int> replied_count{0};
    std::atomic<int> nat_state{NAT_UNKNOWN};
    std::atomic<int> reg_state{REG_NONE};
    std::atomic<int64_t> registered_at{0};
    std::atomic<int> register_interval{0};
    std::atomic<int> link_quota_a{0};
    std::atomic<int> link_quota_b{0};
    std::atomic<uint32_t> control_sequence{0};
    std::atomic<int> unanswered{0};
    std::atomic<TimeVal> keepalive_ok_at{TimeVal{0, 0}};
    std::atomic<int> keepalive_interval{0};
    std::atomic<int> peer_delay_limit_ms{0};
    std::atomic<int64_t> ping_sent_at{0};
    std::atomic<int64_t> list_sent_at{0};
    std::atomic<int64_t> register_sent_at{0};
    std::atomic<int64_t> keepalive_sent_at{0};

    ThreadHandle threads[THREAD_COUNT];
    EventCallback event_callback{};
    bool has_event_callback = false;

    char server_host[102]{};
    uint16_t server_port = 0;
    char local_id[100]{};

    // Guarded by server_list_lock: the list, its nodes, list_server and current_server.
    RecursiveLock server_list_lock;
    sockaddr_in list_server{};
    sockaddr_in current_server{};
    int current_server_len = 0;
    char current_server_text[100]{};
    ServerNode* server_list = nullptr;

    // The link table, guarded by link_table_lock.
    RecursiveLock link_table_lock;
    PeerLink* link_head = nullptr;
    int next_link_id = 0;
    int link_count = 0;
    uint16_t sender_capacity = 0;
    uint16_t receiver_capacity = 0;
};

extern CoreState g_core;

// Clears every field to its p2p_init value (locks and thread handles are left as they are).
void core_clear();
// Sleeps in short slices while the core runs; returns false when it stopped during the pause.
bool core_pause_us(uint32_t us);
// Copies current_server out under server_list_lock; returns its length (0 = none yet).
int core_current_server(sockaddr_in* out);

// Frees server_list under server_list_lock and clears replied_count.
void server_list_free();

// Thread bodies and steps provided by the layers the core drives.
void core_maintenance_thread(void* arg);
void server_recv_thread(void* arg);
void link_recv_thread(void* arg);    // link layer
void stream_send_thread(void* arg);  // stream layer
void link_tick();                    // link layer: one pass over all links
void link_free_all();                // link layer: frees the whole link table
void server_step();                  // one server decision of the maintenance pass
void server_dispatch(Socket s, uint8_t* datagram, int len, const sockaddr_in* from);
// Link layer: CTRL_CONNECT and CTRL_CONNECT_RESULT that arrived on the main socket from `from`,
// with the deciphered payload text. Called by server_dispatch without any lock held: the link
// layer reads the server list and then takes link_table_lock itself.
void link_on_server_packet(const ControlHeader* hdr, char* text, const sockaddr_in* from);
