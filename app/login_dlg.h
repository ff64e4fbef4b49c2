// The administrator login window (template 130): account, masked password, Login.
#pragma once

#include <QDialog>

#include "app/controllers/login_dialog_controller.h"

class QLineEdit;
class QPushButton;
class COrvexClientDlg;

// Both the Qt window and the view its own controller drives; the controller keeps a reference back
// to this object.
class CLoginDlg : public QDialog, public LoginDialogView {
  public:
    CLoginDlg(COrvexClientDlg& main_dialog, LoginApi& login);

    // LoginDialogView
    std::string account_text() override;
    std::string password_text() override;
    void set_login_enabled(bool enabled) override;
    void message_box(const std::string& text) override;
    void hide_and_run_main() override;

  private:
    COrvexClientDlg& m_mainDlg;
    // Declared after m_mainDlg, so it is built once that reference is bound; it is given *this as
    // its view.
    LoginDialogController m_flow;
    QLineEdit* m_accountEdit;
    QLineEdit* m_passwordEdit;
    QPushButton* m_loginButton;
};
