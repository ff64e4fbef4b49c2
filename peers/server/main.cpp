// orvex-server: a P2P rendezvous server for the Orvex core, in the foreground, logging one line
// per event to stderr.
//
//   orvex-server --address A [--address B ...] [--port P] [--accounts FILE] [options]
//   orvex-server add-account --accounts FILE --account NAME
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/runtime.h"
#include "peers/common/program_run.h"
#include "peers/common/password_input.h"
#include "peers/server/accounts.h"
#include "peers/server/rendezvous.h"

namespace {

// Exit code for bad arguments, or no password for add-account.
constexpr int EXIT_USAGE = 1;
// Exit code for a failed run: unreadable accounts, an account that could not be stored, or a
// socket that would not bind.
constexpr int EXIT_FAILURE_RUN = 2;
// The wait returns at least every 200 ms, so the per-second expiry in serve is never much later
// than due.
constexpr int WAIT_MS = 200;
// 1 << 20 is 1 MiB for each of the send and receive buffers of a relay socket.
constexpr int RELAY_SOCKET_BUFFER = 1 << 20;

void log_line(const std::string& text) {
    program_log("orvex-server", text);
}

void usage() {
    fprintf(stderr,
            "usage: orvex-server --address IPV4 [--address IPV4 ...] [--port PORT]\n"
            "                    [--accounts FILE] [--keepalive-interval S] [--delay-limit MS]\n"
            "                    [--register-interval S] [--quota-a N] [--quota-b N]\n"
            "                    [--presence-grace S] [--relay-max N] [--relay-idle S]\n"
            "                    [--relay-budget-mb MB] [--fault NAME[@IPV4] ...]\n"
            "       orvex-server add-account --accounts FILE --account NAME\n"
            "faults: %s\n"
            "The password of add-account comes from %s or a prompt on the terminal.\n",
            fault_names(), PASSWORD_ENV_VAR);
}

// The whole text must be a base-10 number within [lo, hi]: "12x", "" and overflowing values (errno
// set) are refused, and *out is untouched on failure.
bool parse_int(const char* text, long lo, long hi, long* out) {
    if (!text || !text[0]) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The address must read back exactly as ipv4_to_text prints it, so any spelling whose canonical
// text differs is refused.
bool plain_ipv4(const std::string& text) {
    if (!is_ipv4_literal(text.c_str())) return false;
    uint8_t bytes[4];
    if (inet_pton(AF_INET, text.c_str(), bytes) != 1) return false;
    char canonical[16];
    return ipv4_to_text(bytes, canonical, sizeof canonical) && text == canonical;
}

int add_account(int argc, char** argv) {
    std::string path, name;
    // The loop starts at 2, past the program name and "add-account".
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--accounts" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--account" && i + 1 < argc) {
            name = argv[++i];
        } else {
            usage();
            return EXIT_USAGE;
        }
    }
    if (path.empty() || name.empty()) {
        usage();
        return EXIT_USAGE;
    }
    std::string password;
    // Per the usage text, the password comes from PASSWORD_ENV_VAR or a prompt on the terminal.
    if (!password_read("new password: ", &password)) {
        fprintf(stderr, "orvex-server: no password: set %s or run on a terminal\n",
                PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    std::string error;
    bool ok = accounts_add(path, name, password.c_str(), &error);
    // The password is wiped before the result is checked, so it is cleared on failure too.
    password_wipe(&password);
    if (!ok) {
        fprintf(stderr, "orvex-server: %s\n", error.c_str());
        return EXIT_FAILURE_RUN;
    }
    log_line("account '" + name + "' stored in " + path);
    return 0;
}

bool parse_options(int argc, char** argv, ServerConfig* c, std::string* accounts_path) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Every option takes a value, so an option with nothing after it is refused whatever its
        // name.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v = 0;
        if (!value) {
            fprintf(stderr, "orvex-server: %s needs a value\n", arg.c_str());
            return false;
        }
        // The value is consumed here, so each branch below reads value and not argv[i].
        i++;
        if (arg == "--address") {
            if (!plain_ipv4(value)) {
                fprintf(stderr, "orvex-server: --address takes a dotted IPv4 address\n");
                return false;
            }
            c->addresses.push_back(value);
        } else if (arg == "--port") {
            // The NAT probe uses port + 1 as well.
            if (!parse_int(value, 1, 65534, &v)) {
                fprintf(stderr, "orvex-server: --port takes 1 to 65534\n");
                return false;
            }
            c->port = uint16_t(v);
        } else if (arg == "--accounts") {
            *accounts_path = value;
        } else if (arg == "--keepalive-interval" && parse_int(value, 0, 100000, &v)) {
            c->keepalive_interval = int(v);
        } else if (arg == "--delay-limit" && parse_int(value, 0, 100000, &v)) {
            c->delay_limit_ms = int(v);
        } else if (arg == "--register-interval" && parse_int(value, 0, 1000000, &v)) {
            c->register_interval = int(v);
        } else if (arg == "--quota-a" && parse_int(value, 0, 1000, &v)) {
            c->quota_a = int(v);
        } else if (arg == "--quota-b" && parse_int(value, 0, 1000, &v)) {
            c->quota_b = int(v);
        } else if (arg == "--presence-grace" && parse_int(value, 0, 100000, &v)) {
            c->presence_grace_s = int(v);
        } else if (arg == "--relay-max" && parse_int(value, 0, 1000, &v)) {
            // --relay-max 0 both sets the count to zero and disables relays.
            c->relay.max_relays = size_t(v);  // 0: no relays
            c->relay.enabled = v > 0;
        } else if (arg == "--relay-idle" && parse_int(value, 1, 100000, &v)) {
            c->relay.idle_s = int(v);
        } else if (arg == "--relay-budget-mb" && parse_int(value, 1, 1000000, &v)) {
            // Megabytes become bytes by a 20-bit shift: 5 gives 5 * 1048576 bytes.
            c->relay.budget_bytes = uint64_t(v) << 20;
        } else if (arg == "--fault") {
            FaultRule rule;
            if (!fault_rule_parse(value, &rule)) {
                fprintf(stderr, "orvex-server: unknown fault %s\n", value);
                return false;
            }
            c->faults.push_back(rule);
            log_line(std::string("fault switch ") + value);
        } else {
            fprintf(stderr, "orvex-server: bad option %s %s\n", arg.c_str(), value);
            return false;
        }
    }
    if (c->addresses.empty()) {
        fprintf(stderr, "orvex-server: give at least one --address\n");
        return false;
    }
    for (const FaultRule& r : c->faults) {
        // A rule with no address applies everywhere; otherwise its address must be one passed with
        // --address.
        bool served = r.address.empty();
        for (const std::string& a : c->addresses) served = served || a == r.address;
        if (!served) {
            fprintf(stderr, "orvex-server: fault address %s is not served\n", r.address.c_str());
            return false;
        }
    }
    return true;
}

// One UDP socket per address at the main port and one at port + 1.
struct Sockets {
    // serve relies on this layout: for the k-th socket, k / 2 is the address index and k % 2 == 1
    // marks the probe port.
    std::vector<Socket> list;  // [2 * i] main port of address i, [2 * i + 1] port + 1
    ~Sockets() {
        for (Socket& s : list) socket_close(&s);
    }
};

// The relay ports: one UDP socket per open relay, on the server address it was offered at.
struct RelaySockets {
    std::map<int, Socket> by_id;
    ~RelaySockets() {
        for (auto& [id, s] : by_id) socket_close(&s);
    }
    // Binds port 0 on the given address, so the system picks a free port; returns that port, or 0
    // when the socket could not be opened.
    static uint16_t open(void* context, int relay_id, const std::string& address) {
        auto* self = static_cast<RelaySockets*>(context);
        Socket s = udp_open(0, address.c_str());
        if (s <= 0) return 0;
        set_nonblocking(s);
        // Relayed streams come in bursts: room for a window of segments each way.
        set_socket_buffers(s, RELAY_SOCKET_BUFFER, RELAY_SOCKET_BUFFER);
        self->by_id[relay_id] = s;
        return socket_local_port(s);
    }
    // Closing an id that has no socket does nothing.
    static void close(void* context, int relay_id) {
        auto* self = static_cast<RelaySockets*>(context);
        auto it = self->by_id.find(relay_id);
        if (it == self->by_id.end()) return;
        socket_close(&it->second);
        self->by_id.erase(it);
    }
};

void send_replies(const Sockets& sockets, const std::vector<Outgoing>& out, uint32_t* sequence) {
    for (const Outgoing& o : out) {
        uint8_t packet[DATAGRAM_MAX];
        // sequence is pre-incremented and shared by every reply, so the first reply carries 1.
        int plen = build_reply(packet, o.type, ++*sequence, o.text.c_str(),
                               o.clock_ahead ? CLOCK_AHEAD_S : 0);
        // Replies always leave from the main-port socket of their address, never from the probe
        // socket.
        udp_send(sockets.list[size_t(o.address_index) * 2], packet, plen,
                 reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
    }
}

int serve(Rendezvous& server) {
    Sockets sockets;
    RelaySockets relay_sockets;
    // The relay settings and socket callbacks are installed before any request can open a relay,
    // and relay_sockets lives until serve returns.
    server.relays.settings = server.config.relay;
    server.relays.ports = RelayPorts{RelaySockets::open, RelaySockets::close, &relay_sockets};
    const ServerConfig& c = server.config;
    for (const std::string& address : c.addresses) {
        for (int alt = 0; alt < 2; alt++) {
            // --port is at most 65534, so port + 1 cannot wrap.
            uint16_t port = uint16_t(c.port + alt);
            Socket s = udp_open(port, address.c_str());
            // A failed bind ends the run; the Sockets destructor closes those already opened.
            if (s <= 0) {
                log_line("cannot bind " + address + ":" + std::to_string(port) + ": " +
                         strerror(errno));
                return EXIT_FAILURE_RUN;
            }
            set_nonblocking(s);
            sockets.list.push_back(s);
        }
    }
    std::string listening;
    for (const std::string& a : c.addresses) listening += " " + a + ":" + std::to_string(c.port);
    log_line("listening on" + listening + " (probe port " + std::to_string(c.port + 1) + "), " +
             std::to_string(server.accounts.hashes.size()) + " account(s)");
    uint32_t sequence = 0;
    int64_t expired_at = 0;
    std::vector<Socket> waits;
    std::vector<int> wait_relay;  // relay id of waits[k], 0 for the server's own sockets
    std::vector<unsigned char> ready;
    std::vector<std::string> expire_log;
    while (!stop_requested()) {
        int64_t now_s = time_now_s();
        // Expiry runs once each time the clock's second changes, not once per datagram.
        if (now_s != expired_at) {
            expired_at = now_s;
            expire_log.clear();
            rendezvous_expire(server, now_s, &expire_log);
            for (const std::string& line : expire_log) log_line(line);
        }
        // The wait set is rebuilt each pass because relay sockets open and close while serving.
        waits = sockets.list;
        wait_relay.assign(waits.size(), 0);
        for (const auto& [id, s] : relay_sockets.by_id) {
            waits.push_back(s);
            wait_relay.push_back(id);
        }
        ready.assign(waits.size(), 0);
        int n = sockets_wait_readable(waits.data(), int(waits.size()), WAIT_MS, ready.data());
        // A timeout or interrupted wait loops back and so rechecks stop_requested.
        if (n <= 0) continue;  // timeout, or a signal
        // The time is read again because the wait may have lasted up to WAIT_MS.
        now_s = time_now_s();
        for (size_t k = 0; k < waits.size(); k++) {
            if (!ready[k]) continue;
            uint8_t datagram[DATAGRAM_MAX];
            sockaddr_in from{};
            if (wait_relay[k] != 0) {
                // The relay may have been closed by an earlier datagram of this pass.
                auto it = relay_sockets.by_id.find(wait_relay[k]);
                if (it == relay_sockets.by_id.end()) continue;
                Socket rs = it->second;
                int len = udp_recv(rs, datagram, sizeof datagram, &from);
                if (len <= 0) continue;
                sockaddr_in to{};
                std::string event;
                // relay_forward decides whether to forward and where; the datagram leaves from the
                // same relay socket it arrived on.
                if (relay_forward(&server.relays, wait_relay[k], datagram, len, from, now_s, &to,
                                  &event))
                    udp_send(rs, datagram, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                if (!event.empty()) log_line(event);
                continue;
            }
            int len = udp_recv(waits[k], datagram, sizeof datagram, &from);
            if (len <= 0) continue;
            std::vector<Outgoing> out;
            // For k = 3, the datagram came to address 1 on its probe port.
            log_line(rendezvous_handle(server, int(k / 2), k % 2 == 1, datagram, len, from, now_s,
                                       &out));
            send_replies(sockets, out, &sequence);
        }
    }
    // Relays close before serve returns, while relay_sockets still exists for the close callback.
    relay_close_all(&server.relays);
    log_line("stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // add-account is recognised only as the first argument; its options are parsed by add_account.
    if (argc >= 2 && strcmp(argv[1], "add-account") == 0) return add_account(argc, argv);
    // Help is checked only as the first argument, because parse_options would treat "--help" as an
    // option taking a value.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    Rendezvous server;
    std::string accounts_path;
    if (!parse_options(argc, argv, &server.config, &accounts_path)) {
        usage();
        return EXIT_USAGE;
    }
    if (!accounts_path.empty()) {
        std::string error;
        if (!accounts_load(accounts_path, &server.accounts, &error)) {
            log_line(error);
            return EXIT_FAILURE_RUN;
        }
    } else {
        // Without an accounts file the store is empty, but the dummy hash is still set so that
        // checks of unknown names cost a real hash.
        server.accounts.dummy_hash = password_hash("orvex-no-such-account");
        log_line("no --accounts file: every administrator login is refused");
    }
    stop_on_signals();
    // rand_seed runs once before any request is served.
    rand_seed();
    return serve(server);
}
