// The demo's radio socket where the simulated radio cannot run (no pseudo-terminals): it stays
// empty, and the radio tab's run waits for a radio as it would without one.
#include "demo.h"

namespace sim {

std::vector<port_info> radio_socket::list() { return {}; }

std::unique_ptr<serial_port> radio_socket::make_port() { return make_serial_port(); }

bool radio_socket::plug_in() { return false; }

std::array<std::vector<uint8_t>, 3> radio_socket::unplug() { return {}; }

void radio_socket::settle() {}

const char* radio_socket::unavailable()
{
    return "Demo mode: the radio cannot be simulated on Windows (its simulation needs pseudo-terminals). "
           "The VTX, Monitor and Event VRX tabs work on simulated devices.";
}

}  // namespace sim
