// The link tick: every 50 ms the maintenance thread moves each link on by time alone: requests
// to the server, punching, and once connected the keep-alive, path-size probing and the
// statistics of both stream halves.
#include "core/core_state.h"
#include "link/link_rules.h"
#include "link/peer_link.h"
#include "stream/stream.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

void link_tick() {
    LinkEnv env;
    link_env_capture(&env);  // before link_table_lock: the server list has its own lock
    link_tick_with(env);
}

void link_tick_with(const LinkEnv& env) {
    LockHold hold(g_core.link_table_lock);
    const int64_t now_s = time_now_s();
    for (PeerLink* l = g_core.link_head; l; l = l->next) {
        if (l->sock <= 0) continue;  // never opened, or closed by a failure
        if (!l->server_accepted) {
            request_step(l, env);
        } else if (l->state == LINK_CONNECTING) {
            punch_step(l, env);
        } else if (l->state == LINK_CONNECTED) {
            int r = keepalive_step(l, env);
            if (r == 1 && l->sender && l->sender->segment_size == 0) stream_path_size_step(l);
            // The statistics also tick for a link the keep-alive has just failed.
            if (l->sender) stream_sender_stats_tick(l->sender, now_s);
            if (l->receiver) stream_receiver_stats_tick(l->receiver, now_s);
        }
    }
}
