#pragma once
// A bridge library for tests that writes down every call as a line of text and, with a board
// attached, plays the bridge for it byte by byte: SetOutput drives the pins, an SPI stream
// selects the chip, clocks each byte and deselects. Every call costs a millisecond on the app
// clock, as a USB round trip would, so polling loops advance virtual time.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "ch341_library.h"
#include "clock.h"

class recording_library : public ch341_library {
public:
    std::vector<std::string> calls;
    std::shared_ptr<sim::board> board;  // null: no bridge plugged in
    // Without a board: fills the received bytes of an SPI stream (default: they echo).
    std::function<void(uint8_t* buffer, uint32_t length)> reply;
    std::function<bool()> spi_fails = [] { return false; };
    // Runs after each call is recorded (tests use it to act in the middle of a run).
    std::function<void(const std::string&)> after_call;

    static std::string hex(const uint8_t* p, size_t n)
    {
        std::string s;
        char b[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
            s += b;
        }
        return s;
    }

    long CH341OpenDevice(uint32_t index) override
    {
        record("Open " + std::to_string(index));
        return board ? 0 : -1;
    }
    void CH341CloseDevice(uint32_t index) override { record("Close " + std::to_string(index)); }
    bool CH341SetStream(uint32_t index, uint32_t mode) override
    {
        record("SetStream " + std::to_string(index) + " " + std::to_string(mode));
        return true;
    }
    bool CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) override
    {
        const std::string line = "SPI " + std::to_string(index) + " " + std::to_string(chip_select) + " " + hex(buffer, length);
        if (spi_fails()) {
            record(line);
            return false;
        }
        if (board) {
            board->chip_select(true);
            for (uint32_t i = 0; i < length; ++i)
                buffer[i] = board->spi_transfer(buffer[i]);
            board->chip_select(false);
        } else if (reply) {
            reply(buffer, length);
        }
        record(line);
        return true;
    }
    bool CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data) override
    {
        char b[64];
        std::snprintf(b, sizeof b, "SetOutput %u %u %04X %04X", index, enable, direction, data);
        if (board)
            board->set_pins(data);
        record(b);
        return true;
    }
    bool CH341ReadI2C(uint32_t, uint8_t, uint8_t, uint8_t*) override { return false; }
    bool CH341WriteI2C(uint32_t, uint8_t, uint8_t, uint8_t) override { return false; }
    bool CH341SetDelaymS(uint32_t, uint32_t) override { return true; }

private:
    void record(std::string line)
    {
        sleep_for(std::chrono::milliseconds(1));
        calls.push_back(std::move(line));
        if (after_call)
            after_call(calls.back());
    }
};
