// "P" packets: every datagram of a link's reliable stream. All multi-byte fields are unsigned
// and big-endian. Every "P" packet starts with the same four bytes: magic 'P', version 1, type.
#pragma once

#include <cstdint>

#include "core/control_packet.h"
#include "core/net.h"
#include "core/runtime.h"

struct PeerLink;
struct EventCallback;
struct StreamSender;
struct StreamReceiver;

constexpr uint8_t DATA_MAGIC = 'P';
constexpr uint8_t DATA_VERSION = 1;  // written by every builder, never checked

// The common part of every type.
constexpr int DATA_OFF_MAGIC = 0;    // u8 'P'
constexpr int DATA_OFF_VERSION = 1;  // u8 1
constexpr int DATA_OFF_TYPE = 2;     // u16
constexpr int DATA_COMMON_SIZE = 4;

enum DataType : uint16_t {
    DATA_MTU_PROBE = 0x2005,
    DATA_MTU_REPLY = 0x2006,
    DATA_SEGMENT = 0x2007,
    DATA_PROBE = 0x2008,
    DATA_ACK = 0x2009,
    DATA_DATAGRAM = 0x2010,
};

// DATA_SEGMENT: the 16-byte DataHeader, then `length` payload bytes.
constexpr int SEG_OFF_LENGTH = 4;            // u16 payload bytes, 1..DATA_MAX_PAYLOAD
constexpr int SEG_OFF_CHECK = 6;             // u16 crc16 of the payload
constexpr int SEG_OFF_SEQ = 8;               // u32, first segment of a stream is 1
constexpr int SEG_OFF_LAST = 12;             // u8, 1 on the segment ending a queued write
constexpr int SEG_OFF_RETRANSMISSIONS = 13;  // u8, repeats of this segment, wrapping
constexpr int SEG_OFF_WINDOW = 14;           // u8, low byte of the sender's window
constexpr int SEG_OFF_CHANNEL = 15;          // u8, writer's tag; reads never mix channels
constexpr int DATA_HEADER_SIZE = 16;
constexpr int DATA_MAX_PAYLOAD = 1400;
constexpr int SEGMENT_PACKET_SIZE = DATA_HEADER_SIZE + DATA_MAX_PAYLOAD;  // 1416

// DATA_PROBE, 20 bytes.
constexpr int PROBE_OFF_NEWEST = 4;         // u32 seq of the newest segment in flight, or 0
constexpr int PROBE_OFF_SERIES = 8;         // u32, 0 as sent here; echoed by the acknowledgement
constexpr int PROBE_OFF_SECONDS = 12;       // u32 sender clock, not read by receivers
constexpr int PROBE_OFF_MICROSECONDS = 16;  // u32
constexpr int PROBE_SIZE = 20;

// DATA_ACK, 20 bytes and 4 per missing number.
constexpr int ACK_OFF_FREE = 4;       // u16 free receiver slots
constexpr int ACK_OFF_MISSING = 6;    // u16 entries in the list
constexpr int ACK_OFF_UPTO = 8;       // u32 acknowledged-up-to seq
constexpr int ACK_OFF_ECHO = 12;      // u32 series of the answered probe, 0 for data
constexpr int ACK_OFF_RESERVED = 16;  // u32 0
constexpr int ACK_OFF_LIST = 20;      // u32 each, missing seq numbers
constexpr int ACK_HEADER_SIZE = 20;
constexpr int ACK_ENTRY_SIZE = 4;
constexpr int ACK_MAX_MISSING = 370;  // 20 + 4 * 370 = 1500, one datagram buffer

// DATA_MTU_PROBE (16 + size bytes) and DATA_MTU_REPLY (16 bytes).
constexpr int MTU_OFF_SIZE = 4;   // u16 filler bytes after the header (the probe's, echoed)
constexpr int MTU_OFF_NONCE = 6;  // u16 random, ignored by receivers
constexpr int MTU_OFF_ZERO = 8;   // 8 zero bytes
constexpr int MTU_HEADER_SIZE = 16;

// DATA_DATAGRAM, 8 + length bytes; never sent by this program.
constexpr int DGRAM_OFF_LENGTH = 4;  // u16
constexpr int DGRAM_OFF_CHECK = 6;   // u16 crc16 of the payload
constexpr int DGRAM_HEADER_SIZE = 8;

// Where the protocol rules send a datagram: a socket and an address on real links, a simulated
// channel in the lossy-channel harness and the fuzzer. Send results are never looked at.
struct PacketOut {
    void (*send)(void* context, const uint8_t* data, int len);
    void* context;
};
inline void packet_out_send(const PacketOut& out, const uint8_t* data, int len) {
    if (out.send) out.send(out.context, data, len);
}

// A UDP destination reached through a socket; udp_packet_out wraps it as a PacketOut that lives
// as long as the target does.
struct UdpTarget {
    Socket sock;
    const sockaddr* to;
    int to_len;
};
PacketOut udp_packet_out(const UdpTarget* target);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t crc16(const uint8_t* data, int len);

// Decoded DataHeader of a segment.
struct DataHeader {
    uint16_t length;
    uint16_t check;
    uint32_t seq;
    uint8_t last;
    uint8_t retransmissions;
    uint8_t window;
    uint8_t channel;
};
void data_header_read(const uint8_t* packet, DataHeader* out);
// Writes the whole 16-byte header, magic, version and type included.
void data_header_write(uint8_t* packet, const DataHeader& h);
inline uint32_t segment_seq(const uint8_t* packet) {
    return read_be32(packet + SEG_OFF_SEQ);
}

// Decoded DATA_ACK; list points into the datagram.
struct AckView {
    uint16_t free;
    uint16_t missing;
    uint32_t upto;
    uint32_t echo;
    const uint8_t* list;
};
// True when the datagram is a whole acknowledgement: at most 370 entries and exactly
// 20 + 4 * missing bytes long. Anything else is dropped by its handler.
bool data_ack_parse(const uint8_t* datagram, int len, AckView* out);
inline uint32_t ack_entry(const AckView& a, int i) {
    return read_be32(a.list + ACK_ENTRY_SIZE * i);
}

// Builders; each returns the packet length. out has room for DATAGRAM_MAX bytes.
int build_data_probe(uint8_t* out, uint32_t newest, uint32_t series, TimeVal at);
int build_ack_header(uint8_t* out, uint16_t free, uint16_t missing, uint32_t upto,
                     uint32_t echo);  // the list follows at ACK_OFF_LIST
int build_mtu_probe(uint8_t* out, uint16_t size, uint16_t nonce);  // size <= DATA_MAX_PAYLOAD
int build_mtu_reply(uint8_t* out, uint16_t size, uint16_t nonce);

// What an arriving "P" datagram reaches: the halves of its link and where answers go.
struct DataEndpoint {
    StreamSender* sender;
    StreamReceiver* receiver;
    int link_id;
    bool connected;                 // link state is LINK_CONNECTED
    PacketOut reply;                // through the arriving socket back to the datagram's source
    PacketOut peer;                 // through the link's socket to its chosen path
    const EventCallback* callback;  // the core's datagram callback, or null
};

// Dispatches one datagram by type to the handler of its half. Datagrams shorter than the common
// part, not starting with 'P' or of an unknown type are dropped. Free of sockets and clocks:
// the lossy-channel harness and the fuzzer drive it with simulated paths and times.
void data_dispatch_on(const DataEndpoint& ep, const uint8_t* datagram, int len, TimeVal now);

// The real-socket form, called by the link receive loop under link_table_lock with the socket
// the datagram arrived on and its source address.
void data_dispatch(Socket s, PeerLink* link, const uint8_t* datagram, int len, const sockaddr* from,
                   int from_len);

// Sends a DATA_MTU_PROBE with `size` filler bytes through the link's socket to its chosen path,
// whatever the link's state; the send result is not looked at.
void send_mtu_probe(PeerLink* link, uint16_t size);
