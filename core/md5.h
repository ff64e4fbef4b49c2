// MD5 message digest (RFC 1321). Used only to make the generated local id unique; it is not a
// security function here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_SIZE = 16;
constexpr int MD5_HEX_SIZE = 33;  // 32 lowercase hex digits and the NUL

struct Md5Context {
    uint32_t state[4];
    uint64_t length;  // bytes hashed so far
    uint8_t block[64];
    int block_used;
};

void md5_start(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t len);
void md5_finish(Md5Context* ctx, uint8_t digest[MD5_DIGEST_SIZE]);

// The digest of data as 32 lowercase hexadecimal digits.
void md5_hex(const void* data, size_t len, char out[MD5_HEX_SIZE]);
