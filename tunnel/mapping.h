// Public interface of the port-mapping tunnel service: local TCP ports carried over links to a
// host and port on the device side. The handle of a mapping in every call is its local port.
#pragma once

#include <cstdint>

struct LinkStatus;   // the link layer's status record, filled by mapping_status
struct PortMapping;  // one mapping of the service's table

// mapping_service_start results.
constexpr int MAPPING_START_OK = 0;
constexpr int MAPPING_START_RUNNING = -1;  // the service runs already; nothing changed

// mapping_open results: the local port (1..65535) on success, else one of these.
constexpr int MAPPING_OPEN_EXISTS = 0;      // a mapping holds that local port already
constexpr int MAPPING_OPEN_NO_MEMORY = -1;  // the record could not be allocated
constexpr int MAPPING_OPEN_NO_SOCKET = -2;  // no listening socket could be created

// mapping_status results; any other negative value is the link state code that made the
// supervisor drop the link.
constexpr int MAPPING_READY = 1;           // link up and device password accepted
constexpr int MAPPING_PENDING = 0;         // link being set up, or password not confirmed yet
constexpr int MAPPING_REFUSED = -9;        // the device refused the link or the login
constexpr int MAPPING_BAD_PASSWORD = -10;  // wrong device password
constexpr int MAPPING_UNKNOWN = -999;  // no mapping with that local port (also mapping_get_param)

// mapping_get_param results; any other value is the device's own result code.
constexpr int PARAM_OK = 1;        // the value was copied into the output buffer
constexpr int PARAM_NO_LINK = -2;  // the mapping has no link yet
constexpr int PARAM_TIMEOUT = -3;  // no answer within about 2 s, or the service stopped

// Starts the P2P core against the server (host name, UDP port) and the four service threads.
int mapping_service_start(const char* server_host, uint16_t server_port);
// Stops the service threads, frees every connection and mapping and shuts the core down.
void mapping_service_stop();

// Opens a mapping: a listening TCP socket on local_port (0: a random port 2000..65533) whose
// connections reach target_host:target_port behind the device with that serial. Target port 0
// makes a proxy mapping.
int mapping_open(const char* serial, const char* password, uint32_t encrypt,
                 const char* target_host, uint16_t target_port, uint16_t local_port);
// Closes the mapping and disconnects its link; an unknown port changes nothing.
void mapping_close(uint16_t local_port);
// The mapping's state (results above); with a record given and the link up, fills it.
int mapping_status(uint16_t local_port, LinkStatus* status);
// Reads one device parameter through the mapping, waiting up to about 2 s for the answer.
int mapping_get_param(uint16_t local_port, const char* section, const char* key, char* out,
                      int out_size);
// The first mapping with that local port, or null. Takes no lock.
PortMapping* mapping_find(uint16_t local_port);

// Like mapping_open, with the address the listening socket binds to (an IPv4 text; "0.0.0.0"
// for all interfaces). mapping_open binds to 127.0.0.1.
int mapping_open_at(const char* serial, const char* password, uint32_t encrypt,
                    const char* target_host, uint16_t target_port, uint16_t local_port,
                    const char* listen_address);
// Round-trip time of the mapping's link in microseconds; 0 while the link is not up.
uint32_t mapping_rtt_us(uint16_t local_port);
