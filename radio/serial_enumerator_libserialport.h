#pragma once
// The platform's serial ports, listed by libserialport.
#include <cstdint>
#include <string>
#include <vector>

#include "serial_port.h"

class libserialport_enumerator : public serial_enumerator {
public:
    std::vector<port_info> list() override;
    std::unique_ptr<serial_port> make_port() override;
};

// The names that the USB hardware database gives a device's vendor and model, where the
// platform keeps such a database (Linux: udev's hwdb); empty elsewhere.
std::vector<std::string> usb_database_names(uint16_t vid, uint16_t pid);

// A port's description from the texts known about it (the port's own description, the USB
// manufacturer and product strings, the database names), each given once and separated by
// spaces, so every word of every text stands as a word of its own.
std::string compose_port_description(const std::vector<std::string>& texts);
