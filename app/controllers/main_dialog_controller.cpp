#include "app/controllers/main_dialog_controller.h"

#include <cstdio>

#include "app/controllers/web_address.h"

namespace {

// Result of mapping_status for a port that has no mapping.
constexpr int NO_SUCH_MAPPING = -999;

std::string format_int(const char* fmt, int value) {
    char text[96];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

}  // namespace

MainDialogController::MainDialogController(MainDialogView& view, TimerPort& timers,
                                           MappingApi& mappings)
    : m_view(view), m_timers(timers), m_mappings(mappings) {}

void MainDialogController::on_init() {
    enter(MainState::Idle);
    show();
}

std::string MainDialogController::link_failure_text(int r) {
    switch (r) {
        case -1:
            return "-1 设备不在线!";
        case -3:
            return "-3 对方超时!";
        case -4:
            return "-4 对方关闭连接!";
        case -6:
            return "-6 服务器无响应!";
        case -8:
            return "-8 对方无回应!";
        case -9:
            return "-9 对方拒绝连接!";
        case -10:
            return "-10 密码错误!";
        default:
            return format_int("连接失败! ret:%d", r);
    }
}

int MainDialogController::port_from_text(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // A number past the port range names no port: read as 0, like a text without digits.
        if (value > 65535) return 0;
    }
    return value;
}

void MainDialogController::on_connect() {
    // Connect is enabled only in Idle; a click that arrives otherwise is stale.
    if (m_state != MainState::Idle) return;
    m_serial = m_view.serial_text();
    m_password = m_view.password_text();
    if (m_serial.empty()) {
        m_view.message_box("请输入序列号!");
        return;
    }
    if (m_password.empty()) {
        m_view.message_box("请输入密码!");
        return;
    }
    close_port(&m_firstPort);
    // A failed open is not examined here: the next status query reports it.
    m_firstPort = m_mappings.open(m_serial, m_password, TUNNEL_ENCRYPT, PARAM_TARGET_HOST,
                                  PARAM_TARGET_PORT, 0);
    m_status = "正在连接...";
    enter(MainState::Connecting);
    show();
}

void MainDialogController::on_disconnect() {
    close_port(&m_firstPort);
    close_port(&m_secondPort);
    m_view.navigate("about:blank");
    enter(MainState::Idle);
    m_status.clear();
    show();
}

void MainDialogController::on_timer(int id) {
    // Each timer runs only in its own state; a tick from another state is a stale one.
    if (id == TIMER_FIRST && m_state == MainState::Connecting) {
        on_first_tick();
    } else if (id == TIMER_SECOND && m_state == MainState::Opening) {
        on_second_tick();
    } else if (id == TIMER_WATCH && m_state == MainState::Watching) {
        on_watch_tick();
    }
}

void MainDialogController::on_first_tick() {
    int r = status_of(m_firstPort, nullptr);
    if (r == 0) {
        m_status = "正在连接...";
    } else if (r < 0) {
        m_status = link_failure_text(r);
        first_phase_reset();
    } else {
        read_params_and_open_web();
    }
    show();
}

void MainDialogController::read_params_and_open_web() {
    char lan_address[PARAM_BUFFER_SIZE] = "";
    char port_text[PARAM_BUFFER_SIZE] = "";
    char web_password[PARAM_BUFFER_SIZE] = "";
    const uint16_t port = static_cast<uint16_t>(m_firstPort);
    // All three are read whatever the earlier results, so the status shows each code.
    int a =
        m_mappings.get_param(port, "main", "network.lan.ipaddr", lan_address, sizeof lan_address);
    int b = m_mappings.get_param(port, "main", "httpd.port", port_text, sizeof port_text);
    int c = m_mappings.get_param(port, "main", "httpd.password", web_password, sizeof web_password);
    if (a <= 0 || b <= 0 || c <= 0) {
        char text[96];
        std::snprintf(text, sizeof text, "读取参数失败! %d %d %d", a, b, c);
        m_status = text;
        first_phase_reset();
        return;
    }
    // A fake or faulty reader may leave a buffer unterminated: never read past it.
    lan_address[sizeof lan_address - 1] = '\0';
    port_text[sizeof port_text - 1] = '\0';
    web_password[sizeof web_password - 1] = '\0';

    close_port(&m_firstPort);
    m_webPort = port_from_text(port_text);
    m_secondPort = m_mappings.open(m_serial, m_password, TUNNEL_ENCRYPT, lan_address,
                                   static_cast<uint16_t>(m_webPort), 0);
    m_webPassword = web_password;
    m_status = "正在打开设备管理界面...";
    enter(MainState::Opening);
}

void MainDialogController::on_second_tick() {
    int r = status_of(m_secondPort, nullptr);
    if (r < 0) {
        m_status = "打开失败!";
        second_phase_reset();
    } else {
        // The mapping exists; its link may still be coming up, and its listener already
        // accepts, so the page can load as soon as the tunnel carries it.
        m_status.clear();
        m_view.navigate(device_web_address(m_webPassword, m_secondPort));
        enter(MainState::Watching);
    }
    show();
}

void MainDialogController::on_watch_tick() {
    int path_kind = 0;
    int r = status_of(m_secondPort, &path_kind);
    if (r < 0) {
        close_port(&m_secondPort);
        m_status = format_int("连接已断开! %d", r);
        m_view.navigate("about:blank");
        enter(MainState::Idle);
    } else {
        m_status = format_int("连接正常! Type:%d", path_kind);
    }
    show();
}

void MainDialogController::first_phase_reset() {
    close_port(&m_firstPort);
    enter(MainState::Idle);
}

void MainDialogController::second_phase_reset() {
    close_port(&m_secondPort);
    enter(MainState::Idle);
}

int MainDialogController::status_of(int port, int* path_kind) {
    // A failed open (result 0 or negative) left no mapping: the service's answer for a port
    // that no mapping has.
    if (port <= 0 || port > 65535) return NO_SUCH_MAPPING;
    return m_mappings.status(static_cast<uint16_t>(port), path_kind);
}

void MainDialogController::close_port(int* port) {
    if (*port > 0) m_mappings.close(static_cast<uint16_t>(*port));
    *port = 0;
}

// The one place where the state changes: timers and buttons follow the state table.
void MainDialogController::enter(MainState next) {
    switch (next) {
        case MainState::Idle:
            m_timers.stop_timer(TIMER_FIRST);
            m_timers.stop_timer(TIMER_SECOND);
            m_timers.stop_timer(TIMER_WATCH);
            break;
        case MainState::Connecting:
            m_timers.start_timer(TIMER_FIRST, FIRST_PERIOD_MS);
            break;
        case MainState::Opening:
            m_timers.stop_timer(TIMER_FIRST);
            m_timers.start_timer(TIMER_SECOND, SECOND_PERIOD_MS);
            break;
        case MainState::Watching:
            m_timers.stop_timer(TIMER_SECOND);
            m_timers.start_timer(TIMER_WATCH, WATCH_PERIOD_MS);
            break;
    }
    const bool idle = next == MainState::Idle;
    m_view.set_connect_enabled(idle);
    m_view.set_disconnect_enabled(!idle);
    m_state = next;
}

void MainDialogController::show() {
    m_view.show_fields(m_serial, m_password, m_status);
}
