#pragma once
// The CH341A's USB transfers through libusb-1.0 (Linux, macOS).
#include <memory>

#include "usb_transport.h"

// Null when libusb cannot start.
std::unique_ptr<usb::transport> make_libusb_transport();
