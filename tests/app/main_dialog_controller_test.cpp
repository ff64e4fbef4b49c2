// The main window's flow against a fake mapping service, a fake clock and a recording view:
// every transition of the state table, every status text, Disconnect from each state.
#include "app/controllers/main_dialog_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"

namespace {

constexpr uint16_t FIRST = 40001;   // the fake's first handed-out port
constexpr uint16_t SECOND = 40002;  // the next one

class MainFlow : public ::testing::Test {
  protected:
    FakeMainView view;
    FakeTimers timers;
    FakeMappingApi api;
    MainDialogController flow{view, timers, api};

    void SetUp() override {
        timers.on_tick = [this](int id) { flow.on_timer(id); };
        flow.on_init();
    }

    void connect(const std::string& serial = "SN0001", const std::string& password = "devpw") {
        view.serial_input = serial;
        view.password_input = password;
        flow.on_connect();
    }

    void set_good_params(const std::string& lan = "192.168.1.10", const std::string& port = "8080",
                         const std::string& web_password = "webpw") {
        api.params["network.lan.ipaddr"] = {1, lan};
        api.params["httpd.port"] = {1, port};
        api.params["httpd.password"] = {1, web_password};
    }

    void reach_opening() {
        connect();
        set_good_params();
        api.status_result[FIRST] = 1;
        timers.advance(1000);
        ASSERT_EQ(flow.state(), MainState::Opening);
    }

    void reach_watching() {
        reach_opening();
        timers.advance(1000);
        ASSERT_EQ(flow.state(), MainState::Watching);
    }

    // All four columns of the state table: active timer, both buttons, mappings held.
    void expect_state(MainState s) {
        EXPECT_EQ(flow.state(), s);
        std::map<int, int> timer;
        std::set<uint16_t> held;
        switch (s) {
            case MainState::Idle:
                break;
            case MainState::Connecting:
                timer = {{1, 1000}};
                held = {static_cast<uint16_t>(std::max(flow.first_port(), 0))};
                break;
            case MainState::Opening:
                timer = {{2, 1000}};
                held = {static_cast<uint16_t>(std::max(flow.second_port(), 0))};
                break;
            case MainState::Watching:
                timer = {{3, 2000}};
                held = {static_cast<uint16_t>(std::max(flow.second_port(), 0))};
                break;
        }
        held.erase(0);  // a failed open holds nothing
        EXPECT_EQ(timers.running(), timer);
        EXPECT_EQ(view.connect_enabled, s == MainState::Idle);
        EXPECT_EQ(view.disconnect_enabled, s != MainState::Idle);
        EXPECT_EQ(api.open_ports, held);
        if (s == MainState::Idle) {
            EXPECT_EQ(flow.first_port(), 0);
            EXPECT_EQ(flow.second_port(), 0);
        }
        if (s != MainState::Connecting) {
            EXPECT_EQ(flow.first_port(), 0);
        }
    }
};

TEST_F(MainFlow, StartsIdleWithEmptyFields) {
    expect_state(MainState::Idle);
    EXPECT_EQ(view.shown_status, "");
    EXPECT_TRUE(api.opens.empty());
}

TEST_F(MainFlow, EmptyFieldsAreRefusedWithoutOpeningAnything) {
    struct Case {
        std::string serial, password, message;
    };
    const std::vector<Case> cases = {
        {"", "devpw", "请输入序列号!"},
        {"", "", "请输入序列号!"},
        {"SN0001", "", "请输入密码!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " for serial '" + c.serial + "'");
        view.messages.clear();
        const int shows = view.shows;
        connect(c.serial, c.password);
        EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(view.shows, shows);  // nothing else changes on the window
        EXPECT_TRUE(api.opens.empty());
        expect_state(MainState::Idle);
    }
}

TEST_F(MainFlow, ConnectOpensTheParameterMappingAndStartsTimerOne) {
    connect("SN0001", "devpw");
    ASSERT_EQ(api.opens.size(), 1u);
    const OpenCall& o = api.opens[0];
    EXPECT_EQ(o.serial, "SN0001");
    EXPECT_EQ(o.password, "devpw");
    EXPECT_EQ(o.encrypt, 1u);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.target_port, 23232);
    EXPECT_EQ(o.local_port, 0);
    EXPECT_EQ(flow.first_port(), FIRST);
    EXPECT_EQ(view.shown_status, "正在连接...");
    EXPECT_EQ(view.shown_serial, "SN0001");
    EXPECT_EQ(view.shown_password, "devpw");
    expect_state(MainState::Connecting);
}

TEST_F(MainFlow, PendingStatusKeepsConnectingWithoutTimeLimit) {
    connect();
    timers.advance(999);
    EXPECT_TRUE(api.status_calls.empty());
    const int shows = view.shows;
    timers.advance(60 * 1000 - 999);
    // Polled once a second, without a record, and the status line refreshed each time.
    ASSERT_EQ(api.status_calls.size(), 60u);
    for (auto& [port, with_record] : api.status_calls) {
        EXPECT_EQ(port, FIRST);
        EXPECT_FALSE(with_record);
    }
    EXPECT_EQ(view.shows, shows + 60);
    EXPECT_EQ(view.shown_status, "正在连接...");
    EXPECT_TRUE(api.param_calls.empty());
    expect_state(MainState::Connecting);
}

struct FailureCase {
    int r;
    const char* text;
};

class FirstStatusFailure : public MainFlow, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirstStatusFailure, ShowsItsTextAndReturnsToIdle) {
    connect();
    timers.advance(1000);
    expect_state(MainState::Connecting);
    api.status_result[FIRST] = GetParam().r;
    timers.advance(1000);
    EXPECT_EQ(view.shown_status, GetParam().text);
    EXPECT_EQ(api.closes, std::vector<uint16_t>{FIRST});
    EXPECT_TRUE(api.param_calls.empty());
    EXPECT_TRUE(view.navigations.empty());
    expect_state(MainState::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCode, FirstStatusFailure,
    ::testing::Values(FailureCase{-1, "-1 设备不在线!"}, FailureCase{-3, "-3 对方超时!"},
                      FailureCase{-4, "-4 对方关闭连接!"}, FailureCase{-6, "-6 服务器无响应!"},
                      FailureCase{-8, "-8 对方无回应!"}, FailureCase{-9, "-9 对方拒绝连接!"},
                      FailureCase{-10, "-10 密码错误!"}, FailureCase{-2, "连接失败! ret:-2"},
                      FailureCase{-5, "连接失败! ret:-5"}, FailureCase{-7, "连接失败! ret:-7"},
                      FailureCase{-11, "连接失败! ret:-11"},
                      FailureCase{-999, "连接失败! ret:-999"}));

TEST_F(MainFlow, FailedFirstOpenShowsUnknownMappingAtTheNextTick) {
    api.open_results = {-2};
    connect();
    EXPECT_EQ(view.shown_status, "正在连接...");
    expect_state(MainState::Connecting);  // no mapping held: the open failed
    timers.advance(1000);
    EXPECT_EQ(view.shown_status, "连接失败! ret:-999");
    EXPECT_TRUE(api.closes.empty());  // nothing to close
    expect_state(MainState::Idle);
}

struct ParamCase {
    int a, b, c;
    const char* text;
};

class ParamReadFailure : public MainFlow, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ParamReadFailure, ShowsAllThreeResultsAndReturnsToIdle) {
    const ParamCase& c = GetParam();
    connect();
    api.params["network.lan.ipaddr"] = {c.a, "192.168.1.10"};
    api.params["httpd.port"] = {c.b, "80"};
    api.params["httpd.password"] = {c.c, "webpw"};
    api.status_result[FIRST] = 1;
    timers.advance(1000);
    // All three are read, in order, over the first mapping, whatever the earlier results.
    ASSERT_EQ(api.param_calls.size(), 3u);
    const char* keys[] = {"network.lan.ipaddr", "httpd.port", "httpd.password"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(api.param_calls[i].port, FIRST);
        EXPECT_EQ(api.param_calls[i].section, "main");
        EXPECT_EQ(api.param_calls[i].key, keys[i]);
        EXPECT_EQ(api.param_calls[i].out_size, 100);
    }
    EXPECT_EQ(view.shown_status, c.text);
    EXPECT_EQ(api.opens.size(), 1u);  // no web mapping
    EXPECT_EQ(api.closes, std::vector<uint16_t>{FIRST});
    expect_state(MainState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Results, ParamReadFailure,
                         ::testing::Values(ParamCase{1, 1, 0, "读取参数失败! 1 1 0"},
                                           ParamCase{-3, 1, 1, "读取参数失败! -3 1 1"},
                                           ParamCase{1, -2, -999, "读取参数失败! 1 -2 -999"},
                                           ParamCase{0, 0, 0, "读取参数失败! 0 0 0"},
                                           ParamCase{1, 1, -3, "读取参数失败! 1 1 -3"}));

TEST_F(MainFlow, ReadParametersReopenToTheDeviceWebServer) {
    connect("SN0001", "devpw");
    set_good_params("192.168.1.10", "8080", "webpw");
    api.status_result[FIRST] = 1;
    timers.advance(1000);
    EXPECT_EQ(api.closes, std::vector<uint16_t>{FIRST});
    ASSERT_EQ(api.opens.size(), 2u);
    const OpenCall& o = api.opens[1];
    EXPECT_EQ(o.serial, "SN0001");
    EXPECT_EQ(o.password, "devpw");
    EXPECT_EQ(o.encrypt, 1u);
    EXPECT_EQ(o.host, "192.168.1.10");
    EXPECT_EQ(o.target_port, 8080);
    EXPECT_EQ(o.local_port, 0);
    EXPECT_EQ(flow.web_port(), 8080);
    EXPECT_EQ(flow.second_port(), SECOND);
    EXPECT_EQ(flow.web_password(), "webpw");
    EXPECT_EQ(view.shown_status, "正在打开设备管理界面...");
    EXPECT_TRUE(view.navigations.empty());
    expect_state(MainState::Opening);
}

TEST_F(MainFlow, WebPortTextIsReadAsLeadingDigits) {
    struct Case {
        const char* text;
        int port;
    };
    const std::vector<Case> cases = {
        {"8080", 8080}, {"80", 80}, {"443abc", 443},  {"abc", 0},   {"", 0},
        {" 80", 0},     {"-80", 0}, {"65535", 65535}, {"65536", 0}, {"99999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MainDialogController::port_from_text(c.text), c.port);
    }
    // Through the flow: a port text that is not a number opens the web mapping with port 0.
    connect();
    set_good_params("10.0.0.2", "http", "webpw");
    api.status_result[FIRST] = 1;
    timers.advance(1000);
    ASSERT_EQ(api.opens.size(), 2u);
    EXPECT_EQ(api.opens[1].target_port, 0);
    expect_state(MainState::Opening);
}

TEST_F(MainFlow, OpeningFailsWhenTheWebMappingIsGone) {
    reach_opening();
    api.status_result[SECOND] = -3;
    timers.advance(1000);
    EXPECT_EQ(view.shown_status, "打开失败!");
    EXPECT_EQ(api.closes, (std::vector<uint16_t>{FIRST, SECOND}));
    EXPECT_TRUE(view.navigations.empty());
    expect_state(MainState::Idle);
}

TEST_F(MainFlow, FailedWebOpenShowsOpenFailure) {
    api.open_results = {FIRST, -2};
    reach_opening();
    EXPECT_EQ(flow.second_port(), -2);
    timers.advance(1000);
    EXPECT_EQ(view.shown_status, "打开失败!");
    EXPECT_EQ(api.closes, std::vector<uint16_t>{FIRST});  // the failed one is not closed
    expect_state(MainState::Idle);
}

class OpeningStatus : public MainFlow, public ::testing::WithParamInterface<int> {};

TEST_P(OpeningStatus, NavigatesOnceAndStartsWatching) {
    reach_opening();
    api.status_result[SECOND] = GetParam();
    timers.advance(1000);
    EXPECT_EQ(view.shown_status, "");
    EXPECT_EQ(view.navigations, std::vector<std::string>{"http://admin:webpw@127.0.0.1:40002/"});
    expect_state(MainState::Watching);
    timers.advance(1000);  // timer 2 ran once only
    EXPECT_EQ(view.navigations.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(NotNegative, OpeningStatus, ::testing::Values(0, 1));

TEST_F(MainFlow, WebPasswordIsPercentEncodedInTheAddress) {
    connect();
    set_good_params("192.168.1.10", "80", "p@ss:w/rd%é");
    api.status_result[FIRST] = 1;
    timers.advance(2000);
    ASSERT_EQ(view.navigations.size(), 1u);
    EXPECT_EQ(view.navigations[0], "http://admin:p%40ss%3Aw%2Frd%25%C3%A9@127.0.0.1:40002/");
}

TEST_F(MainFlow, WatchingReportsThePathKindUntilTheLinkIsLost) {
    reach_watching();
    api.status_result[SECOND] = 1;
    api.path_kind[SECOND] = 2;
    timers.advance(1999);
    EXPECT_EQ(view.shown_status, "");  // first watch tick is 2 s after navigating
    timers.advance(1);
    EXPECT_EQ(view.shown_status, "连接正常! Type:2");
    EXPECT_TRUE(api.status_calls.back().second);  // asked with a record
    // Link not up yet (or password not confirmed): the record stays zeroed.
    api.status_result[SECOND] = 0;
    timers.advance(2000);
    EXPECT_EQ(view.shown_status, "连接正常! Type:0");
    expect_state(MainState::Watching);

    api.status_result[SECOND] = -4;
    timers.advance(2000);
    EXPECT_EQ(view.shown_status, "连接已断开! -4");
    EXPECT_EQ(view.navigations.back(), "about:blank");
    EXPECT_EQ(api.closes, (std::vector<uint16_t>{FIRST, SECOND}));
    expect_state(MainState::Idle);
    const size_t calls = api.status_calls.size();
    timers.advance(10000);
    EXPECT_EQ(api.status_calls.size(), calls);
}

TEST_F(MainFlow, WatchedMappingThatVanishedShowsUnknownMapping) {
    reach_watching();
    api.open_ports.erase(SECOND);  // the service no longer knows the port
    timers.advance(2000);
    EXPECT_EQ(view.shown_status, "连接已断开! -999");
    expect_state(MainState::Idle);
}

class DisconnectFrom : public MainFlow, public ::testing::WithParamInterface<MainState> {};

TEST_P(DisconnectFrom, EveryStateEndsIdle) {
    switch (GetParam()) {
        case MainState::Idle:
            break;
        case MainState::Connecting:
            connect();
            break;
        case MainState::Opening:
            reach_opening();
            break;
        case MainState::Watching:
            reach_watching();
            break;
    }
    expect_state(GetParam());
    view.shown_status = "something";
    flow.on_disconnect();
    EXPECT_EQ(view.shown_status, "");
    ASSERT_FALSE(view.navigations.empty());
    EXPECT_EQ(view.navigations.back(), "about:blank");
    expect_state(MainState::Idle);
    // No timer fires afterwards, and nothing is asked of the service any more.
    const size_t calls = api.status_calls.size();
    timers.advance(10000);
    EXPECT_EQ(api.status_calls.size(), calls);
    EXPECT_EQ(view.shown_status, "");
}

INSTANTIATE_TEST_SUITE_P(States, DisconnectFrom,
                         ::testing::Values(MainState::Idle, MainState::Connecting,
                                           MainState::Opening, MainState::Watching));

TEST_F(MainFlow, ConnectAgainAfterAFailure) {
    connect();
    api.status_result[FIRST] = -1;
    timers.advance(1000);
    expect_state(MainState::Idle);
    connect("SN0002", "other");
    ASSERT_EQ(api.opens.size(), 2u);
    EXPECT_EQ(api.opens[1].serial, "SN0002");
    EXPECT_EQ(flow.first_port(), SECOND);
    EXPECT_EQ(view.shown_status, "正在连接...");
    expect_state(MainState::Connecting);
}

TEST_F(MainFlow, StaleClicksAndTicksChangeNothing) {
    reach_watching();
    const size_t opens = api.opens.size();
    flow.on_connect();  // the button is disabled here
    flow.on_timer(1);
    flow.on_timer(2);
    flow.on_timer(7);
    EXPECT_EQ(api.opens.size(), opens);
    EXPECT_EQ(view.navigations.size(), 1u);
    expect_state(MainState::Watching);
}

}  // namespace
