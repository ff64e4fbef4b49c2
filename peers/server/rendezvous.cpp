// orvex-server's answers: server list, pings, NAT probes, registration, keep-alive and the
// administrator login.
#include "peers/server/rendezvous.h"

#include <cstring>

#include "core/control_packet.h"
#include "core/runtime.h"
#include "core/server_messages.h"

namespace {

// Cap on the characters of any wire text copied into a log line.
constexpr size_t LOG_TEXT_MAX = 64;

struct FaultName {
    const char* name;
    Fault fault;
};
// Each name maps to exactly one bit, so a parsed rule holds one switch; fault_names repeats this
// list as text and must stay in step with it.
constexpr FaultName FAULT_NAMES[] = {
    {"silent", FAULT_SILENT},
    {"silent-login", FAULT_SILENT_LOGIN},
    {"no-probe-hit", FAULT_NO_PROBE_HIT},
    {"refuse-keepalive", FAULT_REFUSE_KEEPALIVE},
    {"refuse-register", FAULT_REFUSE_REGISTER},
    {"wrong-type", FAULT_WRONG_TYPE},
    {"wrong-type-login", FAULT_WRONG_TYPE_LOGIN},
    {"clock-ahead", FAULT_CLOCK_AHEAD},
    {"ignore-link", FAULT_IGNORE_LINK},
    {"link-offline", FAULT_LINK_OFFLINE},
    {"link-refused", FAULT_LINK_REFUSED},
    {"no-announce", FAULT_NO_ANNOUNCE},
    {"refuse-peer", FAULT_REFUSE_PEER},
};

std::string endpoint_text(const sockaddr_in& a) {
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&a), sizeof a, text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

// Wire texts in the log are cut and stripped of control characters.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; *p && out.size() < LOG_TEXT_MAX; p++)
        out += (*p >= ' ' && *p < 0x7f) ? *p : '?';
    return out;
}

std::string type_text(uint16_t type) {
    char buf[8];
    // "0x" and four hex digits fill seven characters, leaving room for the terminator; 0xffff is
    // the widest type.
    format_bounded(buf, sizeof buf, "0x%04x", type);
    return buf;
}

// Holds the arrival address, request type and requester of one datagram, so handlers only name a
// reply type and text while the faults of the arrival address are applied to every reply.
class Replier {
  public:
    Replier(const Rendezvous& server, int index, uint16_t request_type, const sockaddr_in& to,
            std::vector<Outgoing>* out)
        : server_(server), index_(index), request_type_(request_type), to_(to), out_(out) {}

    void send(uint16_t type, const std::string& text) { send_from(index_, type, text); }
    void send_from(int index, uint16_t type, const std::string& text) {
        send_to(index, to_, type, text);
    }
    // To another endpoint than the requester (link announcements).
    void send_to(int index, const sockaddr_in& to, uint16_t type, const std::string& text) {
        // Faults come from the address the request arrived on, not from the sending index, so a
        // probe hit sent from another address follows the first one's switches.
        unsigned faults = faults_at(server_.config, index_);
        Outgoing o;
        o.address_index = index;
        o.to = to;
        o.type = (faults & FAULT_WRONG_TYPE) ? request_type_ : type;
        o.text = text;
        // Clock-ahead is only flagged on the reply; the header time is not touched here.
        o.clock_ahead = (faults & FAULT_CLOCK_AHEAD) != 0;
        out_->push_back(o);
    }

  private:
    const Rendezvous& server_;
    int index_;
    uint16_t request_type_;
    sockaddr_in to_;
    std::vector<Outgoing>* out_;
};

std::string on_list_request(const Rendezvous& server, Replier& reply) {
    std::string list;
    // Addresses are joined in configured order with '|', so addresses A and B give "A|B".
    for (const std::string& a : server.config.addresses) list += (list.empty() ? "" : "|") + a;
    reply.send(CTRL_LIST_REPLY, list);
    return "list request: " + list;
}

std::string on_ping(const sockaddr_in& from, Replier& reply) {
    std::string reflected = endpoint_text(from);
    reply.send(CTRL_PING_REPLY, reflected);
    return "ping: reflected " + reflected;
}

// "second|port|index": the named second server answers from the named port to the address
// the probe came from.
std::string on_nat_probe(const Rendezvous& server, int index, char* text, Replier& reply) {
    char* fields[4];
    // Fewer than three fields drop the probe without a reply.
    int n = split_fields(text, fields, 4, '|');
    if (n < 3) return "nat probe: malformed, dropped";
    int second = -1;
    // When an address appears twice, its last index wins.
    for (size_t i = 0; i < server.config.addresses.size(); i++)
        if (server.config.addresses[i] == fields[0]) second = int(i);
    std::string probe = std::string("nat probe ") + printable(fields[2]);
    // The named port must equal the main port: "A|8888|tag" on the default port matches when A is
    // one of the addresses.
    if (second < 0 || text_to_int(fields[1]) != server.config.port)
        return probe + ": names " + printable(fields[0]) + ":" + printable(fields[1]) +
               ", not served here; dropped";
    if (faults_at(server.config, index) & FAULT_NO_PROBE_HIT) return probe + ": no hit (fault)";
    // The hit is sent from address index second, not the one the probe arrived on, and echoes the
    // probe's third field.
    reply.send_from(second, CTRL_NAT_PROBE_HIT, std::string("hit|") + printable(fields[2]));
    return probe + ": hit from " + server.config.addresses[size_t(second)];
}

std::string on_register(Rendezvous& server, int index, const char* text, const sockaddr_in& from,
                        int64_t now_s, Replier& reply) {
    const ServerConfig& c = server.config;
    // Under refuse-register the id is not stored, but a reply with status 0 still goes out.
    int status = (faults_at(c, index) & FAULT_REFUSE_REGISTER) ? 0 : 1;
    // The whole payload is the id; presence_register may still ignore it (empty, too long, full
    // table) while the reply says 1.
    if (status) presence_register(&server.presence, text, from, index, now_s);
    char reply_text[REQUEST_TEXT_SIZE];
    // The layout is status, quota_a, register_interval, three zeros, quota_b; the defaults give
    // "1|0|600|0|0|0|0".
    format_bounded(reply_text, sizeof reply_text, "%d|%d|%d|0|0|0|%d", status, c.quota_a,
                   c.register_interval, c.quota_b);
    reply.send(CTRL_REGISTER_REPLY, reply_text);
    return "register " + printable(text) + (status ? ": accepted" : ": refused (fault)");
}

std::string on_keepalive(Rendezvous& server, int index, const char* text, const sockaddr_in& from,
                         int64_t now_s, Replier& reply) {
    const ServerConfig& c = server.config;
    int status = (faults_at(c, index) & FAULT_REFUSE_KEEPALIVE) ? 0 : 1;
    if (status) {
        // "id|version|nat|2|0|anonymous": a registered id stays present while it keeps alive.
        const char* bar = strchr(text, '|');
        presence_keepalive(&server.presence,
                           std::string(text, bar ? size_t(bar - text) : strlen(text)), from, now_s);
    }
    char reply_text[REQUEST_TEXT_SIZE];
    // The defaults give "1|30|0".
    format_bounded(reply_text, sizeof reply_text, "%d|%d|%d", status, c.keepalive_interval,
                   c.delay_limit_ms);
    reply.send(CTRL_KEEPALIVE_REPLY, reply_text);
    return "keepalive " + printable(text) + (status ? ": accepted" : ": refused (fault)");
}

// "account|password". Account names never hold "|", so everything after the first one is the
// password, which may hold "|" itself.
std::string on_admin_login(const Rendezvous& server, int index, const char* text, Replier& reply) {
    unsigned faults = faults_at(server.config, index);
    const char* bar = strchr(text, '|');
    std::string account = bar ? std::string(text, size_t(bar - text)) : std::string(text);
    std::string event = "admin login '" + printable(account.c_str()) + "'";
    // Silent-login returns before account_check, so no verdict is even computed.
    if (faults & FAULT_SILENT_LOGIN) return event + ": not answered (fault)";
    // Without a '|' there is no password and the login is refused unchecked; only a verdict above
    // 0 accepts.
    int verdict = bar ? account_check(server.accounts, account, bar + 1) : 0;
    uint16_t type = (faults & FAULT_WRONG_TYPE_LOGIN) ? CTRL_ADMIN_LOGIN : CTRL_ADMIN_LOGIN_REPLY;
    reply.send(type, verdict > 0 ? "1|accepted" : "0|refused");
    // The log line carries only the account, never the password.
    return event + (verdict > 0 ? ": accepted" : ": refused");
}

}  // namespace

bool fault_rule_parse(const std::string& text, FaultRule* out) {
    // Without '@', find returns npos, substr keeps the whole text as the name and the address
    // stays empty, meaning every address.
    size_t at = text.find('@');
    std::string name = text.substr(0, at);
    // out->address is written even when the name turns out unknown and false is returned.
    out->address = at == std::string::npos ? "" : text.substr(at + 1);
    for (const FaultName& f : FAULT_NAMES) {
        if (name == f.name) {
            out->faults = f.fault;
            return true;
        }
    }
    return false;
}

const char* fault_names() {
    return "silent, silent-login, no-probe-hit, refuse-keepalive, refuse-register, wrong-type, "
           "wrong-type-login, clock-ahead, ignore-link, link-offline, link-refused, no-announce, "
           "refuse-peer";
}

unsigned faults_at(const ServerConfig& config, int address_index) {
    unsigned faults = 0;
    // Rules are ORed together: a rule with an empty address applies everywhere, and the others
    // only where their address equals the arrival address text.
    for (const FaultRule& r : config.faults)
        if (r.address.empty() || r.address == config.addresses[size_t(address_index)])
            faults |= r.faults;
    return faults;
}

std::string rendezvous_handle(Rendezvous& server, int address_index, bool alt_port,
                              uint8_t* datagram, int len, const sockaddr_in& from, int64_t now_s,
                              std::vector<Outgoing>* out) {
    // The alt port is shown as port + 1, for example "... -> A:8889 " on the default port.
    std::string prefix = endpoint_text(from) + " -> " +
                         server.config.addresses[size_t(address_index)] + ":" +
                         std::to_string(server.config.port + (alt_port ? 1 : 0)) + " ";
    ControlHeader hdr{};
    const char* opened = control_open(datagram, len, &hdr);
    // A datagram that does not open is answered by nothing.
    if (!opened) return prefix + "malformed datagram of " + std::to_string(len) + " bytes, dropped";
    char none[1] = {'\0'};
    // With an empty payload, handlers get a one-byte empty string instead of a pointer past the
    // header.
    char* text = hdr.payload_length ? reinterpret_cast<char*>(datagram + CTRL_HEADER_SIZE) : none;
    // The alt-port check comes before the faults, so no switch changes what happens on that port.
    if (alt_port) {
        // Only NAT probe sockets open their way here; nothing is answered on this port.
        return prefix + (hdr.type == CTRL_NAT_OPEN ? "nat open" : "type " + type_text(hdr.type)) +
               ", not answered";
    }
    // FAULT_SILENT suppresses replies to every type, including link requests.
    if (faults_at(server.config, address_index) & FAULT_SILENT)
        return prefix + "type " + type_text(hdr.type) + ", not answered (fault)";
    Replier reply(server, address_index, hdr.type, from, out);
    switch (hdr.type) {
        case CTRL_LIST_REQUEST:
            return prefix + on_list_request(server, reply);
        case CTRL_PING:
            return prefix + on_ping(from, reply);
        case CTRL_NAT_PROBE:
            return prefix + on_nat_probe(server, address_index, text, reply);
        case CTRL_REGISTER:
            return prefix + on_register(server, address_index, text, from, now_s, reply);
        case CTRL_KEEPALIVE:
            return prefix + on_keepalive(server, address_index, text, from, now_s, reply);
        case CTRL_CONNECT:
            // The broker's replies, announcements to other endpoints included, go through the same
            // Replier, so they carry this arrival address's wrong-type and clock-ahead switches.
            return prefix + broker_on_request(
                                &server, address_index, text, from, now_s,
                                [&](int index, const sockaddr_in& to, uint16_t type,
                                    const std::string& t) { reply.send_to(index, to, type, t); });
        case CTRL_ADMIN_LOGIN:
            return prefix + on_admin_login(server, address_index, text, reply);
        case CTRL_NAT_OPEN:
            // On the main port a NAT open is only logged.
            return prefix + "nat open, not answered";
        default:
            return prefix + "type " + type_text(hdr.type) + ", not handled";
    }
}

int build_reply(uint8_t* out, uint16_t type, uint32_t sequence, const char* text,
                int32_t offset_s) {
    int len = build_control(out, type, sequence, text);
    // With a zero offset, the packet is exactly what build_control produced.
    if (offset_s == 0) return len;
    // The time is part of the payload key: decipher, move the time, encipher again.
    uint8_t* payload = out + CTRL_HEADER_SIZE;
    int payload_length = len - CTRL_HEADER_SIZE;
    // The payload is deciphered while the header still holds the original time and enciphered
    // again after the change, so it opens under the new time; with an offset of 3600, a time of
    // 1000 becomes 4600.
    payload_decrypt(payload, payload_length, out);
    // The addition is done in uint32_t, so a negative offset subtracts by wrapping.
    write_be32(out + CTRL_OFF_TIME_SEC, read_be32(out + CTRL_OFF_TIME_SEC) + uint32_t(offset_s));
    payload_encrypt(payload, payload_length, out);
    return len;
}

void rendezvous_expire(Rendezvous& server, int64_t now_s, std::vector<std::string>* log) {
    const ServerConfig& c = server.config;
    // The lapse is keepalive_interval + presence_grace_s, 30 + 30 = 60 seconds with the defaults.
    presence_expire(&server.presence, now_s, c.keepalive_interval + c.presence_grace_s);
    broker_expire(&server.broker, now_s);
    // Only relay closings add log lines here.
    relay_expire(&server.relays, now_s, log);
}
