// Administrator login: one CTRL_ADMIN_LOGIN from a temporary socket to current_server, and the
// server's verdict from its CTRL_ADMIN_LOGIN_REPLY.
#include <cstring>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/p2p.h"
#include "core/server_messages.h"
#include "core/signalling.h"

namespace {

// Overwrites a buffer that held the password; the volatile writes are not optimised away.
void wipe(char* buf, size_t size) {
    volatile char* p = buf;
    for (size_t i = 0; i < size; i++) p[i] = 0;
}

}  // namespace

int parse_login_reply(uint8_t* datagram, int len) {
    if (!datagram || len < CTRL_HEADER_SIZE) return -4;
    int payload_length = read_be16(datagram + CTRL_OFF_PAYLOAD_LENGTH);
    if (payload_length == 0 || read_be16(datagram + CTRL_OFF_TYPE) != CTRL_ADMIN_LOGIN_REPLY)
        return -4;
    // Never decipher past what arrived: a payload_length beyond the received bytes (or one that
    // is not a whole number of cipher blocks) is not a usable reply.
    if (payload_length > len - CTRL_HEADER_SIZE || payload_length % 8 != 0) return -4;
    uint8_t* payload = datagram + CTRL_HEADER_SIZE;
    payload_decrypt(payload, payload_length, datagram);
    payload[payload_length - 1] = '\0';  // the text ends inside the payload, terminator or not
    char* fields[ADMIN_LOGIN_REPLY_FIELDS];
    int n = split_fields(reinterpret_cast<char*>(payload), fields, ADMIN_LOGIN_REPLY_FIELDS, '|');
    if (n < 2) return -5;
    return text_to_int(fields[0]);
}

int p2p_admin_login(const char* account, const char* password) {
    int result = -3;
    if (p2p_is_online() <= 0) return -1;
    Socket s = udp_socket();
    if (s <= 0) return -2;
    sockaddr_in server{};
    int server_len = core_current_server(&server);
    char text[ADMIN_LOGIN_TEXT_SIZE];
    format_bounded(text, sizeof text, ADMIN_LOGIN_FORMAT, account ? account : "",
                   password ? password : "");
    if (server_len > 0)
        send_control(s, reinterpret_cast<const sockaddr*>(&server), server_len, CTRL_ADMIN_LOGIN,
                     text);
    wipe(text, sizeof text);
    for (int attempt = 0; server_len > 0 && attempt < ADMIN_LOGIN_WAITS; attempt++) {
        int ready = socket_wait_readable(s, ADMIN_LOGIN_WAIT_MS);
        if (ready < 0) {
            sleep_us(ADMIN_LOGIN_FAILED_WAIT_US);
            continue;
        }
        if (ready == 0) continue;
        uint8_t reply[ADMIN_LOGIN_REPLY_SIZE];
        sockaddr_in from{};
        int n = udp_recv(s, reply, sizeof reply, &from);
        if (n >= 1 && same_endpoint(from, server)) {
            result = parse_login_reply(reply, n);
            break;
        }
        // Nothing, or a datagram from another sender, which is dropped.
        if (!g_core.running) break;
    }
    socket_close(&s);
    return result;
}
