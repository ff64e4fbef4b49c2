// The payload cipher: 8 rounds of the TEA round function with the protocol's ROUND_DELTA, on
// 8-byte big-endian blocks, keyed by 16 bytes read as four big-endian words.
#include "core/control_packet.h"

namespace {
constexpr int ROUNDS = 8;
constexpr int BLOCK = 8;

struct Key {
    uint32_t k0, k1, k2, k3;
};

Key read_key(const uint8_t key[CTRL_KEY_SIZE]) {
    return Key{read_be32(key), read_be32(key + 4), read_be32(key + 8), read_be32(key + 12)};
}
}  // namespace

int payload_encrypt(uint8_t* data, int len, const uint8_t key[CTRL_KEY_SIZE]) {
    if (len <= 0) return len;
    int padded = (len + BLOCK - 1) / BLOCK * BLOCK;
    Key k = read_key(key);
    for (int off = 0; off < padded; off += BLOCK) {
        uint32_t left = read_be32(data + off);
        uint32_t right = read_be32(data + off + 4);
        uint32_t sum = 0;
        for (int i = 0; i < ROUNDS; i++) {
            sum += ROUND_DELTA;
            left += ((right << 4) + k.k0) ^ (right + sum) ^ ((right >> 5) + k.k1);
            right += ((left << 4) + k.k2) ^ (left + sum) ^ ((left >> 5) + k.k3);
        }
        write_be32(data + off, left);
        write_be32(data + off + 4, right);
    }
    return padded;
}

void payload_decrypt(uint8_t* data, int len, const uint8_t key[CTRL_KEY_SIZE]) {
    if (len <= 0) return;
    // Whole blocks only: a caller that hands a length that is not a multiple of 8 gets the
    // trailing partial block left as it is rather than read past its buffer.
    int blocks = len / BLOCK;
    Key k = read_key(key);
    for (int b = 0; b < blocks; b++) {
        uint8_t* p = data + b * BLOCK;
        uint32_t left = read_be32(p);
        uint32_t right = read_be32(p + 4);
        uint32_t sum = ROUND_DELTA * uint32_t(ROUNDS);
        for (int i = 0; i < ROUNDS; i++) {
            right -= ((left << 4) + k.k2) ^ (left + sum) ^ ((left >> 5) + k.k3);
            left -= ((right << 4) + k.k0) ^ (right + sum) ^ ((right >> 5) + k.k1);
            sum -= ROUND_DELTA;
        }
        write_be32(p, left);
        write_be32(p + 4, right);
    }
}
