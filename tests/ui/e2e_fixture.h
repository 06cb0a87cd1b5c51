#pragma once
// Whole flash runs: the window lives on the test's thread, which plays the UI thread; the real
// device worker drives a simulated CH341A, the real download worker and catalogue pre-fetch talk
// to a loopback HTTPS server, all on a virtual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ch341.h"
#include "ch341a.h"
#include "clock.h"
#include "device_boards.h"
#include "download.h"
#include "global_var.h"
#include "https_server.h"
#include "main_window.h"
#include "parse_file.h"
#include "threads.h"
#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"
#include "ui_fixture.h"

// Virtual time in which every sleep also lets a little real time pass, so that workers polling
// their status words leave the processors to the window thread. `on_sleep` (set before any
// thread starts) sees each sleep first.
class e2e_clock : public virtual_clock {
public:
    std::function<void(duration)> on_sleep;

    void sleep_for(duration d) override
    {
        if (on_sleep)
            on_sleep(d);
        virtual_clock::sleep_for(d);
        std::this_thread::sleep_for(d >= std::chrono::milliseconds(10) ? std::chrono::microseconds(1000)
                                                                        : std::chrono::microseconds(20));
    }
};

// The programmer's clip with nothing on it: the bridge stays plugged in, no device answers.
// Counts the probes that reached it, so a test knows the worker has seen the device gone.
struct empty_clip : sim::empty_board {
    std::atomic<int> selects{0};
    void chip_select(bool selected) override
    {
        if (selected)
            ++selects;
    }
};

// A board that can hold the worker at the start of the n-th SPI command of a kind (counted
// from its plug-in), so a test can act while the worker is inside a probe or a write.
template <class Board>
struct gated : Board {
    static constexpr uint8_t READ_ID = 0x9F, PAGE_PROGRAM = 0x02;
    using Board::Board;
    std::atomic<int> hold_command{-1}, hold_count{0};
    std::atomic<bool> held{false}, released{false};
    std::atomic<int> commands{0};  // SPI commands begun since the plug-in

    void chip_select(bool selected) override
    {
        frame_start_ = selected;
        Board::chip_select(selected);
    }
    uint8_t spi_transfer(uint8_t mosi) override
    {
        if (frame_start_)
            ++commands;
        if (frame_start_ && mosi == hold_command.load() && --hold_count == 0) {
            held = true;
            while (!released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        frame_start_ = false;
        return Board::spi_transfer(mosi);
    }
    void hold_at(uint8_t command, int count)
    {
        hold_count = count;
        hold_command = command;
    }

private:
    bool frame_start_ = false;  // the worker's thread only
};

// One throwaway CA and server certificate per test process.
inline const sim::test_pki& e2e_pki()
{
    static const sim::test_pki made = sim::make_test_pki(std::filesystem::temp_directory_path() /
                                                         ("tavrix_e2e_pki_" + std::to_string(::getpid())));
    return made;
}

// A release listing: each release's tag with its assets' download addresses.
inline std::string release_listing(const std::vector<std::pair<std::string, std::vector<std::string>>>& releases)
{
    std::string json = "[";
    for (const auto& [tag, urls] : releases) {
        json += (json.size() > 1 ? "," : "") + std::string(R"({"tag_name":")") + tag + R"(","assets":[)";
        for (size_t i = 0; i < urls.size(); ++i)
            json += (i ? "," : "") + std::string(R"({"browser_download_url":")") + urls[i] + R"("})";
        json += "]}";
    }
    return json + "]";
}

inline std::string source_file(const std::string& relative)
{
    const char* root = std::getenv("TAVRIX_SOURCE_DIR");
    return read_file(std::filesystem::path(root ? root : ".") / relative);
}

// The version list's items, as the user sees them.
inline QStringList versions_listed(const frame_programmer& bar)
{
    QStringList items;
    for (int i = 0; i < bar.version_combobox->count(); ++i)
        items << bar.version_combobox->itemText(i);
    return items;
}

inline std::string bytes_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Bytes that differ from their neighbours and from the erased state.
inline std::vector<uint8_t> image_pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 31 + seed + (i >> 8)) % 251);
    return v;
}

// The six catalogue files at the service's paths: the shipped target header and picture strip,
// and listings whose firmware lies on this server under "/dl/".
inline void serve_catalogue(sim::https_server& server)
{
    const std::string base = server.base_url();
    server.serve("/tav-rix/tavrix-vtx/main/src/common.h", source_file("data_folder/vtx_common"));
    server.serve("/tav-rix/tavrix-vtx/main/vtx_targets.png", source_file("data_folder/vtx_targets.png"));
    // The first target's archives keep the target's old name.
    server.serve("/repos/tav-rix/tavrix-vtx/releases",
                 release_listing({{"v1.3.0", {base + "/dl/v1.3.0/tavrix_freestyle.zip", base + "/dl/v1.3.0/tavrix_race.zip"}},
                                  {"v1.2.1", {base + "/dl/v1.2.1/tavrix_freestyle.zip"}}}));
    server.serve("/repos/tav-rix/monitor/releases", release_listing({{"v2.0.1", {base + "/dl/monitor.bin"}}}));
    server.serve("/repos/tav-rix/event-vrx/releases", release_listing({{"v1.1.0", {base + "/dl/event_vrx.bin"}}}));
    server.serve("/repos/tav-rix/tavrix-radio/releases", release_listing({{"v3.0.0", {base + "/dl/radio.zip"}}}));
}

// The catalogue pre-fetch procedures in start order.
inline const std::array<std::function<void()>, 6> prefetch_procs = {
    download_vtx_releases,       download_vtx_common,       download_vtx_targets_image,
    download_event_vrx_releases, download_monitor_releases, download_radio_releases,
};

// The first target of the shipped header and its ID; where a VTX keeps the ID.
inline constexpr const char* first_target = "tavrix_freestyle_v1";
inline constexpr uint8_t first_target_id = 0x10;
inline constexpr uint32_t target_id_address = 0x010000;

class e2e_test : public ::testing::Test {
protected:
    e2e_test()
    {
        test_app();
        std::filesystem::create_directory("resource");
        set_clock(&clock);
        my_ch341 = std::make_unique<ch341_class>(sim::make_simulated_library(chip));
        my_download = std::make_unique<download>(server.base_url(), server.base_url(), e2e_pki().ca_cert.string(),
                                                 std::chrono::seconds(5));
        my_parse = std::make_unique<parse>();
        reset_monitor_settings();
        chip->attach(clip);
        serve_catalogue(server);
    }

    ~e2e_test() override
    {
        stop_threads();
        my_gui.reset();
        root.reset();
        set_clock(nullptr);
    }

    // What the window's close handler stores; each worker ends at its next pass.
    void stop_threads()
    {
        my_download->status.store(DOWNLOAD_EXIT);
        my_ch341->status.store(STATUS_EXIT);
        for (auto& t : threads)
            t.join();
        threads.clear();
    }

    std::string url(const std::string& path) const { return server.base_url() + path; }

    // The VTX release archive of the first target with `image` as its VTX image.
    void serve_vtx_archive(const std::string& path, const std::vector<uint8_t>& image)
    {
        write_zip("archive.zip", {{"TAVRIX_TX.bin", bytes_of(image)}});
        server.serve(path, read_file("archive.zip"));
    }

    // The window, the catalogue-download window over it, the workers (the device worker unless
    // a test plays it), then the supervisor; returns once the catalogue step has opened the window.
    MyGUI& start(bool device_worker = true)
    {
        root = std::make_unique<QWidget>();
        my_gui = std::make_unique<MyGUI>(root.get());
        root->show();
        my_gui->refresh();
        my_gui->create_downloading_firmware_window();
        if (device_worker)
            threads.push_back(start_named_thread("ch341", ch341_thread_proc));
        for (const auto& proc : prefetch_procs)
            threads.push_back(start_named_thread("prefetch", proc));
        threads.push_back(start_named_thread("download", download_thread_proc));
        EXPECT_TRUE(wait_until([] { return my_gui->downloading_window == nullptr && my_gui->_main_window->isEnabled(); }))
            << "the catalogue step did not run";
        return *my_gui;
    }

    MyGUI& gui() { return *my_gui; }
    frame_programmer& bar() { return *my_gui->_programmer_frame; }

    // Runs the window's events until `done` holds; false after `limit` of real time.
    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Lets `runs` refresh runs go by.
    static void let_runs_pass(int runs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * runs + 50);
        wait_until([end] { return std::chrono::steady_clock::now() > end; });
    }

    // The status bar's message; empty while it is hidden.
    QString status_text() const
    {
        const QLabel* label = my_gui->_statusbar_frame->label;
        return label->isVisible() ? label->text() : QString();
    }
    QColor status_colour() const { return painted_colour(my_gui->_statusbar_frame->label); }
    double progress() const { return my_gui->_statusbar_frame->progress_bar_value(); }
    // Waits for the status bar to show `text`; on a time-out, says where the run stands.
    ::testing::AssertionResult wait_for_text(const QString& text)
    {
        if (wait_until([&] { return status_text() == text; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "status bar \"" << status_text().toStdString() << "\", device state " << my_ch341->status.load()
               << ", download state " << my_download->status.load();
    }

    void choose_version(int index) { ::choose_version(gui(), index); }

    // Picks `file` through the local firmware button's file dialog.
    void choose_local_file(const std::string& file)
    {
        pick_in_next_file_dialog(file);
        bar().local_fw_button->click();
        ASSERT_EQ(bar().local_file_path, file);
    }

    void click_flash() { bar().update_button->click(); }

    std::string write_firmware(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        write_file(name, bytes_of(bytes));
        return (std::filesystem::current_path() / name).generic_string();
    }

    // A device on the clip.
    template <class Board>
    std::shared_ptr<Board> plug(std::shared_ptr<Board> board)
    {
        chip->attach(board);
        return board;
    }
    std::shared_ptr<gated<sim::flash_board>> plug_vtx()
    {
        return plug(std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout));
    }
    // The device taken off the clip; returns once the worker has probed the empty clip.
    void unplug_and_wait_for_probe()
    {
        auto fresh = std::make_shared<empty_clip>();
        clip = fresh;
        chip->attach(fresh);
        ASSERT_TRUE(wait_until([&] { return fresh->selects.load() >= 6; })) << "no probe reached the empty clip";
    }

    // The flash button's face: text, enabled, colour name.
    struct button_face {
        QString text;
        bool enabled;
        QColor colour;
    };
    button_face flash_button() const
    {
        QPushButton* b = my_gui->_programmer_frame->update_button;
        return {b->text(), b->isEnabled(), painted_colour(b)};
    }

    scratch_dir dir{"tavrix_e2e"};
    e2e_clock clock;
    sim::https_server server{e2e_pki()};
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::shared_ptr<empty_clip> clip = std::make_shared<empty_clip>();
    std::unique_ptr<QWidget> root;
    std::vector<std::thread> threads;
};

inline const QColor green{"#06b025"};
inline const QColor red{"red"};
