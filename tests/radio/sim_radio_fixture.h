/*
 * A gtest base class that gives each test a simulated radio, a virtual clock built on that radio,
 * and patient ESP timeouts, all installed globally before my_radio is built over the radio's
 * simulated ports. start() may be called more than once, because it first runs stop(), which
 * removes everything in reverse order of construction. SetUp runs the test inside its own scratch
 * folder that holds a resource subfolder. TearDown undoes both steps.
 */
#pragma once
// A simulated radio on pseudo-terminals, my_radio listing its ports, virtual time that lets the
// radio answer during each pause, and a scratch working folder for the resource folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "clock.h"
#include "esp_rom.h"
#include "program_radio.h"
#include "radio.h"

class sim_radio_test : public testing::Test {
protected:
    // A fresh radio (replacing any earlier one), plugged in.
    void start(sim::radio::options o = {}, std::vector<port_info> extra = {})
    {
        // The earlier my_radio and the global clock and timeouts go before radio_ is replaced, in
        // the same order as in TearDown.
        stop();
        radio_ = std::make_unique<sim::radio>(std::move(o));
        clock_ = std::make_unique<sim::radio_clock>(*radio_);
        set_clock(clock_.get());
        set_esp_api_timeouts(&esp_timeouts_);
        my_radio = std::make_unique<radio_class>(std::make_shared<sim::radio_ports>(*radio_, std::move(extra)));
    }

    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        // The process id and the test name in the folder name keep parallel runs and separate
        // tests out of each other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("radio_test_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "resource");
        std::filesystem::current_path(dir_);
    }

    void stop()
    {
        my_radio.reset();
        // The globals are cleared before clock_ is destroyed, because set_clock and
        // set_esp_api_timeouts were given raw pointers into this object.
        set_esp_api_timeouts(nullptr);
        set_clock(nullptr);
        clock_.reset();
        radio_.reset();
    }

    void TearDown() override
    {
        stop();
        // The working folder is restored before the scratch folder is deleted, so the process
        // never sits in a removed directory.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    static void write_file(const std::filesystem::path& p, const std::string& content)
    {
        // Missing parent folders are created, so tests can write nested paths in one call.
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    std::unique_ptr<sim::radio> radio_;
    std::unique_ptr<sim::radio_clock> clock_;
    // start() registers this member by address, so it must live as long as the fixture does.
    const esp_timeouts esp_timeouts_ = sim::patient_timeouts();
    std::filesystem::path dir_, old_cwd_;
};
