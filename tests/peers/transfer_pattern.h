// The byte pattern and the commands of the test transfers over a link's stream, shared by
// orvex-link-peer and the tests that drive it.
//
// Commands are single text lines, each written as one message:
//   "UP <bytes> <seed>\n"   the opener then sends <bytes> of pattern <seed>; the answering end
//                           checks them and answers "GOT <bytes> ok\n" or "GOT <at> bad\n"
//   "DOWN <bytes> <seed>\n" the answering end sends <bytes> of pattern <seed>
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_test {

// A xorshift32 byte stream; the same seed gives the same bytes on both ends.
class Pattern {
  public:
    explicit Pattern(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    void fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i++) out[i] = next();
    }
    // Compares data with the next n bytes of the pattern; returns the index of the first
    // difference, or n when all match. The pattern advances by n either way.
    size_t check(const uint8_t* data, size_t n) {
        size_t bad = n;
        for (size_t i = 0; i < n; i++)
            if (next() != data[i] && bad == n) bad = i;
        return bad;
    }

  private:
    uint8_t next() {
        if (left_ == 0) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            word_ = state_;
            left_ = 4;
        }
        uint8_t b = uint8_t(word_);
        word_ >>= 8;
        left_--;
        return b;
    }
    uint32_t state_;
    uint32_t word_ = 0;
    int left_ = 0;
};

}  // namespace orvex_test
