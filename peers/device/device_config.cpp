// Reading orvex-device's configuration file.
#include "peers/device/device_config.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace {

// Turns the device's INI-like configuration text into a DeviceConfig. device_config_load reads the
// whole file and hands it to device_config_parse, which walks the lines while remembering the
// current section. Keys of [device] are checked one by one in device_key and stored in named
// fields, and keys of any other section go into the params map. Every failure stops the parse and
// returns false, with "line N: reason" in *error. The parsed allow list is later matched by
// device_target_allowed, and device_param looks up one value of a parameter section.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool serial_valid(const std::string& serial) {
    if (serial.empty() || serial.size() > DEVICE_SERIAL_MAX) return false;
    // The serial travels in "|"- and ","-separated control texts.
    for (unsigned char c : serial)
        if (c <= ' ' || c >= 0x7f || c == '|' || c == ',') return false;
    return true;
}

// Only the digits 0 to 9 are accepted, so a sign or a blank fails, and "07" reads as 7. The
// nine-character limit keeps v below 1000000000, so it cannot overflow an int.
bool parse_int(const std::string& text, int lo, int hi, int* out) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Always returns false, so a caller can write "return fail(...)".
bool fail(std::string* error, int line, const std::string& reason) {
    *error = "line " + std::to_string(line) + ": " + reason;
    return false;
}

// Validates one [device] key and stores it in *out. An unknown key is an error rather than a
// parameter.
bool device_key(DeviceConfig* out, const std::string& key, const std::string& value, int line,
                std::string* error) {
    if (key == "serial") {
        if (!serial_valid(value))
            return fail(error, line,
                        "serial must be 1 to 35 printable characters without blanks, | or ,");
        out->serial = value;
    } else if (key == "password_hash") {
        // Only the shape is checked here: at least four characters, starting with '$'.
        if (value.size() < 4 || value[0] != '$')
            return fail(error, line, "password_hash is not a crypt hash (use orvex-device hash)");
        out->password_hash = value;
    } else if (key == "server") {
        out->server = value;
    } else if (key == "connect_timeout") {
        if (!parse_int(value, 1, 60, &out->connect_timeout_s))
            return fail(error, line, "connect_timeout must be 1 to 60 seconds");
    } else if (key == "allow") {
        std::stringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) {
            AllowNet net{};
            if (!allow_net_parse(trim(item), &net))
                return fail(error, line, "allow wants a.b.c.d/n networks separated by commas");
            out->allow.push_back(net);
        }
    } else {
        return fail(error, line, "unknown key " + key + " in [device]");
    }
    return true;
}

}  // namespace

bool allow_net_parse(const std::string& text, AllowNet* out) {
    std::string address = text;
    int bits = 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        // With no slash the address stands alone as a /32. "/33" and "/-1" both fail parse_int.
        if (!parse_int(text.substr(slash + 1), 0, 32, &bits)) return false;
    }
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    out->mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    out->network = ntohl(a.s_addr) & out->mask;
    return true;
}

bool device_target_allowed(const DeviceConfig& config, uint32_t address) {
    if (config.allow.empty()) return true;
    for (const AllowNet& net : config.allow)
        if ((address & net.mask) == net.network) return true;
    return false;
}

const std::string* device_param(const DeviceConfig& config, const std::string& section,
                                const std::string& key) {
    auto s = config.params.find(section);
    if (s == config.params.end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

bool device_config_parse(const std::string& text, DeviceConfig* out, std::string* error) {
    *out = DeviceConfig{};
    std::stringstream in(text);
    std::string raw;
    std::string section;
    bool have_section = false;
    std::map<std::string, bool> device_keys;
    for (int line = 1; std::getline(in, raw); line++) {
        std::string s = trim(raw);
        if (s.empty() || s[0] == '#' || s[0] == ';') continue;
        if (s[0] == '[') {
            // A line like "[]" passes this check, but its empty name is then refused.
            if (s.back() != ']') return fail(error, line, "a section line is [name]");
            section = trim(s.substr(1, s.size() - 2));
            if (section.empty() || section.size() > DEVICE_SECTION_MAX)
                return fail(error, line, "section names have 1 to 31 characters");
            have_section = true;
            continue;
        }
        if (!have_section) return fail(error, line, "a key before the first [section]");
        size_t eq = s.find('=');
        if (eq == std::string::npos) return fail(error, line, "expected key = value");
        std::string key = trim(s.substr(0, eq));
        std::string value = trim(s.substr(eq + 1));
        if (key.empty() || key.size() > DEVICE_KEY_MAX)
            return fail(error, line, "keys have 1 to 99 characters");
        // Values in [device] are not held to the 99-character limit. device_keys refuses a second
        // serial or password_hash, but lets allow repeat.
        if (section == DEVICE_SECTION) {
            if (key != "allow" && device_keys[key])
                return fail(error, line, key + " appears twice in [device]");
            device_keys[key] = true;
            if (!device_key(out, key, value, line, error)) return false;
            continue;
        }
        if (value.size() > DEVICE_VALUE_MAX)
            return fail(error, line, "values have at most 99 characters");
        auto& keys = out->params[section];
        if (keys.count(key)) return fail(error, line, key + " appears twice in [" + section + "]");
        keys[key] = value;
    }
    // Only the first missing key is reported, and this error carries no line number.
    const char* missing = out->serial.empty()          ? "serial"
                          : out->password_hash.empty() ? "password_hash"
                                                       : nullptr;
    if (missing) {
        *error = std::string("[device] ") + missing + " is missing";
        return false;
    }
    return true;
}

bool device_config_load(const std::string& path, DeviceConfig* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!device_config_parse(text.str(), out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
