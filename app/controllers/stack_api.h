// What the dialogs need from the layers below, behind interfaces so that the dialog flows run
// against fakes in tests and in the preview program. The program's own implementation calls the
// tunnel service and the core (app/stack_api_real.cpp).
#pragma once

#include <cstdint>
#include <string>

class MappingApi {
  public:
    virtual ~MappingApi() = default;

    // The calls of the mapping interface (tunnel/mapping.h), with the same results.
    virtual int service_start(const std::string& server_host, uint16_t server_port) = 0;
    virtual void service_stop() = 0;
    virtual int open(const std::string& serial, const std::string& password, uint32_t encrypt,
                     const std::string& target_host, uint16_t target_port, uint16_t local_port) = 0;
    virtual void close(uint16_t local_port) = 0;
    // mapping_status; with path_kind given, a cleared status record is passed and its path
    // kind is stored there (0 while the link is not up).
    virtual int status(uint16_t local_port, int* path_kind) = 0;
    virtual int get_param(uint16_t local_port, const char* section, const char* key, char* out,
                          int out_size) = 0;
};

class LoginApi {
  public:
    virtual ~LoginApi() = default;
    // p2p_admin_login: >0 accepted, 0 refused, <0 no valid answer from the server.
    virtual int admin_login(const std::string& account, const std::string& password) = 0;
};
