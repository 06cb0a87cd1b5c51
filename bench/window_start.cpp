// Start to a usable window, in real time on Qt's offscreen platform: the program's threads as
// its start-up starts them (the window, the device worker with no bridge, the 1 s pause, the
// catalogue pre-fetch from a loopback HTTPS stand-in serving the shipped catalogue, the download
// worker), until the window takes the user's input: the catalogue's notice gone and the main
// window enabled. The process is already loaded, so the program's own loading (a few tens of ms)
// comes on top. Each run in a fresh process; the phases show where the time goes. Goal: 1.3 s.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "ch341.h"
#include "download.h"
#include "loopback_catalogue.h"
#include "main_window.h"
#include "parse_file.h"
#include "program_radio.h"
#include "tavrix_programmer.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double GOAL_SECONDS = 1.3;
constexpr int RUNS = 5;

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

// One start, in this process; the seconds from the threads' start to each phase's end, printed.
bool one_run(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    std::filesystem::copy(std::filesystem::path(TAVRIX_SOURCE_DIR) / "data_folder", "resource",
                          std::filesystem::copy_options::recursive);
    bench::loopback_catalogue catalogue(dir / "pki");
    my_download = std::make_unique<download>(catalogue.server.base_url(), catalogue.server.base_url(),
                                             catalogue.pki.ca_cert.string());
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>();
    my_ch341 = std::make_unique<ch341_class>(nullptr);

    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    std::thread starter([&] {
        threads = start_threads({[] { ui_thread_proc(QString()); },
                                 ch341_thread_proc,
                                 {download_vtx_releases, download_vtx_common, download_vtx_targets_image,
                                  download_event_vrx_releases, download_monitor_releases, download_radio_releases},
                                 download_thread_proc});
    });
    double prefetched = -1, handed_over = -1, taken = -1, usable = -1;
    std::atomic<bool> window_usable{false};
    while (!window_usable.load() && since(start) < 30) {
        if (prefetched < 0 && my_download->pre_download.load() == all_prefetched)
            prefetched = since(start);
        const int status = my_download->status.load();
        if (handed_over < 0 && status == FILE_PARSE)
            handed_over = since(start);
        if (handed_over >= 0 && taken < 0 && status != FILE_PARSE)
            taken = since(start);
        // The window is looked at on its own thread.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [&] {
                if (my_gui && my_gui->downloading_window_status == 1 && !my_gui->downloading_window &&
                    my_gui->_main_window->isEnabled())
                    window_usable = true;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    usable = since(start);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { on_closing(); });
    starter.join();
    for (auto& t : threads)
        t.join();
    std::printf("%12.3f %12.3f %12.3f %12.3f %8.1f %8s\n", prefetched, handed_over, taken, usable, GOAL_SECONDS,
                usable <= GOAL_SECONDS ? "met" : "missed");
    return window_usable.load();
}

}  // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto dir = std::filesystem::temp_directory_path() / ("tavrix_window_start_" + std::to_string(getpid()));
    std::printf("seconds from the threads' start until:\n%12s %12s %12s %12s %8s %8s\n", "prefetched", "handed over",
                "taken", "usable", "goal s", "result");
    std::fflush(stdout);
    bool all = true;
    for (int run = 0; run < RUNS; ++run) {
        // A fresh process each: the window's toolkit starts once per process.
        const pid_t child = fork();
        if (child == 0) {
            const bool usable = one_run(dir / std::to_string(run));
            std::fflush(stdout);
            _exit(usable ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::filesystem::remove_all(dir);
    return all ? 0 : 1;
}
