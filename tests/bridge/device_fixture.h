#pragma once
// A device worker on the simulated CH341A with a board behind it, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ch341.h"
#include "ch341a.h"
#include "clock.h"
#include "device_boards.h"

// A board that reports what reaches it, so a test can watch the wire's effect on each chip and
// act in the middle of a run (cancel, close the window) at a known point of it.
template <class Board>
struct hooked : Board {
    using Board::Board;
    std::function<void(uint32_t data)> on_pins;
    // Each SPI frame as it ends, with the routing (pins 15-8) it went to.
    std::function<void(uint8_t route, const std::vector<uint8_t>& frame)> on_frame;

    void set_pins(uint32_t data) override
    {
        Board::set_pins(data);
        route_ = uint8_t(data >> 8);
        if (on_pins)
            on_pins(data);
    }
    void chip_select(bool selected) override
    {
        if (selected && !selected_)
            frame_.clear();
        if (!selected && selected_ && on_frame)
            on_frame(route_, frame_);
        selected_ = selected;
        Board::chip_select(selected);
    }
    uint8_t spi_transfer(uint8_t mosi) override
    {
        if (selected_)
            frame_.push_back(mosi);
        return Board::spi_transfer(mosi);
    }

private:
    uint8_t route_ = 0;
    bool selected_ = false;
    std::vector<uint8_t> frame_;
};

// The simulated bridge in virtual time and a device worker on it, whatever board is behind it.
struct bridge_rig : ::testing::Test {
    scoped_virtual_clock clock;
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    ch341_class dev{sim::make_simulated_library(chip)};

    // One worker pass in `state`; returns the state left behind.
    int pass(int state)
    {
        dev.status.store(state);
        dev.worker_pass();
        return dev.status.load();
    }

    // A file of the test's own: tests run in parallel in one folder.
    std::string write_file(const std::vector<uint8_t>& bytes)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string path = std::string(info->test_suite_name()) + "." + info->name() + "." +
                           std::to_string(files_++) + ".bin";
        std::replace(path.begin(), path.end(), '/', '.');  // parameterised tests' names
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

private:
    int files_ = 0;
};

template <class Board>
struct device_fixture : bridge_rig {
    std::shared_ptr<hooked<Board>> board;

    void attach(std::shared_ptr<hooked<Board>> b)
    {
        board = std::move(b);
        chip->attach(board);
    }
};

// Bytes that differ from their neighbours and from the erased state.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 31 + seed + (i >> 8)) % 251);
    return v;
}

// Where `mem` differs from `expected` over expected's length, from `offset`; -1 when nowhere.
inline long first_difference(const std::vector<uint8_t>& mem, size_t offset, const std::vector<uint8_t>& expected)
{
    for (size_t i = 0; i < expected.size(); ++i)
        if (mem[offset + i] != expected[i])
            return long(offset + i);
    return -1;
}

// The first byte of [from, to) in `mem` not equal to `value`; -1 when all are.
inline long first_not(const std::vector<uint8_t>& mem, size_t from, size_t to, uint8_t value)
{
    for (size_t i = from; i < to; ++i)
        if (mem[i] != value)
            return long(i);
    return -1;
}

// One bit of one chip that stays opposite to what is written to it, and what the read-back must
// then report.
struct stuck_cell {
    size_t chip;
    uint32_t address;
    uint8_t written;
    const char* name;  // the chip as failure reasons name it
    uint8_t bit = 0x01;

    void stick(sim::flash_board& b) const { b.flash(chip).stick_bits(address, bit, uint8_t(~written & bit)); }
    std::string reason() const
    {
        char text[120];
        std::snprintf(text, sizeof text, "Verify failed: the %s flash holds 0x%02X at 0x%06X where 0x%02X was written.",
                      name, written ^ bit, unsigned(address), written);
        return text;
    }
};
