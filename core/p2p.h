// Public interface of the P2P core.
#pragma once

#include <cstdint>

#include "core/core_state.h"

// 0, -1 host missing or port 0, -2 no main socket.
int p2p_init(const char* server_host, uint16_t server_port, const char* local_id,
             const EventCallback* callback);
// -1 no main socket, -2 registration refused, 0 not present, 1 present.
int p2p_is_online();
void p2p_shutdown();

// Asks current_server whether account and password are valid. Above 0 accepted (the server's
// verdict), 0 refused, -1 core not online (nothing sent), -2 no socket, -3 no usable reply
// within about 2 s, -4 wrong reply type, no payload or a truncated reply, -5 one field only.
int p2p_admin_login(const char* account, const char* password);
