// orvex-device: the device agent. Makes this host reachable as a device: registers with the
// P2P server under its serial, answers the links that clients open to it and serves their
// tunnel messages (password check, parameters, relayed TCP connections).
//
//   orvex-device --config FILE
//   orvex-device hash          prints a password hash for the config's password_hash
//
// Logs one line per event to stderr, never a password or a parameter value. Stops cleanly on
// SIGINT and SIGTERM. Exit codes: 0 stopped, 1 usage error, 2 unusable configuration or the
// core did not start.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/p2p.h"
#include "core/settings.h"
#include "peers/common/program_run.h"
#include "peers/common/password_hash.h"
#include "peers/common/password_input.h"
#include "peers/device/device_agent.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_CONFIG = 2;
constexpr int PASS_WAIT_MS =
    1;  // link bytes are polled: a longer pause caps the link (see the mapping receiver)
constexpr int DEVICE_PASSWORD_MAX = 31;  // what TUNNEL_AUTH carries

void log_line(const std::string& text) {
    program_log("orvex-device", text);
}

void usage() {
    fprintf(stderr,
            "usage: orvex-device --config FILE\n"
            "       orvex-device hash\n"
            "hash reads the device password from standard input (one line) or, on a terminal,\n"
            "from a prompt without echo, and prints the line for password_hash in the config.\n");
}

int run_hash() {
    std::string password;
    bool ok = isatty(0) ? password_read_from(nullptr, "device password: ", &password)
                        : password_read_stdin(&password);
    if (!ok || password.empty()) {
        fprintf(stderr, "orvex-device: no password given\n");
        return EXIT_USAGE;
    }
    if (password.size() > size_t(DEVICE_PASSWORD_MAX)) {
        password_wipe(&password);
        fprintf(stderr, "orvex-device: a device password has at most %d characters\n",
                DEVICE_PASSWORD_MAX);
        return EXIT_USAGE;
    }
    std::string hash = password_hash(password.c_str());
    password_wipe(&password);
    if (hash.empty()) {
        fprintf(stderr, "orvex-device: libcrypt could not hash the password\n");
        return EXIT_CONFIG;
    }
    printf("password_hash = %s\n", hash.c_str());
    return EXIT_OK;
}

int run_agent(const std::string& config_path) {
    DeviceAgent agent;
    std::string error;
    if (!device_config_load(config_path, &agent.config, &error)) {
        fprintf(stderr, "orvex-device: %s\n", error.c_str());
        return EXIT_CONFIG;
    }
    ServerSetting server{};
    if (!server_setting_load(agent.config.server.empty() ? nullptr : agent.config.server.c_str(),
                             &server)) {
        fprintf(stderr, "orvex-device: bad server setting (want HOST[:PORT])\n");
        return EXIT_CONFIG;
    }
    stop_on_signals();

    agent.log = log_line;
    if (p2p_init(server.host, server.port, agent.config.serial.c_str(), nullptr) != 0) {
        fprintf(stderr, "orvex-device: the core did not start\n");
        return EXIT_CONFIG;
    }
    log_line("serving " + agent.config.serial + " through " + server.host + ":" +
             std::to_string(server.port) + ", " + std::to_string(agent.config.allow.size()) +
             " allowed target networks (0 = any)");
    int online = 0;
    while (!stop_requested()) {
        const int now_online = p2p_is_online() > 0 ? 1 : 0;
        if (now_online != online) {
            online = now_online;
            log_line(online ? "online" : "offline");
        }
        device_agent_pass(&agent, PASS_WAIT_MS);
    }
    device_agent_close_all(&agent);
    p2p_shutdown();
    log_line("stopped");
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "hash") return run_hash();
    std::string config;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return EXIT_OK;
        } else {
            fprintf(stderr, "orvex-device: unexpected argument %s\n", arg.c_str());
            usage();
            return EXIT_USAGE;
        }
    }
    if (config.empty()) {
        usage();
        return EXIT_USAGE;
    }
    return run_agent(config);
}
