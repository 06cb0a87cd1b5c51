#pragma once
// A board for bridge tests: records every signal-level event the simulated CH341A drives, and
// answers SPI and I2C reads from scripted queues.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"

namespace test {

class recording_board : public sim::board {
public:
    // Events as text: "pins 4300", "cs 1", "spi 9f>ef", "start", "w ca", "r 42 nak", "stop".
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Replies for the next SPI bytes / I2C reads (0xFF / 0xFF when none are left).
    void reply_spi(std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(mutex_);
        spi_replies_.insert(spi_replies_.end(), bytes.begin(), bytes.end());
    }
    void reply_i2c(std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(mutex_);
        i2c_replies_.insert(i2c_replies_.end(), bytes.begin(), bytes.end());
    }

    void set_pins(uint32_t data) override { log("pins " + hex(data, 4)); }
    void chip_select(bool selected) override { log(selected ? "cs 1" : "cs 0"); }
    uint8_t spi_transfer(uint8_t mosi) override
    {
        std::lock_guard lock(mutex_);
        const uint8_t miso = take(spi_replies_);
        events_.push_back("spi " + hex(mosi) + ">" + hex(miso));
        return miso;
    }
    void i2c_start() override { log("start"); }
    bool i2c_write(uint8_t byte) override
    {
        log("w " + hex(byte));
        return true;
    }
    uint8_t i2c_read(bool ack) override
    {
        std::lock_guard lock(mutex_);
        const uint8_t value = take(i2c_replies_);
        events_.push_back("r " + hex(value) + (ack ? " ack" : " nak"));
        return value;
    }
    void i2c_stop() override { log("stop"); }

    static std::string hex(uint32_t v, int digits = 2)
    {
        char text[16];
        snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(v));
        return text;
    }

private:
    void log(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    static uint8_t take(std::deque<uint8_t>& q)
    {
        if (q.empty())
            return 0xFF;
        const uint8_t v = q.front();
        q.pop_front();
        return v;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::deque<uint8_t> spi_replies_, i2c_replies_;
};

}  // namespace test
