// Placeholder until the link layer lands: an idle receive loop and an empty table.
#include "core/core_state.h"

void link_recv_thread(void*) {
    while (g_core.running) sleep_us(20000);
}
void link_tick() {}
void link_free_all() {}
void link_on_server_packet(const ControlHeader*, char*) {}
