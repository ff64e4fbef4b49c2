// A sender and a receiver joined by a simulated channel that drops, duplicates and reorders
// datagrams from a seeded random source, on a simulated clock in one thread. Messages of random
// sizes must arrive byte-exact, and no read may cross the end of a message.
// ORVEX_STREAM_SEED=<n> replays one seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <queue>
#include <random>
#include <tuple>

#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"
#include "stream_test_support.h"

namespace {

constexpr uint64_t TOTAL_BYTES = 16u << 20;  // per run
constexpr int MAX_MESSAGE = 20480;
constexpr uint64_t ONE_WAY_DELAY_US = 1000;
constexpr uint64_t JITTER_US = 1500;  // wider than a send gap: datagrams overtake each other
constexpr double DUPLICATE_RATE = 0.02;
constexpr uint32_t RTT_US = 2 * ONE_WAY_DELAY_US + JITTER_US;
constexpr uint64_t IDLE_STEP_US = 1000;  // the send thread's pause after an idle pass
constexpr uint64_t BUSY_STEP_US = 20;    // time one busy pass takes
constexpr uint64_t SIM_LIMIT_US = 4ull * 3600 * 1000000;  // bounds every run
constexpr uint64_t STALL_LIMIT_US = 120ull * 1000000;     // no byte read for this long: stuck

// The content of byte `offset` of message `index`: any position mixup shows.
uint8_t message_byte(uint64_t index, uint64_t offset) {
    return uint8_t((index * 131u) ^ (offset * 7u) ^ (offset >> 9) ^ (index >> 5));
}

// One direction of the channel: datagrams wait in a queue ordered by arrival time.
class Channel {
  public:
    Channel(std::mt19937_64* rng, double loss) : rng_(rng), loss_(loss) {}

    PacketOut out() { return PacketOut{&Channel::enter, this}; }
    void set_now(uint64_t now) { now_ = now; }

    // Hands every datagram due by now to deliver.
    template <typename Deliver>
    void deliver_due(uint64_t now, Deliver deliver) {
        while (!queue_.empty() && queue_.top().at <= now) {
            Bytes data = queue_.top().data;
            queue_.pop();
            deliver(data);
        }
    }

    uint64_t sent = 0, dropped = 0, duplicated = 0, overtaken = 0;

  private:
    struct Flight {
        uint64_t at;
        uint64_t order;
        Bytes data;
        bool operator>(const Flight& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    static void enter(void* context, const uint8_t* data, int len) {
        static_cast<Channel*>(context)->carry(data, len);
    }
    void carry(const uint8_t* data, int len) {
        sent++;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (unit(*rng_) < loss_) {
            dropped++;
            return;
        }
        int copies = unit(*rng_) < DUPLICATE_RATE ? 2 : 1;
        if (copies == 2) duplicated++;
        for (int i = 0; i < copies; i++) {
            uint64_t at = now_ + ONE_WAY_DELAY_US + (*rng_)() % JITTER_US;
            if (at < last_at_) overtaken++;
            last_at_ = std::max(last_at_, at);
            queue_.push(Flight{at, order_++, Bytes(data, data + len)});
        }
    }

    std::mt19937_64* rng_;
    double loss_;
    uint64_t now_ = 0, order_ = 0, last_at_ = 0;
    std::priority_queue<Flight, std::vector<Flight>, std::greater<Flight>> queue_;
};

struct Half {
    StreamSender* sender = stream_sender_create(0);
    StreamReceiver* receiver = stream_receiver_create(0);
    ~Half() {
        stream_sender_free(sender);
        stream_receiver_free(receiver);
    }
};

struct RunResult {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t sim_us = 0;
};

// Moves at least TOTAL_BYTES from a to b and checks every read; failures carry the seed.
RunResult run_transfer(uint64_t seed, double loss) {
    std::mt19937_64 rng(seed);
    Channel forward(&rng, loss), backward(&rng, loss);
    Half a, b;
    // What a's CTRL_LINK_PING would announce about b's receiver.
    stream_sender_set_peer_window(a.sender, int16_t(b.receiver->capacity));
    DataEndpoint at_a{a.sender, a.receiver, 1, true, forward.out(), forward.out(), nullptr};
    DataEndpoint at_b{b.sender, b.receiver, 2, true, backward.out(), backward.out(), nullptr};

    std::uniform_int_distribution<int> message_size(1, MAX_MESSAGE);
    std::uniform_int_distribution<int> read_size(1, MAX_MESSAGE + 4000);
    std::vector<int> sizes;  // every message written so far
    uint64_t written_bytes = 0;
    size_t w_index = 0;
    int w_offset = 0;
    size_t r_index = 0;
    int r_offset = 0;
    Bytes out(MAX_MESSAGE), in(MAX_MESSAGE + 4000);
    RunResult result;
    uint64_t now = 0;
    uint64_t last_progress = 0;

    auto fill = [&](size_t index, int from, int len) {
        for (int i = 0; i < len; i++) out[size_t(i)] = message_byte(index, uint64_t(from + i));
    };

    while (now < SIM_LIMIT_US) {
        // The writer: new messages until the total is reached, each queued until accepted.
        for (;;) {
            if (w_index == sizes.size()) {
                if (written_bytes >= TOTAL_BYTES) break;
                sizes.push_back(message_size(rng));
                written_bytes += uint64_t(sizes.back());
            }
            if (a.sender->free_list.count == 0) break;
            int left = sizes[w_index] - w_offset;
            // The whole rest is offered, so that `last` marks only the true end of a message,
            // but only what the free slots can take is filled: the queue reads no further.
            int room = a.sender->free_list.count * DATA_MAX_PAYLOAD;
            fill(w_index, w_offset, std::min(left, room));
            int n = stream_sender_queue(a.sender, 0, out.data(), left);
            if (n == 0) break;
            w_offset += n;
            if (w_offset == sizes[w_index]) {
                w_index++;
                w_offset = 0;
            }
        }
        forward.set_now(now);
        backward.set_now(now);
        // The link tick's path-size step, while the segment size is unknown.
        if (a.sender->segment_size == 0) {
            uint16_t size = stream_sender_mtu_probe_due(a.sender, sim_time(now));
            if (size) {
                uint8_t probe[DATAGRAM_MAX];
                packet_out_send(at_a.peer, probe, build_mtu_probe(probe, size, 0));
            }
        }
        int pumped = stream_sender_pump(a.sender, at_a.peer, RTT_US, sim_time(now));
        forward.deliver_due(now, [&](const Bytes& d) {
            data_dispatch_on(at_b, d.data(), int(d.size()), sim_time(now));
        });
        backward.deliver_due(now, [&](const Bytes& d) {
            data_dispatch_on(at_a, d.data(), int(d.size()), sim_time(now));
        });
        // The reader, with buffers of random sizes.
        for (;;) {
            int n = stream_receiver_read(b.receiver, nullptr, in.data(), read_size(rng));
            if (n == 0) break;
            if (r_index >= sizes.size() || n > sizes[r_index] - r_offset) {
                ADD_FAILURE() << "seed " << seed << " loss " << loss * 100 << "%"
                              << ": a read of " << n << " bytes crosses the end of message "
                              << r_index;
                return result;
            }
            for (int i = 0; i < n; i++) {
                if (in[size_t(i)] != message_byte(r_index, uint64_t(r_offset + i))) {
                    ADD_FAILURE() << "seed " << seed << " loss " << loss * 100 << "%"
                                  << ": message " << r_index << " differs at byte " << r_offset + i;
                    return result;
                }
            }
            r_offset += n;
            result.bytes += uint64_t(n);
            last_progress = now;
            if (r_offset == sizes[r_index]) {
                r_index++;
                r_offset = 0;
            }
        }
        bool all_read = written_bytes >= TOTAL_BYTES && r_index == sizes.size();
        if (all_read && a.sender->inflight.count == 0 && a.sender->pending.count == 0) break;
        if (!all_read && now - last_progress > STALL_LIMIT_US) {
            ADD_FAILURE() << "seed " << seed << " loss " << loss * 100 << "%"
                          << ": stuck after " << result.bytes << " bytes (message " << r_index
                          << ")";
            return result;
        }
        now += pumped > 0 ? BUSY_STEP_US : IDLE_STEP_US;
    }
    result.messages = r_index;
    result.sim_us = now;
    EXPECT_LT(now, SIM_LIMIT_US) << "seed " << seed << " loss " << loss * 100 << "%"
                                 << ": transfer did not finish; read " << result.bytes;
    EXPECT_EQ(r_index, sizes.size()) << "seed " << seed << " loss " << loss * 100 << "%";
    EXPECT_EQ(a.sender->free_list.count, a.sender->capacity) << "seed " << seed;
    EXPECT_EQ(b.receiver->free_list.count, b.receiver->capacity) << "seed " << seed;
    // Learned from the first probe that came back; a lost probe teaches a smaller size.
    EXPECT_GE(a.sender->segment_size, 1016) << "seed " << seed;
    EXPECT_LE(a.sender->segment_size, 1400) << "seed " << seed;
    if (loss == 0) {
        EXPECT_EQ(a.sender->segment_size, 1400) << "seed " << seed;
    }
    if (loss > 0) {
        EXPECT_GT(forward.dropped, 0u);
        EXPECT_GT(backward.dropped, 0u);
        EXPECT_GT(a.sender->retransmissions, 0u);
    }
    EXPECT_GT(forward.duplicated, 0u);
    EXPECT_GT(forward.overtaken, 0u);
    printf(
        "seed %llu loss %.0f%%: %llu messages, %llu bytes in %.1f s simulated "
        "(%.2f MB/s), %u packets, %u resent, window %u\n",
        (unsigned long long)seed, loss * 100, (unsigned long long)result.messages,
        (unsigned long long)result.bytes, double(now) / 1e6,
        double(result.bytes) / (1 << 20) / (double(now) / 1e6), a.sender->packets_sent,
        a.sender->retransmissions, a.sender->window);
    return result;
}

// Two fixed seeds per loss rate; ORVEX_STREAM_SEED replaces them all with one.
uint64_t seed_for(int loss_percent, int variant) {
    if (const char* s = std::getenv("ORVEX_STREAM_SEED")) return std::strtoull(s, nullptr, 10);
    return 0x5EED0000u + uint64_t(loss_percent) + 1000u * uint64_t(variant);
}

class StreamLossyChannel : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(StreamLossyChannel, MessagesArriveExactlyAndWhole) {
    auto [loss_percent, variant] = GetParam();
    uint64_t seed = seed_for(loss_percent, variant);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with ORVEX_STREAM_SEED)");
    RunResult r = run_transfer(seed, loss_percent / 100.0);
    EXPECT_GE(r.bytes, TOTAL_BYTES);
}

INSTANTIATE_TEST_SUITE_P(LossRates, StreamLossyChannel,
                         testing::Combine(testing::Values(0, 1, 10, 30), testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& i) {
                             return "Loss" + std::to_string(std::get<0>(i.param)) + "Seed" +
                                    std::to_string(std::get<1>(i.param));
                         });

}  // namespace
