/*
 * Platforms without ModemManager report that it never holds the radio's ports.
 */
#include "modem_manager.h"

bool modem_manager_may_hold_radio_ports() { return false; }
