/*
 * Turns a failed port open into one sentence for the user and holds the ModemManager warning text.
 * The words for a port in use come from the platform's own port_in_use_words.
 */
#include "modem_manager.h"
#include "serial_port.h"

const char* const modem_manager_warning =
    "ModemManager is running and the udev rule that tells it to leave the radio's ports alone is not "
    "installed: it may take the radio's port in the middle of a flash. Install the rule (see the README) "
    "or stop ModemManager while flashing.";

std::string port_open_reason(const std::string& name, port_open_failure failure)
{
    // With no name, the sentence reads "Cannot open the radio's serial port: ...".
    const std::string port = name.empty() ? "the radio's serial port" : name;
    switch (failure) {
    case port_open_failure::none: break;
    case port_open_failure::permission_denied:
        return "Cannot open " + port +
               ": permission denied. Install the program's udev rule (see the README), or add your user to "
               "the dialout group and log in again.";
    case port_open_failure::in_use:
        return "Cannot open " + port + ": " + port_in_use_words;
    case port_open_failure::gone:
        return "Cannot open " + port + ": the port is gone. Check the cable and connect the radio again.";
    case port_open_failure::other: return "Cannot open " + port + ".";
    }
    // Reached only for none, which yields an empty string.
    return {};
}
