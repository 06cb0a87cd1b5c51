#pragma once
// ModemManager (Linux) sends AT probes to every new serial port and holds it meanwhile, which
// breaks a radio flash whose port re-appears mid-run. The program's udev rule tells it to leave
// the radio's ports alone (ID_MM_DEVICE_IGNORE).
#include <filesystem>
#include <vector>

// True when ModemManager runs and no installed udev rule tells it to leave the radio's ports
// alone: the Radio tab warns then. Always false where there is no ModemManager (platform file).
bool modem_manager_may_hold_radio_ports();

// The warning the Radio tab shows then.
extern const char* const modem_manager_warning;

#ifdef __linux__
// The same, looking for the process in `proc` and for the rule in `rule_folders` (tests).
bool modem_manager_may_hold_radio_ports(const std::filesystem::path& proc,
                                        const std::vector<std::filesystem::path>& rule_folders);
#endif
