// TEMPORARY: weak stand-ins for the link API so that the tunnel service links before the link
// layer lands. Every call fails as if no link could be made. Delete this file when the link
// layer's own definitions are on the branch (its strong symbols win over these meanwhile).
#include "link/link_api.h"

__attribute__((weak)) int p2p_connect(const char*) { return 0; }
__attribute__((weak)) void p2p_disconnect(int) {}
__attribute__((weak)) int p2p_status(int, LinkStatus*) { return -1; }
__attribute__((weak)) void link_shutdown_sockets(PeerLink*) {}
