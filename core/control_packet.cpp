// Building, sending and checking "V" control packets, and the field splitter of their texts.
#include "core/control_packet.h"

#include <cstring>

#include "core/core_state.h"
#include "core/runtime.h"

// The header is zeroed first, so the reserved field is always 0. The time is cut to 32 bits.
int build_control(uint8_t* out, uint16_t type, uint32_t sequence, const char* text) {
    memset(out, 0, CTRL_HEADER_SIZE);
    out[CTRL_OFF_MAGIC] = CTRL_MAGIC;
    out[CTRL_OFF_VERSION] = CTRL_VERSION;
    write_be16(out + CTRL_OFF_TYPE, type);
    TimeVal now{};
    now_timeval(&now);
    write_be32(out + CTRL_OFF_TIME_SEC, uint32_t(now.sec));
    write_be32(out + CTRL_OFF_TIME_USEC, uint32_t(now.usec));
    write_be32(out + CTRL_OFF_SEQUENCE, sequence);
    int payload_length = 0;
    if (text) {
        uint8_t* payload = out + CTRL_HEADER_SIZE;
        // Cut at 1479 characters so the text, its NUL and the padding fit in 1480 bytes.
        int n = format_bounded(reinterpret_cast<char*>(payload), CTRL_MAX_PAYLOAD, "%s", text);
        // A text that was cut, or that has 1480 or more characters, gives len 1480 (1479
        // characters plus NUL); n < 0 gives the NUL alone. For example "abc" gives n = 3, len 4,
        // padded 8.
        int len = (n < 0 ? 0 : (n >= CTRL_MAX_PAYLOAD ? CTRL_MAX_PAYLOAD - 1 : n)) + 1;
        // Pad bytes are zero.
        int padded = (len + 7) / 8 * 8;
        memset(payload + len, 0, size_t(padded - len));
        // The key is the first 16 header bytes: magic, version, type, time and sequence. The
        // header must be complete before this call and stay unchanged after, or the receiver
        // deciphers with another key. The payload length at offset 16 lies outside the key, so it
        // can be written afterwards.
        payload_length = payload_encrypt(payload, len, out);
    }
    write_be16(out + CTRL_OFF_PAYLOAD_LENGTH, uint16_t(payload_length));
    return CTRL_HEADER_SIZE + payload_length;
}

int send_control(Socket s, const sockaddr* to, int to_len, uint16_t type, const char* text) {
    uint8_t packet[DATAGRAM_MAX];
    // fetch_add returns the old value, so the first packet after core_clear carries sequence 1.
    uint32_t sequence = g_core.control_sequence.fetch_add(1) + 1;
    int len = build_control(packet, type, sequence, text);
    return udp_send(s, packet, len, to, to_len);
}

const char* control_open(uint8_t* datagram, int len, ControlHeader* hdr) {
    if (!datagram || len < CTRL_HEADER_SIZE || len > DATAGRAM_MAX) return nullptr;
    if (datagram[CTRL_OFF_MAGIC] != CTRL_MAGIC) return nullptr;
    uint16_t payload_length = read_be16(datagram + CTRL_OFF_PAYLOAD_LENGTH);
    // The exact length rejects both truncated and padded datagrams. The version byte is not
    // checked.
    if (len != CTRL_HEADER_SIZE + payload_length) return nullptr;
    ControlHeader h{};
    h.magic = datagram[CTRL_OFF_MAGIC];
    h.version = datagram[CTRL_OFF_VERSION];
    h.type = read_be16(datagram + CTRL_OFF_TYPE);
    h.time_sec = read_be32(datagram + CTRL_OFF_TIME_SEC);
    h.time_usec = read_be32(datagram + CTRL_OFF_TIME_USEC);
    h.sequence = read_be32(datagram + CTRL_OFF_SEQUENCE);
    h.payload_length = payload_length;
    h.reserved = read_be16(datagram + CTRL_OFF_RESERVED);
    if (hdr) *hdr = h;
    static const char empty[1] = {'\0'};
    if (payload_length == 0) return empty;
    uint8_t* payload = datagram + CTRL_HEADER_SIZE;
    // Deciphered in place, so the caller's buffer holds plain text afterwards.
    payload_decrypt(payload, payload_length, datagram);
    payload[payload_length - 1] = '\0';
    return reinterpret_cast<const char*>(payload);
}

// Empty fields are kept: "a||b" gives three fields, the middle one empty. With capacity 2, "a|b|c"
// gives "a" and "b", and "c" is dropped.
int split_fields(char* text, char** fields, int capacity, char sep) {
    if (!text || !text[0] || !fields || capacity <= 0) return 0;
    int n = 0;
    char* p = text;
    fields[n++] = p;
    for (; *p; p++) {
        if (*p != sep) continue;
        *p = '\0';
        // More fields than the caller has room for: the rest of the text is dropped, and the
        // last kept field ends at its own separator.
        if (n == capacity) break;
        fields[n++] = p + 1;
    }
    return n;
}
