// orvex-server: a P2P rendezvous server for the Orvex core, in the foreground, logging one line
// per event to stderr.
//
//   orvex-server --address A [--address B ...] [--port P] [--accounts FILE] [options]
//   orvex-server add-account --accounts FILE --account NAME
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/runtime.h"
#include "peers/common/password_input.h"
#include "peers/server/accounts.h"
#include "peers/server/rendezvous.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FAILURE_RUN = 2;
constexpr int WAIT_MS = 200;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

void log_line(const std::string& text) {
    char stamp[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(stderr, "orvex-server %s %s\n", stamp, text.c_str());
}

void usage() {
    fprintf(stderr,
            "usage: orvex-server --address IPV4 [--address IPV4 ...] [--port PORT]\n"
            "                    [--accounts FILE] [--keepalive-interval S] [--delay-limit MS]\n"
            "                    [--register-interval S] [--quota-a N] [--quota-b N]\n"
            "                    [--fault NAME[@IPV4] ...]\n"
            "       orvex-server add-account --accounts FILE --account NAME\n"
            "faults: %s\n"
            "The password of add-account comes from %s or a prompt on the terminal.\n",
            fault_names(), PASSWORD_ENV_VAR);
}

bool parse_int(const char* text, long lo, long hi, long* out) {
    if (!text || !text[0]) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool plain_ipv4(const std::string& text) {
    if (!is_ipv4_literal(text.c_str())) return false;
    uint8_t bytes[4];
    if (inet_pton(AF_INET, text.c_str(), bytes) != 1) return false;
    char canonical[16];
    return ipv4_to_text(bytes, canonical, sizeof canonical) && text == canonical;
}

int add_account(int argc, char** argv) {
    std::string path, name;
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
    if (!password_read("new password: ", &password)) {
        fprintf(stderr, "orvex-server: no password: set %s or run on a terminal\n",
                PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    std::string error;
    bool ok = accounts_add(path, name, password.c_str(), &error);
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
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v = 0;
        if (!value) {
            fprintf(stderr, "orvex-server: %s needs a value\n", arg.c_str());
            return false;
        }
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
    std::vector<Socket> list;  // [2 * i] main port of address i, [2 * i + 1] port + 1
    ~Sockets() {
        for (Socket& s : list) socket_close(&s);
    }
};

int serve(Rendezvous& server) {
    Sockets sockets;
    const ServerConfig& c = server.config;
    for (const std::string& address : c.addresses) {
        for (int alt = 0; alt < 2; alt++) {
            uint16_t port = uint16_t(c.port + alt);
            Socket s = udp_open(port, address.c_str());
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
    std::vector<unsigned char> ready(sockets.list.size());
    while (!g_stop) {
        int n = sockets_wait_readable(sockets.list.data(), int(sockets.list.size()), WAIT_MS,
                                      ready.data());
        if (n <= 0) continue;  // timeout, or a signal
        for (size_t k = 0; k < sockets.list.size(); k++) {
            if (!ready[k]) continue;
            uint8_t datagram[DATAGRAM_MAX];
            sockaddr_in from{};
            int len = udp_recv(sockets.list[k], datagram, sizeof datagram, &from);
            if (len <= 0) continue;
            std::vector<Outgoing> out;
            log_line(rendezvous_handle(server, int(k / 2), k % 2 == 1, datagram, len, from, &out));
            for (const Outgoing& o : out) {
                uint8_t packet[DATAGRAM_MAX];
                int plen = build_reply(packet, o.type, ++sequence, o.text.c_str(),
                                       o.clock_ahead ? CLOCK_AHEAD_S : 0);
                udp_send(sockets.list[size_t(o.address_index) * 2], packet, plen,
                         reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
            }
        }
    }
    log_line("stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "add-account") == 0) return add_account(argc, argv);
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
        server.accounts.dummy_hash = password_hash("orvex-no-such-account");
        log_line("no --accounts file: every administrator login is refused");
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the wait returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    rand_seed();
    return serve(server);
}
