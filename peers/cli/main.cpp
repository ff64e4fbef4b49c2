// orvex-cli: the command-line client of the Orvex stack.
//
//   orvex-cli [--server HOST[:PORT]] [--verbose] [--timeout S] --account NAME COMMAND ...
//     login                                  sign in: exit 0 accepted, 3 refused, 4 no answer
//     params SERIAL [KEY ...]                KEY=VALUE lines of section "main" (default: the LAN
//                                            address, web port and web password)
//     map SERIAL --target HOST:PORT [--local PORT] [--listen-address ADDR]
//     map SERIAL --proxy [--local PORT] [--listen-address ADDR]
//                                            "listening on ADDR:PORT" once up; relays until
//                                            SIGINT or SIGTERM (the proxy port speaks HTTP
//                                            proxy and SOCKS4)
//     web SERIAL                             the main window's flow: parameters, then the web
//                                            mapping; "web page at http://127.0.0.1:PORT/ (user
//                                            admin)"; runs until SIGINT or SIGTERM
//   orvex-cli [--server HOST[:PORT]] status  core start, presence and NAT class
//
// Every command but status signs in first. Passwords come from ORVEX_ADMIN_PASSWORD and
// ORVEX_DEVICE_PASSWORD, else from prompts without echo on the terminal.
// Exit codes: 0 ok, 1 usage, 2 device or link failure (the main window's status text on
// stderr), 3 administrator refused, 4 server unreachable or no usable answer.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/controllers/main_dialog_controller.h"
#include "core/core_state.h"
#include "core/p2p.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "link/link_api.h"
#include "peers/common/password_input.h"
#include "peers/common/program_run.h"
#include "tunnel/mapping.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_DEVICE = 2;
constexpr int EXIT_REFUSED = 3;
constexpr int EXIT_NO_ANSWER = 4;
constexpr uint32_t ONLINE_WAIT_US = 15000000;  // bound of the wait for the core to be present
constexpr uint32_t POLL_US = 50000;
constexpr int DEFAULT_CONNECT_TIMEOUT_S = 60;  // bound of the wait for a mapping to come up
// Every poll loop in this file sleeps POLL_US (50 ms) between checks, so the 15 s online wait is
// at most 300 polls and the default 60 s connect wait at most 1200.
constexpr uint32_t WATCH_PERIOD_US = 1000000;
constexpr int PARAM_BUFFER_SIZE = 100;
// The order is relied on by run_web: index 0 is the device's LAN address, 1 its web port and 2 its
// web password, which the params command also prints when no keys are given.
const char* const DEFAULT_KEYS[] = {"network.lan.ipaddr", "httpd.port", "httpd.password"};

struct Options {
    const char* server = nullptr;
    std::string account;
    std::string command;
    // For params, map and web, args[0] is the serial; only params takes further entries, which
    // become the keys to read.
    std::vector<std::string> args;  // positional arguments after the command
    std::string target;             // map --target HOST:PORT
    bool proxy = false;
    int local_port = 0;
    std::string listen_address = "127.0.0.1";
    bool verbose = false;
    int timeout_s = DEFAULT_CONNECT_TIMEOUT_S;
};

void usage() {
    fprintf(
        stderr,
        "usage: orvex-cli [--server HOST[:PORT]] [--verbose] [--timeout S] --account NAME COMMAND\n"
        "  login\n"
        "  params SERIAL [KEY ...]\n"
        "  map SERIAL --target HOST:PORT [--local PORT] [--listen-address ADDR]\n"
        "  map SERIAL --proxy [--local PORT] [--listen-address ADDR]\n"
        "  web SERIAL\n"
        "       orvex-cli [--server HOST[:PORT]] status\n"
        "The server defaults to %s, else %s:%u. Passwords come from %s and %s,\n"
        "else from prompts on the terminal. --timeout bounds the wait for a device (default "
        "%d s).\n",
        SERVER_ENV_VAR, DEFAULT_SERVER_HOST, unsigned(DEFAULT_SERVER_PORT), PASSWORD_ENV_VAR,
        DEVICE_PASSWORD_ENV_VAR, DEFAULT_CONNECT_TIMEOUT_S);
}

// The format attribute lets the compiler check the arguments against fmt as it does for printf;
// every message gets the program prefix and a newline on stderr.
__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "orvex-cli: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
}

// Maps the core's NAT classification to a readable phrase for print_online; a value without a case
// prints "unknown" rather than failing.
const char* nat_text(int nat) {
    switch (nat) {
        case NAT_PUBLIC:
            return "public address";
        case NAT_PROBE_SILENT:
            return "answer on the silent probe socket";
        case NAT_PROBE_OTHER_PORT:
            return "answer after opening the other port";
        case NAT_PROBE_SAME_PORT:
            return "answer after opening the same port";
        case NAT_PORT_VARIES:
            return "reflected port varies by server";
        case NAT_FEW_SERVERS:
            return "fewer than two servers";
        case NAT_FEW_REPLIES:
            return "fewer than two servers answered";
        case NAT_NO_SECOND_SERVER:
            return "no second server";
        case NAT_NO_ANSWER:
            return "no probe answer";
        default:
            return "unknown";
    }
}

// The numbers are the PathKind values of peer_link.h (1 LAN, 2 public, 3 list A, 4 list B); 0 or
// any other value reads "none".
const char* path_text(int kind) {
    switch (kind) {
        case 1:
            return "LAN";
        case 2:
            return "public address";
        case 3:
            return "server list A";
        case 4:
            return "server list B";
        default:
            return "none";
    }
}

// Accepts only 1 to 5 decimal digits, so the value cannot overflow int before the range test:
// "08080" gives 8080, while "65536" is rejected. On failure *out is left untouched. --timeout
// reuses this, so seconds are also 1..65535.
bool parse_port(const std::string& text, int* out) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *out = v;
    return true;
}

// Waits, bounded, until the core is present. Returns the seconds it took, or a negative value
// after a one-line message.
double wait_online(const ServerSetting& server) {
    TimeVal start{};
    now_timeval(&start);
    // Stops early on SIGINT or SIGTERM, but the no-answer message below is still printed and -1
    // returned in that case; callers then use stop_requested to choose between EXIT_OK and
    // EXIT_NO_ANSWER.
    for (uint32_t waited = 0; waited < ONLINE_WAIT_US && !stop_requested(); waited += POLL_US) {
        if (p2p_is_online() > 0) return elapsed_us(start) / 1e6;
        sleep_us(POLL_US);
    }
    fprintf(stderr, "orvex-cli: no server answer from %s:%u within 15 s\n", server.host,
            unsigned(server.port));
    return -1;
}

void print_online(double seconds) {
    sockaddr_in current{};
    core_current_server(&current);
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&current), sizeof current, text, sizeof text,
                 &port);
    int nat = g_core.nat_state;
    printf("core online after %.2f s: server %s:%u, main port %u, NAT class %d (%s)\n", seconds,
           text, unsigned(port), unsigned(g_core.main_port), nat, nat_text(nat));
    fflush(stdout);
}

// The administrator's verdict as an exit code: EXIT_OK when accepted.
int sign_in(const std::string& account, std::string* password) {
    // The password is wiped right after the call, whatever the verdict, so the caller must not use
    // it again. A positive verdict is acceptance, 0 a refusal and a negative value no usable
    // answer.
    int verdict = p2p_admin_login(account.c_str(), password->c_str());
    password_wipe(password);
    if (verdict > 0) return EXIT_OK;
    if (verdict == 0) {
        fprintf(stderr, "orvex-cli: login refused: wrong account or password\n");
        return EXIT_REFUSED;
    }
    fprintf(stderr, "orvex-cli: no usable answer to the login (%d)\n", verdict);
    return EXIT_NO_ANSWER;
}

int run_login(const ServerSetting& server, const Options& o) {
    std::string password;
    // The password is read before the core starts so that a missing password ends with EXIT_USAGE
    // without any network traffic.
    if (!password_read("administrator password: ", &password)) {
        fprintf(stderr, "orvex-cli: no password: set %s or run on a terminal\n", PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    p2p_init(server.host, server.port, nullptr, nullptr);
    double seconds = wait_online(server);
    // On every return path the core is shut down again and the password wiped, either here or
    // inside sign_in.
    if (seconds < 0) {
        password_wipe(&password);
        p2p_shutdown();
        return EXIT_NO_ANSWER;
    }
    print_online(seconds);
    int rc = sign_in(o.account, &password);
    p2p_shutdown();
    if (rc == EXIT_OK) printf("login accepted for account %s\n", o.account.c_str());
    return rc;
}

int run_status(const ServerSetting& server) {
    p2p_init(server.host, server.port, nullptr, nullptr);
    double seconds = wait_online(server);
    if (seconds >= 0) print_online(seconds);
    p2p_shutdown();
    return seconds >= 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

// Follows a mapping until its status is 1 (returns 1), negative (returns it), or the wait
// runs out or a signal comes (returns 0). Shows progress on stderr.
int wait_ready(uint16_t port, const std::string& serial, const Options& o) {
    note("connecting to %s ...", serial.c_str());
    // last starts at 0, so in verbose mode a mapping that is still at status 0 prints nothing
    // until its status first changes.
    int last = 0;
    // With the default timeout of 60 s the limit is 60000000 us.
    const uint32_t limit_us = uint32_t(o.timeout_s) * 1000000u;
    for (uint32_t waited = 0; waited < limit_us && !stop_requested(); waited += POLL_US) {
        LinkStatus st{};
        int r = mapping_status(port, &st);
        if (o.verbose && r != last) note("status %d", r);
        last = r;
        // A negative status is final for this wait and is handed back unchanged so device_failure
        // can print the main window's text for it.
        if (r < 0) return r;
        if (r > 0) {
            fprintf(stderr, "orvex-cli: %s connected: path %s (%d), RTT %.2f ms\n", serial.c_str(),
                    path_text(st.path_kind), st.path_kind, mapping_rtt_us(port) / 1000.0);
            return r;
        }
        sleep_us(POLL_US);
    }
    if (!stop_requested())
        fprintf(stderr, "orvex-cli: %s not connected within %d s\n", serial.c_str(), o.timeout_s);
    return 0;
}

// Watches a mapping until a signal comes. Link losses are reported and, as the service
// retries them, survived; a wrong password (no new attempt for a day) ends the watch.
int watch(uint16_t port, const Options& o, bool end_on_loss) {
    // Starts at 1 because watch is only entered after wait_ready saw status 1, so an unchanged
    // connected link prints nothing.
    int last = 1;
    while (!stop_requested()) {
        // Sleeps in 50 ms steps rather than one full second so a signal ends the watch within one
        // poll; the status is read about once a second.
        for (uint32_t slept = 0; slept < WATCH_PERIOD_US && !stop_requested(); slept += POLL_US)
            sleep_us(POLL_US);
        LinkStatus st{};
        int r = mapping_status(port, &st);
        // Only changes are reported, so a link that stays down prints its loss once, not every
        // second.
        if (r == last) continue;
        if (r < 0) {
            fprintf(stderr, "orvex-cli: link lost: %s\n",
                    MainDialogController::link_failure_text(r).c_str());
            // run_web passes true: the web page depends on the second mapping staying up, so any
            // loss ends the command with EXIT_DEVICE instead of waiting for a retry.
            if (end_on_loss) {
                fprintf(stderr, "连接已断开! %d\n", r);
                return EXIT_DEVICE;
            }
            if (r == MAPPING_BAD_PASSWORD) return EXIT_DEVICE;
        } else if (r > 0) {
            fprintf(stderr, "orvex-cli: connected again: path %s (%d), RTT %.2f ms\n",
                    path_text(st.path_kind), st.path_kind, mapping_rtt_us(port) / 1000.0);
        } else if (o.verbose) {
            note("reconnecting ...");
        }
        last = r;
    }
    return EXIT_OK;
}

// The reason a first mapping did not come up, as the main window shows it (a wait that ran
// out has been reported by wait_ready).
int device_failure(int r) {
    if (r < 0) fprintf(stderr, "%s\n", MainDialogController::link_failure_text(r).c_str());
    // A signal during the wait is a normal end, not a device failure.
    return stop_requested() ? EXIT_OK : EXIT_DEVICE;
}

// Reads parameters of section "main"; prints KEY=VALUE for each one read. Returns the results.
std::vector<int> read_params(uint16_t port, const std::vector<std::string>& keys,
                             std::vector<std::string>* values) {
    std::vector<int> results;
    for (const std::string& key : keys) {
        char value[PARAM_BUFFER_SIZE] = "";
        // Every key is read from section "main" through the same mapping port; results and values
        // stay parallel to keys, with an empty value for each key whose result is 0 or negative.
        int r = mapping_get_param(port, "main", key.c_str(), value, sizeof value);
        results.push_back(r);
        values->push_back(r > 0 ? value : "");
    }
    return results;
}

int run_params(uint16_t port, const std::string& serial, const Options& o) {
    // The serial is args[0], so the keys start at args[1]; with only a serial the three
    // DEFAULT_KEYS are read.
    std::vector<std::string> keys(o.args.begin() + 1, o.args.end());
    if (keys.empty()) keys.assign(std::begin(DEFAULT_KEYS), std::end(DEFAULT_KEYS));
    int r = wait_ready(port, serial, o);
    if (r <= 0) return device_failure(r);
    std::vector<std::string> values;
    std::vector<int> results = read_params(port, keys, &values);
    // Each key that is not read is reported and turns the exit code to EXIT_DEVICE, while the keys
    // that were read are still printed.
    int rc = EXIT_OK;
    for (size_t i = 0; i < keys.size(); i++) {
        if (results[i] > 0) {
            printf("%s=%s\n", keys[i].c_str(), values[i].c_str());
        } else {
            fprintf(stderr, "orvex-cli: %s: not read (%d)\n", keys[i].c_str(), results[i]);
            rc = EXIT_DEVICE;
        }
    }
    fflush(stdout);
    return rc;
}

int run_map(uint16_t port, const std::string& serial, const Options& o) {
    int r = wait_ready(port, serial, o);
    if (r <= 0) return device_failure(r);
    // Printed only once the link is up, on stdout and flushed, so a script reading stdout knows
    // the local port can be used.
    printf("listening on %s:%u\n", o.listen_address.c_str(), unsigned(port));
    fflush(stdout);
    return watch(port, o, false);
}

int run_web(const std::string& serial, const std::string& device_password, const Options& o) {
    using C = MainDialogController;
    // First stage: a mapping to the fixed parameter target, used only to read the three
    // DEFAULT_KEYS and closed again before the second mapping is opened.
    uint16_t first =
        uint16_t(mapping_open(serial.c_str(), device_password.c_str(), C::TUNNEL_ENCRYPT,
                              C::PARAM_TARGET_HOST, C::PARAM_TARGET_PORT, 0));
    int r = wait_ready(first, serial, o);
    if (r <= 0) return device_failure(r);
    std::vector<std::string> keys(std::begin(DEFAULT_KEYS), std::end(DEFAULT_KEYS));
    std::vector<std::string> values;
    std::vector<int> results = read_params(first, keys, &values);
    mapping_close(first);
    // All three values are required, although only the address and port are used below; the
    // message goes to stderr with the three results.
    if (results[0] <= 0 || results[1] <= 0 || results[2] <= 0) {
        fprintf(stderr, "读取参数失败! %d %d %d\n", results[0], results[1], results[2]);
        return EXIT_DEVICE;
    }
    // Second stage: a mapping to the device's LAN address and web port as just read; its returned
    // local port is what the printed URL names.
    const int web_port = C::port_from_text(values[1]);
    int second = mapping_open(serial.c_str(), device_password.c_str(), C::TUNNEL_ENCRYPT,
                              values[0].c_str(), uint16_t(web_port), 0);
    if (second <= 0 || wait_ready(uint16_t(second), serial, o) <= 0) {
        fprintf(stderr, "打开失败!\n");
        return stop_requested() ? EXIT_OK : EXIT_DEVICE;
    }
    // The web password is not printed: `params SERIAL httpd.password` shows it on request.
    printf("web page at http://127.0.0.1:%d/ (user admin)\n", second);
    fflush(stdout);
    return watch(uint16_t(second), o, true);
}

// Signs in, then runs a device command on the tunnel service.
int run_device_command(const ServerSetting& server, const Options& o) {
    // parse guarantees exactly one positional argument for map and web and at least one for
    // params, so args[0] exists here.
    const std::string& serial = o.args[0];
    std::string admin_password, device_password;
    if (!password_read("administrator password: ", &admin_password)) {
        fprintf(stderr, "orvex-cli: no administrator password: set %s or run on a terminal\n",
                PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    // Unlike the administrator password, this one is read from DEVICE_PASSWORD_ENV_VAR; on failure
    // the administrator password already read is wiped before returning.
    if (!password_read_from(DEVICE_PASSWORD_ENV_VAR, "device password: ", &device_password)) {
        password_wipe(&admin_password);
        fprintf(stderr, "orvex-cli: no device password: set %s or run on a terminal\n",
                DEVICE_PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    // The mapping service is started instead of p2p_init; mapping_service_stop at the end is
    // reached on every path after this line.
    mapping_service_start(server.host, server.port);
    int rc = EXIT_OK;
    double seconds = wait_online(server);
    if (seconds < 0) {
        password_wipe(&admin_password);
        // A signal during the online wait exits with EXIT_OK; only a real timeout gives
        // EXIT_NO_ANSWER.
        rc = stop_requested() ? EXIT_OK : EXIT_NO_ANSWER;
    } else {
        if (o.verbose) print_online(seconds);
        rc = sign_in(o.account, &admin_password);
    }
    if (rc == EXIT_OK && !stop_requested()) {
        if (o.command == "web") {
            rc = run_web(serial, device_password, o);
        } else {
            std::string host;
            int target_port = 0;
            // parse has already checked the target, so the last colon exists and the port text is
            // valid; for --proxy the host stays empty and the target port 0.
            if (o.command == "map" && !o.proxy) {
                size_t colon = o.target.rfind(':');
                host = o.target.substr(0, colon);
                parse_port(o.target.substr(colon + 1), &target_port);
            } else if (o.command == "params") {
                host = MainDialogController::PARAM_TARGET_HOST;
                target_port = MainDialogController::PARAM_TARGET_PORT;
            }
            // Only map honours --listen-address; params always listens on the loopback address.
            const char* listen = o.command == "map" ? o.listen_address.c_str() : "127.0.0.1";
            int port = mapping_open_at(serial.c_str(), device_password.c_str(),
                                       MainDialogController::TUNNEL_ENCRYPT, host.c_str(),
                                       uint16_t(target_port), uint16_t(o.local_port), listen);
            // A non-positive result means the local port could not be opened, reported as a usage
            // error because --local or --listen-address is the usual cause.
            if (port <= 0) {
                fprintf(stderr, "orvex-cli: cannot listen on %s:%d (%d)\n", listen, o.local_port,
                        port);
                rc = EXIT_USAGE;
            } else {
                rc = o.command == "map" ? run_map(uint16_t(port), serial, o)
                                        : run_params(uint16_t(port), serial, o);
            }
        }
    }
    password_wipe(&device_password);
    mapping_service_stop();
    return rc;
}

// Parses the command line; false after a message.
bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Consumes the next argument as the option's value by advancing i; at the end of argv it
        // prints a message and returns null, which every caller turns into a false result.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "orvex-cli: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (arg == "--server") {
            if (!(v = value("--server"))) return false;
            o->server = v;
        } else if (arg == "--account") {
            if (!(v = value("--account"))) return false;
            o->account = v;
        } else if (arg == "--target") {
            if (!(v = value("--target"))) return false;
            o->target = v;
        } else if (arg == "--local") {
            if (!(v = value("--local")) || !parse_port(v, &o->local_port)) {
                fprintf(stderr, "orvex-cli: --local wants a port 1..65535\n");
                return false;
            }
        } else if (arg == "--listen-address") {
            if (!(v = value("--listen-address"))) return false;
            o->listen_address = v;
            if (!is_ipv4_literal(v) && o->listen_address != "0.0.0.0") {
                fprintf(stderr, "orvex-cli: --listen-address wants an IPv4 address\n");
                return false;
            }
        } else if (arg == "--timeout") {
            if (!(v = value("--timeout")) || !parse_port(v, &o->timeout_s)) {
                fprintf(stderr, "orvex-cli: --timeout wants seconds 1..65535\n");
                return false;
            }
        } else if (arg == "--proxy") {
            o->proxy = true;
        } else if (arg == "--verbose") {
            o->verbose = true;
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "orvex-cli: unknown option %s\n", arg.c_str());
            return false;
        } else if (o->command.empty()) {
            o->command = arg;
        } else {
            o->args.push_back(arg);
        }
    }
    const std::string& c = o->command;
    if (c != "login" && c != "status" && c != "params" && c != "map" && c != "web") {
        fprintf(stderr, "orvex-cli: %s\n", c.empty() ? "no command given" : "unknown command");
        return false;
    }
    if (c != "status" && o->account.empty()) {
        fprintf(stderr, "orvex-cli: %s needs --account NAME\n", c.c_str());
        return false;
    }
    // login and status take no positional; params, map and web need the serial, and only params
    // may take more (its keys).
    const size_t want_args = (c == "login" || c == "status") ? 0 : 1;
    if (o->args.size() < want_args || (c != "params" && o->args.size() > want_args)) {
        fprintf(stderr, "orvex-cli: %s takes %s\n", c.c_str(),
                want_args ? "a serial" : "no arguments");
        return false;
    }
    if (c == "map") {
        int port = 0;
        size_t colon = o->target.rfind(':');
        bool target_ok = colon != std::string::npos && colon > 0 && colon < 20 &&
                         parse_port(o->target.substr(colon + 1), &port);
        // Rejects both --proxy with --target (true == true) and neither of them (false == false),
        // and a --target that did not parse when --proxy is absent.
        if (o->proxy == !o->target.empty() || (!o->proxy && !target_ok)) {
            fprintf(stderr, "orvex-cli: map wants either --target HOST:PORT or --proxy\n");
            return false;
        }
    } else if (o->proxy || !o->target.empty() || o->local_port ||
               o->listen_address != "127.0.0.1") {
        fprintf(stderr, "orvex-cli: --target, --proxy, --local and --listen-address are for map\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // --help and -h are honoured anywhere on the line, even as the value of another option, and
    // before any other check, so usage is shown with exit 0.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage();
            return EXIT_OK;
        }
    }
    Options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return EXIT_USAGE;
    }
    ServerSetting server{};
    // The error text names where the bad server came from: the --server option or the environment
    // variable.
    if (!server_setting_load(o.server, &server)) {
        fprintf(stderr, "orvex-cli: bad server %s (want HOST[:PORT])\n",
                server.source == SETTING_OPTION ? "option" : SERVER_ENV_VAR);
        return EXIT_USAGE;
    }
    // Installed before any command runs, so every wait loop above can see stop_requested and end
    // cleanly.
    stop_on_signals();
    if (o.command == "login") return run_login(server, o);
    if (o.command == "status") return run_status(server);
    return run_device_command(server, o);
}
