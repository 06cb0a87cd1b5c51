#include <windows.h>

#include "serial_port.h"

const char* const port_in_use_words =
    "it is in use by another program (a serial monitor, a flasher, another programmer). Close that program and "
    "try again.";

port_open_failure classify_port_open_error(int code)
{
    switch (code) {
    // Windows opens a COM port for one program at a time and answers any other with "access
    // denied": the port is held, not forbidden.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return port_open_failure::in_use;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT: return port_open_failure::gone;
    default: return port_open_failure::other;
    }
}
