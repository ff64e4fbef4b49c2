/*
 * Builds the local address of a device's web pages, with the web password percent-encoded into the
 * user-information part.
 */
#include "app/controllers/web_address.h"

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_userinfo(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, so this one reservation covers any
    // text.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, then low: a space, byte 0x20, becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string device_web_address(std::string_view web_password, int local_port) {
    return "http://admin:" + percent_encode_userinfo(web_password) +
           "@127.0.0.1:" + std::to_string(local_port) + "/";
}
