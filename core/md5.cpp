// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of 16 steps, little-endian words.
#include "core/md5.h"

#include <cstring>

namespace {

// Per-step shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr uint8_t SHIFT[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t SINE[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// SHIFT only holds amounts from 4 to 23, so neither shift here reaches 32, which would be
// undefined for a 32-bit value.
uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void write_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Mixes one 64-byte block into state. It loads 16 little-endian words, then runs 64 steps in four
// quarters, each with its own boolean function and its own word order g. For example, step 17 uses
// word (5*17+1)%16 = 6, step 33 uses (3*33+5)%16 = 8 and step 49 uses (7*49)%16 = 7. At the end
// the working registers are added back into state.
void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++) m[i] = read_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Each step puts its result in b and moves the other registers along (a takes d, d takes
        // c, c takes b). After 64 steps every register has been rewritten many times.
        uint32_t next = b + rotate_left(a + f + SINE[i] + m[g], SHIFT[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The unsigned additions wrap modulo 2^32, so carries simply drop off.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_start(Md5Context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->length = 0;
    ctx->block_used = 0;
}

// length counts every byte passed in, pad bytes included. A partial block waits in block until
// later calls fill it. For example, block_used 60 and len 10: take is 4, the full block is
// transformed, and the remaining 6 bytes leave block_used at 6. A len of 0 changes nothing.
void md5_update(Md5Context* ctx, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->length += len;
    while (len > 0) {
        size_t take = 64 - size_t(ctx->block_used);
        if (take > len) take = len;
        memcpy(ctx->block + ctx->block_used, p, take);
        ctx->block_used += int(take);
        p += take;
        len -= take;
        if (ctx->block_used == 64) {
            transform(ctx->state, ctx->block);
            ctx->block_used = 0;
        }
    }
}

void md5_finish(Md5Context* ctx, uint8_t digest[MD5_DIGEST_SIZE]) {
    // The bit count is taken before padding, because the md5_update calls below also add the pad
    // and length bytes to length.
    uint64_t bits = ctx->length * 8;
    // Padding: one 0x80 byte, zeros up to 56 mod 64, then the bit length little-endian.
    static const uint8_t pad[64] = {0x80};
    // The pad brings block_used to 56, leaving room for the 8 length bytes in the same block. For
    // block_used 55 that is 1 byte. For block_used 56 it is 64 bytes: 8 fill the current block and
    // 56 start the next one. pad_len therefore ranges from 1 to 64 and fits in pad.
    size_t pad_len =
        ctx->block_used < 56 ? size_t(56 - ctx->block_used) : size_t(120 - ctx->block_used);
    md5_update(ctx, pad, pad_len);
    uint8_t length_bytes[8];
    write_le32(length_bytes, uint32_t(bits));
    write_le32(length_bytes + 4, uint32_t(bits >> 32));
    // These 8 bytes fill the block to 64, so it is transformed and state holds the final digest.
    // The context is not reset, and hashing again needs md5_start.
    md5_update(ctx, length_bytes, 8);
    for (int i = 0; i < 4; i++) write_le32(digest + 4 * i, ctx->state[i]);
}

void md5_hex(const void* data, size_t len, char out[MD5_HEX_SIZE]) {
    Md5Context ctx;
    md5_start(&ctx);
    md5_update(&ctx, data, len);
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_finish(&ctx, digest);
    static const char HEX[] = "0123456789abcdef";
    // Each digest byte becomes two digits, high nibble first. out must hold 33 bytes.
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    out[32] = '\0';
}
