// "V" control packets: the 20-byte ControlHeader, the control message types, the payload
// cipher, send_control, the receive check and split_fields.
#pragma once

#include <cstdint>

#include "core/net.h"

// ControlHeader layout, big-endian, 20 bytes; the payload follows at CTRL_HEADER_SIZE.
constexpr int CTRL_OFF_MAGIC = 0;           // 'V'
constexpr int CTRL_OFF_VERSION = 1;         // 1
constexpr int CTRL_OFF_TYPE = 2;            // u16
constexpr int CTRL_OFF_TIME_SEC = 4;        // u32
constexpr int CTRL_OFF_TIME_USEC = 8;       // u32
constexpr int CTRL_OFF_SEQUENCE = 12;       // u32
constexpr int CTRL_OFF_PAYLOAD_LENGTH = 16;  // u16
constexpr int CTRL_OFF_RESERVED = 18;       // u16
constexpr int CTRL_HEADER_SIZE = 20;
constexpr int CTRL_KEY_SIZE = 16;  // header bytes 0..15 key the payload cipher
constexpr int CTRL_MAX_PAYLOAD = 1480;
constexpr int DATAGRAM_MAX = 1500;
constexpr uint8_t CTRL_MAGIC = 'V';
constexpr uint8_t CTRL_VERSION = 1;

// The protocol's round constant: every end that talks to the same servers and peers uses it.
constexpr uint32_t ROUND_DELTA = 0x7F4A7C15u;

enum ControlType : uint16_t {
    CTRL_NAT_OPEN = 0x0000,
    CTRL_PING = 0x1000,
    CTRL_PING_REPLY = 0x1001,
    CTRL_LIST_REQUEST = 0x1002,
    CTRL_LIST_REPLY = 0x1003,
    CTRL_NAT_PROBE = 0x1004,
    CTRL_NAT_PROBE_HIT = 0x1006,
    CTRL_REGISTER = 0x1007,
    CTRL_REGISTER_REPLY = 0x1008,
    CTRL_KEEPALIVE = 0x1009,
    CTRL_KEEPALIVE_REPLY = 0x1010,
    CTRL_CONNECT = 0x1013,
    CTRL_CONNECT_RESULT = 0x1015,
    CTRL_ADMIN_LOGIN = 0x1017,
    CTRL_ADMIN_LOGIN_REPLY = 0x1018,
    CTRL_PUNCH = 0x2000,
    CTRL_PUNCH_REPLY = 0x2001,
    CTRL_LINK_PING = 0x2002,
    CTRL_LINK_PONG = 0x2003,
    CTRL_LINK_CLOSE = 0x2004,
    CTRL_PATH_CLOSE = 0x3005,
};

// The decoded header fields of a received control packet.
struct ControlHeader {
    uint8_t magic;
    uint8_t version;
    uint16_t type;
    uint32_t time_sec;
    uint32_t time_usec;
    uint32_t sequence;
    uint16_t payload_length;
    uint16_t reserved;
};

// Big-endian field access, shared by every wire format of the stack.
inline uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t read_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void write_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void write_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Enciphers in place; returns the length rounded up to a multiple of 8 (<= 0 unchanged). The
// buffer must have room for the rounding.
int payload_encrypt(uint8_t* data, int len, const uint8_t key[CTRL_KEY_SIZE]);
void payload_decrypt(uint8_t* data, int len, const uint8_t key[CTRL_KEY_SIZE]);

// Builds a control packet into out (DATAGRAM_MAX bytes) and returns its length. sequence is the
// value to carry; text may be null (no payload).
int build_control(uint8_t* out, uint16_t type, uint32_t sequence, const char* text);
// Builds and sends one control packet, drawing the sequence from the core's counter.
int send_control(Socket s, const sockaddr* to, int to_len, uint16_t type, const char* text);

// The receive check: byte 0 is 'V' and the datagram is exactly 20 + payload_length bytes. On
// success deciphers the payload in place, fills *hdr and returns the payload text (an empty
// text when there is none); otherwise returns null. The last payload byte is forced to NUL, so
// the text never runs past the datagram even when a sender left out its terminator.
const char* control_open(uint8_t* datagram, int len, ControlHeader* hdr);

// Splits text in place at sep; returns the field count (0 for a missing or empty text).
int split_fields(char* text, char** fields, int capacity, char sep);
