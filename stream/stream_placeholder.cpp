// Placeholder until the stream layer lands: an idle send pump.
#include "core/core_state.h"

void stream_send_thread(void*) {
    while (g_core.running) sleep_us(1000);
}
