// The P2P server setting: host name (or IPv4 text) and UDP port of the configured server.
// Order of precedence: a --server option of the program, then the ORVEX_SERVER environment
// variable, then the compiled-in default.
#pragma once

#include <cstdint>

// Placeholder under the reserved .example domain: a deployment names its own server.
constexpr char DEFAULT_SERVER_HOST[] = "p2p.orvex.example";
constexpr uint16_t DEFAULT_SERVER_PORT = 8888;
constexpr char SERVER_ENV_VAR[] = "ORVEX_SERVER";
constexpr int SERVER_HOST_SIZE = 102;  // as CoreState.server_host

enum SettingSource { SETTING_DEFAULT, SETTING_ENVIRONMENT, SETTING_OPTION };

struct ServerSetting {
    char host[SERVER_HOST_SIZE];
    uint16_t port;
    SettingSource source;
};

// Parses "HOST" or "HOST:PORT" (port 1..65535, decimal digits only; the default port when
// absent). Returns 1, or 0 for an empty host, a host longer than 101 characters or a bad port.
int server_setting_parse(const char* text, ServerSetting* out);

// Fills out from option (null or empty when the program got none), else from ORVEX_SERVER,
// else from the defaults. Returns 1, or 0 when the text that applies is malformed (out->source
// then names where it came from).
int server_setting_load(const char* option, ServerSetting* out);
