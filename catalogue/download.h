#pragma once
// The downloader: catalogue pre-fetch and the download worker.
#include <atomic>
#include <memory>
#include <string>

#include "global_var.h"

class download {
public:
    status_word status{IDLE};
    std::string url;
    std::string save_path;
    std::atomic<int> to_stop{0};
    std::atomic<unsigned> pre_download{0};
};

extern std::unique_ptr<download> my_download;

void download_vtx_releases();
void download_vtx_common();
void download_vtx_targets_image();
void download_event_vrx_releases();
void download_monitor_releases();
void download_radio_releases();
void download_thread_proc();
