// Fakes for the dialog flows: a fake clock behind the numbered timers, a scripted mapping and
// login interface, and views that record what the flows show.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/controllers/login_dialog_controller.h"
#include "app/controllers/main_dialog_controller.h"
#include "app/controllers/stack_api.h"
#include "app/controllers/timers.h"

// Periodic timers on a fake clock: advance() fires every expiry in time order.
class FakeTimers : public TimerPort {
  public:
    std::function<void(int)> on_tick;
    int64_t now_ms = 0;
    int starts = 0;

    void start_timer(int id, int period_ms) override {
        running_[id] = Timer{period_ms, now_ms + period_ms};
        ++starts;
    }
    void stop_timer(int id) override { running_.erase(id); }

    // Ids of the running timers and their periods.
    std::map<int, int> running() const {
        std::map<int, int> out;
        for (auto& [id, t] : running_) out[id] = t.period_ms;
        return out;
    }

    void advance(int64_t ms) {
        const int64_t end = now_ms + ms;
        for (int guard = 0; guard < 100000; ++guard) {
            int id = 0;
            int64_t due = end + 1;
            for (auto& [tid, t] : running_) {
                if (t.due_ms < due) {
                    due = t.due_ms;
                    id = tid;
                }
            }
            if (id == 0) break;
            now_ms = due;
            running_[id].due_ms += running_[id].period_ms;
            if (on_tick) on_tick(id);
        }
        now_ms = end;
    }

  private:
    struct Timer {
        int period_ms;
        int64_t due_ms;
    };
    std::map<int, Timer> running_;
};

struct OpenCall {
    std::string serial, password;
    uint32_t encrypt;
    std::string host;
    uint16_t target_port, local_port;
};

struct ParamCall {
    uint16_t port;
    std::string section, key;
    int out_size;
};

struct ParamAnswer {
    int result;
    std::string value;
};

// A mapping service whose answers the test sets. Ports handed out start at 40001.
class FakeMappingApi : public MappingApi {
  public:
    static constexpr int MAPPING_UNKNOWN = -999;

    std::vector<OpenCall> opens;
    std::vector<uint16_t> closes;
    std::vector<std::pair<uint16_t, bool>> status_calls;  // port, record given
    std::vector<ParamCall> param_calls;
    std::set<uint16_t> open_ports;
    std::vector<int> open_results;  // used in order before the automatic ports
    int next_port = 40001;
    std::map<uint16_t, int> status_result;  // per port; 0 when not set
    std::map<uint16_t, int> path_kind;      // written only when the status is 1
    std::map<std::string, ParamAnswer> params;
    std::string started_host;
    uint16_t started_port = 0;
    int starts = 0, stops = 0;

    int service_start(const std::string& host, uint16_t port) override {
        started_host = host;
        started_port = port;
        ++starts;
        return 0;
    }
    void service_stop() override {
        ++stops;
        open_ports.clear();
    }
    int open(const std::string& serial, const std::string& password, uint32_t encrypt,
             const std::string& host, uint16_t target_port, uint16_t local_port) override {
        opens.push_back({serial, password, encrypt, host, target_port, local_port});
        int r;
        if (!open_results.empty()) {
            r = open_results.front();
            open_results.erase(open_results.begin());
        } else {
            r = next_port++;
        }
        if (r > 0) open_ports.insert(static_cast<uint16_t>(r));
        return r;
    }
    void close(uint16_t port) override {
        closes.push_back(port);
        open_ports.erase(port);
    }
    int status(uint16_t port, int* kind) override {
        status_calls.push_back({port, kind != nullptr});
        if (!open_ports.count(port)) return MAPPING_UNKNOWN;
        const int r = status_result.count(port) ? status_result[port] : 0;
        if (kind) *kind = (r > 0 && path_kind.count(port)) ? path_kind[port] : 0;
        return r;
    }
    int get_param(uint16_t port, const char* section, const char* key, char* out,
                  int out_size) override {
        param_calls.push_back({port, section, key, out_size});
        if (!open_ports.count(port)) return MAPPING_UNKNOWN;
        auto it = params.find(key);
        if (it == params.end()) return -3;
        if (it->second.result == 1 && out_size > 0) {
            const size_t n = std::min(it->second.value.size(), static_cast<size_t>(out_size - 1));
            std::memcpy(out, it->second.value.data(), n);
            out[n] = '\0';
        }
        return it->second.result;
    }
};

class FakeMainView : public MainDialogView {
  public:
    std::string serial_input, password_input;
    std::string shown_serial, shown_password, shown_status;
    int shows = 0;
    bool connect_enabled = true;
    bool disconnect_enabled = false;  // as the window starts
    std::vector<std::string> navigations;
    std::vector<std::string> messages;

    std::string serial_text() override { return serial_input; }
    std::string password_text() override { return password_input; }
    void show_fields(const std::string& serial, const std::string& password,
                     const std::string& status) override {
        shown_serial = serial;
        shown_password = password;
        shown_status = status;
        ++shows;
    }
    void set_connect_enabled(bool on) override { connect_enabled = on; }
    void set_disconnect_enabled(bool on) override { disconnect_enabled = on; }
    void navigate(const std::string& address) override { navigations.push_back(address); }
    void message_box(const std::string& text) override { messages.push_back(text); }
};

class FakeLoginApi : public LoginApi {
  public:
    int result = 1;
    std::vector<std::pair<std::string, std::string>> calls;
    std::function<void()> during_call;  // runs inside the call, to look at the view then

    int admin_login(const std::string& account, const std::string& password) override {
        calls.push_back({account, password});
        if (during_call) during_call();
        return result;
    }
};

class FakeLoginView : public LoginDialogView {
  public:
    std::string account_input, password_input;
    bool login_enabled = true;
    bool main_ran = false;
    std::vector<std::string> messages;

    std::string account_text() override { return account_input; }
    std::string password_text() override { return password_input; }
    void set_login_enabled(bool on) override { login_enabled = on; }
    void message_box(const std::string& text) override { messages.push_back(text); }
    void hide_and_run_main() override { main_ran = true; }
};
