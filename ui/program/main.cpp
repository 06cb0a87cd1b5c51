// Entry of the programmer: stop when the program already runs, release the resource folder,
// create the shared objects, start the threads and wait for all of them. "--simulate" runs it on
// simulated devices (the demo mode).
#include <QtGlobal>

#include <filesystem>
#include <memory>
#include <thread>

#include "ch341.h"
#include "ch341_factory.h"
#include "demo.h"
#include "diag.h"
#include "download.h"
#include "first_window.h"
#include "instance_lock.h"
#include "main_window.h"
#include "parse_file.h"
#include "program_radio.h"
#include "system_info.h"
#include "tavrix_programmer.h"
#include "threads.h"

int main(int argc, char** argv)
{
    order_thread_exit_cleanup();
    const bool simulate = sim::demo_requested(argc, argv);
    // Before anything touches a device, the log or the resource folder: the lock lies beside the
    // session log, so the one program holding it is the log's only writer.
    const std::filesystem::path state = log_folder();
    const instance_lock lock(state);
    if (lock.result() == instance_lock::outcome::already_running) {
        diag() << "Tavrix Programmer is already running.";
        ask_first_window_to_raise(first_window_channel(state));
        return 1;
    }
    // A program that cannot know it is the only one touches no device.
    if (lock.result() == instance_lock::outcome::unavailable) {
        diag() << "Cannot check for another running program: " << lock.problem() << ".";
        return 1;
    }
    session_log_open(state);
    log_line(program_start_line({std::string("Qt ") + qVersion(), simulate ? "demo mode on simulated devices" : ""}));
    check_and_release_resource();

    // Nothing simulated exists unless asked for; the real bridge library is then never loaded.
    std::unique_ptr<sim::demo_mode> demo;
    if (simulate)
        demo = std::make_unique<sim::demo_mode>();

    my_download = std::make_unique<download>();
    if (const auto saved = firmware_cache_folder(); !saved.empty())
        my_download->cache = std::make_unique<firmware_cache>(saved);
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>(demo ? demo->radio_ports() : nullptr);
    my_ch341 = std::make_unique<ch341_class>(demo ? demo->bridge_library() : load_ch341_library());

    // The lock's holder (every program that gets here) takes over the channel a crashed run left.
    const QString raise_channel = first_window_channel(state);
    startup_procs procs{
        [&] { ui_thread_proc(raise_channel); },
        ch341_thread_proc,
        {download_vtx_releases, download_vtx_common, download_vtx_targets_image,
         download_event_vrx_releases, download_monitor_releases, download_radio_releases},
        download_thread_proc,
    };
    std::thread director;
    if (demo)
        director = demo->start(my_ch341->status, my_ch341->device_change, my_download->status);
    for (auto& t : start_threads(procs))
        t.join();
    if (director.joinable())
        director.join();
    log_line("Program end");
    session_log_close();
    return 0;
}
