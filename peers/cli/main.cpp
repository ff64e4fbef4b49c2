// orvex-cli: the command-line client of the Orvex core.
//
//   orvex-cli [--server HOST[:PORT]] --account NAME login
//   orvex-cli [--server HOST[:PORT]] status
//
// login starts the core, waits until the server counts it as present, and asks the server to
// check the administrator account; the password comes from ORVEX_ADMIN_PASSWORD or a prompt.
// status starts the core, waits until it is present and prints what it learned.
// Exit codes: 0 accepted (login) or online (status), 1 usage error, 3 refused, 4 no usable
// answer from the server.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core_state.h"
#include "core/p2p.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "peers/common/password_input.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_REFUSED = 3;
constexpr int EXIT_NO_ANSWER = 4;
constexpr uint32_t ONLINE_WAIT_US = 15000000;  // bound of the wait for the core to be present
constexpr uint32_t ONLINE_POLL_US = 50000;

void usage() {
    fprintf(stderr,
            "usage: orvex-cli [--server HOST[:PORT]] --account NAME login\n"
            "       orvex-cli [--server HOST[:PORT]] status\n"
            "The server defaults to %s, else %s:%u. The password comes from %s,\n"
            "else from a prompt on the terminal.\n",
            SERVER_ENV_VAR, DEFAULT_SERVER_HOST, unsigned(DEFAULT_SERVER_PORT), PASSWORD_ENV_VAR);
}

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

// Starts the core and waits, bounded, until it is present. Returns the seconds it took, or a
// negative value after a one-line message.
double start_online(const ServerSetting& server) {
    TimeVal start{};
    now_timeval(&start);
    int rc = p2p_init(server.host, server.port, nullptr, nullptr);
    if (rc != 0) {
        fprintf(stderr, "orvex-cli: the core did not start (%d)\n", rc);
        return -1;
    }
    for (uint32_t waited = 0; waited < ONLINE_WAIT_US; waited += ONLINE_POLL_US) {
        if (p2p_is_online() > 0) return elapsed_us(start) / 1e6;
        sleep_us(ONLINE_POLL_US);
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

int run_login(const ServerSetting& server, const std::string& account) {
    std::string password;
    if (!password_read("administrator password: ", &password)) {
        fprintf(stderr, "orvex-cli: no password: set %s or run on a terminal\n", PASSWORD_ENV_VAR);
        return EXIT_USAGE;
    }
    double seconds = start_online(server);
    if (seconds < 0) {
        password_wipe(&password);
        p2p_shutdown();
        return EXIT_NO_ANSWER;
    }
    print_online(seconds);
    int verdict = p2p_admin_login(account.c_str(), password.c_str());
    password_wipe(&password);
    p2p_shutdown();
    if (verdict > 0) {
        printf("login accepted for account %s\n", account.c_str());
        return EXIT_OK;
    }
    if (verdict == 0) {
        fprintf(stderr, "orvex-cli: login refused: wrong account or password\n");
        return EXIT_REFUSED;
    }
    fprintf(stderr, "orvex-cli: no usable answer to the login (%d)\n", verdict);
    return EXIT_NO_ANSWER;
}

int run_status(const ServerSetting& server) {
    double seconds = start_online(server);
    if (seconds >= 0) print_online(seconds);
    p2p_shutdown();
    return seconds >= 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

}  // namespace

int main(int argc, char** argv) {
    const char* server_option = nullptr;
    std::string account;
    std::string command;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            server_option = argv[++i];
        } else if (arg == "--account" && i + 1 < argc) {
            account = argv[++i];
        } else if ((arg == "login" || arg == "status") && command.empty()) {
            command = arg;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return EXIT_OK;
        } else {
            fprintf(stderr, "orvex-cli: unexpected argument %s\n", arg.c_str());
            usage();
            return EXIT_USAGE;
        }
    }
    if (command.empty() || (command == "login" && account.empty())) {
        fprintf(stderr, "orvex-cli: %s\n",
                command.empty() ? "no command given" : "login needs --account NAME");
        usage();
        return EXIT_USAGE;
    }
    ServerSetting server{};
    if (!server_setting_load(server_option, &server)) {
        fprintf(stderr, "orvex-cli: bad server %s (want HOST[:PORT])\n",
                server.source == SETTING_OPTION ? "option" : SERVER_ENV_VAR);
        return EXIT_USAGE;
    }
    return command == "login" ? run_login(server, account) : run_status(server);
}
