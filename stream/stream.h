// Public interface of the reliable stream over a link, and the link-level steps that run the
// stream halves on the link's socket.
#pragma once

#include <cstdint>

struct PeerLink;

// Queues bytes on the link's stream (channel 0). Returns the bytes accepted (0 when the pool
// is full), -1 when no link has that id, -2 when the link has failed or closed. A connecting
// link accepts bytes; they leave once it is connected.
int p2p_send(int link_id, const void* data, int length);

// How many bytes the link's stream can still take: free slots times the learned segment size
// (0 until path-size probing has learned it). -1 when no link has that id, -2 when the link
// has failed or closed.
int p2p_send_capacity(int link_id);

// Reads the next bytes of the link's stream, never across a written message. Returns the bytes
// read (0 = nothing readable yet), -1 when no link has that id, -2 when nothing is left to read
// and the link has failed or closed.
int p2p_recv(int link_id, void* buf, int size);

// One pass of the send thread over the link table: pumps every connected link whose sender has
// something pending or in flight. Returns the payload bytes of new segments sent.
int stream_send_pass();

// The send thread started by p2p_init: passes while the core runs, a pause of at most 1 ms
// after a pass that sent nothing new, cut short by stream_send_wake.
void stream_send_thread(void* arg);
// New work for the send thread: bytes were queued or an acknowledgement arrived.
void stream_send_wake();

// The sender's path-size step for a connected link while its segment_size is unknown: at most
// one DATA_MTU_PROBE per 300 ms, with sizes 1400, 1368, ... down to 1016.
void stream_path_size_step(PeerLink* link);
