/*
 * Adapts the dialogs' stack interfaces to the C functions of the tunnel mapping service and the
 * core. Each method passes strings as C strings and returns the C call's result unchanged; only
 * status does extra work.
 */
#include "app/stack_api_real.h"

#include "core/p2p.h"
#include "link/link_api.h"  // LinkStatus
#include "tunnel/mapping.h"

int RealStack::service_start(const std::string& server_host, uint16_t server_port) {
    return mapping_service_start(server_host.c_str(), server_port);
}

void RealStack::service_stop() {
    mapping_service_stop();
}

int RealStack::open(const std::string& serial, const std::string& password, uint32_t encrypt,
                    const std::string& target_host, uint16_t target_port, uint16_t local_port) {
    return mapping_open(serial.c_str(), password.c_str(), encrypt, target_host.c_str(), target_port,
                        local_port);
}

void RealStack::close(uint16_t local_port) {
    mapping_close(local_port);
}

int RealStack::status(uint16_t local_port, int* path_kind) {
    // Without a path kind the C call gets no record.
    if (!path_kind) return mapping_status(local_port, nullptr);
    LinkStatus record{};  // stays zeroed while the link is not up
    const int r = mapping_status(local_port, &record);
    *path_kind = record.path_kind;
    return r;
}

int RealStack::get_param(uint16_t local_port, const char* section, const char* key, char* out,
                         int out_size) {
    return mapping_get_param(local_port, section, key, out, out_size);
}

int RealStack::admin_login(const std::string& account, const std::string& password) {
    return p2p_admin_login(account.c_str(), password.c_str());
}
