// Parsing and rewriting the head of an HTTP proxy request.
#include "tunnel/proxy_request.h"

#include <strings.h>

#include <cstring>

#include "core/runtime.h"

namespace {

// Lengths are compared first, so strncasecmp never reads past either text, and "CONN" does not
// match "CONNECT".
bool equals_nocase(std::string_view a, const char* b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Leading decimal digits; none give 0. Saturates rather than overflowing on a long digit run.
int leading_number(std::string_view text) {
    // Stops after the first value above 99999999, so at most nine digits count: "8080/x" gives
    // 8080, and "" or "x" give 0.
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 99999999) break;
    }
    return int(v);
}

}  // namespace

std::unique_ptr<ProxyRequest> proxy_request_parse(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return nullptr;
    std::string_view head = bytes.substr(0, end);
    auto req = std::make_unique<ProxyRequest>();
    bool first = true;
    // The first line is the request line. The last line has no CRLF, so find gives npos, substr
    // takes the rest and the loop ends after it. The line parsers' results are not checked, so a
    // short request line leaves method, target and version empty.
    while (true) {
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        if (first) {
            proxy_parse_request_line(line, req.get());
            first = false;
        } else {
            proxy_parse_header_line(line, req.get());
        }
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    return req;
}

int proxy_parse_request_line(std::string_view line, ProxyRequest* req) {
    if (line.size() > PROXY_LINE_MAX) line = line.substr(0, PROXY_LINE_MAX);
    std::string_view words[3];
    int count = 0;
    size_t pos = 0;
    while (count < 3 && pos < line.size()) {
        if (line[pos] == ' ') {
            pos++;
            continue;
        }
        size_t stop = line.find(' ', pos);
        if (stop == std::string_view::npos) stop = line.size();
        words[count++] = line.substr(pos, stop - pos);
        pos = stop;
    }
    if (count < 3) return -1;
    req->method = words[0];
    req->target = words[1];
    req->version = words[2];
    // The URL split's result is not checked: without "://" or a slash after the authority, host,
    // port and path stay unset.
    if (equals_nocase(req->method, "CONNECT")) {
        proxy_split_host_port(req->target, req);
    } else {
        proxy_split_url(req);
    }
    return 0;
}

int proxy_split_url(ProxyRequest* req) {
    std::string_view target = req->target;
    size_t sep = target.find("://");
    if (sep == std::string_view::npos) return -1;
    req->scheme = target.substr(0, sep);
    std::string_view rest = target.substr(sep + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return -1;
    proxy_split_host_port(rest.substr(0, slash), req);
    req->path = "/";
    req->path += rest.substr(slash + 1);
    return 0;
}

void proxy_split_host_port(std::string_view text, ProxyRequest* req) {
    if (text.size() > PROXY_HOST_PORT_MAX) text = text.substr(0, PROXY_HOST_PORT_MAX);
    // Splits at the first colon: with no colon the port is 80, and a colon without digits gives
    // port 0.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        req->host = text;
        req->port = PROXY_DEFAULT_PORT;
        return;
    }
    req->host = text.substr(0, colon);
    req->port = leading_number(text.substr(colon + 1));
}

int proxy_parse_header_line(std::string_view line, ProxyRequest* req) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return -1;
    std::string_view name = line.substr(0, colon);
    if (equals_nocase(name, "Proxy-Connection")) {
        req->headers.push_back(ProxyHeader{"Connection", " Close"});
    } else {
        req->headers.push_back(ProxyHeader{std::string(name), std::string(line.substr(colon + 1))});
    }
    return 0;
}

int proxy_request_build(const ProxyRequest& req, char* out, int out_size) {
    if (!out || out_size < 2) {
        if (out && out_size >= 0) out[0] = '\0';
        return 0;
    }
    bool connect = equals_nocase(req.method, "CONNECT");
    // The request line is cut where needed so the closing blank line always fits.
    int len = format_bounded(out, size_t(out_size - 1), "%s %s %s\r\n", req.method.c_str(),
                             connect ? req.target.c_str() : req.path.c_str(), req.version.c_str());
    // The cap keeps the last two of out_size bytes for the closing CRLF. With out_size 100 and a
    // 150-byte request line, len becomes 98, no header fits, and 100 is returned.
    if (len < 0) len = 0;
    if (len > out_size - 2) len = out_size - 2;
    char line[PROXY_LINE_MAX + 1];
    for (const ProxyHeader& h : req.headers) {
        int n = format_bounded(line, sizeof line, "%s:%s\r\n", h.name.c_str(), h.value.c_str());
        // A line longer than the working buffer would lose its line end if it were cut, and run
        // into the next header: it ends the list like a line that does not fit the output.
        if (n < 0 || n > int(PROXY_LINE_MAX)) break;
        // The first header that does not fit ends the list; later, shorter ones are not tried.
        if (len + n > out_size - 2) break;
        memcpy(out + len, line, size_t(n));
        len += n;
    }
    // The three bytes copied are the CRLF and its zero. Since len is at most out_size - 2, the
    // zero lands at most at out[out_size].
    memcpy(out + len, "\r\n", 3);
    return len + 2;
}
