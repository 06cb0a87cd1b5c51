// Serves an emulated ESP32 or ESP32-C3 ROM bootloader on a new pseudo-terminal and prints the
// port's path; any flasher can then be pointed at it. Ends on Enter (or end of input) and can
// save the flash image it holds then.
//   tavrix_esp_rom [esp32|esp32c3] [--paced] [--save FILE]
#include <fstream>
#include <iostream>
#include <string>

#include "esp_rom.h"

int main(int argc, char** argv)
{
    sim::esp_rom::options opt;
    std::string save;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "esp32") opt.chip = sim::esp_chip::esp32;
        else if (a == "esp32c3") opt.chip = sim::esp_chip::esp32c3;
        else if (a == "--paced") opt.paced = true;
        else if (a == "--save" && i + 1 < argc) save = argv[++i];
        else {
            std::cerr << "usage: " << argv[0] << " [esp32|esp32c3] [--paced] [--save FILE]\n";
            return 2;
        }
    }
    sim::esp_rom rom(opt);
    if (!rom.start()) {
        std::cerr << "cannot open a pseudo-terminal\n";
        return 1;
    }
    std::cout << rom.port_path() << std::endl;
    std::string line;
    std::getline(std::cin, line);
    rom.stop();
    if (!save.empty()) {
        auto flash = rom.flash();
        std::ofstream(save, std::ios::binary).write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        std::cout << "flash saved to " << save << std::endl;
    }
    return 0;
}
