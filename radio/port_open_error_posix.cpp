#include <cerrno>

#include "serial_port.h"

const char* const port_in_use_words =
    "it is in use by another program (ModemManager holds new serial ports unless the program's udev rule is "
    "installed). Close that program and try again.";

port_open_failure classify_port_open_error(int code)
{
    switch (code) {
    case EACCES:
    case EPERM: return port_open_failure::permission_denied;
    // A terminal another program opened for exclusive use (TIOCEXCL), as ModemManager does.
    case EBUSY: return port_open_failure::in_use;
    case ENOENT:
    case ENODEV:
    case ENXIO: return port_open_failure::gone;
    default: return port_open_failure::other;
    }
}
