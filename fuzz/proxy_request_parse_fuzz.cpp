// Fuzzes the first bytes of a proxy connection: the HTTP proxy head parser and the rewriter
// (into an output of fuzzed size, whose bound and terminator are checked), the SOCKS4 request
// reader and the head length, each on a heap copy of exactly the bytes that arrived.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tunnel/proxy_request.h"
#include "tunnel/proxy_start.h"
#include "tunnel/tunnel_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int out_size = in.ConsumeIntegralInRange<int>(0, TUNNEL_DATA_MAX);
    std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
    const char* text = reinterpret_cast<const char*>(copy.get());
    const int n = int(bytes.size());

    Socks4Request socks{};
    if (socks4_request_parse(copy.get(), n, &socks) == SOCKS4_OK) {
        if (strnlen(socks.host, sizeof socks.host) >= sizeof socks.host) abort();
    }
    const int head = proxy_head_length(text, n);
    if (head < 0 || head > n) abort();

    auto req = proxy_request_parse(std::string_view(text, size_t(n)));
    if (!req) {
        if (head != 0) abort();  // a head with its blank line always gives a record
        return 0;
    }
    if (req->port < 0) abort();
    std::unique_ptr<char[]> out(new char[size_t(out_size) + 1]);
    const int len = proxy_request_build(*req, out.get(), out_size);
    if (len < 0 || len > out_size) abort();
    if (out_size > 0 && out[size_t(len)] != '\0') abort();
    char answer[1024];
    const int a = proxy_connect_answer(req->version.c_str(), answer, sizeof answer);
    if (a >= int(sizeof answer)) abort();
    return 0;
}
