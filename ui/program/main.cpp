// Entry of the programmer: stop when the program already runs, release the resource folder,
// create the shared objects, start the threads and wait for all of them. "--simulate [N]" runs it
// on simulated devices (the demo mode), on a bench of N simulated bridges.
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
    const sim::demo_request asked = sim::demo_requested(argc, argv);
    if (!asked.error.empty()) {
        diag() << asked.error;
        return 1;
    }
    const bool simulate = asked.bridges > 0;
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
        demo = std::make_unique<sim::demo_mode>("simulated", asked.bridges);

    my_download = std::make_unique<download>();
    if (const auto saved = firmware_cache_folder(); !saved.empty())
        my_download->cache = std::make_unique<firmware_cache>(saved);
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>(demo ? demo->radio_ports() : nullptr);
    // The first bridge found, as ever; a bench when several are attached at the start: one
    // bridge object per place, the first driving the window as a single bridge does.
    std::vector<std::string> places = demo ? demo->bridge_places() : attached_bridge_places();
    if (places.size() < 2)
        places = {""};  // no place: whichever bridge is found first, now or later
    for (const auto& place : places) {
        auto bridge =
            std::make_unique<ch341_class>(demo ? demo->bridge_library(place) : load_ch341_library(place), place);
        (my_ch341 ? more_bridges.emplace_back() : my_ch341) = std::move(bridge);
    }

    // The lock's holder (every program that gets here) takes over the channel a crashed run left.
    const QString raise_channel = first_window_channel(state);
    startup_procs procs{
        [&] { ui_thread_proc(raise_channel); },
        // The first bridge's worker on "ch341", each further bridge's on a thread of its own.
        [] {
            std::vector<std::thread> more;
            for (auto& bridge : more_bridges)
                more.push_back(start_named_thread("ch341", [&bridge] { ch341_thread_proc_on(*bridge); }));
            ch341_thread_proc();
            for (auto& t : more)
                t.join();
        },
        {download_vtx_releases, download_vtx_common, download_vtx_targets_image,
         download_event_vrx_releases, download_monitor_releases, download_radio_releases},
        download_thread_proc,
    };
    std::vector<std::thread> directors;
    for (ch341_class* bridge : demo ? all_bridges() : std::vector<ch341_class*>{})
        directors.push_back(demo->start(bridge->status, bridge->device_change, my_download->status, bridge->place()));
    for (auto& t : start_threads(procs))
        t.join();
    for (auto& t : directors)
        t.join();
    log_line("Program end");
    session_log_close();
    return 0;
}
