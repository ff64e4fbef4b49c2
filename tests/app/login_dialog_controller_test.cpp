// The administrator login flow: empty fields, the three kinds of server verdict, retry.
#include "app/controllers/login_dialog_controller.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

class LoginFlow : public ::testing::Test {
  protected:
    FakeLoginView view;
    FakeLoginApi api;
    LoginDialogController flow{view, api};

    void login(const std::string& account, const std::string& password) {
        view.account_input = account;
        view.password_input = password;
        flow.on_login();
    }
};

TEST_F(LoginFlow, EmptyFieldsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string account, password, message;
    };
    for (const Case& c :
         {Case{"", "secret", "请输入管理员帐号!"}, Case{"", "", "请输入管理员帐号!"},
          Case{"admin", "", "请输入管理员密码!"}}) {
        SCOPED_TRACE(c.message);
        view.messages.clear();
        login(c.account, c.password);
        EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(api.calls.empty());
        EXPECT_TRUE(view.login_enabled);
        EXPECT_FALSE(view.main_ran);
        EXPECT_EQ(flow.state(), LoginState::Shown);
    }
}

TEST_F(LoginFlow, AcceptedLoginRunsTheMainWindow) {
    for (int verdict : {1, 7}) {
        SCOPED_TRACE(verdict);
        FakeLoginView v;
        FakeLoginApi a;
        LoginDialogController f(v, a);
        a.result = verdict;
        bool disabled_during_call = false;
        a.during_call = [&] { disabled_during_call = !v.login_enabled; };
        v.account_input = "admin";
        v.password_input = "p|w d";  // sent as typed
        f.on_login();
        ASSERT_EQ(a.calls.size(), 1u);
        EXPECT_EQ(a.calls[0].first, "admin");
        EXPECT_EQ(a.calls[0].second, "p|w d");
        EXPECT_TRUE(disabled_during_call);
        EXPECT_TRUE(v.main_ran);
        EXPECT_TRUE(v.messages.empty());
        EXPECT_EQ(f.state(), LoginState::MainRunning);
        // The main window has taken over: a late Enter on the hidden window sends nothing.
        f.on_login();
        EXPECT_EQ(a.calls.size(), 1u);
    }
}

TEST_F(LoginFlow, RefusalAndServerFailureAreToldApartAndLoginCanBeRetried) {
    struct Case {
        int verdict;
        const char* message;
    };
    bool disabled_during_call = false;
    api.during_call = [&] { disabled_during_call = !view.login_enabled; };
    for (const Case& c : {Case{0, "帐号或密码错误！"}, Case{-1, "与服务器通信失败！"},
                          Case{-3, "与服务器通信失败！"}, Case{-5, "与服务器通信失败！"}}) {
        SCOPED_TRACE(c.verdict);
        api.calls.clear();
        view.messages.clear();
        api.result = c.verdict;
        disabled_during_call = false;
        login("admin", "wrong");
        EXPECT_EQ(api.calls.size(), 1u);
        EXPECT_TRUE(disabled_during_call);
        EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(view.login_enabled);
        EXPECT_FALSE(view.main_ran);
        EXPECT_EQ(flow.state(), LoginState::Shown);
    }
    // The same dialog then signs in.
    api.result = 1;
    login("admin", "right");
    EXPECT_TRUE(view.main_ran);
}

}  // namespace
