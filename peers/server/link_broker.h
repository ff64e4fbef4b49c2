// Link brokering of orvex-server: pairs a link request that names an id with the endpoint
// present under that id, answers each request with CTRL_CONNECT_RESULT, asks the named end to
// answer (an announcement with link id 0 at its main socket), and once the answering link has
// made its own request, announces the two ends to each other: link ids, own addresses, link
// socket port, the public candidate "ip:port" as the server saw each link socket, and a relay
// of the server's own in list_b.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/net.h"

struct Rendezvous;

// One end of a link as its request described it.
struct LinkEnd {
    std::string id;  // its local_id
    int link_id = 0;
    int version = 0;
    int nat = 0;
    std::string lan;  // own addresses, comma-separated
    int lan_port = 0;
    std::string list_a, list_b;  // what the end offered in fields 10 and 11
    sockaddr_in seen{};          // source of its request: the public candidate
    int address_index = 0;       // the server address its request came to
};

struct Pairing {
    std::string serial;  // the id the opener asked for
    LinkEnd opener;
    LinkEnd answerer;
    bool answered = false;
    int relay_id = 0;
    int64_t touched_at = 0;
};

struct LinkBroker {
    // Keyed by the opener's id and link id, which the answering end's request names.
    std::map<std::pair<std::string, int>, Pairing> pairings;
};

constexpr size_t BROKER_MAX_PAIRINGS = 4096;
constexpr int BROKER_PAIRING_LIFETIME_S = 120;  // after the last request of either end

// A reply or announcement: from the server's address address_index to `to`.
using LinkSend = std::function<void(int address_index, const sockaddr_in& to, uint16_t type,
                                    const std::string& text)>;

// Handles a CTRL_CONNECT link request (text deciphered, split in place) that arrived at address
// index from `from`. Returns the log line of the event.
std::string broker_on_request(Rendezvous* server, int index, char* text, const sockaddr_in& from,
                              int64_t now_s, const LinkSend& send);
// Forgets pairings whose ends have not asked for BROKER_PAIRING_LIFETIME_S seconds.
void broker_expire(LinkBroker* b, int64_t now_s);
