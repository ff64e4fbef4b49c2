/*
 * Builds the fixed-size login window from template coordinates and serves as its controller's
 * view. The Login button forwards to the controller, which reads the edits, shows messages and
 * toggles the button through the methods here. On success the controller calls hide_and_run_main,
 * so the main window runs modally from inside the Login click handler.
 */
#include "app/login_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/app_icon.h"
#include "app/dialog_layout.h"
#include "app/orvex_client_dlg.h"

namespace {
constexpr int TEXT_LIMIT = 32;  // account and password
}

CLoginDlg::CLoginDlg(COrvexClientDlg& main_dialog, LoginApi& login)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_mainDlg(main_dialog),
      m_flow(*this, login) {
    setObjectName(QStringLiteral("loginDialog"));
    setWindowTitle(QStringLiteral("管理员登录"));
    setWindowIcon(app_icon());
    setFont(dialog_font(8));
    const DialogUnits du(font());
    // 190 x 88 dialog units, converted with this window's 8-point font, so the window's size
    // follows the font.
    setFixedSize(du.size(190, 88));

    // Created in tab order: the labels take no focus.
    auto* account_label = new QLabel(QStringLiteral("帐号："), this);
    account_label->setGeometry(du.rect(35, 18, 25, 8));
    auto* password_label = new QLabel(QStringLiteral("密码："), this);
    password_label->setGeometry(du.rect(35, 42, 25, 8));

    m_accountEdit = new QLineEdit(this);
    m_accountEdit->setObjectName(QStringLiteral("account"));
    m_accountEdit->setGeometry(du.rect(67, 15, 93, 14));
    m_accountEdit->setMaxLength(TEXT_LIMIT);

    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("password"));
    m_passwordEdit->setGeometry(du.rect(68, 39, 93, 14));
    m_passwordEdit->setMaxLength(TEXT_LIMIT);
    m_passwordEdit->setEchoMode(QLineEdit::Password);

    m_loginButton = new QPushButton(QStringLiteral("登录"), this);
    m_loginButton->setObjectName(QStringLiteral("login"));
    m_loginButton->setGeometry(du.rect(67, 63, 62, 14));
    // As the default button, Login is triggered by Enter in either edit.
    m_loginButton->setDefault(true);
    connect(m_loginButton, &QPushButton::clicked, this, [this] { m_flow.on_login(); });

    m_accountEdit->setFocus();
}

std::string CLoginDlg::account_text() {
    return m_accountEdit->text().toStdString();
}

std::string CLoginDlg::password_text() {
    return m_passwordEdit->text().toStdString();
}

void CLoginDlg::set_login_enabled(bool enabled) {
    m_loginButton->setEnabled(enabled);
}

// The leading :: selects the free function from dialog_layout, not this member, which would call
// itself.
void CLoginDlg::message_box(const std::string& text) {
    ::message_box(this, QString::fromStdString(text));
}

void CLoginDlg::hide_and_run_main() {
    hide();
    // Blocks until the main window's run ends; the controller's on_login is still on the stack
    // beneath this call.
    m_mainDlg.exec();
    // Closing the main window ends the program: the login window's own run ends too.
    done(QDialog::Accepted);
}
