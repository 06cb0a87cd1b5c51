// Runs our ESP flasher on a command line of the form
//   tavrix_esp_flash --chip esp32 --port /dev/ttyUSB0 --baud 460800 write-flash 0x1000 boot.bin ...
// against any serial port (a real module behind a USB-serial bridge, or the ROM emulator).
#include <iostream>
#include <string>
#include <vector>

#include "esp_flasher.h"
#include "serial_port.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cout << "usage: " << argv[0]
                  << " --chip esp32|esp32c3 --port PORT --baud RATE write-flash ADDRESS FILE [ADDRESS FILE ...]\n";
        return 2;
    }
    const auto port = make_serial_port();
    return run_esp_flasher(args, *port) ? 0 : 1;
}
