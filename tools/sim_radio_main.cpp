// Runs the simulated radio's control port on a pseudo-terminal and prints its path, so any
// program (ours, a terminal, an XMODEM sender) can talk to it by hand. The path changes when
// the radio restarts into its programming mode, and the ESP port's path with the module it is
// routed to; each change is printed. An image received by XMODEM is saved, and the ESP modules'
// flashes when the program ends.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "program_radio.h"
#include "radio.h"

namespace {

volatile std::sig_atomic_t stop = 0;

void usage()
{
    std::printf("usage: tavrix_sim_radio [--checksum] [--baud N] [--image FILE] [--esp-flash PREFIX]\n"
                "  --checksum          open XMODEM with NAK (8-bit sum) instead of \"C\" (CRC-16)\n"
                "  --baud N            pace the XMODEM line as a UART at N baud\n"
                "  --image FILE        where a received image is saved (default stm32_image.bin)\n"
                "  --esp-flash PREFIX  at the end, each ESP module's flash (4 MB) is saved to\n"
                "                      PREFIXesp32.bin and PREFIXesp32c3.bin (default: not saved)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    sim::radio::options o;
    o.opening_interval = std::chrono::seconds(1);
    std::string image_file = "stm32_image.bin";
    std::string esp_flash;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--checksum")) {
            o.xmodem_crc = false;
        } else if (!std::strcmp(argv[i], "--baud") && i + 1 < argc) {
            o.baud = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) {
            image_file = argv[++i];
        } else if (!std::strcmp(argv[i], "--esp-flash") && i + 1 < argc) {
            esp_flash = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });

    sim::radio radio(o);
    std::vector<port_info> shown;
    bool saved = false;
    while (!stop) {
        auto ports = radio.ports();
        if (ports.size() != shown.size() ||
            !std::equal(ports.begin(), ports.end(), shown.begin(), [](auto& a, auto& b) { return a.name == b.name; })) {
            for (const auto& p : ports) {
                const bool esp = radio_class::find_word_in_string(p.description, "CH340");
                std::printf("%s  %s%s%s\n", p.name.c_str(), p.description.c_str(),
                            esp ? "  -> ROM bootloader of the " : "", esp ? radio.esp_chip().c_str() : "");
            }
            if (ports.empty())
                std::printf("(no ports)\n");
            std::fflush(stdout);
            shown = ports;
        }
        const bool complete = radio.stm32_image_complete();
        if (!complete)
            saved = false;
        if (!saved && complete) {
            const auto image = radio.stm32_image();
            std::ofstream(image_file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                              static_cast<std::streamsize>(image.size()));
            std::printf("received %zu bytes by XMODEM, saved to %s\n", image.size(), image_file.c_str());
            std::fflush(stdout);
            saved = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const char* chip : {"esp32", "esp32c3"})
        if (const sim::esp_rom* module = radio.esp_module(chip); module && !esp_flash.empty()) {
            const auto flash = module->flash();
            std::ofstream(esp_flash + chip + ".bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        }
    return 0;
}
