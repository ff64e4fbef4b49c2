// Collecting tunnel messages from a link's stream. A read never crosses the end of a written
// message but may return a message in pieces; a TUNNEL_DATA message that arrives in pieces is
// collected in the receive buffer until it is whole. Shared by the mapping service and the
// device agent, so both ends follow the same rules.
#pragma once

#include <cstdint>

#include "tunnel/tunnel_message.h"

struct TunnelCollector {
    uint8_t buffer[TUNNEL_MESSAGE_MAX];  // one received message (rx_buffer)
    int collected;  // bytes of a partly received TUNNEL_DATA held in buffer (rx_collected)
    int missing;    // bytes still missing of that message (rx_missing)
    int skip;       // bytes still to discard of a message too large for the buffer
};

enum TunnelCollectStep {
    COLLECT_WHOLE = 0,    // msg is one whole message: hand it to the handlers
    COLLECT_STARTED = 1,  // the first piece of a TUNNEL_DATA message, kept in the buffer
    COLLECT_DROPPED = 2,  // not usable; nothing kept
};

void tunnel_collect_reset(TunnelCollector* c);

// Step one of a dispatch, for bytes of one fresh read (or a completed collection). A
// TUNNEL_DATA message announcing more than has arrived is kept for collection when it fits the
// buffer; one that announces more than TUNNEL_MESSAGE_MAX bytes is dropped and the rest of it
// is skipped on later reads. Any other length mismatch drops the message.
TunnelCollectStep tunnel_collect_begin(TunnelCollector* c, const uint8_t* msg, int len);

// One read from the link into the collector: discards skipped bytes, continues a collection or
// reads a fresh message into the start of the buffer. Returns what p2p_recv returned (bytes
// read, 0 nothing readable, negative a link error). *message_len is set to the length of the
// bytes at the start of the buffer that are to be dispatched now (a fresh read, or a
// collection just completed, whose counters are then cleared), else to 0.
int tunnel_collect_read(TunnelCollector* c, int link_id, int* message_len);
