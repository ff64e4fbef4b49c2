#include "app/orvex_client_dlg.h"

#include <QAuthenticator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/app_icon.h"
#include "app/dialog_layout.h"

namespace {
constexpr int SERIAL_LIMIT = 36;
constexpr int PASSWORD_LIMIT = 32;

void set_if_changed(QLineEdit* edit, const std::string& text) {
    const QString value = QString::fromStdString(text);
    // Setting the same text again would move the cursor of a field being edited.
    if (edit->text() != value) edit->setText(value);
}
}  // namespace

COrvexClientDlg::COrvexClientDlg(MappingApi& mappings)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_timers(this, [this](int id) { m_flow.on_timer(id); }),
      m_flow(*this, m_timers, mappings) {
    setObjectName(QStringLiteral("mainDialog"));
    setWindowTitle(QStringLiteral("远程设置工具"));
    setWindowIcon(app_icon());
    setFont(dialog_font(9));
    const DialogUnits du(font());
    resize(du.size(436, 233));

    // Created in tab order: the labels take no focus.
    m_browser = new QWebEngineView(this);
    m_browser->setObjectName(QStringLiteral("browser"));
    m_browser->setGeometry(du.rect(0, 25, 435, 207));

    auto* serial_label = new QLabel(QStringLiteral("序列号："), this);
    serial_label->setGeometry(du.rect(5, 6, 28, 8));
    m_serialEdit = new QLineEdit(this);
    m_serialEdit->setObjectName(QStringLiteral("serial"));
    m_serialEdit->setGeometry(du.rect(32, 5, 89, 12));
    m_serialEdit->setMaxLength(SERIAL_LIMIT);

    auto* password_label = new QLabel(QStringLiteral("密码："), this);
    password_label->setGeometry(du.rect(127, 6, 22, 8));
    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("devicePassword"));
    m_passwordEdit->setGeometry(du.rect(148, 5, 53, 12));
    m_passwordEdit->setMaxLength(PASSWORD_LIMIT);
    m_passwordEdit->setEchoMode(QLineEdit::Password);

    m_connectButton = new QPushButton(QStringLiteral("连接"), this);
    m_connectButton->setObjectName(QStringLiteral("connect"));
    m_connectButton->setGeometry(du.rect(208, 4, 38, 14));
    m_connectButton->setDefault(true);

    m_statusEdit = new QLineEdit(this);
    m_statusEdit->setObjectName(QStringLiteral("status"));
    m_statusEdit->setGeometry(du.rect(294, 5, 140, 12));
    m_statusEdit->setReadOnly(true);

    m_disconnectButton = new QPushButton(QStringLiteral("断开"), this);
    m_disconnectButton->setObjectName(QStringLiteral("disconnect"));
    m_disconnectButton->setGeometry(du.rect(250, 4, 37, 14));
    m_disconnectButton->setAutoDefault(false);  // Enter stays with Connect

    connect(m_connectButton, &QPushButton::clicked, this, [this] { m_flow.on_connect(); });
    connect(m_disconnectButton, &QPushButton::clicked, this, [this] { m_flow.on_disconnect(); });

    // The address carries the credentials and the web view answers the device's basic-auth
    // challenge with them. Should the challenge come again (another path, a retry), answer once
    // more with the same credentials, then cancel, so a wrong password shows the device's 401
    // page instead of a loop of empty retries.
    connect(
        m_browser->page(), &QWebEnginePage::authenticationRequired, this,
        [this](const QUrl& url, QAuthenticator* auth) {
            if (!m_answered && url.host() == m_address.host() && url.port() == m_address.port()) {
                m_answered = true;
                auth->setUser(m_address.userName());
                auth->setPassword(m_address.password());
            } else {
                *auth = QAuthenticator();
            }
        });

    m_flow.on_init();
    m_serialEdit->setFocus();
}

COrvexClientDlg::~COrvexClientDlg() = default;

std::string COrvexClientDlg::serial_text() {
    return m_serialEdit->text().toStdString();
}

std::string COrvexClientDlg::password_text() {
    return m_passwordEdit->text().toStdString();
}

void COrvexClientDlg::show_fields(const std::string& serial, const std::string& password,
                                  const std::string& status) {
    set_if_changed(m_serialEdit, serial);
    set_if_changed(m_passwordEdit, password);
    set_if_changed(m_statusEdit, status);
}

void COrvexClientDlg::set_connect_enabled(bool enabled) {
    m_connectButton->setEnabled(enabled);
}

void COrvexClientDlg::set_disconnect_enabled(bool enabled) {
    m_disconnectButton->setEnabled(enabled);
}

void COrvexClientDlg::navigate(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (url.scheme() == QLatin1String("http")) {
        m_address = url;
        m_answered = false;
    }
    m_browser->setUrl(url);
}

void COrvexClientDlg::message_box(const std::string& text) {
    ::message_box(this, QString::fromStdString(text));
}

void COrvexClientDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_placed) return;
    m_placed = true;
    // 1024 x 640 for the whole window at the top-left corner of the screen: the frame, known
    // once shown, is taken from the size.
    const QSize frame = frameGeometry().size() - size();
    resize(WIDTH - frame.width(), HEIGHT - frame.height());
    move(0, 0);
}

void COrvexClientDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    place_browser();
}

void COrvexClientDlg::place_browser() {
    // A minimized window keeps the web view where it was.
    if (windowState() & Qt::WindowMinimized) return;
    m_browser->setGeometry(0, INPUT_STRIP, width(), height() - INPUT_STRIP);
}
