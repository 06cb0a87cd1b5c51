#pragma once
// Our client of the ESP32 / ESP32-C3 serial ROM bootloader: ROM commands only (no RAM stub),
// compressed writes, MD5 verification. It takes the argument list of a command-line flasher,
// "--chip C --port P --baud B write-flash ADDRESS FILE [ADDRESS FILE ...]", and reports its
// progress and errors as lines on standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial_port.h"

struct esp_image {
    uint32_t address = 0;
    std::string path;
};

struct esp_job {
    std::string chip;  // "esp32" or "esp32c3"
    std::string port;
    int baud = 0;
    std::vector<esp_image> images;
};

// The argument list for a job, addresses as "0x" and lower-case hex without leading zeros.
std::vector<std::string> esp_flash_arguments(const std::string& port, int baud, const std::string& chip,
                                             const std::vector<std::pair<uint32_t, std::string>>& flash_args);
// Reads that form back; nullopt with `error` set when the list is not of that form.
std::optional<esp_job> parse_esp_arguments(const std::vector<std::string>& args, std::string& error);

// Time-outs of the exchanges with the ROM (the port's own read time-outs, in real time) and
// retry counts. Fixed pauses (reset pulses, settling after a baud change) use the app clock.
struct esp_timeouts {
    unsigned sync_ms = 100;
    int connect_attempts = 7;  // each a reset into the bootloader and up to 5 SYNCs
    int syncs_per_attempt = 5;
    unsigned command_ms = 3000;        // also the least time any exchange is given
    unsigned erase_ms_per_mb = 40000;  // the ROM erases the whole region at FLASH_BEGIN
    unsigned md5_ms_per_mb = 8000;
    int block_retries = 3;
};

struct esp_write_stats {
    size_t bytes = 0;       // image size, padded to 4 bytes
    size_t compressed = 0;  // bytes sent in data blocks
    double seconds = 0;
};

// One line in the form flashers commonly print: "Wrote N bytes (M compressed) at 0x... in T
// seconds (effective X kbit/s)", without the part in brackets when the image went uncompressed.
std::string esp_write_summary(uint32_t address, const esp_write_stats& s);

class esp_flasher {
public:
    explicit esp_flasher(serial_port& port, esp_timeouts t = {});

    // Resets the chip into its bootloader (where the port has modem lines), syncs and detects
    // the chip; chip() then names it ("esp32", "esp32c3").
    bool connect();
    const std::string& chip() const { return chip_; }
    // SPI flash attach and parameters, needed before any flash command in ROM mode.
    bool attach_flash();
    // Moves the ROM and the port to `baud`.
    bool change_baud(int baud);
    // Writes an image at `address`, compressed when that makes it smaller.
    bool write(uint32_t address, const std::vector<uint8_t>& image, esp_write_stats* stats = nullptr);
    // Compares the ROM's MD5 of the flash region with the image's.
    bool verify(uint32_t address, const std::vector<uint8_t>& image);
    // Pulses EN so the new firmware starts; false where the port has no modem lines.
    bool hard_reset();

private:
    struct response {
        uint32_t value = 0;
        std::vector<uint8_t> payload;
        uint8_t status = 0, error = 0;
    };
    std::optional<response> command(uint8_t cmd, const std::vector<uint8_t>& data, unsigned timeout_ms,
                                    uint32_t check = 0);
    // Runs a command and prints why it failed; true on status 0.
    bool checked(const char* what, uint8_t cmd, const std::vector<uint8_t>& data, unsigned timeout_ms,
                 response* out = nullptr);
    std::optional<std::vector<uint8_t>> read_frame(unsigned timeout_ms);
    void discard_input();
    void reset_into_bootloader(int attempt);
    bool detect_chip();
    unsigned per_mb(unsigned ms_per_mb, size_t bytes) const;

    serial_port& port_;
    esp_timeouts t_;
    std::string chip_;
    bool warned_no_lines_ = false;
    std::vector<uint8_t> rx_;
    size_t rx_pos_ = 0;
};

// Runs a whole job given as the argument list: opens the port, connects, refuses an image set
// meant for another chip, writes and verifies every image, resets the chip and closes the port.
// True only when every image was written and verified.
bool run_esp_flasher(const std::vector<std::string>& args, serial_port& port, const esp_timeouts& t = {});

// The time-outs flash_esp_api runs with: the defaults unless a test set others (against the ROM
// emulator, which answers on a pty in real time, so that a loaded machine cannot make an answered
// exchange look lost). nullptr goes back to the defaults.
void set_esp_api_timeouts(const esp_timeouts* t);
