/*
 * Simulates the tunnel service and admin login in memory. Each mapping is keyed by its local port
 * and remembers its serial and a poll count, which status uses to script the connection outcome
 * from the serial text. Web mappings all share the demo server's port, while parameter mappings
 * get ports counting up from 42001; service_stop drops them all.
 */
#include "app/preview/preview_stack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
constexpr int UNKNOWN_MAPPING = -999;
constexpr uint16_t PARAM_SERVICE_PORT = 23232;

// Returns the serial's value only when the whole text is a decimal number between -9999 and -1.
// For example "-10" gives -10, while "-10x" and "-" give 0.
int negative_code(const std::string& serial) {
    if (serial.size() < 2 || serial[0] != '-') return 0;
    char* end = nullptr;
    const long value = std::strtol(serial.c_str(), &end, 10);
    return (*end == '\0' && value < 0 && value > -10000) ? static_cast<int>(value) : 0;
}
}  // namespace

PreviewStack::PreviewStack(uint16_t web_port, std::string web_password)
    : m_webPort(web_port), m_webPassword(std::move(web_password)) {}

// A second start while running returns -1.
int PreviewStack::service_start(const std::string&, uint16_t) {
    if (m_running) return -1;
    m_running = true;
    return 0;
}

void PreviewStack::service_stop() {
    m_running = false;
    m_mappings.clear();
}

int PreviewStack::open(const std::string& serial, const std::string&, uint32_t, const std::string&,
                       uint16_t target_port, uint16_t) {
    // Any target port other than the parameter service's is treated as the web mapping.
    const bool web = target_port != PARAM_SERVICE_PORT;
    const uint16_t port = web ? m_webPort : m_nextPort++;
    // The web mapping's port is fixed, so opening it a second time returns 0 until it is closed.
    if (m_mappings.count(port)) return 0;
    m_mappings[port] = Mapping{serial, web, 0};
    return port;
}

void PreviewStack::close(uint16_t local_port) {
    m_mappings.erase(local_port);
}

// A web mapping reports 1 at once with path kind 1. Any other mapping counts its polls: "-10"
// gives 0, then -10; "slow" always gives 0; other serials give 0, 0, then 1 from the third poll
// on.
int PreviewStack::status(uint16_t local_port, int* path_kind) {
    auto it = m_mappings.find(local_port);
    if (it == m_mappings.end()) return UNKNOWN_MAPPING;
    Mapping& m = it->second;
    if (m.web) {
        if (path_kind) *path_kind = 1;
        return 1;
    }
    ++m.polls;
    if (const int code = negative_code(m.serial); code < 0) return m.polls > 1 ? code : 0;
    if (m.serial == "slow") return 0;
    return m.polls > 2 ? 1 : 0;
}

int PreviewStack::get_param(uint16_t local_port, const char*, const char* key, char* out,
                            int out_size) {
    auto it = m_mappings.find(local_port);
    if (it == m_mappings.end()) return UNKNOWN_MAPPING;
    if (it->second.serial == "noparams") return -3;
    std::string value;
    if (std::strcmp(key, "network.lan.ipaddr") == 0) {
        value = "192.168.1.1";
    } else if (std::strcmp(key, "httpd.port") == 0) {
        value = "80";
    } else if (std::strcmp(key, "httpd.password") == 0) {
        value = m_webPassword;
    } else {
        return 0;
    }
    if (out_size <= 0) return -3;
    const size_t n = std::min(value.size(), static_cast<size_t>(out_size - 1));
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return 1;
}

// Returns -1 for the account "offline", 0 for the password "wrong", and 1 otherwise.
int PreviewStack::admin_login(const std::string& account, const std::string& password) {
    if (account == "offline") return -1;
    return password == "wrong" ? 0 : 1;
}
