// Public interface of the link layer: opening a link to a peer by its id, closing it, and
// reading its state and statistics.
#pragma once

#include <cstdint>

struct PeerLink;

// What p2p_status reports. Only state is written unless the link is connected.
struct LinkStatus {
    int32_t state;
    int32_t path_kind;
    int32_t local_nat;
    int32_t peer_nat;
    char peer_address[100];
    int32_t peer_port;
    float tx_rate_avg;
    float tx_rate_now;
    uint32_t tx_packets_sent;
    uint32_t tx_retransmissions;
    float tx_retransmit_percent;
    float rx_rate_avg;
    float rx_rate_now;
    uint32_t rx_peer_packets_sent;
    uint32_t rx_peer_retransmissions;
    float rx_retransmit_percent;
};

// A link id (> 0), or 0 core not online, -1 no serial, -2 no memory, -3 no socket, -4 no
// stream sender, -5 no stream receiver.
int p2p_connect(const char* serial);
// Closing notices if a path was chosen, socket closed, record freed; unknown ids change nothing.
void p2p_disconnect(int link_id);
// -1 unknown id, else 0; fills status when given.
int p2p_status(int link_id, LinkStatus* status);
// Closing notices to the peer (when a path was ever chosen), then the socket closed.
void link_shutdown_sockets(PeerLink* link);
