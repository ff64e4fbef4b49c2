// orvex-demo-web, the demo device's admin page: answers to request heads (authentication,
// paths, methods, limits, escaping) and the program itself serving several connections at
// once with the password of the device's configuration.
#include "peers/demo-web/demo_web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "peers/common/password_hash.h"
#include "process_util.h"

namespace {

// "admin:p@ss:w/rd%é" and variants, base64.
const char GOOD[] = "YWRtaW46cEBzczp3L3JkJcOp";
// These are the site's credentials, the same ones GOOD carries. The \xc3\xa9 bytes are the UTF-8
// é, so a password with non-ASCII bytes and the ':' separator inside it must still compare whole.
const char PASSWORD[] = "p@ss:w/rd%\xc3\xa9";

// The '<' and '>' in the serial and the '&' in the SSID are there so the page test can check HTML
// escaping.
DemoSite site() {
    DemoSite s;
    s.serial = "DEV-<7>";
    s.password = PASSWORD;
    s.settings = {{"network.lan.ipaddr", "192.168.1.1"}, {"wifi.ssid", "a&b"}};
    return s;
}

// The head ends with an empty line. The Authorization header is left out when auth is empty, which
// is how the cases without credentials are built.
std::string request(const std::string& line, const std::string& auth) {
    std::string head = line + "\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    return head + "\r\n";
}

TEST(DemoWebPage, AnswersByAuthenticationPathAndMethod) {
    struct Case {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"page", request("GET / HTTP/1.1", std::string("Basic ") + GOOD), 200},
        {"page by name and query",
         request("GET /index.html?x=1 HTTP/1.1", std::string("Basic ") + GOOD), 200},
        {"scheme case-insensitive", request("GET / HTTP/1.1", std::string("bAsIc   ") + GOOD), 200},
        {"HEAD", request("HEAD / HTTP/1.1", std::string("Basic ") + GOOD), 200},
        {"no credentials", request("GET / HTTP/1.1", ""), 401},
        {"wrong password", request("GET / HTTP/1.1", "Basic YWRtaW46d3Jvbmc="),
         401},  // admin:wrong
        {"password prefix", request("GET / HTTP/1.1", "Basic YWRtaW46cEBzczp3L3Jk"), 401},
        {"other user", request("GET / HTTP/1.1", "Basic cm9vdDpwQHNzOncvcmQlw6k="), 401},
        {"not base64", request("GET / HTTP/1.1", "Basic !!!!"), 401},
        {"other scheme", request("GET / HTTP/1.1", std::string("Bearer ") + GOOD), 401},
        {"no file paths", request("GET /../../etc/passwd HTTP/1.1", std::string("Basic ") + GOOD),
         404},
        {"favicon", request("GET /favicon.ico HTTP/1.1", std::string("Basic ") + GOOD), 404},
        {"unknown path needs credentials first", request("GET /x HTTP/1.1", ""), 401},
        {"POST", request("POST / HTTP/1.1", std::string("Basic ") + GOOD), 405},
        {"not HTTP", "hello\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(DEMO_HEAD_MAX, 'a') + "\r\n\r\n",
         431},
    };
    // Every answer must start with the expected status line, close the connection, offer a Basic
    // realm only on 401, and never contain the password.
    for (const Case& c : cases) {
        int status = 0;
        const std::string answer = demo_web_answer(site(), c.head, &status);
        EXPECT_EQ(status, c.status) << c.name;
        // rfind with position 0 returns 0 only when the answer starts with that text.
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(answer.find("Basic realm") != std::string::npos, c.status == 401) << c.name;
        EXPECT_EQ(answer.find(PASSWORD), std::string::npos)
            << c.name << ": the password never shows";
        // The body begins just after the first empty line. For GET that offset plus Content-Length
        // must equal the answer's size, while HEAD must end right at the offset.
        const size_t body = answer.find("\r\n\r\n") + 4;
        if (std::string(c.name) == "HEAD") {
            EXPECT_EQ(body, answer.size()) << "HEAD has no body";
        } else {
            const std::string length = "Content-Length: " + std::to_string(answer.size() - body);
            EXPECT_NE(answer.find(length), std::string::npos) << c.name;
        }
    }
}

TEST(DemoWebPage, PageShowsSerialAndSettingsEscaped) {
    const std::string page =
        demo_web_answer(site(), request("GET / HTTP/1.1", std::string("Basic ") + GOOD));
    // The serial is escaped in the title, so '<' and '>' become &lt; and &gt;, and the raw serial
    // must appear nowhere.
    EXPECT_NE(page.find("<title>设备管理 - DEV-&lt;7&gt;</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("network.lan.ipaddr</td><td>192.168.1.1"), std::string::npos);
    EXPECT_NE(page.find("a&amp;b"), std::string::npos);
    EXPECT_EQ(page.find("DEV-<7>"), std::string::npos);
}

// Decoding is strict: padding only in a full last group of four, never in the middle or twice, and
// no spaces. Empty text decodes to empty bytes.
TEST(DemoWebPage, Base64AndHeadEnd) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {{"", true, ""},          {"YQ==", true, "a"}, {"YWI=", true, "ab"},
                 {"YWJj", true, "abc"},   {"YQ=", false, ""},  {"Y===", false, ""},
                 {"YQ==YQ==", false, ""}, {"Y=Q=", false, ""}, {"YW J", false, ""}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(demo_base64_decode(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    // Without the blank line the head is incomplete and the length is 0. Otherwise it counts
    // through the CRLF CRLF, here 14 + 2 + 2 = 18, and stops before the body.
    EXPECT_EQ(demo_head_length("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(demo_head_length("GET / HTTP/1.1\r\n\r\nbody"), 18u);
}

// One request over a fresh connection; the whole answer, or "" when none came.
std::string fetch(uint16_t port, const std::string& head) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The 10 s receive timeout keeps a server that never answers or never closes from hanging the
    // test. The loop reads until the peer closes, fails or times out.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
    close(fd);
    return answer;
}

// Binding to port 0 makes the kernel pick a free port, which is read back and then released.
// Another process may take it before the child binds, so the caller retries.
uint16_t free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

TEST(DemoWebProgramThreaded, ServesTheDevicesWebPasswordToConcurrentClients) {
    orvex_test::TempDir dir;
    {
        std::ofstream conf(dir.file("device.conf"));
        // The test connects to the --port value given below, not to httpd.port = 1. The web
        // password holds '#', ';', a space and '=', which must all be read as part of the value,
        // as the Basic credentials below expect.
        conf << "[device]\nserial = DEV-WEB\npassword_hash = " << password_hash("device-pw")
             << "\n\n[main]\n"
                "network.lan.ipaddr = 127.0.0.1\nhttpd.port = 1\nhttpd.password = web#pw; =x\n";
    }
    const std::string good = "Basic YWRtaW46d2ViI3B3OyA9eA==";  // admin:web#pw; =x
    pid_t pid = 0;
    uint16_t port = 0;
    // Up to ten ports are tried. If the child exits before it logs "listening on", the port was
    // taken and the next attempt picks another.
    for (int attempt = 0; attempt < 10 && pid <= 0; attempt++) {
        port = free_tcp_port();
        pid = orvex_test::spawn({orvex_test::bin_path("orvex-demo-web"), "--config",
                                 dir.file("device.conf"), "--port", std::to_string(port)},
                                {}, dir.file("out"), dir.file("log"));
        // 250 checks of 20 ms each allow up to 5 s for the child to start listening.
        for (int i = 0; i < 250; i++) {  // up to 5 s
            if (orvex_test::read_file(dir.file("log")).find("listening on") != std::string::npos)
                break;
            if (orvex_test::wait_exit(pid, 20) != -1) {
                pid = 0;  // port taken meanwhile: another one
                break;
            }
        }
    }
    ASSERT_GT(pid, 0) << orvex_test::read_file(dir.file("log"));

    // A slow client holds one connection open with half a head while the others are served.
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Only the request line is sent, without the empty line, so this connection stays open with an
    // unfinished head while the eight others are served.
    ASSERT_GT(send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);

    std::vector<std::future<std::string>> answers;
    // Odd-numbered clients send the right web password and even ones a wrong one, so 4 answers are
    // 200 and 4 are 401, which the log count below checks.
    for (int i = 0; i < 8; i++)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return fetch(port, request("GET / HTTP/1.1", i % 2 ? good : "Basic YWRtaW46eA=="));
        }));
    for (int i = 0; i < 8; i++) {
        const std::string a = answers[size_t(i)].get();
        EXPECT_EQ(a.rfind(i % 2 ? "HTTP/1.1 200 " : "HTTP/1.1 401 ", 0), 0u) << i << ": " << a;
        if (i % 2) {
            EXPECT_NE(a.find("DEV-WEB"), std::string::npos);
        }
    }
    close(slow);
    EXPECT_EQ(orvex_test::stop_process(pid), 0);
    const std::string log = orvex_test::read_file(dir.file("log"));
    EXPECT_EQ(orvex_test::count_of(log, "-> 200"), 4u) << log;
    // The web password from the configuration must not appear in the program's log.
    EXPECT_EQ(log.find("web#pw"), std::string::npos) << "never logged";
}

TEST(DemoWebProgram, RefusesAConfigWithoutWebPassword) {
    orvex_test::TempDir dir;
    {
        std::ofstream conf(dir.file("device.conf"));
        conf << "[device]\nserial = DEV-WEB\npassword_hash = " << password_hash("device-pw")
             << "\n[main]\nhttpd.port = 8080\n";
    }
    orvex_test::RunResult r = orvex_test::run_program(
        {orvex_test::bin_path("orvex-demo-web"), "--config", dir.file("device.conf")}, {}, 10000);
    // A configuration without httpd.password makes the program exit with 2 and name the missing
    // key. Without --config it exits with 1.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("httpd.password"), std::string::npos) << r.err;
    r = orvex_test::run_program({orvex_test::bin_path("orvex-demo-web")}, {}, 10000);
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
