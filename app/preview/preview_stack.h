// A simulated tunnel service and login for the preview program: the windows run through their
// whole flow without a server or a device. The web mapping leads to a DemoWebServer.
//   login: password "wrong" is refused, account "offline" fails to reach the server.
//   serial: a negative number (e.g. "-10") is that status code after one poll, "slow" stays
//   connecting, "noparams" fails the parameter reads; any other serial connects.
#pragma once

#include <map>
#include <string>

#include "app/controllers/stack_api.h"

class PreviewStack : public MappingApi, public LoginApi {
  public:
    PreviewStack(uint16_t web_port, std::string web_password);

    int service_start(const std::string& server_host, uint16_t server_port) override;
    void service_stop() override;
    int open(const std::string& serial, const std::string& password, uint32_t encrypt,
             const std::string& target_host, uint16_t target_port, uint16_t local_port) override;
    void close(uint16_t local_port) override;
    int status(uint16_t local_port, int* path_kind) override;
    int get_param(uint16_t local_port, const char* section, const char* key, char* out,
                  int out_size) override;
    int admin_login(const std::string& account, const std::string& password) override;

    bool running() const { return m_running; }
    size_t open_mappings() const { return m_mappings.size(); }

  private:
    struct Mapping {
        std::string serial;
        bool web = false;
        int polls = 0;
    };

    uint16_t m_webPort;
    std::string m_webPassword;
    std::map<uint16_t, Mapping> m_mappings;
    uint16_t m_nextPort = 42001;
    bool m_running = false;
};
