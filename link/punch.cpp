// Hole punching and peer signalling: bursts of CTRL_PUNCH towards every candidate address of the
// peer, the answers to the peer's punches, the choice of the path from the punch replies, the
// candidate lists that arriving punches extend, and the end of a link by CTRL_LINK_CLOSE.
#include <cstring>

#include "core/control_packet.h"
#include "core/net.h"
#include "link/link_packets.h"
#include "link/link_rules.h"
#include "link/peer_link.h"

namespace {

constexpr int PORT_MAX = 65535;
constexpr int LIST_COPY_SIZE = 256;  // room for the longest candidate list (200 bytes)

// Calls fn(address, port) for each "address:port" entry of list that reads as both values with
// a port of 1..65535. Entries beyond the 20th are ignored; entries whose address exceeds 99
// characters do not read and are skipped.
template <typename Fn>
void for_each_candidate(const char* list, Fn fn) {
    char copy[LIST_COPY_SIZE];
    format_bounded(copy, sizeof copy, "%s", list);
    char* entries[CANDIDATE_MAX_ENTRIES];
    int n = split_fields(copy, entries, CANDIDATE_MAX_ENTRIES, ',');
    for (int i = 0; i < n; i++) {
        char address[CANDIDATE_ADDRESS_SIZE];
        unsigned port = 0;
        if (scan_text(entries[i], CANDIDATE_SCAN, address, &port) == 2 && port > 0 &&
            port <= CANDIDATE_PORT_MAX)
            fn(address, int(port));
    }
}

// True when "address:port" is one whole entry of list.
bool list_names(const char* list, const char* address, int port) {
    bool found = false;
    for_each_candidate(list, [&](const char* a, int p) {
        found = found || (p == port && strcmp(a, address) == 0);
    });
    return found;
}

void send_punch(const PeerLink* link, const LinkEnv& env, int kind, const char* address, int port) {
    // A port beyond 65535 (an announced port + 1 or + 2) names nothing: it is not punched
    // rather than wrapped round to a low port.
    if (port <= 0 || port > PORT_MAX) return;
    char text[PUNCH_TEXT_SIZE];
    format_bounded(text, sizeof text, PUNCH_FORMAT, link->peer_id, int(link->peer_link_id),
                   env.local_id, int(link->id), int(link->burst_count), kind, address, port);
    link_send_to(link->sock, address, uint16_t(port), CTRL_PUNCH, text);
}

void send_burst(PeerLink* link, const LinkEnv& env) {
    const int b = link->burst_count;
    if (b <= LINK_LAN_BURSTS) {
        char lan[LAN_LIST_COPY_SIZE];
        format_bounded(lan, sizeof lan, "%s", link->lan_list);
        char* entries[CANDIDATE_MAX_ENTRIES];
        int n = split_fields(lan, entries, CANDIDATE_MAX_ENTRIES, ',');
        for (int i = 0; i < n; i++)
            send_punch(link, env, PATH_LAN, entries[i], int(link->peer_lan_port));
    }
    if (b <= LINK_PUBLIC_BURSTS) {
        for_each_candidate(link->public_list, [&](const char* a, int p) {
            if (b <= LINK_PORT_GUESS_BURSTS) {
                send_punch(link, env, PATH_PUBLIC, a, p + 2);
                send_punch(link, env, PATH_PUBLIC, a, p + 1);
            }
            if (b >= LINK_PORT_GUESS_BURSTS) send_punch(link, env, PATH_PUBLIC, a, p);
        });
    }
    bool late_a = link->peer_version > LINK_LIST_A_LATE_VERSION && link->list_b[0] != '\0';
    if (b > (late_a ? LINK_LIST_A_AFTER_WITH_B : LINK_LIST_A_AFTER)) {
        for_each_candidate(link->list_a,
                           [&](const char* a, int p) { send_punch(link, env, PATH_LIST_A, a, p); });
    }
    if (link->peer_version >= LINK_LIST_B_MIN_VERSION && b > LINK_LIST_B_AFTER) {
        for_each_candidate(link->list_b,
                           [&](const char* a, int p) { send_punch(link, env, PATH_LIST_B, a, p); });
    }
}

// A closing notice counts only from where the peer is: the chosen path, the source of the
// accepted reply, or while no path is chosen yet, a candidate address of the peer.
bool close_source_accepted(const PeerLink* link, const sockaddr_in& from) {
    if (link->peer_sockaddr_len > 0 && same_endpoint(from, link->peer_sockaddr)) return true;
    char source[CANDIDATE_ADDRESS_SIZE];
    uint16_t port = 0;
    link_source_text(from, source, sizeof source, &port);
    if (!source[0]) return false;
    if (link->seen_address[0] && strcmp(source, link->seen_address) == 0 && port == link->seen_port)
        return true;
    if (link->path_kind != PATH_NONE) return false;
    if (port == link->peer_lan_port) {
        char lan[sizeof link->lan_list];
        format_bounded(lan, sizeof lan, "%s", link->lan_list);
        char* entries[CANDIDATE_MAX_ENTRIES];
        int n = split_fields(lan, entries, CANDIDATE_MAX_ENTRIES, ',');
        for (int i = 0; i < n; i++)
            if (strcmp(entries[i], source) == 0) return true;
    }
    return list_names(link->public_list, source, port) || list_names(link->list_a, source, port) ||
           list_names(link->list_b, source, port);
}

// The three ids of a punch or reply: this end's local_id, this link's id, the peer's id.
bool ids_match(const PeerLink* link, const LinkEnv& env, const char* to_id, const char* to_link,
               const char* from_id) {
    return strcmp(to_id, env.local_id) == 0 && strcmp(from_id, link->peer_id) == 0 &&
           text_to_int(to_link) == link->id;
}

}  // namespace

void punch_step(PeerLink* link, const LinkEnv& env) {
    if (link->peer_lan_port == 0) {
        // No usable announcement yet: the wait runs from the server's acceptance.
        if (link_elapsed_us(link->request_at, env.now) >= LINK_ANNOUNCE_WAIT_US)
            link_fail(link, LINK_PEER_NO_ANSWER);
        return;
    }
    uint32_t e = link_elapsed_us(link->burst_at, env.now);
    if (e != 0 && e < LINK_BURST_GAP_US) return;
    if (link->burst_count >= LINK_BURST_LIMIT) {
        link_fail(link, LINK_PUNCH_FAILED);
        return;
    }
    link->burst_at = env.now;
    link->burst_count++;
    send_burst(link, env);
}

void on_punch(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env) {
    char* f[PEER_MAX_FIELDS];
    int n = split_fields(p.text, f, PEER_MAX_FIELDS, '|');
    if (n < PUNCH_MIN_FIELDS) return;
    if (!ids_match(link, env, f[PUNCH_F_TO_ID], f[PUNCH_F_TO_LINK], f[PUNCH_F_FROM_ID])) return;
    if (link->peer_link_id == 0) link->peer_link_id = text_to_int(f[PUNCH_F_FROM_LINK]);
    char source[CANDIDATE_ADDRESS_SIZE];
    uint16_t port = 0;
    link_source_text(p.from, source, sizeof source, &port);
    learn_address(link, source, port);
    char reply[PUNCH_REPLY_TEXT_SIZE];
    format_bounded(reply, sizeof reply, PUNCH_REPLY_FORMAT, f[PUNCH_F_FROM_ID],
                   f[PUNCH_F_FROM_LINK], f[PUNCH_F_TO_ID], f[PUNCH_F_TO_LINK], f[PUNCH_F_BURST],
                   int32_t(p.hdr.time_sec), int32_t(p.hdr.time_usec),
                   n > PUNCH_F_KIND ? text_to_int(f[PUNCH_F_KIND]) : 0,
                   n > PUNCH_F_ADDRESS ? f[PUNCH_F_ADDRESS] : "",
                   n > PUNCH_F_PORT ? text_to_int(f[PUNCH_F_PORT]) : 0);
    if (link->state == LINK_CONNECTED)
        link_send_control(link->sock, link->peer_sockaddr, link->peer_sockaddr_len,
                          CTRL_PUNCH_REPLY, reply);
    else
        link_send_control(s, p.from, p.from_len, CTRL_PUNCH_REPLY, reply);
}

void learn_address(PeerLink* link, const char* address, uint16_t port) {
    if (strstr(link->lan_list, address) || strstr(link->list_a, address) ||
        strstr(link->list_b, address))
        return;
    char entry[CANDIDATE_ENTRY_SIZE];
    format_bounded(entry, sizeof entry, "%s:%d", address, int(port));
    if (strstr(link->public_list, entry)) return;
    size_t have = strlen(link->public_list);
    if (have + strlen(entry) + 2 >= sizeof link->public_list) return;
    format_bounded(link->public_list + have, sizeof link->public_list - have, ",%s", entry);
}

int classify_address(const PeerLink* link, const char* address) {
    if (strstr(link->list_b, address)) return PATH_LIST_B;
    if (strstr(link->list_a, address)) return PATH_LIST_A;
    if (strstr(link->public_list, address)) return PATH_PUBLIC;
    if (strstr(link->lan_list, address)) return PATH_LAN;
    return PATH_NONE;
}

void answer_stray_source(Socket s, PeerLink* link, const sockaddr_in& from, int from_len,
                         const LinkEnv& env) {
    char source[CANDIDATE_ADDRESS_SIZE];
    uint16_t port = 0;
    link_source_text(from, source, sizeof source, &port);
    int kind = classify_address(link, source);
    if (kind == PATH_NONE) {
        learn_address(link, source, port);
        kind = PATH_PUBLIC;
    }
    char text[STRAY_PUNCH_TEXT_SIZE];
    format_bounded(text, sizeof text, PUNCH_FORMAT, link->peer_id, int(link->peer_link_id),
                   env.local_id, int(link->id), int(link->burst_count), kind, source, int(port));
    link_send_control(s, from, from_len, CTRL_PUNCH, text);
}

void on_punch_reply(Socket, PeerLink* link, ArrivedPacket& p, const LinkEnv& env) {
    char* f[PEER_MAX_FIELDS];
    int n = split_fields(p.text, f, PEER_MAX_FIELDS, '|');
    if (n < PUNCH_REPLY_MIN_FIELDS) return;
    if (!ids_match(link, env, f[REPLY_F_TO_ID], f[REPLY_F_TO_LINK], f[REPLY_F_FROM_ID])) return;
    TimeVal sent{text_to_int(f[REPLY_F_SEC]), text_to_int(f[REPLY_F_USEC])};
    uint32_t rtt = link_elapsed_us(sent, env.now);
    int kind = n > REPLY_F_KIND ? text_to_int(f[REPLY_F_KIND]) : 0;
    // A kind outside 1..4 names no list: it counts as a reply without a kind.
    if (kind < PATH_LAN || kind > PATH_LIST_B) kind = PATH_NONE;
    const char* target = n > REPLY_F_ADDRESS ? f[REPLY_F_ADDRESS] : "";
    int target_port = n > REPLY_F_PORT ? text_to_int(f[REPLY_F_PORT]) : 0;

    if (kind == PATH_LIST_B && link->peer_version > LINK_DELAY_LIMIT_VERSION &&
        env.delay_limit_ms > 0 && uint64_t(rtt) > uint64_t(env.delay_limit_ms) * 1000u)
        return;
    if (link->rtt_us != 0 && rtt >= link->rtt_us) return;
    if (link->path_kind != PATH_NONE && link->path_kind != PATH_LIST_B && kind >= link->path_kind)
        return;

    char source[CANDIDATE_ADDRESS_SIZE];
    uint16_t source_port = 0;
    link_source_text(p.from, source, sizeof source, &source_port);
    if (target_port > 0 && (strcmp(target, source) != 0 || target_port != source_port)) {
        // The candidate the punch was sent to. One that does not resolve would leave no usable
        // peer address: such a reply is not acceptable.
        sockaddr_in to{};
        if (target_port > PORT_MAX || !link_resolve_candidate(target, uint16_t(target_port), &to))
            return;
        format_bounded(link->peer_address, sizeof link->peer_address, "%s", target);
        link->peer_port = uint16_t(target_port);
        link->peer_sockaddr = to;
        link->peer_sockaddr_len = sizeof to;
    } else {
        format_bounded(link->peer_address, sizeof link->peer_address, "%s", source);
        link->peer_port = source_port;
        link->peer_sockaddr = p.from;
        link->peer_sockaddr_len = p.from_len;
    }
    format_bounded(link->seen_address, sizeof link->seen_address, "%s", source);
    link->seen_port = source_port;
    link->path_kind = kind == PATH_NONE ? PATH_PUBLIC : kind;
    link->rtt_us = rtt;
    link->state = LINK_CONNECTED;
}

void on_link_close(Socket, PeerLink* link, ArrivedPacket& p, const LinkEnv&) {
    if (!close_source_accepted(link, p.from)) return;
    link_fail(link, LINK_PEER_CLOSED);  // sends the closing notices back
}
