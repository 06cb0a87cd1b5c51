#include <gtest/gtest.h>

#include <QApplication>
#include <QTabBar>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ch341.h"
#include "download.h"
#include "main_window.h"
#include "parse_file.h"
#include "threads.h"
#include "ui_fixture.h"

namespace {
// Whether the file of the window's controls (the Windows check's test hook) lists the flash button.
bool controls_listed(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("flash_button\t"))
            return true;
    return false;
}

// The whole life of thread "ui", in a process of its own (its application object must be the
// process's only one): the window opens, the catalogue-download window follows and locks it,
// a close request is refused while it shows and, once it is gone, ends the thread with both
// exit states stored. Asked by TAVRIX_TEST_CONTROLS, the window lists its controls meanwhile.
void run_ui_thread_to_its_end()
{
    const auto controls = std::filesystem::absolute("controls.txt");
    ::setenv("TAVRIX_TEST_CONTROLS", controls.c_str(), 1);
    my_ch341 = std::make_unique<ch341_class>(nullptr);
    my_download = std::make_unique<download>();
    my_parse = std::make_unique<parse>();
    std::thread ui = start_named_thread("ui", [] { ui_thread_proc(); });
    while (!QCoreApplication::instance())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    bool window_shown = false;
    // A bound for a hang only: building the window may be slow on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!window_shown && std::chrono::steady_clock::now() < give_up) {
        on_ui_thread([&] { window_shown = my_gui && my_gui->downloading_window_status == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!window_shown)
        std::exit(10);
    while (!controls_listed(controls) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!controls_listed(controls))
        std::exit(14);
    bool refused = false;
    on_ui_thread([&] {
        QWidget* main_window = my_gui->_main_window;
        if (!main_window->isVisible() || main_window->isEnabled() || main_window->windowTitle() != "Tavrix Programmer V2.1.0")
            std::exit(11);
        refused = !main_window->close() && main_window->isVisible();
    });
    if (!refused || my_ch341->status.load() != IDLE || my_download->status.load() != IDLE)
        std::exit(12);

    on_ui_thread([] {
        my_gui->destroy_downloading_firmware_window();
        my_gui->_main_window->setEnabled(true);
        my_gui->_main_window->close();
    });
    ui.join();
    if (my_gui || my_download->status.load() != DOWNLOAD_EXIT || my_ch341->status.load() != STATUS_EXIT)
        std::exit(13);
    std::exit(0);
}
}  // namespace

TEST(UiThreadDeathTest, OpensTheWindowAndEndsOnItsCloseRequest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto old_dir = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / ("tavrix_ui_thread_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    EXPECT_EXIT(run_ui_thread_to_its_end(), testing::ExitedWithCode(0), "");
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);
}
