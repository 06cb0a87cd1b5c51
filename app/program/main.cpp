// Entry of the programmer: release the resource folder, create the shared objects, start the
// threads and wait for all of them.
#include <thread>

#include "ch341.h"
#include "ch341_factory.h"
#include "download.h"
#include "main_window.h"
#include "parse_file.h"
#include "program_radio.h"
#include "tavrix_programmer.h"

int main()
{
    check_and_release_resource();

    my_download = std::make_unique<download>();
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>();
    my_ch341 = std::make_unique<ch341_class>(load_ch341_library());

    startup_procs procs{
        ui_thread_proc,
        ch341_thread_proc,
        {download_vtx_releases, download_vtx_common, download_vtx_targets_image,
         download_event_vrx_releases, download_monitor_releases, download_radio_releases},
        download_thread_proc,
    };
    for (auto& t : start_threads(procs))
        t.join();
    return 0;
}
