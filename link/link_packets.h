// Payloads of the link messages: the link request a link sends to the server, the server's
// result and announcement, and the peer control messages between the two ends of a link (punch,
// punch reply, ping, pong, closing notices). Fields are separated by "|", lists inside a field by
// ","; numbers are decimal text and an empty field reads as 0. Field numbers below count from 1;
// the *_F_* constants are the 0-based indexes that split_fields gives.
#pragma once

#include <cstdint>

// CTRL_CONNECT request, from a link socket to current_server (bounded to 1500 bytes):
// peer_id | peer_link_id | local_id | link id | version | nat_state | own addresses |
// local_port | (empty) | list_a | list_b
constexpr char CONNECT_REQUEST_FORMAT[] = "%s|%d|%s|%d|%d|%d|%s|%d||%s|%s";
constexpr int CONNECT_REQUEST_TEXT_SIZE = 1500;
constexpr int CONNECT_OWN_ADDRESSES_SIZE = 100;  // local_ipv4_list is written into this

// CTRL_CONNECT_RESULT: status | link id. Status 1 accepted, 0 the other end is not online, any
// other value refuses the link.
constexpr char CONNECT_RESULT_SCAN[] = "%d|%d";
constexpr int CONNECT_STATUS_ACCEPTED = 1;
constexpr int CONNECT_STATUS_OFFLINE = 0;

// CTRL_CONNECT announcement from the server; read only with at least 9 fields, and only the
// first 30 are looked at.
constexpr int ANNOUNCE_MAX_FIELDS = 30;
constexpr int ANNOUNCE_MIN_FIELDS = 9;
constexpr int ANNOUNCE_F_LOCAL_ID = 0;      // the receiving end's local_id, compared exactly
constexpr int ANNOUNCE_F_LINK_ID = 1;       // the receiving end's link id; <= 0: answer a new link
constexpr int ANNOUNCE_F_PEER_ID = 2;       // the other end's id
constexpr int ANNOUNCE_F_PEER_LINK_ID = 3;  // the other end's link id; negative = refused
constexpr int ANNOUNCE_F_VERSION = 4;
constexpr int ANNOUNCE_F_NAT = 5;
constexpr int ANNOUNCE_F_LAN_LIST = 6;  // own addresses of the other end, without ports
constexpr int ANNOUNCE_F_LAN_PORT = 7;  // port of the other end's link socket
constexpr int ANNOUNCE_F_PUBLIC = 8;    // address:port candidates the server saw
constexpr int ANNOUNCE_F_LIST_A = 9;    // optional
constexpr int ANNOUNCE_F_LIST_B = 10;   // optional

// Answering links beyond link_quota_a + link_quota_b + this many are not created.
constexpr int ANSWER_LINK_BASE_QUOTA = 5;

// CTRL_PUNCH: receiver's id | receiver's link id | sender's local_id | sender's link id |
// burst_count | candidate kind | candidate address | candidate port
constexpr char PUNCH_FORMAT[] = "%s|%d|%s|%d|%d|%d|%s|%d";
constexpr int PUNCH_TEXT_SIZE = 200;
constexpr int STRAY_PUNCH_TEXT_SIZE = 256;  // the punch answer_stray_source sends
constexpr int PUNCH_MIN_FIELDS = 5;
constexpr int PUNCH_F_TO_ID = 0;
constexpr int PUNCH_F_TO_LINK = 1;
constexpr int PUNCH_F_FROM_ID = 2;
constexpr int PUNCH_F_FROM_LINK = 3;
constexpr int PUNCH_F_BURST = 4;
constexpr int PUNCH_F_KIND = 5;
constexpr int PUNCH_F_ADDRESS = 6;
constexpr int PUNCH_F_PORT = 7;

// CTRL_PUNCH_REPLY: punch fields 3, 4, 1, 2, 5 | the punch's time_sec | time_usec | punch
// field 6 as a number | punch field 7 | punch field 8 as a number
constexpr char PUNCH_REPLY_FORMAT[] = "%s|%s|%s|%s|%s|%d|%d|%d|%s|%d";
constexpr int PUNCH_REPLY_TEXT_SIZE = 200;
constexpr int PUNCH_REPLY_MIN_FIELDS = 7;
constexpr int REPLY_F_TO_ID = 0;    // the prober's id (this end)
constexpr int REPLY_F_TO_LINK = 1;  // the prober's link id
constexpr int REPLY_F_FROM_ID = 2;  // the answering end's id
constexpr int REPLY_F_FROM_LINK = 3;
constexpr int REPLY_F_BURST = 4;
constexpr int REPLY_F_SEC = 5;  // when the punch left this end
constexpr int REPLY_F_USEC = 6;
constexpr int REPLY_F_KIND = 7;     // the candidate kind the punch was sent to
constexpr int REPLY_F_ADDRESS = 8;  // the candidate address the punch was sent to
constexpr int REPLY_F_PORT = 9;

// Punch and reply texts are split into at most this many fields; candidate lists into at most
// this many entries. Fields and entries beyond are ignored.
constexpr int PEER_MAX_FIELDS = 20;
constexpr int CANDIDATE_MAX_ENTRIES = 20;
// A candidate entry "address:port": an address of digits and dots (at most 99 characters) and
// a port. The port is read whole and must lie in 1..65535: a larger number is not cut down to 16
// bits (which would name some other port), and port 0 names no socket.
constexpr char CANDIDATE_SCAN[] = "%99[0-9,.]:%u";
constexpr unsigned CANDIDATE_PORT_MAX = 65535;
constexpr int CANDIDATE_ADDRESS_SIZE = 100;
constexpr int LAN_LIST_COPY_SIZE = 100;    // lan_list is copied into this before a burst
constexpr int CANDIDATE_ENTRY_SIZE = 128;  // "address:port" of a learned source

// CTRL_LINK_PING: receive capacity | packets sent | retransmissions (bounded to 100 bytes).
// Read with the first number as a 16-bit value.
constexpr char LINK_PING_FORMAT[] = "%d|%d|%d";
constexpr char LINK_PING_SCAN[] = "%hd|%u|%u";
constexpr int LINK_PING_TEXT_SIZE = 100;
// CTRL_LINK_PONG is the 20-byte header of the ping, type changed, payload_length 0.

// Timings of the link machinery (microseconds), acted on at the first 50 ms tick after due.
constexpr uint32_t LINK_REQUEST_GAP_US = 2500000;    // between link requests
constexpr int LINK_REQUEST_LIMIT = 2;                // requests before -6
constexpr uint32_t LINK_ANNOUNCE_WAIT_US = 3000000;  // acceptance to announcement
constexpr uint32_t LINK_BURST_GAP_US = 200000;       // between punching bursts
constexpr int LINK_BURST_LIMIT = 30;                 // bursts before -7
constexpr int LINK_LAN_BURSTS = 3;                   // LAN candidates in bursts 1..3
constexpr int LINK_PUBLIC_BURSTS = 15;               // public candidates in bursts 1..15
constexpr int LINK_PORT_GUESS_BURSTS = 2;            // P + 2 and P + 1 in bursts 1..2
constexpr int LINK_LIST_B_AFTER = 10;                // list_b from burst 11
constexpr int LINK_LIST_A_AFTER = 15;                // list_a from burst 16 ...
constexpr int LINK_LIST_A_AFTER_WITH_B = 20;         // ... or 21 when list_b is punched too
constexpr int LINK_LIST_B_MIN_VERSION = 2;           // peers below this get no list_b punches
constexpr int LINK_LIST_A_LATE_VERSION = 2;          // peers above this wait for burst 21
constexpr int LINK_DELAY_LIMIT_VERSION = 16;         // peers above this: kind-4 delay limit
constexpr uint32_t LINK_QUIET_PONG_US = 6000000;     // a pong buys this much silence
constexpr uint32_t LINK_PING_GAP_US = 300000;        // between unanswered pings
constexpr int LINK_MISSED_PING_LIMIT = 20;           // unanswered pings before -3

// Ports for links, as for the main socket.
constexpr int LINK_PORT_ATTEMPTS = 1024;
constexpr uint32_t LINK_PORT_MIN = 2000;
constexpr uint32_t LINK_PORT_MAX = 65000;  // exclusive, as rand_range
