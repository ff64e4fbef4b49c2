/*
 * Runs one login attempt per click: it reads both fields and rejects an empty one with a message,
 * then asks the server with the button disabled; acceptance hands over to the main window, any
 * other result re-enables the form.
 */
#include "app/controllers/login_dialog_controller.h"

LoginDialogController::LoginDialogController(LoginDialogView& view, LoginApi& login)
    : m_view(view), m_login(login) {}

void LoginDialogController::on_login() {
    // Login is disabled while a check runs or the main window has taken over.
    if (m_state != LoginState::Shown) return;
    m_account = m_view.account_text();
    m_password = m_view.password_text();
    if (m_account.empty()) {
        m_view.message_box("请输入管理员帐号!");
        return;
    }
    if (m_password.empty()) {
        m_view.message_box("请输入管理员密码!");
        return;
    }
    m_view.set_login_enabled(false);
    m_state = LoginState::Checking;
    const int rc = m_login.admin_login(m_account, m_password);
    if (rc > 0) {
        m_state = LoginState::MainRunning;
        m_view.hide_and_run_main();
        return;
    }
    // Zero means the server refused the credentials; a negative result means no valid answer came.
    m_view.message_box(rc == 0 ? "帐号或密码错误！" : "与服务器通信失败！");
    m_view.set_login_enabled(true);
    m_state = LoginState::Shown;
}
