// Screenshots of the demo mode for the README, taken from the program as `--simulate` runs it:
// the window, the device and download workers and the simulated devices with their director,
// in real time on the offscreen platform. The tool plays the user through the window's own
// buttons: a VTX run with a local image, its outcome, then the Monitor tab in live mode.
//   tavrix_demo_screenshots [folder]   (default "docs")
// It works in a scratch folder; the catalogue is the one shipped in the data folder (nothing is
// fetched).
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "ch341.h"
#include "demo.h"
#include "download.h"
#include "frame_programmer.h"
#include "frame_statusbar.h"
#include "main_window.h"
#include "parse_file.h"
#include "program_radio.h"
#include "tavrix_programmer.h"
#include "threads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the window's events until `done` holds; false after a minute.
bool wait_until(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Picks `file` through the local firmware button's file dialog, as the user does.
void choose_local_file(const std::string& file)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, file] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->selectFile(QString::fromStdString(file));
        QMetaObject::invokeMethod(dialog, "accept");
        poll->deleteLater();
    });
    poll->start(5);
    my_gui->_programmer_frame->local_fw_button->click();
}

QString status_text()
{
    const QLabel* label = my_gui->_statusbar_frame->label;
    return label->isVisible() ? label->text() : QString();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path out = fs::absolute(argc > 1 ? argv[1] : "docs");
    fs::create_directories(out);

    const fs::path work = fs::temp_directory_path() / "tavrix_demo_screenshots";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);
    check_and_release_resource();

    // As main() wires the demo mode.
    sim::demo_mode demo;
    my_download = std::make_unique<download>();
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>(demo.radio_ports());
    my_ch341 = std::make_unique<ch341_class>(demo.bridge_library());
    std::vector<std::thread> threads;
    threads.push_back(demo.start(my_ch341->status, my_ch341->device_change, my_download->status));
    threads.push_back(start_named_thread("ch341", ch341_thread_proc));
    threads.push_back(start_named_thread("download", download_thread_proc));
    my_download->pre_download = 63;  // the shipped catalogue, as after six failed fetches

    QWidget root;
    my_gui = std::make_unique<MyGUI>(&root);
    my_gui->refresh();
    my_gui->create_downloading_firmware_window();
    root.show();
    auto shoot = [&](const char* name) {
        QApplication::processEvents();
        const fs::path file = out / name;
        const bool saved = root.grab().save(QString::fromStdString(file.string()), "PNG");
        std::cout << (saved ? "" : "Cannot write ") << file.string() << std::endl;
        return saved;
    };
    auto fail = [&](const char* what) {
        std::cout << "Stopped: " << what << " (status bar \"" << status_text().toStdString() << "\", device state "
                  << my_ch341->status.load() << ")" << std::endl;
        return false;
    };

    const bool ok = [&] {
        if (!wait_until([] { return my_gui->downloading_window == nullptr && my_gui->_main_window->isEnabled(); }))
            return fail("the catalogue was not loaded");

        // A VTX run with a local image, shown in the middle of its write.
        std::vector<char> image(60000);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = char((i * 31 + (i >> 8)) % 251);
        std::ofstream("demo_vtx.bin", std::ios::binary).write(image.data(), std::streamsize(image.size()));
        choose_local_file((work / "demo_vtx.bin").generic_string());
        my_gui->_programmer_frame->update_button->click();
        if (!wait_until([] { return my_gui->_statusbar_frame->progress_bar_value() >= 40; }))
            return fail("the VTX write did not start");
        if (!shoot("demo_vtx_run.png"))
            return false;

        // Its outcome, while the run waits for the next VTX.
        if (!wait_until([] { return my_ch341->status.load() == VTX_RECONNECT && !status_text().isEmpty(); }))
            return fail("the VTX run did not end");
        if (!shoot("demo_vtx_outcome.png"))
            return false;

        // Cancel, then the Monitor tab: the monitor is plugged in and its settings come live.
        QPushButton* flash = my_gui->_programmer_frame->update_button;
        if (!wait_until([&] { return flash->isEnabled(); }))
            return fail("no Cancel");
        flash->click();
        my_gui->_tabCtrl->setCurrentIndex(TAB_MONITOR);
        if (!wait_until([] { return my_gui->supervisor.monitor_is_alive == 1; }))
            return fail("the monitor did not come live");
        return shoot("demo_monitor_live.png");
    }();

    // What the window's close handler does; every thread ends at its next look.
    my_download->status.store(DOWNLOAD_EXIT);
    my_ch341->status.store(STATUS_EXIT);
    for (auto& t : threads)
        t.join();
    my_gui.reset();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work);
    return ok ? 0 : 1;
}
