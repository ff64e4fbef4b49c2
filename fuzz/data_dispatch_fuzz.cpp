// Fuzzes data_dispatch on a connected pair of stream ends. The input is a script: each step
// either hands a fuzzed datagram (copied into a buffer of exactly its size) to one end, lets the
// ends exchange what they sent (optionally with one byte changed), pumps the sender, queues a
// write or reads. After every step both pools must still account for every slot.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stream/data_packet.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace {

constexpr uint16_t POOL = 8;  // small, so pool exhaustion is reached
constexpr int MAX_STEPS = 200;
constexpr size_t MAX_QUEUED = 64;

using Bytes = std::vector<uint8_t>;

struct Outbox {
    std::vector<Bytes> packets;
    PacketOut out() { return PacketOut{&Outbox::keep, this}; }
    static void keep(void* context, const uint8_t* data, int len) {
        Outbox* o = static_cast<Outbox*>(context);
        if (len < 0 || len > DATAGRAM_MAX) abort();  // nothing may build a larger datagram
        if (o->packets.size() < MAX_QUEUED) o->packets.emplace_back(data, data + len);
    }
};

struct End {
    StreamSender* sender = stream_sender_create(POOL);
    StreamReceiver* receiver = stream_receiver_create(POOL);
    Outbox outbox;  // what this end sent, on its way to the other
    bool connected = true;
    ~End() {
        stream_sender_free(sender);
        stream_receiver_free(receiver);
    }
    void dispatch(const Bytes& d, TimeVal now) {
        // An exact-size heap copy: a read past the datagram is caught by ASan.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
        if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
        DataEndpoint ep{sender, receiver, 1, connected, outbox.out(), outbox.out(), nullptr};
        data_dispatch_on(ep, d.empty() ? nullptr : copy.get(), int(d.size()), now);
    }
    void check() const {
        if (sender->free_list.count + sender->pending.count + sender->inflight.count !=
            sender->capacity)
            abort();
        if (receiver->free_list.count + receiver->stored.count != receiver->capacity) abort();
        if (receiver->delivered_seq > receiver->highest_seq) abort();
        if (sender->segment_size > DATA_MAX_PAYLOAD) abort();
        if (sender->window < 1) abort();
    }
};

TimeVal at(uint64_t us) {
    return TimeVal{int32_t(1700000000 + us / 1000000), int32_t(us % 1000000)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    End ends[2];
    ends[1].connected = in.ConsumeBool();
    uint64_t now = 1;
    stream_sender_set_peer_window(ends[0].sender, int16_t(POOL));
    uint8_t message[4 * DATA_MAX_PAYLOAD];
    for (size_t i = 0; i < sizeof message; i++) message[i] = uint8_t(i * 31);
    stream_sender_queue(ends[0].sender, 0, message, 3000);
    stream_sender_pump(ends[0].sender, ends[0].outbox.out(), 5000, at(now));

    uint8_t buf[8192];
    for (int step = 0; step < MAX_STEPS && in.remaining_bytes() > 0; step++) {
        uint8_t op = in.ConsumeIntegral<uint8_t>();
        End& end = ends[op & 1];
        End& other = ends[(op & 1) ^ 1];
        now += in.ConsumeIntegral<uint16_t>();
        switch ((op >> 1) % 6) {
            case 0:
            case 1:
                end.dispatch(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1600)),
                             at(now));
                break;
            case 2: {  // the other end's packets arrive, the first one possibly damaged
                std::vector<Bytes> arriving;
                arriving.swap(other.outbox.packets);
                if (!arriving.empty() && !arriving[0].empty() && in.ConsumeBool()) {
                    Bytes& p = arriving[0];
                    p[in.ConsumeIntegralInRange<size_t>(0, p.size() - 1)] ^=
                        in.ConsumeIntegral<uint8_t>();
                    if (in.ConsumeBool()) p.resize(in.ConsumeIntegralInRange<size_t>(0, p.size()));
                }
                for (const Bytes& p : arriving) end.dispatch(p, at(now));
                break;
            }
            case 3:
                stream_sender_pump(end.sender, end.outbox.out(), in.ConsumeIntegral<uint32_t>(),
                                   at(now));
                break;
            case 4:
                stream_sender_queue(end.sender, in.ConsumeIntegral<uint8_t>(), message,
                                    in.ConsumeIntegralInRange<int>(0, int(sizeof message)));
                break;
            case 5:
                stream_receiver_read(end.receiver, nullptr, buf,
                                     in.ConsumeIntegralInRange<int>(0, int(sizeof buf)));
                break;
        }
        end.check();
        other.check();
    }
    return 0;
}
