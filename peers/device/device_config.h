// The configuration of orvex-device: an INI-like text file. Lines starting with # or ; are
// comments (only whole lines: a value may hold those characters).
//
//   [device]
//   serial = DEV-0001          (the id the device registers under, 1..35 characters)
//   password_hash = $y$...     (from `orvex-device hash`; the clear password is never kept)
//   server = 127.0.0.1:8888    (optional: HOST[:PORT], else ORVEX_SERVER, else the default)
//   connect_timeout = 5        (optional: seconds for a target connect, 1..60)
//   allow = 127.0.0.0/8, 192.168.1.0/24   (optional, repeatable: target networks; none = any)
//   [main]                     (every other section holds parameters that TUNNEL_GET_PARAM
//   network.lan.ipaddr = 192.168.1.1      reads as section and key)
//   httpd.port = 80
//   httpd.password = secret
//
// Keys and values are trimmed of blanks; a value is everything behind the first "=". A key
// may appear once per section (allow more than once).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr int DEVICE_SERIAL_MAX = 35;   // a mapping keeps 35 characters of a serial
constexpr int DEVICE_SECTION_MAX = 31;  // as TUNNEL_GET_PARAM carries them
constexpr int DEVICE_KEY_MAX = 99;
constexpr int DEVICE_VALUE_MAX = 99;         // as TUNNEL_PARAM_REPLY carries it
constexpr int DEVICE_CONNECT_TIMEOUT_S = 5;  // default
constexpr char DEVICE_SECTION[] = "device";

// One allowed target network, in host byte order.
struct AllowNet {
    uint32_t network;
    uint32_t mask;
};

struct DeviceConfig {
    std::string serial;
    std::string password_hash;
    std::string server;  // empty: ORVEX_SERVER, else the default
    int connect_timeout_s = DEVICE_CONNECT_TIMEOUT_S;
    std::vector<AllowNet> allow;                                       // empty: any target
    std::map<std::string, std::map<std::string, std::string>> params;  // section -> key -> value
};

// Parses the text; false with "line N: reason" in *error.
bool device_config_parse(const std::string& text, DeviceConfig* out, std::string* error);
// Reads and parses the file.
bool device_config_load(const std::string& path, DeviceConfig* out, std::string* error);

// "a.b.c.d/n" or "a.b.c.d" (one address); false when malformed.
bool allow_net_parse(const std::string& text, AllowNet* out);
// True when the list is empty or one of its networks holds the address (host byte order).
bool device_target_allowed(const DeviceConfig& config, uint32_t address);
// The value of a parameter, or null. The [device] section is not a parameter section.
const std::string* device_param(const DeviceConfig& config, const std::string& section,
                                const std::string& key);
