// The P2P server setting.
#include "core/settings.h"

#include <cstdlib>
#include <cstring>

#include "core/runtime.h"

// Turns "HOST" or "HOST:PORT" text into a ServerSetting, and server_setting_load picks which text
// applies: the option, else the environment variable, else the built-in host and port. The last
// colon splits host from port, so "a:b:80" gives host "a:b" and port 80. A rejected text leaves
// out->host and out->port as they were.
int server_setting_parse(const char* text, ServerSetting* out) {
    if (!text || !out) return 0;
    const char* colon = strrchr(text, ':');
    size_t host_len = colon ? size_t(colon - text) : strlen(text);
    if (host_len == 0 || host_len >= sizeof out->host) return 0;
    uint32_t port = DEFAULT_SERVER_PORT;
    if (colon) {
        const char* digits = colon + 1;
        // Capping the digits at five keeps the sum at most 99999, so it cannot overflow before the
        // range check.
        if (!digits[0] || strlen(digits) > 5) return 0;
        port = 0;
        for (const char* p = digits; *p; p++) {
            if (*p < '0' || *p > '9') return 0;
            port = port * 10 + uint32_t(*p - '0');
        }
        if (port == 0 || port > 65535) return 0;
    }
    memcpy(out->host, text, host_len);
    out->host[host_len] = '\0';
    out->port = uint16_t(port);
    return 1;
}

int server_setting_load(const char* option, ServerSetting* out) {
    if (!out) return 0;
    if (option && option[0]) {
        // The source is set before parsing, so after a 0 return the caller still knows which text
        // was malformed.
        out->source = SETTING_OPTION;
        return server_setting_parse(option, out);
    }
    const char* env = getenv(SERVER_ENV_VAR);
    if (env && env[0]) {
        out->source = SETTING_ENVIRONMENT;
        return server_setting_parse(env, out);
    }
    out->source = SETTING_DEFAULT;
    format_bounded(out->host, sizeof out->host, "%s", DEFAULT_SERVER_HOST);
    out->port = DEFAULT_SERVER_PORT;
    return 1;
}
