// Throughput of the XMODEM sender to the radio's STM32: a 256 KB image through our serial port
// code to the simulated radio, whose receiver paces the line as a 115200 baud UART (10 bits a
// byte, 8N1) and answers each block only once it would have arrived. Prints the image's share
// of the line rate; the block framing alone (133 bytes for 128) caps it at 96%.
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "program_radio.h"
#include "radio.h"
#include "xmodem.h"

int main()
{
    constexpr int BAUD = 115200;
    constexpr size_t IMAGE_SIZE = 256 * 1024;

    sim::radio::options o;
    o.baud = BAUD;
    sim::radio radio(o);
    radio_class link(std::make_shared<sim::radio_ports>(radio));
    if (!link.search_stm32_port()) {
        std::printf("control port not found\n");
        return 1;
    }
    link.serial_tx("XXX");

    std::string image(IMAGE_SIZE, '\0');
    std::mt19937 gen(1);
    for (auto& c : image)
        c = static_cast<char>(gen());
    std::istringstream in(image);

    const auto start = std::chrono::steady_clock::now();
    const bool ok = xmodem_send(in, [&](size_t n) { return link.getc(n); },
                                [&](const std::vector<uint8_t>& d) { return link.putc(d); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = IMAGE_SIZE * 10.0 / seconds / BAUD;

    std::printf("%-28s %10s %10s %12s %10s\n", "transfer", "bytes", "seconds", "bytes/s", "of line");
    std::printf("%-28s %10zu %10.2f %12.0f %9.1f%%  %s\n", "XMODEM-CRC at 115200 baud", IMAGE_SIZE, seconds,
                IMAGE_SIZE / seconds, share * 100, ok ? "" : "(transfer failed)");
    std::printf("goal: at least 85%% of the line rate\n");
    return ok ? 0 : 1;
}
