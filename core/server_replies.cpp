// What arrives on the core's main socket: server_dispatch checks and deciphers each datagram
// and routes it by type to the reply handlers, which drive the server state machine of the
// maintenance thread; link announcements go on to the link layer.
#include <cstring>
#include <new>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/md5.h"
#include "core/server_messages.h"
#include "core/signalling.h"

namespace {

bool from_current_server(const sockaddr_in& from) {
    sockaddr_in current{};
    return core_current_server(&current) > 0 && same_endpoint(from, current);
}

bool from_list_server(const sockaddr_in& from) {
    LockHold hold(g_core.server_list_lock);
    return same_endpoint(from, g_core.list_server);
}

// A list entry names a server only by its plain dotted address: "1.2.3.4x", " 1.2.3.4" or
// "01.2.3.4" would never match a sender's address text and would be sent to the resolver.
bool plain_ipv4(const char* text) {
    if (!is_ipv4_literal(text) || strlen(text) > 15) return false;
    int a = 0, b = 0, c = 0, d = 0;
    scan_text(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    char canonical[16];
    format_bounded(canonical, sizeof canonical, "%d.%d.%d.%d", a, b, c, d);
    return strcmp(canonical, text) == 0;
}

ServerNode* find_server(const char* address) {
    for (ServerNode* node = g_core.server_list; node; node = node->next)
        if (strcmp(node->address, address) == 0) return node;
    return nullptr;
}

// The generated local id: MD5 of "delay:seconds:payload". Called under server_list_lock, which
// also orders the write against the readers of local_id in the maintenance thread.
void generate_local_id(uint32_t delay_us, const char* text) {
    if (g_core.local_id[0]) return;
    char seed[LOCAL_ID_SEED_SIZE];
    format_bounded(seed, sizeof seed, LOCAL_ID_SEED_FORMAT, int32_t(delay_us), int(time_now_s()),
                   text);
    char hex[MD5_HEX_SIZE];
    md5_hex(seed, strlen(seed), hex);
    format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", hex);
}

}  // namespace

void server_dispatch(Socket, uint8_t* datagram, int len, const sockaddr_in* from) {
    if (!datagram || !from || len < CTRL_HEADER_SIZE) return;
    if (datagram[CTRL_OFF_MAGIC] != CTRL_MAGIC) return;
    // Delay from the sender's clock to arrival; 0 when its time is unset or ahead of ours.
    TimeVal sent{int32_t(read_be32(datagram + CTRL_OFF_TIME_SEC)),
                 int32_t(read_be32(datagram + CTRL_OFF_TIME_USEC))};
    uint32_t delay = elapsed_us(sent);
    ControlHeader hdr{};
    const char* opened = control_open(datagram, len, &hdr);  // length check and decipher
    if (!opened) return;
    char none[1] = {'\0'};
    // Points into the datagram, which the handlers may split in place.
    char* text = hdr.payload_length ? reinterpret_cast<char*>(datagram + CTRL_HEADER_SIZE) : none;
    switch (hdr.type) {
        case CTRL_PING_REPLY:
            on_ping_reply(text, from, delay);
            break;
        case CTRL_LIST_REPLY:
            if (from_list_server(*from)) on_list_reply(text);
            break;
        case CTRL_REGISTER_REPLY:
            if (from_current_server(*from)) on_register_reply(text);
            break;
        case CTRL_KEEPALIVE_REPLY:
            if (from_current_server(*from)) on_keepalive_reply(text);
            break;
        case CTRL_CONNECT:
        case CTRL_CONNECT_RESULT:
            link_on_server_packet(&hdr, text, from);
            break;
        default:
            break;
    }
}

void on_ping_reply(const char* text, const sockaddr_in* from, uint32_t delay_us) {
    g_core.unanswered = 0;
    char address[100] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(from), sizeof *from, address, sizeof address,
                 &port);
    if (port != g_core.server_port) return;
    LockHold hold(g_core.server_list_lock);
    ServerNode* node = find_server(address);
    char reflected[PING_REPLY_ADDRESS_SIZE];
    uint16_t reflected_port = 0;
    // The node changes only when the whole endpoint was read.
    if (node && scan_text(text, PING_REPLY_SCAN, reflected, &reflected_port) == 2) {
        format_bounded(node->reflected_address, sizeof node->reflected_address, "%s", reflected);
        node->reflected_port = reflected_port;
        if (node->delay_us == 0) {
            node->delay_us = delay_us;
            g_core.replied_count++;
        }
        if (g_core.replied_count == 1 && g_core.nat_state == NAT_UNKNOWN) {
            if (is_local_ipv4(node->reflected_address) && node->reflected_port == g_core.main_port)
                g_core.nat_state = NAT_PUBLIC;
            g_core.current_server = *from;
            g_core.current_server_len = sizeof *from;
            format_bounded(g_core.current_server_text, sizeof g_core.current_server_text, "%s",
                           address);
        }
        if (g_core.replied_count >= 2 && g_core.nat_state == NAT_UNKNOWN) check_port_variance();
    }
    generate_local_id(delay_us, text);
}

void check_port_variance() {
    LockHold hold(g_core.server_list_lock);
    uint16_t seen = 0;
    for (const ServerNode* node = g_core.server_list; node; node = node->next) {
        if (node->reflected_port == 0) continue;
        if (seen == 0) {
            seen = node->reflected_port;
        } else if (node->reflected_port != seen) {
            g_core.nat_state = NAT_PORT_VARIES;
            return;
        }
    }
}

void on_list_reply(char* text) {
    g_core.unanswered = 0;
    char* entries[LIST_REPLY_MAX_ENTRIES];
    int n = split_fields(text, entries, LIST_REPLY_MAX_ENTRIES, '|');
    for (int i = 0; i < n; i++) add_server(entries[i]);
}

void add_server(const char* entry) {
    char copy[LIST_ENTRY_COPY_SIZE];
    format_bounded(copy, sizeof copy, "%s", entry ? entry : "");
    char* parts[LIST_ENTRY_MAX_PARTS];
    int n = split_fields(copy, parts, LIST_ENTRY_MAX_PARTS, ',');
    if (n == 0 || !plain_ipv4(parts[0])) return;
    LockHold hold(g_core.server_list_lock);
    if (find_server(parts[0])) return;
    ServerNode* node = new (std::nothrow) ServerNode{};
    if (!node) return;
    format_bounded(node->address, sizeof node->address, "%s", parts[0]);
    if (n >= 2 && parts[1][0])
        format_bounded(node->alt_address, sizeof node->alt_address, "%s", parts[1]);
    node->next = g_core.server_list;
    g_core.server_list = node;
}

void on_register_reply(const char* text) {
    g_core.registered_at = time_now_s();
    g_core.unanswered = 0;
    // Fields that are not read keep the values they had; the status counts as refused then.
    int status = 0;
    int quota_a = g_core.link_quota_a;
    int interval = g_core.register_interval;
    char field4[REGISTER_FIELD4_SIZE];
    int field5 = 0, field6 = 0;
    int quota_b = g_core.link_quota_b;
    scan_text(text, REGISTER_REPLY_SCAN, &status, &quota_a, &interval, field4, &field5, &field6,
              &quota_b);
    g_core.link_quota_a = quota_a;
    g_core.register_interval = interval;
    g_core.link_quota_b = quota_b;
    g_core.reg_state = status == 1 ? REG_OK : REG_REFUSED;
}

void on_keepalive_reply(const char* text) {
    int status = 0;
    int interval = KEEPALIVE_INTERVAL_DEFAULT;
    int limit = 0;
    if (scan_text(text, KEEPALIVE_REPLY_SCAN, &status, &interval, &limit) < 2) return;
    if (status != 1) {
        g_core.keepalive_interval = 0;  // the next keep-alive step pauses and resets
        return;
    }
    TimeVal now{};
    now_timeval(&now);
    g_core.keepalive_ok_at = now;
    bool valid = interval >= KEEPALIVE_INTERVAL_MIN && interval <= KEEPALIVE_INTERVAL_MAX;
    g_core.keepalive_interval = valid ? interval : KEEPALIVE_INTERVAL_DEFAULT;
    g_core.peer_delay_limit_ms = limit;
    g_core.unanswered = 0;
}
