// Payloads of the server conversation: the requests the core sends to the P2P servers, the
// replies it reads, and the administrator login. Fields are separated by "|", lists inside a
// field by ","; numbers are decimal text.
#pragma once

#include <cstdint>

constexpr int PROTOCOL_VERSION = 22;
constexpr int SERVER_REQUEST_PACE_S = 5;     // at most one send of a kind per 5 s
constexpr int SERVER_UNANSWERED_LIMIT = 10;  // requests without a reply before a reset
constexpr int MAIN_SOCKET_ATTEMPTS = 1024;   // random ports tried for the main socket
constexpr uint32_t MAIN_PORT_MIN = 2000;
constexpr uint32_t MAIN_PORT_MAX = 65000;  // exclusive, as rand_range

// Requests, formatted into REQUEST_TEXT_SIZE bytes.
constexpr int REQUEST_TEXT_SIZE = 100;
constexpr char LIST_REQUEST_TEXT[] = "1";
constexpr char NAT_PROBE_FORMAT[] = "%s|%d|%d";  // second server, server port, probe index 1..3
// local id, protocol version, nat_state, 2, 0, 1 without a given local id else 0
constexpr char KEEPALIVE_FORMAT[] = "%s|%d|%d|%d|%d|%d";
constexpr int KEEPALIVE_FIELD_4 = 2;
constexpr int KEEPALIVE_FIELD_5 = 0;

// Pings: a short pause after every fifth server so a long list does not burst.
constexpr int PING_BURST = 5;
constexpr uint32_t PING_BURST_PAUSE_US = 20000;

// NAT probe: three throw-away sockets; the second server answers with CTRL_NAT_PROBE_HIT.
constexpr int NAT_PROBE_SOCKETS = 3;
constexpr int NAT_PROBE_REPLY_WAITS = 10;  // waits for a second ping reply
constexpr uint32_t NAT_PROBE_REPLY_WAIT_US = 100000;
constexpr int NAT_PROBE_ANSWER_WAITS = 10;  // waits for probe answers
constexpr int NAT_PROBE_ANSWER_WAIT_MS = 100;
constexpr uint32_t NAT_PROBE_FAILED_WAIT_US = 10000;
constexpr int NAT_PROBE_RECV_SIZE = 100;

// CTRL_LIST_REPLY: entries separated by "|", each "address[,alt_address]".
constexpr int LIST_REPLY_MAX_ENTRIES = 100;
constexpr int LIST_ENTRY_COPY_SIZE = 200;
constexpr int LIST_ENTRY_MAX_PARTS = 10;

// CTRL_PING_REPLY: "address:port", the reflected endpoint. The address part is at most 97
// characters; a longer one does not match, so the reply leaves the node untouched.
constexpr char PING_REPLY_SCAN[] = "%97[0-9,.]:%hu";
constexpr int PING_REPLY_ADDRESS_SIZE = 98;

// CTRL_REGISTER_REPLY: status, quota a, interval, field 4 (digits, commas, minus signs, at
// most 19 characters), two unused numbers, quota b. Reading stops at the first field that does
// not have its form; a field 4 longer than 19 characters is such a field.
constexpr char REGISTER_REPLY_SCAN[] = "%d|%d|%d|%19[0-9,-]|%d|%d|%d";
constexpr int REGISTER_FIELD4_SIZE = 20;

// CTRL_KEEPALIVE_REPLY: status, interval (6..60 accepted, else 30), delay limit in ms.
constexpr char KEEPALIVE_REPLY_SCAN[] = "%d|%d|%d";
constexpr int KEEPALIVE_INTERVAL_DEFAULT = 30;
constexpr int KEEPALIVE_INTERVAL_MIN = 6;
constexpr int KEEPALIVE_INTERVAL_MAX = 60;
constexpr int KEEPALIVE_ONLINE_GRACE_S = 30;

// The generated local id: MD5 of "delay:seconds:payload" formatted into 256 bytes.
constexpr char LOCAL_ID_SEED_FORMAT[] = "%d:%d:%s";
constexpr int LOCAL_ID_SEED_SIZE = 256;

// Administrator login: "account|password" into 200 bytes; the reply "verdict|text[|...]".
constexpr char ADMIN_LOGIN_FORMAT[] = "%s|%s";
constexpr int ADMIN_LOGIN_TEXT_SIZE = 200;
constexpr int ADMIN_LOGIN_REPLY_SIZE = 200;  // receive buffer of the login socket
constexpr int ADMIN_LOGIN_REPLY_FIELDS = 20;
constexpr int ADMIN_LOGIN_WAITS = 10;
constexpr int ADMIN_LOGIN_WAIT_MS = 200;
constexpr uint32_t ADMIN_LOGIN_FAILED_WAIT_US = 100000;
