// Writes a 1 MB firmware image to the emulated ESP32 ROM bootloader, paced at the real line
// rate (115200 baud until the flasher moves it to 460800), and prints the figure flashers
// commonly print. Goal: at least 500 kbit/s effective.
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "esp_flasher.h"
#include "esp_rom.h"
#include "serial_port_libserialport.h"

namespace {

// Firmware-like bytes: three-byte instruction words drawn from a vocabulary in which a few
// words are very common (as calls, loads and moves are), half of them with a varying immediate,
// then string tables, then the 0xFF padding up to the image size. This compresses to about 58 %,
// inside the 53-62 % that real ESP32 application images compress to.
std::vector<uint8_t> firmware_image(size_t size)
{
    std::mt19937 rng(42);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    std::vector<std::array<uint8_t, 3>> vocabulary(400);
    std::vector<double> weights;
    for (auto& w : vocabulary) {
        w = {byte(), byte(), byte()};
        weights.push_back(1.0 / static_cast<double>(weights.size() + 1));
    }
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    const char* words[] = {"error", "wifi", "tx", "rx", "power", "config", "failed", "%d", "packet", "module", "the",
                           "bind", "uart", "init"};

    std::vector<uint8_t> out;
    out.reserve(size);
    while (out.size() < size * 75 / 100) {
        auto w = vocabulary[pick(rng)];
        if (rng() % 2) w[2] = byte();
        out.insert(out.end(), w.begin(), w.end());
    }
    while (out.size() < size * 87 / 100) {
        std::string_view word = words[rng() % std::size(words)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(rng() % 10 < 7 ? ' ' : 0);
    }
    out.resize(size * 87 / 100);
    out.resize(size, 0xFF);
    return out;
}

}  // namespace

int main()
{
    constexpr uint32_t address = 0x10000;
    constexpr int baud = 460800;
    sim::esp_rom rom(sim::esp_rom::options{sim::esp_chip::esp32, 4u << 20, true});
    if (!rom.start()) {
        std::puts("cannot open a pseudo-terminal");
        return 1;
    }
    const auto image = firmware_image(1u << 20);

    libserialport_port port;
    if (!port.open(rom.port_path(), 115200)) return 1;
    esp_flasher flasher(port);
    const auto start = std::chrono::steady_clock::now();
    esp_write_stats stats;
    bool ok = flasher.connect() && flasher.attach_flash() && flasher.change_baud(baud) &&
              flasher.write(address, image, &stats) && flasher.verify(address, image);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    port.close();
    if (!ok || rom.flash() != [&] {
            auto expected = std::vector<uint8_t>(4u << 20, 0xFF);
            std::copy(image.begin(), image.end(), expected.begin() + address);
            return expected;
        }()) {
        std::puts("flash failed or the flash does not hold the image");
        return 1;
    }
    std::puts("\nESP32 ROM emulator, paced at 460800 baud 8N1, 1 MB image (code-like bytes and 0xFF padding)");
    std::printf("%s\n", esp_write_summary(address, stats).c_str());
    std::printf("Whole run (connect, baud change, write, MD5 check): %.1f s\n", total);
    std::printf("Compressed to %.1f %%; line limit %.1f KB/s of framed bytes\n",
                100.0 * stats.compressed / stats.bytes, baud / 10.0 / 1000);
    return 0;
}
