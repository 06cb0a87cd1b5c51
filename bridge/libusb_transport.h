#pragma once
// The CH341A's USB transfers through libusb-1.0 (Linux, macOS).
#include <memory>
#include <string>
#include <vector>

#include "usb_transport.h"

// Opens the CH341A at `place` (its USB path, as libusb_bridge_places gives it), or the first one
// found where `place` is empty. Null when libusb cannot start.
std::unique_ptr<usb::transport> make_libusb_transport(std::string place = {});

// The USB path of every CH341A attached ("1-1.4": bus 1, hub port 1, its port 4), in the order
// libusb lists them. The CH341A has no serial number: the socket it sits in is its identity.
std::vector<std::string> libusb_bridge_places();
