// PeerLink: one UDP connection between this endpoint and one peer, with its own socket, the
// peer's candidate addresses, the chosen path, its timers and the two halves of its stream; and
// the link table in CoreState that holds every link under link_table_lock.
#pragma once

#include <cstdint>

#include "core/net.h"
#include "core/runtime.h"

struct StreamSender;
struct StreamReceiver;

// Link states: 0 and 1 are live; every negative value is final (the socket is closed when it is
// set and the link stays inert in the table until it is removed).
enum LinkState : int32_t {
    LINK_CONNECTING = 0,
    LINK_CONNECTED = 1,
    LINK_DEVICE_OFFLINE = -1,
    LINK_REQUEST_REJECTED = -2,
    LINK_PEER_TIMEOUT = -3,
    LINK_PEER_CLOSED = -4,
    LINK_SERVER_NO_RESPONSE = -6,
    LINK_PUNCH_FAILED = -7,
    LINK_PEER_NO_ANSWER = -8,
    LINK_PEER_REFUSED = -9,
};

// Kind of the chosen path: the candidate list the accepted punch came from. Lower is preferred.
enum PathKind : int32_t {
    PATH_NONE = 0,
    PATH_LAN = 1,
    PATH_PUBLIC = 2,
    PATH_LIST_A = 3,
    PATH_LIST_B = 4,
};

struct PeerLink {
    int32_t id;  // > 0 once in the table
    int32_t state;
    int32_t path_kind;
    uint16_t local_port;
    Socket sock;  // non-blocking IPv4 UDP; 0 = none or closed
    TimeVal request_at;
    int32_t request_count;
    int32_t server_accepted;
    TimeVal burst_at;
    int32_t burst_count;
    uint32_t rtt_us;  // of the chosen path; the stream sender's retransmission time-out
    TimeVal pong_at;
    TimeVal ping_at;
    int32_t missed_pings;
    char peer_id[100];
    int32_t peer_link_id;
    int32_t peer_nat;
    int32_t peer_version;
    uint16_t peer_lan_port;
    char lan_list[102];
    char public_list[200];
    char list_a[100];
    char list_b[200];
    char seen_address[100];
    uint16_t seen_port;
    uint16_t peer_port;
    char peer_address[100];
    sockaddr_in peer_sockaddr;
    int32_t peer_sockaddr_len;
    StreamSender* sender;      // owned
    StreamReceiver* receiver;  // owned
    PeerLink* next;
};

// A zeroed record with no socket and no stream halves; null when memory runs out.
PeerLink* link_record_new();
// Creates both stream halves: 0, -4 when the sender cannot be created, -5 when the receiver
// cannot (the sender is then freed again).
int link_attach_halves(PeerLink* link, uint16_t sender_capacity, uint16_t receiver_capacity);
// Frees the stream halves and the record, closing the socket if it is still open (without any
// closing notice). The record must not be in the table.
void link_record_free(PeerLink* link);

// The table. Each call takes link_table_lock itself; a caller that keeps using a record it
// found holds the lock for as long as it does.
// First record with this id (the newest, as records are pushed at the head), or null.
PeerLink* link_find(int id);
// Gives the record the next id (1 after the counter would pass the largest int), pushes it at
// the head and returns the id.
int link_table_insert(PeerLink* link);
// Unlinks the record; false when it is not in the table.
bool link_table_remove(PeerLink* link);
// Detaches the whole table and returns its records, still chained through next.
PeerLink* link_table_detach_all();
