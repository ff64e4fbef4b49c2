// Collecting tunnel messages that arrive in pieces.
#include "tunnel/tunnel_collect.h"

#include <cstring>

#include "stream/stream.h"

void tunnel_collect_reset(TunnelCollector* c) {
    c->collected = 0;
    c->missing = 0;
    c->skip = 0;
}

TunnelCollectStep tunnel_collect_begin(TunnelCollector* c, const uint8_t* msg, int len) {
    TunnelHeader h{};
    if (tunnel_peek_header(msg, len, &h) != 0) return COLLECT_DROPPED;
    // total is the announced size, header included, up to 8 + 65535. Example: encrypted_length
    // 30000 with 20480 bytes read gives total 30008, which is over TUNNEL_MESSAGE_MAX, so skip
    // becomes 9528.
    const int total = TUNNEL_HEADER_SIZE + h.encrypted_length;
    if (h.type == TUNNEL_DATA && total > len) {
        if (total > TUNNEL_MESSAGE_MAX) {
            // Cannot be held: drop it and discard the rest of it, so the next read starts
            // at the next message.
            tunnel_collect_reset(c);
            c->skip = total - len;
            return COLLECT_DROPPED;
        }
        // A fresh read already sits at the buffer's start, so the copy is needed only for bytes
        // held elsewhere; memmove allows them to overlap the buffer.
        if (msg != c->buffer) memmove(c->buffer, msg, size_t(len));
        c->collected = len;
        c->missing = total - len;
        return COLLECT_STARTED;
    }
    // A completed collection passes through here again with total equal to len and comes out
    // whole. A message longer than its announced size is dropped.
    return total == len ? COLLECT_WHOLE : COLLECT_DROPPED;
}

int tunnel_collect_read(TunnelCollector* c, int link_id, int* message_len) {
    *message_len = 0;
    if (c->skip > 0) {
        int n = p2p_recv(link_id, c->buffer,
                         c->skip < TUNNEL_MESSAGE_MAX ? c->skip : TUNNEL_MESSAGE_MAX);
        if (n > 0) c->skip -= n;
        return n;
    }
    if (c->missing > 0) {
        // Reads at most the missing count, so bytes of the next message never join this one.
        int n = p2p_recv(link_id, c->buffer + c->collected, c->missing);
        if (n > 0) {
            c->collected += n;
            c->missing -= n;
            if (c->missing == 0) {
                *message_len = c->collected;
                c->collected = 0;
            }
        }
        return n;
    }
    int n = p2p_recv(link_id, c->buffer, TUNNEL_MESSAGE_MAX);
    if (n > 0) *message_len = n;
    return n;
}
