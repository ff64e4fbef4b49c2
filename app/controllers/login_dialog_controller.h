// The flow of the administrator login window: the server checks account and password; on
// success the main window runs in its place.
#pragma once

#include <string>

#include "app/controllers/stack_api.h"

class LoginDialogView {
  public:
    virtual ~LoginDialogView() = default;
    virtual std::string account_text() = 0;
    virtual std::string password_text() = 0;
    virtual void set_login_enabled(bool enabled) = 0;
    virtual void message_box(const std::string& text) = 0;  // modal, OK button
    // Hides the login window, runs the main window modally in its place and returns when that
    // run has ended (the program is then ending).
    virtual void hide_and_run_main() = 0;
};

enum class LoginState { Shown, Checking, MainRunning };

class LoginDialogController {
  public:
    LoginDialogController(LoginDialogView& view, LoginApi& login);

    void on_login();

    LoginState state() const { return m_state; }

  private:
    LoginDialogView& m_view;
    LoginApi& m_login;
    LoginState m_state = LoginState::Shown;
    std::string m_account;
    std::string m_password;
};
