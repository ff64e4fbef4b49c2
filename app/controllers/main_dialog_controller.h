// The flow of the main window: connect to a device by serial and password over a first mapping,
// read its LAN address, web port and web password, reopen a mapping to its web server and watch
// it while the web view shows the device's pages. Three numbered timers drive the sequence.
#pragma once

#include <cstdint>
#include <string>

#include "app/controllers/stack_api.h"
#include "app/controllers/timers.h"

// What the main window offers the flow; the Qt dialog implements it, tests fake it.
class MainDialogView {
  public:
    virtual ~MainDialogView() = default;
    // "Save": the texts of the serial and password edits (the status line is read-only).
    virtual std::string serial_text() = 0;
    virtual std::string password_text() = 0;
    // "Show": puts the fields back into the three edits.
    virtual void show_fields(const std::string& serial, const std::string& password,
                             const std::string& status) = 0;
    virtual void set_connect_enabled(bool enabled) = 0;
    virtual void set_disconnect_enabled(bool enabled) = 0;
    virtual void navigate(const std::string& address) = 0;
    virtual void message_box(const std::string& text) = 0;  // modal, OK button
};

enum class MainState { Idle, Connecting, Opening, Watching };

class MainDialogController {
  public:
    static constexpr int TIMER_FIRST = 1;   // watches the first (parameter) mapping
    static constexpr int TIMER_SECOND = 2;  // one tick: navigates once the web mapping exists
    static constexpr int TIMER_WATCH = 3;   // watches the web mapping
    static constexpr int FIRST_PERIOD_MS = 1000;
    static constexpr int SECOND_PERIOD_MS = 1000;
    static constexpr int WATCH_PERIOD_MS = 2000;
    static constexpr const char* PARAM_TARGET_HOST = "127.0.0.1";
    static constexpr uint16_t PARAM_TARGET_PORT = 23232;
    static constexpr uint32_t TUNNEL_ENCRYPT = 1;
    static constexpr int PARAM_BUFFER_SIZE = 100;

    MainDialogController(MainDialogView& view, TimerPort& timers, MappingApi& mappings);

    // Dialog start: buttons as in Idle, empty fields shown.
    void on_init();
    void on_connect();
    void on_disconnect();
    void on_timer(int id);

    MainState state() const { return m_state; }
    const std::string& status() const { return m_status; }
    int first_port() const { return m_firstPort; }
    int second_port() const { return m_secondPort; }
    int web_port() const { return m_webPort; }
    const std::string& web_password() const { return m_webPassword; }

    // The status text for a negative first-mapping result.
    static std::string link_failure_text(int r);
    // The web port text read as a decimal number: its leading digits, 0 when there are none.
    static int port_from_text(const std::string& text);

  private:
    void on_first_tick();
    void on_second_tick();
    void on_watch_tick();
    void read_params_and_open_web();
    void first_phase_reset();
    void second_phase_reset();
    int status_of(int port, int* path_kind);
    void close_port(int* port);
    void enter(MainState next);
    void show();

    MainDialogView& m_view;
    TimerPort& m_timers;
    MappingApi& m_mappings;

    MainState m_state = MainState::Idle;
    std::string m_serial;
    std::string m_password;
    std::string m_status;
    std::string m_webPassword;
    int m_firstPort = 0;
    int m_webPort = 0;
    int m_secondPort = 0;
};
