#pragma once
// The radio as the computer sees it: the STM32 controller's USB serial port (the control port)
// on a simulated serial line, taking the text commands, restarting into its programming mode and
// receiving its image by XMODEM; and, on command, the CH340 port to one of its ESP modules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "esp_rom.h"
#include "serial_line.h"
#include "serial_port.h"

namespace sim {

class radio {
public:
    enum class xmodem_answer { receive, cancel };
    struct options {
        std::string ping_reply = "Tavrix radio\r\n";
        bool xmodem_crc = true;
        xmodem_answer xmodem = xmodem_answer::receive;
        // The STM32's port comes back this long (on the app clock) after its programming
        // command, as the chip restarts and enumerates again; or never.
        bool returns_after_prog = true;
        std::chrono::milliseconds restart_time{800};
        // The ESP port appears on its routing command.
        bool esp_port_appears = true;
        // The radio is pulled out when it receives this command ("ATPING", "XXX", ...) or after
        // this many XMODEM blocks (-1: never).
        std::string unplug_on_command;
        int unplug_after_blocks = -1;
        // Paces the XMODEM line as a UART at this rate would (0: as fast as the pty goes).
        int baud = 0;
        // The XMODEM receiver repeats its opening at this interval until a block comes.
        std::chrono::milliseconds opening_interval{100};
        // In-process lines instead of pseudo-terminals (serial_line.h).
        bool in_process = false;
    };

    explicit radio(options o);
    radio() : radio(options{}) {}
    ~radio();
    radio(const radio&) = delete;
    radio& operator=(const radio&) = delete;

    // The radio's ports as the platform lists them, with their USB descriptions.
    std::vector<port_info> ports();
    // Pulls the radio out: its ports vanish and open handles fail.
    void unplug();
    // Returns once the radio has handled everything sent to it and gone quiet.
    void settle();

    // What the radio was told, in order ("ATPING", "ATPGTX", "ATPGBP", "ATPROG", "XXX", "ccc").
    std::vector<std::string> commands();
    // The image received by XMODEM (whole blocks with the sender's fill); empty before that.
    std::vector<uint8_t> stm32_image();
    bool stm32_image_complete();
    // The chip of the ESP module that the ESP port reaches ("esp32", "esp32c3"); empty before.
    std::string esp_chip();
    // The ESP ROM bootloader of the module with that chip, once the port was routed to it
    // (null before); it lives as long as the radio stays plugged in.
    esp_rom* esp_module(const std::string& chip);

private:
    void run();
    void handle_input(const uint8_t* data, size_t len);
    void handle_transfer(const uint8_t* data, size_t len);
    void handle_command(const std::string& command);
    void start_esp(const std::string& chip);
    void pull_out();
    void come_back_when_due();

    options opt_;
    std::mutex m_;
    std::unique_ptr<serial_line> control_;
    std::optional<clock_source::time_point> back_at_;  // while the STM32 restarts
    // The ELRS transmitter (ESP32) and backpack (ESP32-C3) modules; the ESP port leads to one.
    std::unique_ptr<esp_rom> esp32_, esp32c3_;
    esp_rom* esp_ = nullptr;
    std::string esp_chip_;
    std::string text_;  // command bytes not yet understood
    std::vector<std::string> commands_;
    struct transfer;
    std::unique_ptr<transfer> transfer_;
    std::vector<uint8_t> opening_;  // repeated while the STM32 waits for a transfer
    std::chrono::steady_clock::time_point next_opening_;
    std::vector<uint8_t> image_;
    bool image_complete_ = false;

    std::atomic<int> quiet_rounds_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Lists the simulated radio's ports (and any further ports a test adds) and opens them: its
// in-process lines by their names, others with the platform's serial port code.
class radio_ports : public serial_enumerator {
public:
    explicit radio_ports(radio& r, std::vector<port_info> extra = {}) : radio_(r), extra_(std::move(extra)) {}
    std::vector<port_info> list() override;
    std::unique_ptr<serial_port> make_port() override;

private:
    radio& radio_;
    std::vector<port_info> extra_;
};

// Virtual time for tests with a simulated radio: before each pause the radio answers what it
// was sent, as a real radio would have during that pause.
class radio_clock : public virtual_clock {
public:
    explicit radio_clock(radio& r) : radio_(r) {}
    void sleep_for(duration d) override
    {
        radio_.settle();
        virtual_clock::sleep_for(d);
    }

private:
    radio& radio_;
};

}  // namespace sim
