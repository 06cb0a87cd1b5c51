#pragma once
// The platform's serial ports, listed by libserialport.
#include "serial_port.h"

class libserialport_enumerator : public serial_enumerator {
public:
    std::vector<port_info> list() override;
    std::unique_ptr<serial_port> make_port() override;
};
