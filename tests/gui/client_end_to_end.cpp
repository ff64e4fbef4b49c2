// The desktop program end to end: the real start-up, windows and stack of orvex-client
// against a running orvex-server and demo device (started by gui_end_to_end.sh), driven
// through the widgets as a person would: sign in, type the serial and device password, press
// 连接, wait for the device's page in the web view, save a screenshot, press 断开.
//
//   orvex-client-end-to-end --server HOST:PORT --shot FILE.png
//
// Account, serial and passwords come from the environment: ORVEX_E2E_ACCOUNT,
// ORVEX_ADMIN_PASSWORD, ORVEX_E2E_SERIAL, ORVEX_DEVICE_PASSWORD, ORVEX_E2E_WEB_PASSWORD (only
// to check that the page never shows it). Prints one CHECK line per check; exits 0 when every
// check held, 1 otherwise.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/orvex_client_app.h"
#include "app/stack_api_real.h"
#include "core/net.h"
#include "core/p2p.h"
#include "core/settings.h"

namespace {

constexpr int POLL_MS = 100;
constexpr int RUN_LIMIT_MS = 120000;   // the whole flow; the page usually loads within 10 s
constexpr int CLOSE_LIMIT_MS = 20000;  // after a failure, for the windows to close

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Steps run one after the other from a poll timer, which keeps running inside the windows'
// modal loops; a step returns true when it is done.
class Driver {
  public:
    Driver(COrvexClientApp& app, QString shot_path) : m_app(app), m_shot(std::move(shot_path)) {
        m_account = QString::fromStdString(env_text("ORVEX_E2E_ACCOUNT"));
        m_adminPassword = QString::fromStdString(env_text("ORVEX_ADMIN_PASSWORD"));
        m_serial = QString::fromStdString(env_text("ORVEX_E2E_SERIAL"));
        m_devicePassword = QString::fromStdString(env_text("ORVEX_DEVICE_PASSWORD"));
        m_webPassword = QString::fromStdString(env_text("ORVEX_E2E_WEB_PASSWORD"));
        QObject::connect(main().browser(), &QWebEngineView::loadFinished, main().browser(),
                         [this](bool ok) { m_loaded = ok; });
        build();
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start(POLL_MS);
    }

    int failures() const { return m_failures; }

  private:
    using Step = std::function<bool()>;

    CLoginDlg& login() { return m_app.m_loginDlg; }
    COrvexClientDlg& main() { return m_app.m_mainDlg; }
    template <typename W>
    W* widget(QWidget* parent, const char* name) {
        W* w = parent->findChild<W*>(QString::fromLatin1(name));
        if (!w) {
            std::fprintf(stderr, "end-to-end: no widget %s\n", name);
            std::fflush(stderr);
            _exit(1);
        }
        return w;
    }
    QLineEdit* edit(QWidget* p, const char* name) { return widget<QLineEdit>(p, name); }
    QPushButton* button(QWidget* p, const char* name) { return widget<QPushButton>(p, name); }
    QString status() { return edit(&main(), "status")->text(); }

    void check(bool ok, const std::string& what) {
        std::printf("CHECK %-62s %s\n", what.c_str(), ok ? "ok" : "FAILED");
        std::fflush(stdout);
        if (!ok) ++m_failures;
    }
    // Clicks from a fresh event, so a handler that opens a modal loop does not hold the poll.
    static void click_later(QPushButton* b) {
        QTimer::singleShot(0, b, [b] { b->click(); });
    }

    void build() {
        m_steps = {
            [this] { return login().isVisible(); },
            // As a person would, sign in once the core has found the server: before that the
            // login is answered "与服务器通信失败！" at once.
            [] { return p2p_is_online() > 0; },
            [this] {
                edit(&login(), "account")->setText(m_account);
                edit(&login(), "password")->setText(m_adminPassword);
                click_later(button(&login(), "login"));
                return true;
            },
            [this] { return main().isVisible(); },
            [this] {
                check(!login().isVisible(), "signed in: the login window is hidden");
                edit(&main(), "serial")->setText(m_serial);
                edit(&main(), "devicePassword")->setText(m_devicePassword);
                click_later(button(&main(), "connect"));
                return true;
            },
            // Connecting, reading the device's parameters, opening the web mapping, loading.
            [this] {
                return m_loaded &&
                       main().browser()->title() == QStringLiteral("设备管理 - ") + m_serial;
            },
            [this] {
                const QUrl url = main().browser()->url();
                check(url.host() == QLatin1String("127.0.0.1") && url.scheme() == "http",
                      "the web view shows http://...@127.0.0.1:PORT/");
                check(url.userName() == QLatin1String("admin") && url.password() == m_webPassword,
                      "the address carries admin and the decoded web password");
                main().browser()->page()->toPlainText([this](const QString& text) {
                    m_pageText = text;
                    m_haveText = true;
                });
                return true;
            },
            [this] { return m_haveText; },
            [this] {
                check(m_pageText.contains(m_serial), "the page shows the device's serial");
                check(m_pageText.contains(QLatin1String("network.lan.ipaddr")),
                      "the page shows the device's settings");
                check(m_webPassword.isEmpty() || !m_pageText.contains(m_webPassword),
                      "the page does not show the web password");
                return true;
            },
            [this] { return status().startsWith(QStringLiteral("连接正常! Type:")); },
            [this] {
                check(status() != QStringLiteral("连接正常! Type:0"),
                      "watching: the status names the path kind (" + status().toStdString() + ")");
                check(!button(&main(), "connect")->isEnabled() &&
                          button(&main(), "disconnect")->isEnabled(),
                      "watching: connect disabled, disconnect enabled");
                const bool saved = main().grab().save(m_shot);
                check(saved, "screenshot saved: " + m_shot.toStdString());
                click_later(button(&main(), "disconnect"));
                return true;
            },
            [this] {
                return status().isEmpty() &&
                       main().browser()->url() == QUrl(QStringLiteral("about:blank"));
            },
            [this] {
                check(true, "disconnect: status cleared, the web view shows about:blank");
                check(button(&main(), "connect")->isEnabled() &&
                          !button(&main(), "disconnect")->isEnabled(),
                      "after disconnect: connect enabled, disconnect disabled");
                main().reject();  // the close box: ends the program
                return true;
            },
        };
    }

    void fail_and_close(const std::string& why) {
        check(false, why + " (at step " + std::to_string(m_next) + ", status \"" +
                         status().toStdString() + "\")");
        m_next = m_steps.size();
        m_poll.stop();
        QTimer::singleShot(CLOSE_LIMIT_MS, [] {
            std::printf("CHECK %-62s FAILED\n", "the windows closed after the failure");
            std::fflush(stdout);
            _exit(1);
        });
        if (main().isVisible()) main().reject();
        login().reject();
    }

    void poll() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            const std::string text = box->text().toStdString();
            box->accept();
            fail_and_close("unexpected message box: " + text);
            return;
        }
        if ((m_elapsed += POLL_MS) > RUN_LIMIT_MS) {
            fail_and_close("the flow finished within " + std::to_string(RUN_LIMIT_MS / 1000) +
                           " s");
            return;
        }
        while (m_next < m_steps.size() && m_steps[m_next]()) ++m_next;
        if (m_next == m_steps.size()) m_poll.stop();
    }

    COrvexClientApp& m_app;
    QString m_shot;
    QString m_account, m_adminPassword, m_serial, m_devicePassword, m_webPassword;
    QTimer m_poll;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    int m_elapsed = 0;
    int m_failures = 0;
    bool m_loaded = false;
    bool m_haveText = false;
    QString m_pageText;
};

}  // namespace

int main(int argc, char** argv) {
    web_view_process_setup();
    QApplication qt_app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvex-client"));
    QApplication::setQuitOnLastWindowClosed(false);

    const char* server_option = nullptr;
    QString shot;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--server")
            server_option = argv[i + 1];
        else if (arg == "--shot")
            shot = QString::fromLocal8Bit(argv[i + 1]);
    }
    ServerSetting server{};
    if (!server_option || shot.isEmpty() || !server_setting_load(server_option, &server)) {
        std::fprintf(stderr, "usage: orvex-client-end-to-end --server HOST:PORT --shot FILE\n");
        return 2;
    }
    if (net_startup() != 0) return 1;

    RealStack stack;
    COrvexClientApp app(stack, stack);
    Driver driver(app, shot);
    app.run(server.host, server.port);
    const int failures = driver.failures();
    std::printf("%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
