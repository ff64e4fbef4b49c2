// The dialogs' stack interfaces on the real tunnel service and core.
#pragma once

#include "app/controllers/stack_api.h"

// Implements both the mapping and the login interfaces, so one object can serve for both, as the
// preview does with PreviewStack. Each method forwards to the tunnel service or the core.
class RealStack : public MappingApi, public LoginApi {
  public:
    int service_start(const std::string& server_host, uint16_t server_port) override;
    void service_stop() override;
    int open(const std::string& serial, const std::string& password, uint32_t encrypt,
             const std::string& target_host, uint16_t target_port, uint16_t local_port) override;
    void close(uint16_t local_port) override;
    int status(uint16_t local_port, int* path_kind) override;
    int get_param(uint16_t local_port, const char* section, const char* key, char* out,
                  int out_size) override;
    int admin_login(const std::string& account, const std::string& password) override;
};
