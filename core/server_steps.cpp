// Placeholder until the server conversation lands: no server step, no reply handling.
#include "core/core_state.h"

void server_step() {}
void server_dispatch(Socket, uint8_t*, int, const sockaddr_in*) {}
