#pragma once
// An ESP32 / ESP32-C3 serial ROM bootloader on a simulated serial line: what a flasher sees through a
// USB-serial bridge after resetting the module into its bootloader. It keeps a flash image,
// can pace its bytes at the modelled line rate and can inject faults.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "esp_flasher.h"
#include "esp_protocol.h"
#include "serial_line.h"

struct z_stream_s;

namespace sim {

enum class esp_chip { esp32, esp32c3 };

// Exchange time-outs for a flasher that talks to the emulator: it answers every exchange, but on a
// pty in real time, so these only end a test that hangs, far beyond any delay of a loaded machine.
esp_timeouts patient_timeouts();

class esp_rom {
public:
    struct options {
        esp_chip chip = esp_chip::esp32;
        size_t flash_size = 4u << 20;
        // Real-time pacing at the line rate (115200 until CHANGE_BAUDRATE), both directions.
        bool paced = false;
        // ESP32: the RC-oscillator calibration its ROM reads to estimate the crystal. 512 gives
        // an estimate of exactly 40 MHz; more, an estimate that runs high, so that a baud rate
        // asked for without correction comes out too low for the host to understand.
        uint32_t rtc_cali = 512;
        // An in-process line instead of a pseudo-terminal (serial_line.h).
        bool in_process = false;
    };

    explicit esp_rom(options o);
    ~esp_rom();
    esp_rom(const esp_rom&) = delete;
    esp_rom& operator=(const esp_rom&) = delete;

    // Serves its line on a thread of its own; false if there is no line.
    bool start();
    // Stops serving and hangs the line up (the port then reads as unplugged).
    void stop();
    const std::string& port_path() const { return line_->port_name(); }

    std::vector<uint8_t> flash() const;
    void set_flash(size_t address, const std::vector<uint8_t>& bytes);
    int line_baud() const { return baud_.load(); }

    // Faults. Silent: reads everything and answers nothing (no chip behind the bridge).
    void set_silent(bool on) { silent_ = on; }
    // The answers to the next n flash data blocks reach the host with their command byte
    // damaged (the blocks themselves are written).
    void corrupt_next_block_replies(int n) { corrupt_ = n; }
    // A flash byte whose bits all stay 0 (a worn cell): only the MD5 check can notice it.
    void stick_low(size_t address) { stuck_ = static_cast<int64_t>(address); }
    // The next n flash data blocks are refused with a checksum error and not written.
    void reject_next_blocks(int n) { reject_ = n; }
    int blocks_rejected() const { return rejected_.load(); }
    int blocks_written() const { return written_.load(); }
    // SYNC requests heard, answered or not.
    int syncs_heard() const { return syncs_.load(); }

private:
    void serve();
    void handle(const std::vector<uint8_t>& packet);
    uint8_t begin(const std::vector<uint8_t>& data, bool deflate);
    uint8_t data_block(const std::vector<uint8_t>& data, uint32_t check, bool deflate);
    uint8_t program(const uint8_t* bytes, size_t len);
    void send(uint8_t cmd, uint32_t value, const std::vector<uint8_t>& payload, uint8_t error = 0);
    std::chrono::nanoseconds wire_time(size_t bytes) const;

    const options opt_;
    std::unique_ptr<serial_line> line_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> corrupt_{0};
    std::atomic<int64_t> stuck_{-1};
    std::atomic<int> reject_{0};
    std::atomic<int> rejected_{0};
    std::atomic<int> written_{0};
    std::atomic<int> syncs_{0};
    std::atomic<int> baud_{115200};  // the ROM's actual UART rate
    bool rate_set_ = false;          // after CHANGE_BAUDRATE the host must match baud_

    mutable std::mutex flash_mutex_;
    std::vector<uint8_t> flash_;

    // Loader state, touched by the serving thread only.
    bool synced_ = false;
    bool attached_ = false;
    bool left_loader_ = false;
    uint32_t block_size_ = 0, blocks_ = 0, next_seq_ = 0, write_pos_ = 0;
    std::unique_ptr<z_stream_s> inflater_;
    std::chrono::steady_clock::time_point rx_end_{};
};

}  // namespace sim
