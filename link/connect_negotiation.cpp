// The connect negotiation through the server: a link asks current_server for its peer through
// its own socket, the server answers with CTRL_CONNECT_RESULT and announces the other end with a
// CTRL_CONNECT of its own; an announcement with link id 0 asks this end to answer a new link.
#include <cstring>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/server_messages.h"
#include "link/link_packets.h"
#include "link/link_rules.h"
#include "link/peer_link.h"

namespace {

constexpr int PORT_MAX = 65535;

// An announced port outside 0..65535 cannot name a socket: it reads as 0 (not announced)
// rather than wrapping to some other port.
uint16_t announced_port(const char* field) {
    int v = text_to_int(field);
    return v > 0 && v <= PORT_MAX ? uint16_t(v) : 0;
}

// Fields 5 to 11 of an announcement; absent lists leave the link's lists as they were.
void store_announced(PeerLink* link, char** f, int n) {
    link->peer_version = text_to_int(f[ANNOUNCE_F_VERSION]);
    link->peer_nat = text_to_int(f[ANNOUNCE_F_NAT]);
    format_bounded(link->lan_list, sizeof link->lan_list, "%s", f[ANNOUNCE_F_LAN_LIST]);
    link->peer_lan_port = announced_port(f[ANNOUNCE_F_LAN_PORT]);
    format_bounded(link->public_list, sizeof link->public_list, "%s", f[ANNOUNCE_F_PUBLIC]);
    if (n > ANNOUNCE_F_LIST_A)
        format_bounded(link->list_a, sizeof link->list_a, "%s", f[ANNOUNCE_F_LIST_A]);
    if (n > ANNOUNCE_F_LIST_B)
        format_bounded(link->list_b, sizeof link->list_b, "%s", f[ANNOUNCE_F_LIST_B]);
}

// A repeated request to answer: some link (in any state) already answers that opener's link.
bool already_answering(const char* peer_id, int peer_link_id) {
    for (const PeerLink* l = g_core.link_head; l; l = l->next)
        if (l->peer_link_id == peer_link_id && strcmp(l->peer_id, peer_id) == 0) return true;
    return false;
}

void answer_new_link(char** f, int n, const LinkEnv& env) {
    int peer_link_id = text_to_int(f[ANNOUNCE_F_PEER_LINK_ID]);
    if (already_answering(f[ANNOUNCE_F_PEER_ID], peer_link_id)) return;
    if (g_core.link_count >= env.quota_a + env.quota_b + ANSWER_LINK_BASE_QUOTA) return;
    PeerLink* link = link_record_new();
    if (!link) return;
    format_bounded(link->peer_id, sizeof link->peer_id, "%s", f[ANNOUNCE_F_PEER_ID]);
    link->peer_link_id = peer_link_id;  // stored as announced, even when negative
    store_announced(link, f, n);
    // Answering links are ended only by the core's shutdown; whoever runs the answering end
    // reaps the ones that failed.
    if (link_open_and_insert(link) <= 0) link_record_free(link);
}

}  // namespace

void request_step(PeerLink* link, const LinkEnv& env) {
    uint32_t e = link_elapsed_us(link->request_at, env.now);
    if (e != 0 && e <= LINK_REQUEST_GAP_US) return;
    if (link->request_count >= LINK_REQUEST_LIMIT) {
        link_fail(link, LINK_SERVER_NO_RESPONSE);
        return;
    }
    link->request_at = env.now;
    link->request_count++;
    send_connect_request(link, env);
}

void send_connect_request(PeerLink* link, const LinkEnv& env) {
    char own[CONNECT_OWN_ADDRESSES_SIZE];
    local_ipv4_list(own, sizeof own);
    char text[CONNECT_REQUEST_TEXT_SIZE];
    format_bounded(text, sizeof text, CONNECT_REQUEST_FORMAT, link->peer_id,
                   int(link->peer_link_id), env.local_id, int(link->id), PROTOCOL_VERSION,
                   env.nat_state, own, int(link->local_port), link->list_a, link->list_b);
    link_send_control(link->sock, env.current_server, env.current_server_len, CTRL_CONNECT, text);
}

void on_connect_result(char* text, const LinkEnv& env) {
    int status = 0, id = 0;
    if (scan_text(text, CONNECT_RESULT_SCAN, &status, &id) != 2) return;
    PeerLink* link = link_find(id);
    if (!link) return;
    link->request_at = env.now;  // the wait for the announcement starts here
    if (status == CONNECT_STATUS_ACCEPTED) {
        link->server_accepted = 1;
    } else if (status == CONNECT_STATUS_OFFLINE) {
        link_fail_quietly(link, LINK_DEVICE_OFFLINE);
    } else {
        link_fail_quietly(link, LINK_REQUEST_REJECTED);
    }
}

void on_connect_announce(char* text, const LinkEnv& env) {
    char* f[ANNOUNCE_MAX_FIELDS];
    // Fields beyond the 30th carry nothing this end reads: they are ignored.
    int n = split_fields(text, f, ANNOUNCE_MAX_FIELDS, '|');
    if (n < ANNOUNCE_MIN_FIELDS) return;
    if (strcmp(f[ANNOUNCE_F_LOCAL_ID], env.local_id) != 0) return;
    int target = text_to_int(f[ANNOUNCE_F_LINK_ID]);
    if (target <= 0) {
        answer_new_link(f, n, env);
        return;
    }
    PeerLink* link = link_find(target);
    if (!link) return;
    link->peer_link_id = text_to_int(f[ANNOUNCE_F_PEER_LINK_ID]);
    if (link->peer_link_id < 0) {
        link_fail_quietly(link, LINK_PEER_REFUSED);
        return;
    }
    // A repeated announcement overwrites the lists again, dropping addresses learned since.
    store_announced(link, f, n);
}

void link_on_server_packet(const ControlHeader* hdr, char* text, const sockaddr_in* from) {
    if (!hdr || !text || !from) return;
    LinkEnv env;
    link_env_capture(&env);
    // Results and announcements end, redirect or create links: only the servers may send them.
    if (!link_env_from_server(env, *from)) return;
    LockHold hold(g_core.link_table_lock);
    if (hdr->type == CTRL_CONNECT)
        on_connect_announce(text, env);
    else if (hdr->type == CTRL_CONNECT_RESULT)
        on_connect_result(text, env);
}
