#pragma once
// The list of serial ports as the radio code sees it, made from what the platform tells about
// each device. Pure functions, so the same records give the same list on every platform.
#include <cstdint>
#include <string>
#include <vector>

#include "serial_port.h"

// A port's description from the texts known about it (the port's own description, the USB
// manufacturer and product strings, the database names), each given once and separated by
// spaces, so every word of every text stands as a word of its own.
std::string compose_port_description(const std::vector<std::string>& texts);

// The names that the USB hardware database gives a device's vendor and model, where the
// platform keeps such a database (Linux: udev's hwdb); empty elsewhere.
std::vector<std::string> usb_database_names(uint16_t vid, uint16_t pid);

// One device of the Windows Ports class, as its registry entries read.
struct port_record {
    std::string port_name;      // the device key's PortName ("COM4", "LPT1")
    std::string friendly_name;  // "USB-SERIAL CH340 (COM4)"
    std::string manufacturer;   // "wch.cn"
    std::string hardware_id;    // the first hardware ID: "USB\VID_1A86&PID_7523&REV_0264"
};

// The serial ports among the records (not the printer ports), COM ports by number (COM2 before
// COM10) and then any others by name, each name once. The description is the friendly name with
// the manufacturer; VID and PID come from the hardware ID (0 where it names none, as for a port
// on the mainboard).
std::vector<port_info> ports_from_records(const std::vector<port_record>& records);
