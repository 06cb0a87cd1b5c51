#include "port_list.h"

// Platforms whose serial port descriptions already carry the driver's names.
std::vector<std::string> usb_database_names(uint16_t, uint16_t) { return {}; }
