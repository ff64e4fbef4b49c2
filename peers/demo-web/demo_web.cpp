/*
 * Answers one HTTP request head for a password-protected device page. demo_web_answer parses the
 * request line, scans the header fields for Authorization, checks HTTP Basic credentials against
 * DEMO_USER and site.password, and returns a whole response string sent with Connection: close.
 * demo_head_length tells a caller how many buffered bytes form the head, up to and including the
 * blank line, so the head can be cut out and passed in alone. Every serial, setting key and value
 * put into the page goes through demo_html_escape first.
 */
#include "peers/demo-web/demo_web.h"

#include <cctype>
#include <cstdint>

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Same time for every candidate of the same length: the password's prefix is not guessable
// from answer times.
bool equal_constant_time(const std::string& a, const std::string& b) {
    // A length mismatch sets diff up front, and the loop still walks all of a, reading 0 past the
    // end of b, so the time depends only on the candidate's length.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++)
        diff |= unsigned(uint8_t(a[i]) ^ (i < b.size() ? uint8_t(b[i]) : uint8_t(0)));
    return diff == 0;
}

std::string response(int code, const char* reason, const std::string& extra_headers,
                     const std::string& body, bool head_only) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    r += "Content-Type: text/html; charset=utf-8\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nConnection: close\r\n";
    r += extra_headers;
    r += "\r\n";
    // For HEAD, Content-Length still states the full body size although the body is left out.
    if (!head_only) r += body;
    return r;
}

std::string simple_page(const char* title) {
    return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
           "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

std::string admin_page(const DemoSite& site) {
    const std::string serial = demo_html_escape(site.serial);
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>设备管理 - " + serial +
        "</title>\n<style>body{font-family:sans-serif;margin:24px}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:4px 12px;text-align:left}</style></head>\n"
        "<body><h1>设备管理</h1>\n<p>序列号：<b id=\"serial\">" +
        serial +
        "</b></p>\n"
        "<table><tr><th>设置</th><th>值</th></tr>\n";
    for (const auto& [key, value] : site.settings)
        page += "<tr><td>" + demo_html_escape(key) + "</td><td>" + demo_html_escape(value) +
                "</td></tr>\n";
    page += "</table></body></html>\n";
    return page;
}

}  // namespace

size_t demo_head_length(const std::string& buffer) {
    size_t end = buffer.find("\r\n\r\n");
    // Returns 0 while the blank line has not arrived; for "GET / HTTP/1.1\r\n\r\nX" it returns 14
    // + 4 = 18.
    return end == std::string::npos ? 0 : end + 4;
}

bool demo_base64_decode(const std::string& text, std::string* out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->clear();
    // Only padded input is accepted; each group of four characters carries 24 bits. Empty text
    // passes and gives an empty result.
    if (text.size() % 4 != 0) return false;
    uint32_t bits = 0;
    int count = 0, padding = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '=') {
            // Padding only in the last two places, and nothing but padding after it.
            if (i + 2 < text.size()) return false;
            padding++;
            // A padding character still shifts in six zero bits so the group stays aligned; with
            // two of them only 3 - 2 = 1 byte is appended.
            bits <<= 6;
        } else {
            size_t v = alphabet.find(c);
            if (v == std::string::npos || padding > 0) return false;
            bits = (bits << 6) | uint32_t(v);
        }
        if (++count == 4) {
            char three[3] = {char(bits >> 16), char(bits >> 8), char(bits)};
            out->append(three, size_t(3 - padding));
            bits = 0;
            count = 0;
        }
    }
    return true;
}

bool demo_basic_auth_matches(const std::string& header_value, const std::string& user,
                             const std::string& password) {
    std::string value = trim(header_value);
    // The scheme name matches in any case; extra spaces before the credentials are removed by the
    // trim below.
    if (value.size() < 6 || lower(value.substr(0, 6)) != "basic ") return false;
    std::string decoded;
    if (!demo_base64_decode(trim(value.substr(6)), &decoded)) return false;
    // The decoded text is compared whole against "user:password", so a colon inside the password
    // needs no special handling.
    return equal_constant_time(decoded, user + ":" + password);
}

std::string demo_html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string demo_web_answer(const DemoSite& site, const std::string& head, int* status) {
    int code = 0;
    std::string answer;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // The size test comes first, so an oversized head gets 431 before any parsing. The 431, 400
    // and 405 answers always carry their body, even for HEAD.
    if (head.size() > DEMO_HEAD_MAX) {
        code = 431;
        answer = response(code, "Request Header Fields Too Large", "",
                          simple_page("431 Request Header Fields Too Large"), false);
    } else if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
        code = 400;
        answer = response(code, "Bad Request", "", simple_page("400 Bad Request"), false);
    } else {
        const std::string method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // The query string is dropped, so "/?x=1" serves the same page as "/".
        target = target.substr(0, target.find('?'));
        const bool head_only = method == "HEAD";
        std::string authorization;
        bool have_authorization = false;
        // at points at each "\r\n"; the field is the text up to the next one. A later
        // Authorization field replaces an earlier one, so the last one counts.
        for (size_t at = line_end; at != std::string::npos && at + 2 < head.size();) {
            size_t next = head.find("\r\n", at + 2);
            std::string field =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            size_t colon = field.find(':');
            if (colon != std::string::npos &&
                lower(trim(field.substr(0, colon))) == "authorization") {
                authorization = field.substr(colon + 1);
                have_authorization = true;
            }
            at = next;
        }
        // The method is checked before the credentials, so a POST gets 405 even without them.
        if (method != "GET" && !head_only) {
            code = 405;
            answer = response(code, "Method Not Allowed", "Allow: GET, HEAD\r\n",
                              simple_page("405 Method Not Allowed"), false);
        } else if (!have_authorization ||
                   !demo_basic_auth_matches(authorization, DEMO_USER, site.password)) {
            code = 401;
            answer = response(code, "Unauthorized",
                              std::string("WWW-Authenticate: Basic realm=\"") + DEMO_REALM +
                                  "\", charset=\"UTF-8\"\r\n",
                              simple_page("401 Unauthorized"), head_only);
        } else if (target == "/" || target == "/index.html") {
            code = 200;
            answer = response(code, "OK", "", admin_page(site), head_only);
        } else {
            code = 404;
            answer = response(code, "Not Found", "", simple_page("404 Not Found"), head_only);
        }
    }
    // status may be null when the caller only wants the response text.
    if (status) *status = code;
    return answer;
}
