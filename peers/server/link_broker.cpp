// Pairing link requests and announcing the two ends of a link to each other.
#include "peers/server/link_broker.h"

#include "core/control_packet.h"
#include "core/runtime.h"
#include "peers/server/rendezvous.h"

namespace {

constexpr int REQUEST_FIELDS = 30;
// With fewer than 8 fields there is no lan_port, so the request is dropped.
constexpr int REQUEST_MIN_FIELDS = 8;
// Indexes are zero-based, so list_a and list_b are the 10th and 11th fields; index 8 is never
// read.
constexpr int F_PEER_ID = 0, F_PEER_LINK = 1, F_ID = 2, F_LINK = 3, F_VERSION = 4, F_NAT = 5,
              F_LAN = 6, F_LAN_PORT = 7, F_LIST_A = 9, F_LIST_B = 10;
// Each cut keeps at most 99 or 199 bytes, so a string plus its terminator fits the ends' 100- or
// 200-byte buffers.
constexpr size_t ID_MAX = 99;     // the ends hold ids in 100 bytes
constexpr size_t LAN_MAX = 99;    // the ends hold own addresses in 100 bytes
constexpr size_t LIST_MAX = 199;  // and candidate lists in 200
// on_open announces a refusing peer with this link id.
constexpr int REFUSED_LINK_ID = -1;
constexpr int TEXT_SIZE = 1500;
// This asks the named end to answer: its id, link id 0, then the opener's id, link id, version,
// nat, own addresses, lan port and public endpoint.
constexpr char ANSWER_REQUEST_FORMAT[] = "%s|0|%s|%d|%d|%d|%s|%d|%s";
// Fields: recipient id and link id, then the other end's id, link id, version, nat, own addresses,
// lan port, public endpoint, list_a, and list_b with any relay in front.
constexpr char ANNOUNCE_FORMAT[] = "%s|%d|%s|%d|%d|%d|%s|%d|%s|%s|%s";

struct LinkRequest {
    std::string peer_id;  // field 1: the id asked for, or the opener's id when answering
    int peer_link_id = 0;
    LinkEnd end;  // the requesting end
};

// Truncation is by bytes and keeps the first max of them.
std::string cut(const char* text, size_t max) {
    std::string s(text);
    return s.size() > max ? s.substr(0, max) : s;
}

bool parse_request(char* text, const sockaddr_in& from, int index, LinkRequest* r) {
    char* f[REQUEST_FIELDS];
    int n = split_fields(text, f, REQUEST_FIELDS, '|');
    if (n < REQUEST_MIN_FIELDS) return false;
    r->peer_id = cut(f[F_PEER_ID], ID_MAX);
    r->peer_link_id = text_to_int(f[F_PEER_LINK]);
    r->end.id = cut(f[F_ID], ID_MAX);
    r->end.link_id = text_to_int(f[F_LINK]);
    r->end.version = text_to_int(f[F_VERSION]);
    r->end.nat = text_to_int(f[F_NAT]);
    r->end.lan = cut(f[F_LAN], LAN_MAX);
    r->end.lan_port = text_to_int(f[F_LAN_PORT]);
    // The two candidate lists are optional and empty when the request stops before them.
    r->end.list_a = n > F_LIST_A ? cut(f[F_LIST_A], LIST_MAX) : "";
    r->end.list_b = n > F_LIST_B ? cut(f[F_LIST_B], LIST_MAX) : "";
    r->end.seen = from;
    r->end.address_index = index;
    // A peer_link_id of 0 means the end is opening a link and a positive one means it is
    // answering; a zero or negative own link id or an empty id makes the request malformed.
    return r->end.link_id > 0 && r->peer_link_id >= 0 && !r->end.id.empty();
}

std::string endpoint_text(const sockaddr_in& a) {
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&a), sizeof a, text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "," + b;
}

// The announcement that tells `to` about `about`.
std::string announce_text(const LinkEnd& to, const LinkEnd& about, const std::string& relay) {
    // The relay candidate goes in front of list_b and the result is cut to LIST_MAX, so a long
    // list_b loses its tail, not the relay.
    char text[TEXT_SIZE];
    format_bounded(text, sizeof text, ANNOUNCE_FORMAT, to.id.c_str(), to.link_id, about.id.c_str(),
                   about.link_id, about.version, about.nat, about.lan.c_str(), about.lan_port,
                   endpoint_text(about.seen).c_str(), about.list_a.c_str(),
                   cut(join(relay, about.list_b).c_str(), LIST_MAX).c_str());
    return text;
}

std::string end_text(const LinkEnd& e) {
    return e.id + "/" + std::to_string(e.link_id) + " at " + endpoint_text(e.seen);
}

std::string on_open(Rendezvous* server, const LinkRequest& r, unsigned faults, int64_t now_s,
                    const LinkSend& send, const std::function<void(int)>& result) {
    // These two faults stand for a peer that never answers or refuses: no device is needed.
    if (faults & FAULT_NO_ANNOUNCE) {
        result(1);
        return ": accepted, not announced (fault)";
    }
    if (faults & FAULT_REFUSE_PEER) {
        result(1);
        // The refusing peer carries the requester's own public endpoint as its candidate and link
        // id -1.
        LinkEnd refused;
        refused.id = r.peer_id;
        refused.link_id = REFUSED_LINK_ID;
        refused.seen = r.end.seen;
        send(r.end.address_index, r.end.seen, CTRL_CONNECT, announce_text(r.end, refused, ""));
        return ": accepted, announced a refusing peer (fault)";
    }
    const ServerConfig& c = server->config;
    // lapse, passed to presence_find, is the keepalive interval plus the grace period.
    int lapse = c.keepalive_interval + c.presence_grace_s;
    const PresenceEntry* target = presence_find(server->presence, r.peer_id, now_s, lapse);
    if (!target) {
        result(0);
        return ": not online, status 0";
    }
    auto key = std::make_pair(r.end.id, r.end.link_id);
    LinkBroker& b = server->broker;
    // Expiry and the cap apply only to a new key, so an opener repeating a request for an existing
    // pairing is never refused for lack of room.
    if (!b.pairings.count(key)) {
        broker_expire(&b, now_s);
        if (b.pairings.size() >= BROKER_MAX_PAIRINGS) {
            result(2);
            return ": too many links being set up, status 2";
        }
    }
    // The opener gets status 1 before the answer request goes out, and an entry is created here if
    // none existed.
    result(1);
    Pairing& p = b.pairings[key];
    // When the pairing already has an answerer for the same id, the answerer is announced again to
    // the opener.
    if (p.answered && p.serial == r.peer_id) {
        // The opener asked again (its result was lost, or the announcement): tell it again.
        send(r.end.address_index, r.end.seen, CTRL_CONNECT,
             announce_text(r.end, p.answerer, relay_candidate(server->relays, p.relay_id)));
    }
    // Overwriting the opener keeps answered and the answerer, so a later re-ask still gets the
    // announcement.
    p.serial = r.peer_id;
    p.opener = r.end;
    p.touched_at = now_s;
    char text[TEXT_SIZE];
    format_bounded(text, sizeof text, ANSWER_REQUEST_FORMAT, r.peer_id.c_str(), r.end.id.c_str(),
                   r.end.link_id, r.end.version, r.end.nat, r.end.lan.c_str(), r.end.lan_port,
                   endpoint_text(r.end.seen).c_str());
    // The answer request goes to the target's registered endpoint on each open request, repeats
    // included.
    send(target->address_index, target->endpoint, CTRL_CONNECT, text);
    return ": accepted, " + r.peer_id + " asked to answer at " + endpoint_text(target->endpoint);
}

std::string on_answer(Rendezvous* server, const LinkRequest& r, unsigned faults, int64_t now_s,
                      const LinkSend& send, const std::function<void(int)>& result,
                      std::string* relay_log) {
    // The answering request names the opener's id and link id, which form the pairing key, and the
    // serial check means only the id the opener asked for can answer.
    auto it = server->broker.pairings.find(std::make_pair(r.peer_id, r.peer_link_id));
    if (it == server->broker.pairings.end() || it->second.serial != r.end.id) {
        result(0);
        return ": no such link request, status 0";
    }
    Pairing& p = it->second;
    result(1);
    p.answerer = r.end;
    p.answered = true;
    p.touched_at = now_s;
    // A relay is opened once per pairing, and again only if the earlier one no longer gives a
    // candidate; it is opened on the server address the answer arrived at.
    if (p.relay_id == 0 || relay_candidate(server->relays, p.relay_id).empty()) {
        RelayEnd a{p.opener.id, p.opener.link_id, p.opener.seen, {}, false};
        RelayEnd b{p.answerer.id, p.answerer.link_id, p.answerer.seen, {}, false};
        p.relay_id =
            relay_open(&server->relays, server->config.addresses[size_t(r.end.address_index)], a, b,
                       now_s, relay_log);
    }
    // Under this fault the relay is still opened; only the announcements are skipped.
    if (faults & FAULT_NO_ANNOUNCE) return ": accepted, not announced (fault)";
    std::string relay = relay_candidate(server->relays, p.relay_id);
    // Both ends get the same relay candidate, each told about the other.
    send(p.opener.address_index, p.opener.seen, CTRL_CONNECT,
         announce_text(p.opener, p.answerer, relay));
    send(p.answerer.address_index, p.answerer.seen, CTRL_CONNECT,
         announce_text(p.answerer, p.opener, relay));
    return ": accepted, announced " + end_text(p.opener) + " and " + end_text(p.answerer) +
           (relay.empty() ? ", no relay" : ", relay " + relay);
}

}  // namespace

std::string broker_on_request(Rendezvous* server, int index, char* text, const sockaddr_in& from,
                              int64_t now_s, const LinkSend& send) {
    LinkRequest r;
    if (!parse_request(text, from, index, &r)) return "link request: malformed, dropped";
    // The "/peer_link_id" suffix appears only for an answering request.
    std::string event = "link request " + r.end.id + "/" + std::to_string(r.end.link_id) + " for " +
                        r.peer_id + (r.peer_link_id ? "/" + std::to_string(r.peer_link_id) : "");
    unsigned faults = faults_at(server->config, index);
    // Under this fault no CTRL_CONNECT_RESULT is sent at all.
    if (faults & FAULT_IGNORE_LINK) return event + ": not answered (fault)";
    // The reply text is "status|link_id": status 1 for link 7 gives "1|7". Status 0 means not
    // online or unknown, and 2 means refused or full.
    auto result = [&](int status) {
        send(index, from, CTRL_CONNECT_RESULT,
             std::to_string(status) + "|" + std::to_string(r.end.link_id));
    };
    if (faults & FAULT_LINK_OFFLINE) {
        result(0);
        return event + ": status 0 (fault)";
    }
    if (faults & FAULT_LINK_REFUSED) {
        result(2);
        return event + ": status 2 (fault)";
    }
    // peer_link_id 0 marks an opener; anything else was checked positive by parse_request and is
    // an answer.
    if (r.peer_link_id == 0) return event + on_open(server, r, faults, now_s, send, result);
    std::string relay_log;
    std::string line = event + on_answer(server, r, faults, now_s, send, result, &relay_log);
    // Any relay event is appended to the same log line after "; ".
    return relay_log.empty() ? line : line + "; " + relay_log;
}

void broker_expire(LinkBroker* b, int64_t now_s) {
    for (auto it = b->pairings.begin(); it != b->pairings.end();) {
        // A pairing touched at 1000 survives through 1120 and is erased at 1121.
        if (it->second.touched_at + BROKER_PAIRING_LIFETIME_S < now_s)
            it = b->pairings.erase(it);
        else
            ++it;
    }
}
