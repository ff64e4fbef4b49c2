// The whole tunnel in one process without servers: the mapping service's four threads on one
// end, the device agent on the other, joined by pairs of links over loopback UDP sockets that
// a fake p2p_connect creates. The stream send thread and a receive loop (which also runs the
// path-size step) carry the links, as the core's threads would. Nothing leaves 127.0.0.1.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/core_state.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "peers/common/password_hash.h"
#include "peers/device/device_agent.h"
#include "stream/loopback_link.h"
#include "stream/stream.h"
#include "tunnel/mapping_service.h"

namespace orvex_test {

class LoopbackTunnel {
  public:
    // The device's side: its configuration (serial, hash, parameters, allow list).
    explicit LoopbackTunnel(const DeviceConfig& config) { agent_.config = config; }
    ~LoopbackTunnel() { stop(); }

    void start() {
        core_clear();
        self() = this;
        static const MappingLinkOps ops{online, connect, disconnect, status};
        mapping_service_set_link_ops(&ops);
        agent_.serves = [this](int id) {
            std::lock_guard<std::mutex> hold(lock_);
            return device_ids_.count(id) > 0;
        };
        agent_.disconnect = free_link;
        agent_.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(lock_);
            log_ += line + "\n";
        };
        g_core.running = 1;
        running_ = true;
        send_thread_ = std::thread([] { stream_send_thread(nullptr); });
        recv_thread_ = std::thread([this] { receive_loop(); });
        device_thread_ = std::thread([this] {
            while (running_) device_agent_pass(&agent_, 5);
            device_agent_close_all(&agent_);
        });
        mapping_service_threads_start();
    }

    void stop() {
        if (!running_) return;
        mapping_service_threads_stop();
        running_ = false;
        device_thread_.join();
        g_core.running = 0;
        send_thread_.join();
        recv_thread_.join();
        loopback_links_free_all();
        mapping_service_set_link_ops(nullptr);
        core_clear();
        self() = nullptr;
    }

    std::string log() {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    int connects() const { return connects_; }

    // The device side of the link that carries the client's link id.
    int device_link_of(int client_id) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = pairs_.find(client_id);
        return it == pairs_.end() ? 0 : it->second;
    }

    // Ends a link pair as a lost path would: both ends fail with a time-out.
    void fail_link(int client_id, int state = LINK_PEER_TIMEOUT) {
        int device_id = device_link_of(client_id);
        LockHold hold(g_core.link_table_lock);
        for (int id : {client_id, device_id}) {
            PeerLink* l = link_find(id);
            if (l) l->state = state;
        }
    }

  private:
    static LoopbackTunnel*& self() {
        static LoopbackTunnel* current = nullptr;
        return current;
    }
    static int online() { return 1; }
    static int connect(const char*) {
        LoopbackTunnel* t = self();
        LoopbackLinks p = loopback_links_connect();
        if (!p.a) return -3;
        std::lock_guard<std::mutex> hold(t->lock_);
        t->device_ids_.insert(p.b->id);
        t->pairs_[p.a->id] = p.b->id;
        t->connects_++;
        return p.a->id;
    }
    // The client ends its link: the device's end hears the close (state -4).
    static void disconnect(int id) {
        LoopbackTunnel* t = self();
        int device_id = t->device_link_of(id);
        free_link(id);
        LockHold hold(g_core.link_table_lock);
        PeerLink* d = link_find(device_id);
        if (d && d->state >= 0) d->state = LINK_PEER_CLOSED;
    }
    static void free_link(int id) {
        LockHold hold(g_core.link_table_lock);
        PeerLink* l = link_find(id);
        if (l && link_table_remove(l)) link_record_free(l);
    }
    static int status(int id, LinkStatus* st) {
        LockHold hold(g_core.link_table_lock);
        PeerLink* l = link_find(id);
        if (!l) return -1;
        if (st) {
            st->state = l->state;
            if (l->state == LINK_CONNECTED) st->path_kind = l->path_kind;
        }
        return 0;
    }

    void receive_loop() {
        while (running_) {
            loopback_receive_pass(5);
            LockHold hold(g_core.link_table_lock);
            for (PeerLink* l = g_core.link_head; l; l = l->next)
                if (l->state == LINK_CONNECTED && l->sender->segment_size == 0)
                    stream_path_size_step(l);
        }
    }

    DeviceAgent agent_;
    std::mutex lock_;
    std::set<int> device_ids_;
    std::map<int, int> pairs_;  // client link id -> device link id
    std::string log_;
    std::atomic<int> connects_{0};
    std::atomic<bool> running_{false};
    std::thread send_thread_, recv_thread_, device_thread_;
};

}  // namespace orvex_test
