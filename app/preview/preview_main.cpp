// orvex-client-preview: the real windows and start-up of orvex-client on a simulated tunnel
// service (PreviewStack) and a local stand-in for a device's web pages.
//   orvex-client-preview                 interactive
//   orvex-client-preview --shots DIR     drives both windows through their flow, checks what
//                                        they show, saves screenshots in DIR and exits 0 when
//                                        every check held

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/app_icon.h"
#include "app/orvex_client_app.h"
#include "app/preview/demo_web_server.h"
#include "app/preview/preview_stack.h"

namespace {

// A web password with every character that could move the host if left unencoded.
const char* const DEFAULT_WEB_PASSWORD = "p@ss:w/rd%é";

// Steps run one after the other from a 100 ms poll, which keeps running inside the windows'
// modal loops; a step returns true when it is done.
class ShotDriver {
  public:
    // Hooks loadFinished so m_loaded holds the result of the latest load, builds the step list,
    // then polls every 100 ms until the last step is done.
    ShotDriver(COrvexClientApp& app, const DemoWebServer& web, const QString& dir)
        : m_app(app), m_web(web), m_dir(dir) {
        QObject::connect(app.m_mainDlg.browser(), &QWebEngineView::loadFinished,
                         app.m_mainDlg.browser(), [this](bool ok) { m_loaded = ok; });
        build();
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start(100);
    }

    int failures() const { return m_failures; }

  private:
    using Step = std::function<bool()>;

    // Looks the child up by object name and reports a missing name on stderr, returning null.
    template <typename W>
    W* widget(QWidget* parent, const char* name) {
        W* w = parent->findChild<W*>(QString::fromLatin1(name));
        if (!w) std::fprintf(stderr, "preview: no widget %s\n", name);
        return w;
    }
    QLineEdit* edit(QWidget* p, const char* name) { return widget<QLineEdit>(p, name); }
    QPushButton* button(QWidget* p, const char* name) { return widget<QPushButton>(p, name); }

    // Prints one CHECK line and counts each failure for the exit code.
    void check(bool ok, const std::string& what) {
        std::printf("CHECK %-58s %s\n", what.c_str(), ok ? "ok" : "FAILED");
        if (!ok) ++m_failures;
    }
    void shot(QWidget* w, const char* name) {
        const QString path = m_dir + QLatin1Char('/') + QLatin1String(name);
        check(w->grab().save(path), std::string("screenshot ") + name);
    }
    // Clicks from a fresh event, so a handler that opens a modal loop does not hold the poll.
    static void click_later(QPushButton* b) {
        // Using b as the context object means the click is dropped if the button is deleted first.
        QTimer::singleShot(0, b, [b] { b->click(); });
    }
    // Null when no modal widget is active or when the active one is not a message box.
    QMessageBox* message() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }
    // Assumes one call per 100 ms poll, so wait_ms(800) turns true on its eighth call. m_ticks is
    // then reset to 0 for the next wait. All waits share that counter, so they must not overlap.
    Step wait_ms(int ms) {
        return [this, ms] { return (m_ticks += 100) >= ms ? (m_ticks = 0, true) : false; };
    }
    // Waits for a visible box, checks its text and takes a screenshot. It then accepts the box
    // from a fresh event, so the box's modal loop ends outside this poll.
    Step expect_message(const QString& text, const char* name) {
        return [this, text, name] {
            QMessageBox* box = message();
            if (!box || !box->isVisible()) return false;
            check(box->text() == text, "message box says " + text.toStdString());
            shot(box, name);
            QTimer::singleShot(0, box, [box] { box->accept(); });
            return true;
        };
    }
    Step wait_status(const QString& text) {
        return [this, text] { return edit(&m_app.m_mainDlg, "status")->text() == text; };
    }
    // The 40 here matches the dialog's input strip, so the web view must fill the rest of the
    // window.
    void check_browser_below_strip(const char* when) {
        COrvexClientDlg& main = m_app.m_mainDlg;
        const QRect expected(0, 40, main.width(), main.height() - 40);
        check(main.browser()->geometry() == expected,
              std::string("web view below the 40-pixel strip ") + when);
    }

    // Login and main are captured by reference and live in the app, which outlives the driver.
    void build() {
        CLoginDlg& login = m_app.m_loginDlg;
        COrvexClientDlg& main = m_app.m_mainDlg;
        m_steps = {
            [&login] { return login.isVisible(); },
            wait_ms(800),
            [this, &login] {
                check(app_icon().pixmap(64).save(m_dir + QStringLiteral("/00-icon.png")),
                      "icon 00-icon.png");
                shot(&login, "01-login.png");
                check(login.windowTitle() == QStringLiteral("管理员登录"), "login caption");
                check(edit(&login, "account")->maxLength() == 32, "account limit 32");
                check(edit(&login, "password")->maxLength() == 32, "password limit 32");
                check(edit(&login, "password")->echoMode() == QLineEdit::Password,
                      "login password masked");
                check(button(&login, "login")->isDefault(), "login is the default button");
                edit(&login, "account")->setText(QStringLiteral("admin"));
                edit(&login, "password")->setText(QStringLiteral("wrong"));
                click_later(button(&login, "login"));
                return true;
            },
            expect_message(QStringLiteral("帐号或密码错误！"), "02-login-refused.png"),
            [this, &login] {
                // Waits until the refusal box has closed and the login button is usable again
                // before it signs in with a password PreviewStack accepts.
                if (message() || !button(&login, "login")->isEnabled()) return false;
                edit(&login, "password")->setText(QStringLiteral("secret"));
                click_later(button(&login, "login"));
                return true;
            },
            [&main] { return main.isVisible(); },
            wait_ms(1000),
            [this, &main, &login] {
                check(!login.isVisible(), "login window hidden after sign-in");
                check(main.windowTitle() == QStringLiteral("远程设置工具"), "main caption");
                // Checks the first-show placement at the top-left corner and the dialog's fixed
                // 1024 x 640 size.
                check(main.frameGeometry().topLeft() == QPoint(0, 0), "main window at 0,0");
                check(main.frameGeometry().size() == QSize(1024, 640), "main window 1024 x 640");
                check(edit(&main, "serial")->maxLength() == 36, "serial limit 36");
                check(edit(&main, "devicePassword")->maxLength() == 32, "device password limit 32");
                check(edit(&main, "devicePassword")->echoMode() == QLineEdit::Password,
                      "device password masked");
                check(edit(&main, "status")->isReadOnly(), "status line read-only");
                check(button(&main, "connect")->isDefault(), "connect is the default button");
                check(button(&main, "connect")->isEnabled() &&
                          !button(&main, "disconnect")->isEnabled(),
                      "idle: connect enabled, disconnect disabled");
                check_browser_below_strip("at start");
                shot(&main, "03-main-idle.png");
                // A whole-screen grab shows the window in place, which a widget grab cannot.
                QScreen* screen = QGuiApplication::primaryScreen();
                check(screen->grabWindow(0).save(m_dir + QStringLiteral("/03-screen.png")),
                      "screenshot 03-screen.png");
                click_later(button(&main, "connect"));
                return true;
            },
            expect_message(QStringLiteral("请输入序列号!"), "04-main-empty-serial.png"),
            [this, &main] {
                // Clicking Connect with an empty serial only raised the box. Once it closes, a
                // serial and password are filled in and Connect is clicked again.
                if (message()) return false;
                edit(&main, "serial")->setText(QStringLiteral("SN-PREVIEW-0001"));
                edit(&main, "devicePassword")->setText(QStringLiteral("devpw"));
                click_later(button(&main, "connect"));
                return true;
            },
            wait_status(QStringLiteral("正在连接...")),
            [this, &main] {
                check(!button(&main, "connect")->isEnabled() &&
                          button(&main, "disconnect")->isEnabled(),
                      "connecting: connect disabled, disconnect enabled");
                shot(&main, "05-main-connecting.png");
                return true;
            },
            [this, &main] { return m_loaded && main.browser()->title() == "设备管理"; },
            wait_ms(500),
            [this, &main] {
                // A count above zero means the server got credentials that matched. Those come
                // from the httpd.password parameter, which holds every character that needs
                // encoding.
                check(m_web.authorized_requests() > 0, "page loaded with the encoded password");
                check(main.browser()->url().host() == "127.0.0.1", "web view host 127.0.0.1");
                shot(&main, "06-main-page.png");
                return true;
            },
            wait_status(QStringLiteral("连接正常! Type:1")),
            [this, &main] {
                shot(&main, "07-main-watching.png");
                // The resize takes effect after the next event loop turns, hence the 300 ms wait
                // before the geometry check.
                main.resize(800, 500);
                return true;
            },
            wait_ms(300),
            [this, &main] {
                check_browser_below_strip("after resize");
                main.showMinimized();
                return true;
            },
            wait_ms(300),
            [&main] {
                main.showNormal();
                main.resize(1024, 640);
                return true;
            },
            wait_ms(300),
            [this, &main] {
                check_browser_below_strip("after minimize and restore");
                // An empty status line marks the end of the disconnect.
                click_later(button(&main, "disconnect"));
                return true;
            },
            wait_status(QString()),
            wait_ms(500),
            [this, &main] {
                check(main.browser()->url() == QUrl(QStringLiteral("about:blank")),
                      "disconnect shows about:blank");
                check(button(&main, "connect")->isEnabled() &&
                          !button(&main, "disconnect")->isEnabled(),
                      "after disconnect: connect enabled");
                shot(&main, "08-main-disconnected.png");
                // PreviewStack turns the serial "-10" into status code -10 on its second poll, so
                // the status line must show that code's wrong-password text.
                edit(&main, "serial")->setText(QStringLiteral("-10"));
                click_later(button(&main, "connect"));
                return true;
            },
            wait_status(QStringLiteral("-10 密码错误!")),
            [this, &main] {
                shot(&main, "09-main-wrong-password.png");
                // Rejecting the dialog is what makes app.run return in main.
                main.reject();  // the close box: ends the program
                return true;
            },
        };
    }

    // 600 polls of 100 ms make the 60 s limit. _exit ends the process at once, without unwinding
    // the modal loops.
    void poll() {
        if (++m_polls > 600) {  // 60 s for the whole run
            std::printf("CHECK %-58s FAILED\n", "steps finished within 60 s");
            std::fflush(stdout);
            _exit(1);
        }
        while (m_next < m_steps.size() && m_steps[m_next]()) ++m_next;
        if (m_next == m_steps.size()) m_poll.stop();
    }

    COrvexClientApp& m_app;
    const DemoWebServer& m_web;
    QString m_dir;
    QTimer m_poll;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    // Shared by every wait_ms step and reset when one completes.
    int m_ticks = 0;
    int m_polls = 0;
    int m_failures = 0;
    bool m_loaded = false;
};

}  // namespace

// In shot mode, returns 0 only when every driver check and the final service check held.
int main(int argc, char** argv) {
    web_view_process_setup();
    QApplication qt_app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvex-client"));
    // With this off, hiding or closing the login window does not end the event loop by itself.
    QApplication::setQuitOnLastWindowClosed(false);

    QString shots_dir;
    QString web_password = QString::fromUtf8(DEFAULT_WEB_PASSWORD);
    // Any unknown argument, or an option with no value after it, prints the usage and returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shots" && i + 1 < argc) {
            shots_dir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--web-password" && i + 1 < argc) {
            web_password = QString::fromUtf8(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: orvex-client-preview [--shots DIR] [--web-password TEXT]\n");
            return 2;
        }
    }

    // The same password goes to the stack, which hands it out as httpd.password, so the web view's
    // credentials match what the server expects.
    DemoWebServer web(web_password);
    if (!web.listen()) {
        std::fprintf(stderr, "orvex-client-preview: cannot listen on 127.0.0.1\n");
        return 1;
    }
    PreviewStack stack(web.port(), web_password.toStdString());
    // PreviewStack serves as both the mapping and the login interface.
    COrvexClientApp app(stack, stack);

    if (shots_dir.isEmpty()) return app.run("127.0.0.1", COrvexClientApp::SERVER_PORT);

    QDir().mkpath(shots_dir);
    ShotDriver driver(app, web, shots_dir);
    app.run("127.0.0.1", COrvexClientApp::SERVER_PORT);
    // After the window closes, the service must be stopped with no mapping left; this counts as
    // one more check.
    const bool stopped = !stack.running() && stack.open_mappings() == 0;
    std::printf("CHECK %-58s %s\n", "service stopped with no mapping left",
                stopped ? "ok" : "FAILED");
    const int failures = driver.failures() + (stopped ? 0 : 1);
    std::printf("%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
